#pragma once

#include "state/app_state.h"
#include "ui/sheet_overlay.h"
#include "chat/chat_attachments.h"
#include "chat/views/chat_message_list.h"

#include <QAbstractButton>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>
#include <utility>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;
class QBoxLayout;

namespace sylvarin {

class Cloud;
class PlainButton;
class SheetHost;
class SheetOverlay;

// One answer option of the agent's question: its label and, when it has one,
// its description, wrapped.
class ChatOptionButton : public QAbstractButton {
  Q_OBJECT

 public:
  ChatOptionButton(const QString& label, const QString& description, QWidget* parent = nullptr);
  const QString& label() const { return label_; }
  QLabel* descriptionLabel() const { return description_; }
  QSize sizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QString label_;
  QLabel* title_;
  QLabel* description_;
};

// The page of the open conversation (or of a new one): header, messages with
// the conversation's files and mail drafts, the agent's question, the staged
// files and the composer. It holds no chat logic: what it shows is read from
// the state, the attachment store and the open conversation whenever one of
// them publishes a change, and every control starts an operation of theirs.
// While the live reply grows only the last message's row changes.
class ChatPage : public QWidget {
  Q_OBJECT

 public:
  static constexpr int columnWidth = 850;

  ChatPage(AppState& state, std::shared_ptr<Cloud> scopedCloud, ChatAttachments& attachments,
           QWidget* parent = nullptr);
  ~ChatPage() override;

  // The parts, for tests and accessibility checks.
  QWidget* header() const { return header_; }
  QLabel* titleLabel() const { return title_; }
  QLabel* statusLabel() const { return status_; }
  QPushButton* localFilesButton() const { return localFiles_; }
  QPushButton* runLocallyButton() const { return runLocally_; }
  // The messages: a list that lays out only the rows in sight, with the
  // working indicator, the files and the mail drafts after them.
  ChatMessageList* messageList() const { return list_; }
  QWidget* workingIndicator() const { return working_; }
  QList<PlainButton*> fileButtons() const { return fileButtons_; }
  QList<QWidget*> mailDraftRows() const { return mailDrafts_; }
  QWidget* question() const { return question_; }
  QLabel* questionMessage() const { return questionMessage_; }
  QList<ChatOptionButton*> optionButtons() const { return options_; }
  QLabel* attachmentError() const { return attachmentError_; }
  // The line under the messages that says why this conversation's last run
  // failed.
  QLabel* runFailure() const { return runFailure_; }
  QLabel* draftRefusal() const { return draftRefusal_; }
  QWidget* stagedFiles() const { return staged_; }
  QList<QPushButton*> removeButtons() const { return removeButtons_; }
  PlainButton* addFilesButton() const { return addFiles_; }
  QPlainTextEdit* editor() const { return editor_; }
  PlainButton* stopButton() const { return stop_; }
  PlainButton* sendButton() const { return send_; }
  // The file shown in the preview sheet.
  const std::optional<CloudRecord>& preview() const { return preview_; }
  SheetOverlay* previewSheet() const { return previewSheet_; }

  // Starts a send as the shortcut does (Ctrl+Return, Ctrl+Enter): only while
  // "Send message" is shown and enabled by the state as it is now.
  bool sendFromShortcut();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void refresh();
  void refreshHeader(const std::optional<Conversation>& conversation);
  void refreshMessages(const std::optional<Conversation>& conversation, const QList<ChatMessage>& displayed);
  void refreshQuestion(const std::optional<Conversation>& conversation, const QList<ChatMessage>& displayed);
  void refreshStaged(bool preparation);
  void refreshComposer(bool preparation);
  void showPreview(const CloudRecord& file);
  SheetHost* sheetHost();
  std::optional<QUuid> session() const;

  AppState& state_;
  std::shared_ptr<Cloud> scopedCloud_;
  QPointer<ChatAttachments> attachments_;
  std::optional<CloudRecord> preview_;
  QPointer<SheetOverlay> previewSheet_;
  SheetHost* ownSheets_ = nullptr;

  QWidget* header_;
  QLabel* title_;
  QLabel* status_;
  QPushButton* localFiles_;
  QPushButton* runLocally_;

  ChatMessageList* list_;
  QWidget* working_;
  QLabel* runFailure_;
  QWidget* conversationExtras_;
  QVBoxLayout* extras_;
  QList<PlainButton*> fileButtons_;
  QList<QWidget*> mailDrafts_;
  QList<CloudRecord> shownFiles_;
  QList<CloudRecord> shownMailDrafts_;
  QJsonObject shownMailSending_;

  QWidget* question_;
  QLabel* questionMessage_;
  PlainButton* questionShowAll_;
  QString questionWhole_;
  QPointer<QWidget> questionView_;
  // The conversation (selected, shown) the open whole texts come from.
  std::pair<QString, QString> wholeTextsOf_;
  QVBoxLayout* optionsLayout_;
  QList<ChatOptionButton*> options_;
  QJsonArray shownOptions_;

  QLabel* attachmentError_;
  QLabel* draftRefusal_;
  QWidget* staged_;
  QVBoxLayout* stagedLayout_;
  QList<QPushButton*> removeButtons_;
  QList<ChatAttachment> shownStaged_;

  QWidget* composer_;
  PlainButton* addFiles_;
  QPlainTextEdit* editor_;
  QWidget* composerSpace_;
  PlainButton* stop_;
  PlainButton* send_;

  // What the scroll triggers compare with: the values seen last.
  bool wasWorking_ = false;
  std::optional<ChatMessage> lastMessage_;
  bool updatingEditor_ = false;
  // The editor's text as it was last read from it or put into it.
  QString editorText_;
};

}  // namespace sylvarin
