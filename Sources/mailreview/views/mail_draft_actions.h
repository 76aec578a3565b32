#pragma once

#include "state/app_state.h"
#include "mailreview/native_mail_intent.h"
#include "mailreview/native_mail_requests.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QObject>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

namespace sylvarin {

// The state and the actions of one mail draft view: approve (behind an
// approval receipt), reject, regenerate or retry a saved revision (through
// the Mail request path and the local worker), and stop a running revision.
// Every result is fenced by the generation, which a new version of the draft
// and the view's disappearance renew; no widgets.
class MailDraftActions : public QObject {
  Q_OBJECT

 public:
  using Refresh = std::function<QCoro::Task<>()>;

  MailDraftActions(AppState& state, std::shared_ptr<Cloud> cloud, QJsonObject draft, QJsonObject sending,
                   bool comments, Refresh refresh, QObject* parent = nullptr);

  // A new record of the draft (and the page's sending status). A new version
  // resets the view state and drops every result still in flight.
  void setDraft(QJsonObject draft, QJsonObject sending);
  void setRefresh(Refresh refresh) { refresh_ = std::move(refresh); }

  const QJsonObject& draft() const { return draft_; }
  const QJsonObject& sending() const { return sending_; }
  bool comments() const { return comments_; }
  const std::shared_ptr<Cloud>& cloud() const { return cloud_; }
  QString version() const;
  bool canSend() const;
  bool ownerIsCurrent() const;

  bool busy() const { return busy_; }
  const QString& error() const { return error_; }
  const QString& comment() const { return comment_; }
  bool commenting() const { return commenting_; }
  const QUuid& generation() const { return generation_; }
  const std::optional<NativeMailIntent>& pendingRevision() const { return pendingRevision_; }
  void setComment(QString comment);
  void setCommenting(bool commenting);
  void setError(QString error);
  // Regenerate is offered for a trimmed comment that is not empty and an
  // untrimmed one of at most 2,000 characters.
  bool canRegenerate() const;

  // Reads the saved revise request of the draft (on appearance and on every
  // version change); a failed read shows nothing.
  void readPendingRevision();
  // The saved revision names a local connection that is no longer the
  // verified one: it can never be sent again, only discarded.
  bool revisionStranded() const;
  // Removes that saved revision, once the owner confirmed it; a refusal goes
  // to error(). The saved request is read again either way.
  QCoro::Task<> discardRevision(NativeMailIntent revision);
  void disappeared();

  QCoro::Task<> action(QString kind, std::optional<NativeMailIntent> retrying);
  QCoro::Task<> stopRevision(QJsonObject execution);

  // Tests only: where an approval or a revision has got to ("recorded" once
  // the approval's id is on disk, "replied" once its reply is in hand).
  std::function<void(const QString& step)> approvalObserver;
  NativeMailRequests::StepObserver revisionObserver;

 signals:
  void changed();

 private:
  struct Capture {
    QUuid generation;
    QString account;
  };
  bool currentFor(const Capture& c) const;
  void clearBusy(const Capture& c);
  QCoro::Task<> approveOrReject(QString kind, Capture c);
  QCoro::Task<> regenerate(std::optional<NativeMailIntent> retrying, Capture c, QString comment);
  QCoro::Task<> fail(std::exception_ptr failure, Capture c);
  QCoro::Task<> runRefresh();
  std::optional<NativeMailIntent> savedRevision(const QString& account) const;

  AppState& state_;
  std::shared_ptr<Cloud> cloud_;
  QJsonObject draft_;
  QJsonObject sending_;
  bool comments_;
  Refresh refresh_;
  bool busy_ = false;
  QString error_;
  QString comment_;
  bool commenting_ = false;
  QUuid generation_ = QUuid::createUuid();
  std::optional<NativeMailIntent> pendingRevision_;
};

}  // namespace sylvarin
