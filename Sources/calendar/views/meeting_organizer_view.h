#pragma once

#include "state/app_state.h"
#include "calendar/meeting_organizer.h"
#include "cloud/cloud_record.h"
#include "platform/cancellation_token.h"

#include <QJsonObject>
#include <QMap>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

class QComboBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace sylvarin {

class NamedField;
class MeetingPreparationView;

// The "Organize a meeting" sheet of one entity: the local agent proposes a
// meeting, the owner answers its question, reviews, edits and books it. The
// sheet owns its MeetingOrganizer (shared with its running tasks), reloads
// it every 3 seconds while the application is active, and cannot be
// dismissed by an outside click while work is active, a request is in flight
// or a stop is in flight; Escape runs close().
class MeetingOrganizerView : public QWidget {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds refreshInterval{3000};

  MeetingOrganizerView(AppState& state, CloudRecord entity, std::function<void(const QString&)> onBooked,
                       QWidget* parent = nullptr);
  ~MeetingOrganizerView() override;

  const std::shared_ptr<MeetingOrganizer>& model() const { return model_; }
  bool current() const;
  bool bookingReady() const;
  bool stopping() const { return stopping_; }

  void submit(const QString& kind);
  QCoro::Task<> close();
  void edit(const QJsonObject& proposal);
  void applyEdit();

  // The editor's text, by key.
  QMap<QString, QString>& fields() { return fields_; }

  // The parts tests look at.
  QPushButton* headerButton() const { return header_; }
  NamedField* noteField() const { return note_; }
  QPushButton* sendButton() const { return send_; }
  QLabel* messageLabel() const { return message_; }
  QWidget* reviewPanel() const { return review_; }
  QWidget* editorPanel() const { return editor_; }
  QWidget* formPanel() const { return form_; }
  QWidget* pendingBlock() const { return pending_; }
  QLabel* pendingTitle() const { return pendingTitle_; }
  QLabel* pendingMessage() const { return pendingMessage_; }
  QPushButton* retryButton() const { return retry_; }
  QLabel* statusLabel() const { return status_; }
  QLabel* errorLabel() const { return error_; }
  QPushButton* refreshButton() const { return refresh_; }
  QPushButton* connectionButton() const { return connection_; }
  QPushButton* editButton() const { return editReview_; }
  QPushButton* enableBookingButton() const { return enableBooking_; }
  QPushButton* bookButton() const { return book_; }
  QLabel* warningLabel() const { return warning_; }
  QList<QLabel*> reviewRows() const { return reviewRows_; }
  QComboBox* modePicker() const { return mode_; }
  NamedField* editorField(const QString& key) const { return editorFields_.value(key); }
  QPushButton* applyButton() const { return apply_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  // "Allow Mail access": re-grants the account's connection with the Mail
  // scope; a failure is shown while the sheet is still current.
  static QCoro::Task<> allowMailAccess(QPointer<MeetingOrganizerView> view, std::shared_ptr<MeetingOrganizer> model);
  static QCoro::Task<> send(QPointer<MeetingOrganizerView> view, std::shared_ptr<MeetingOrganizer> model,
                            MeetingOrganizer::Submission submission);
  static QCoro::Task<> poll(QPointer<MeetingOrganizerView> view, std::shared_ptr<MeetingOrganizer> model,
                            CancellationToken cancelled, Clock* clock);
  std::function<bool()> currentTest() const;
  void dismiss();
  void refresh();
  void installPolicy();
  void buildEditor(QVBoxLayout* column);
  void buildReview(QVBoxLayout* column);

  AppState& state_;
  CloudRecord entity_;
  std::function<void(const QString&)> onBooked_;
  std::shared_ptr<MeetingOrganizer> model_;
  QMap<QString, QString> fields_;
  bool stopping_ = false;
  CancellationSource polling_;
  bool polled_ = false;
  QJsonObject shownPreparation_;
  bool preparationShown_ = false;

  QPushButton* header_ = nullptr;
  QVBoxLayout* content_ = nullptr;
  MeetingPreparationView* preparationView_ = nullptr;
  QWidget* editor_ = nullptr;
  QMap<QString, NamedField*> editorFields_;
  QLabel* editorZone_ = nullptr;
  QComboBox* mode_ = nullptr;
  QPushButton* apply_ = nullptr;
  QWidget* review_ = nullptr;
  QLabel* summary_ = nullptr;
  QList<QLabel*> reviewRows_;
  QLabel* rationale_ = nullptr;
  QPushButton* editReview_ = nullptr;
  QPushButton* enableBooking_ = nullptr;
  QPushButton* book_ = nullptr;
  QLabel* warning_ = nullptr;
  QWidget* form_ = nullptr;
  QLabel* message_ = nullptr;
  NamedField* note_ = nullptr;
  QPushButton* send_ = nullptr;
  QWidget* pending_ = nullptr;
  QLabel* pendingTitle_ = nullptr;
  QLabel* pendingMessage_ = nullptr;
  QPushButton* retry_ = nullptr;
  QLabel* status_ = nullptr;
  QLabel* error_ = nullptr;
  QPushButton* refresh_ = nullptr;
  QPushButton* connection_ = nullptr;
};

}  // namespace sylvarin
