// The local worker's target of Mail and meeting requests, and "Allow Mail
// access": the three operations through which Mail work for this computer is
// named, re-checked and re-granted.
#include "state/app_state.h"

#include "calendar/native_meeting_requests.h"
#include "cloud/account_directory.h"
#include "cloud/sylvarin_error.h"
#include "mailreview/native_mail_requests.h"
#include "toolconnection/local_worker_identity.h"
#include "toolconnection/vezivud_mcp_error.h"
#include "toolconnection/vezivud_mcp_result.h"

#include <QJsonDocument>
#include <QPointer>

namespace sylvarin {

namespace {

// Both the check in nativeMailTarget and the grant requested in authorizeMailAccess use this one
// string, so what is asked for is what is later looked up.
const QString mailScope = QStringLiteral("vezivud:mail:read");

bool hasSavedRequests(const QString& account) {
  return !NativeMailRequests::load(account).isEmpty() || !NativeMeetingRequests::load(account).isEmpty();
}

// A syntax error, an empty body and a top-level array all end in the same error, so callers get an
// object, though possibly an empty one.
QJsonObject objectReply(const QByteArray& body) {
  QJsonParseError parsed{};
  const QJsonDocument document = QJsonDocument::fromJson(body, &parsed);
  if (parsed.error != QJsonParseError::NoError || !document.isObject())
    throw SylvarinError::message(QStringLiteral("Invalid cloud response."));
  return document.object();
}

// Anything unclear counts as not free. {"protocol":1,"busy":false} is admitted, while
// {"protocol":1} is not, because a missing busy is no boolean.
bool admits(const QJsonObject& reply) {
  const QJsonValue busy = reply.value(QStringLiteral("busy"));
  return vezivudInteger(reply.value(QStringLiteral("protocol"))) == 1 && busy.isBool() && !busy.toBool();
}

// Whether the connection is free of work, as the service sees it. The id is
// this connection's own verified id, never outside input.
QCoro::Task<QJsonObject> askAdmission(std::shared_ptr<Cloud> client, QString connection) {
  const QString path = QStringLiteral("/api/native/connections/") + connection + QStringLiteral("/admission");
  // The client is a by-value shared_ptr held in the coroutine frame, so it outlasts the wait.
  QCoro::Task<CloudReply> asking = client->request(path);
  const CloudReply reply = co_await std::move(asking);
  co_return objectReply(reply.body);
}

}  // namespace

// Registers the worker through desktop().enable and returns the token with the identity, worker
// control and session it was made under. A caller that passes no session is refused just like one
// whose session has ended.
QCoro::Task<AppState::MailTarget> AppState::nativeMailTarget(std::optional<QUuid> expectedSession) {
  QPointer<AppState> self(this);
  if (!expectedSession || *expectedSession != sessionToken()) throw VezivudMCPError::accountChanged();
  if (!authenticated_) throw VezivudMCPError::accountChanged();
  const std::optional<QString> connection = mcp().verifiedConnectionID();
  // A connection that is still being made counts as none, and the user is taken to Settings to
  // make one.
  if (!agentConnected_ || agentConnecting_ || !connection) {
    navigate(sylvarin::Page::Settings);
    throw SylvarinError::message(QStringLiteral("Connect the local agent before starting Mail review."));
  }
  if (!mcp().verifiedScopes().contains(mailScope))
    throw SylvarinError::message(QStringLiteral("Allow Mail access before starting review."));
  // Both are read before the wait, because afterwards they could already belong to another account
  // or worker.
  const QUuid owner = identity_;
  const QUuid control = workerControl_;
  // Tests self first, since the state may have been destroyed during the wait. Dereferencing
  // expectedSession relies on the check at the top of the method.
  auto unchanged = [&] {
    return self && self->identity_ == owner && self->workerControl_ == control &&
           *expectedSession == self->sessionToken() && self->agentConnected_;
  };
  QJsonObject token;
  std::exception_ptr failure;
  try {
    QCoro::Task<QJsonObject> enabling = desktop().enable(account_, *connection, expectedSession);
    token = co_await std::move(enabling);
  } catch (...) {
    // Held back rather than passed on at once, so that the check for a changed account comes first
    // and decides which error the caller sees.
    failure = std::current_exception();
  }
  // A registration that a switch of the worker, the session or the agent
  // cut short failed because of that change, and says so.
  if (!unchanged()) throw VezivudMCPError::accountChanged();
  if (failure) std::rethrow_exception(failure);
  co_return MailTarget{token, owner, control, sessionToken()};
}

// Compares the three values stored by nativeMailTarget with the present ones. While
// authorizeMailAccess runs, the connecting flag alone makes an earlier target out of date.
bool AppState::nativeMailTargetIsCurrent(const MailTarget& target) const {
  return authenticated_ && target.owner == identity_ && target.control == workerControl_ &&
         target.session == sessionToken() && agentConnected_ && !agentConnecting_;
}

// Replaces the agent's connection with one that has the Mail scope: make sure no work is pending,
// release the old connection, make sure again, then connect anew. Each wait on the way to the new
// grant is followed by ready(), which throws if the account, worker or work changed meanwhile.
QCoro::Task<> AppState::authorizeMailAccess(QString mailbox, std::optional<QUuid> expectedSession) {
  (void)mailbox;  // the Mail read grant is account-wide
  QPointer<AppState> self(this);
  if (!expectedSession || *expectedSession != sessionToken() || !authenticated_)
    throw VezivudMCPError::accountChanged();
  {
    VozaLocalExecutor& queue = executor();
    if (!agentConnected_ || agentBusy_ || agentConnecting_ || chatSubmitting_ || queue.run || queue.claiming())
      throw SylvarinError::message(
          QStringLiteral("Connect the local agent and finish its current work before changing Mail access."));
  }
  // Tested before any flag is changed, so a refusal here leaves the connection as it was.
  if (hasSavedRequests(account_))
    throw SylvarinError::message(QStringLiteral("Resolve pending requests before changing this connection."));
  const std::optional<QString> verified = mcp().verifiedConnectionID();
  if (!verified) throw VezivudMCPError::reconnect();
  const QString connection = *verified;

  // Copies, because the members may describe another account by the time a wait ends.
  const QUuid owner = identity_;
  const QString account = account_;
  const QString email = email_;
  const std::shared_ptr<Cloud> client = sessionCloud();

  // Set before the first wait, so nativeMailTarget and nativeMailTargetIsCurrent refuse while the
  // connection is being replaced.
  setAgentConnecting(true);
  setAgentConnected(false);
  setWorkerEnabled(false);
  // Read after the setters above, so whatever value they leave is the one ready() compares with.
  const QUuid control = workerControl_;

  auto ready = [&] {
    if (!self || self->identity_ != owner || *expectedSession != self->sessionToken() ||
        self->workerControl_ != control || self->mcp().verifiedConnectionID() != connection)
      throw VezivudMCPError::accountChanged();
    VozaLocalExecutor& queue = self->executor();
    const QString work = QStringLiteral("Finish pending local work before changing this connection.");
    if (self->agentBusy_ || self->chatSubmitting_ || queue.run || queue.claiming())
      throw SylvarinError::message(work);
    if (hasSavedRequests(account)) throw SylvarinError::message(work);
  };
  auto admission = [client, connection] { return askAdmission(client, connection); };

  // 1: checking and releasing the old connection; 2: re-granting.
  int phase = 1;
  std::exception_ptr failure;
  try {
    QCoro::Task<QJsonObject> first = admission();
    const QJsonObject firstReply = co_await std::move(first);
    ready();
    if (!admits(firstReply))
      throw SylvarinError::message(
          QStringLiteral("Stop active Mail reviews and finish pending work before changing this connection."));
    QCoro::Task<> releasing = desktop().disable(account, connection);
    co_await std::move(releasing);
    ready();
    // Asked a second time because work may have begun between the first answer and the release.
    QCoro::Task<QJsonObject> second = admission();
    const QJsonObject secondReply = co_await std::move(second);
    ready();
    if (!admits(secondReply))
      throw SylvarinError::message(QStringLiteral("Pending work changed. Review it before changing this connection."));

    // The old connection is released by now, so a failure from here on must not show the agent as
    // connected again.
    phase = 2;
    const QString directory = AgentRuntime::accountDirectory(account);
    // Off the main thread: another process may hold the identity's lock.
    QCoro::Task<QString> loading = LocalWorkerIdentity::loadInBackground(directory);
    const QString installation = co_await std::move(loading);
    ready();
    // connect gets a raw pointer; the local shared_ptr keeps the client alive until the wait ends.
    QCoro::Task<> granting = mcp().connect(email, client.get(), installation, false, QSet<QString>{mailScope});
    co_await std::move(granting);
    // ready() would not do here: it demands the old connection id, which the new grant may have
    // replaced.
    if (!self || self->identity_ != owner || *expectedSession != self->sessionToken())
      throw VezivudMCPError::accountChanged();
    setAgentConnected(true);
    setAgentStatus(QStringLiteral("Ready"));
    setAgentConnecting(false);
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  // After a switch of identity the flags describe someone else's agent and are left alone.
  if (self && self->identity_ == owner) {
    self->setAgentConnecting(false);
    if (phase == 1) self->setAgentConnected(true);
  }
  std::rethrow_exception(failure);
}

}  // namespace sylvarin
