#pragma once

#include "state/app_state.h"
#include "chat/file_picker.h"
#include "mailreview/views/mail_draft_actions.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

class QAbstractButton;
class QGridLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace sylvarin {

class NamedField;

// One drafted mail: its state, headers, body and attachments, its error, and
// the controls that act on it (approve and send, reject or comment and
// regenerate, retry a saved revision, stop a running one, enable Gmail
// sending). The drafts page keeps one view and feeds it with setDraft(); the
// chat page shows one per draft.
class MailDraftView : public QWidget {
  Q_OBJECT

 public:
  MailDraftView(AppState& state, std::shared_ptr<Cloud> scopedCloud, QJsonObject draft, QJsonObject sending,
                bool comments, MailDraftActions::Refresh refresh, QWidget* parent = nullptr);

  void setDraft(QJsonObject draft, QJsonObject sending);
  MailDraftActions& actions() const { return *actions_; }

  // Saves one attachment where the owner chooses.
  QCoro::Task<> download(QJsonObject attachment);
  // The save panel the download asks for its place; the program's file
  // dialog unless replaced (tests answer with places of their own).
  void setPicker(std::shared_ptr<FilePicker> picker) { picker_ = std::move(picker); }
  const std::shared_ptr<FilePicker>& picker() const { return picker_; }
  // Where "Enable Gmail sending" goes. Tests replace it.
  std::function<void(const QUrl&)> openUrl;

  QLabel* titleLabel() const { return title_; }
  QLabel* statusLabel() const { return status_; }
  QLabel* bodyLabel() const { return body_; }
  // "Show all" under a body too long to show in place, or null.
  QAbstractButton* bodyShowAll() const { return bodyShowAll_; }
  QLabel* errorLabel() const { return error_; }
  QPushButton* stopRevisionButton() const { return stopRevision_; }
  QWidget* pendingArea() const { return pendingArea_; }
  QLabel* pendingComment() const { return pendingComment_; }
  QPushButton* retryRevisionButton() const { return retryRevision_; }
  // Shown while the saved revision belongs to an earlier local connection.
  QLabel* pendingNote() const { return pendingNote_; }
  // The question before a stranded revision is discarded, while shown.
  QWidget* confirmation() const { return confirmation_; }
  QWidget* editorArea() const { return editorArea_; }
  NamedField* commentField() const { return commentField_; }
  QPushButton* regenerateButton() const { return regenerate_; }
  QPushButton* cancelButton() const { return cancel_; }
  QWidget* buttonArea() const { return buttonArea_; }
  QPushButton* firstButton() const { return first_; }
  QPushButton* secondButton() const { return second_; }
  // The header rows shown, as (label, value).
  QList<std::pair<QString, QString>> headerRows() const;
  // The attachment buttons, or none when "No attachments" shows.
  QList<QPushButton*> attachmentButtons() const;

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void refresh();
  void rebuildContent();

  MailDraftActions* actions_;
  std::shared_ptr<FilePicker> picker_;
  QString renderedVersion_;
  QJsonObject renderedDraft_;
  QLabel* title_;
  QLabel* status_;
  QGridLayout* headers_;
  QVBoxLayout* bodyBox_;
  QLabel* body_;
  QPointer<QAbstractButton> bodyShowAll_;
  QVBoxLayout* attachments_;
  QLabel* error_;
  QPushButton* stopRevision_;
  QWidget* pendingArea_;
  QLabel* pendingComment_;
  QPushButton* retryRevision_;
  QLabel* pendingNote_;
  QPointer<QWidget> confirmation_;
  QWidget* editorArea_;
  NamedField* commentField_;
  QPushButton* cancel_;
  QPushButton* regenerate_;
  QWidget* buttonArea_;
  QPushButton* first_;
  QPushButton* second_;
};

}  // namespace sylvarin
