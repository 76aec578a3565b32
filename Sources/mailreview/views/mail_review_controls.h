#pragma once

#include "state/app_state.h"
#include "mailreview/native_mail_review.h"
#include "platform/cancellation_token.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;

namespace sylvarin {

class MailReviewBriefings;
class SheetOverlay;

// The control strip of one mailbox's automatic Mail review: the "Status"
// button (briefings), the status line, "Allow Mail access" while the Mail
// scope is missing, and the start / stop / retry button, with the error line
// below. Made for one mailbox and destroyed when the mail page stops showing
// it, together with its review model: nothing is reused after a hide.
class MailReviewControls : public QWidget {
  Q_OBJECT

 public:
  static constexpr std::chrono::seconds pollInterval{10};

  MailReviewControls(AppState& state, QString mailbox, std::function<void()> openDrafts, QWidget* parent = nullptr);
  ~MailReviewControls() override;

  NativeMailReview& model() const { return *model_; }
  // Signed in, the model's client bound to the present session, the same account.
  bool current() const;
  QString status() const;

  // The main button's action and "Allow Mail access"; the buttons start them.
  QCoro::Task<> change();
  QCoro::Task<> allowMailAccess();
  void showBriefings();

  // The pending request names a local connection that is no longer the
  // verified one: it can never be sent again. The main button then offers to
  // discard it, after the owner confirmed.
  bool stranded() const;
  // Asks, then discards; the confirmation is confirmation() while shown.
  void confirmDiscard();
  QWidget* confirmation() const { return confirmation_; }
  // The discard itself, of the intent the owner was asked about.
  QCoro::Task<> discard(NativeMailIntent intent);

  QPushButton* statusButton() const { return statusButton_; }
  QLabel* statusText() const { return statusText_; }
  QPushButton* allowButton() const { return allowButton_; }
  QPushButton* mainButton() const { return mainButton_; }
  QLabel* errorLabel() const { return errorLabel_; }
  MailReviewBriefings* briefings() const;

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void refresh();
  void stopPolling();
  static QCoro::Task<> poll(QPointer<MailReviewControls> self, CancellationToken token);

  AppState& state_;
  NativeMailReview* model_;
  std::function<void()> openDrafts_;
  std::optional<CancellationSource> polling_;
  QPointer<SheetOverlay> sheet_;
  QPointer<QWidget> confirmation_;
  QPushButton* statusButton_;
  QLabel* statusText_;
  QPushButton* allowButton_;
  QPushButton* mainButton_;
  QLabel* errorLabel_;
};

}  // namespace sylvarin
