#pragma once

#include "state/app_state.h"
#include "cloud/cloud_record.h"
#include "platform/cancellation_token.h"

#include <QCoroTask>
#include <QPointer>
#include <QUuid>
#include <QWidget>

#include <memory>
#include <optional>

class QLabel;
class QListView;
class QPushButton;
class QScrollArea;
class QStandardItemModel;

namespace sylvarin {

class MailDraftView;

// The drafts folder of one mailbox: the drafted mails waiting for the owner,
// paged, reloaded every 3 seconds while the application is active and on a
// new refresh token, one of them selected and shown in the draft view. One
// page lives as long as the drafts folder is shown.
class MailDraftsPage : public QWidget {
  Q_OBJECT

 public:
  static constexpr std::chrono::seconds pollInterval{3};

  MailDraftsPage(AppState& state, std::shared_ptr<Cloud> scopedCloud, QString mailbox, QUuid refreshToken,
                 QWidget* parent = nullptr);
  ~MailDraftsPage() override;

  void setMailbox(QString mailbox);
  void setRefreshToken(QUuid token);
  QCoro::Task<> load(bool more);

  const QList<CloudRecord>& drafts() const { return drafts_; }
  const std::optional<QString>& selected() const { return selected_; }
  void select(const QString& id);
  const QString& cursor() const { return cursor_; }
  const QJsonObject& sending() const { return sending_; }
  bool busy() const { return busy_; }
  const QString& error() const { return error_; }
  bool ownerIsCurrent() const;

  QListView* list() const { return list_; }
  QPushButton* loadMoreButton() const { return loadMore_; }
  QLabel* errorLabel() const { return errorLabel_; }
  QPushButton* retryButton() const { return retry_; }
  // The view of the selected draft, or null when none is shown.
  MailDraftView* draftView() const;

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void begin();
  void stop();
  void refresh();
  static QCoro::Task<> run(QPointer<MailDraftsPage> self, CancellationToken token);
  static QCoro::Task<> reload(QPointer<MailDraftsPage> self);

  AppState& state_;
  std::shared_ptr<Cloud> cloud_;
  QString mailbox_;
  QUuid refreshToken_;
  QList<CloudRecord> drafts_;
  std::optional<QString> selected_;
  QString cursor_;
  QJsonObject sending_;
  bool busy_ = false;
  QString error_;
  QUuid generation_ = QUuid::createUuid();
  std::optional<CancellationSource> running_;

  QStandardItemModel* rows_;
  QListView* list_;
  QPushButton* loadMore_;
  QLabel* errorLabel_;
  QPushButton* retry_;
  QScrollArea* detail_;
  MailDraftView* view_ = nullptr;
};

}  // namespace sylvarin
