#include "toolconnection/vezivud_connection.h"

#include "platform/spawn.h"

#include "cloud/cloud_client.h"
#include "cloud/passing_retry.h"
#include "cloud/sylvarin_error.h"
#include "cloud/vault.h"
#include "platform/cancellation_token.h"
#include "platform/strict_uuid.h"
#include "toolconnection/vezivud_mcp_error.h"

#include <QCoroTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>

#include <algorithm>

namespace sylvarin {

namespace {

QString describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return VezivudMCPError::invalidResponse().description();
  }
}

// Closes a replaced client from the event loop, not inside the reset that
// replaced it: its waiting requests resume (and fail) there, away from the
// caller's stack.
QCoro::Task<void> closeClient(CancellationToken token, std::shared_ptr<VezivudMCPClient> old) {
  (void)token;  // a close is never cancelled
  const NextTurn later;
  co_await later;
  old->close();
}

// The minting request, built outside the coroutine: GCC 12 rejects braced
// lists of string literals inside a coroutine body.
QByteArray mintingBody(const QString& installation, const QSet<QString>& requested) {
  QStringList scopes(requested.begin(), requested.end());
  std::sort(scopes.begin(), scopes.end());
  return QJsonDocument(QJsonObject{{QStringLiteral("installation"), installation},
                                   {QStringLiteral("additional_scopes"), QJsonArray::fromStringList(scopes)}})
      .toJson(QJsonDocument::Compact);
}

bool isString(const QJsonObject& object, const char* key) { return object.value(QLatin1String(key)).isString(); }

// One minting request; made outside the coroutine (GCC 12 miscompiles
// captures of lambdas made inside one).
auto mintingAttempt(QPointer<Cloud> session, QByteArray body) {
  return [session, body]() -> QCoro::Task<CloudReply> {
    if (!session) throw VezivudMCPError::accountChanged();
    return session->request(QStringLiteral("/api/native/connection"), QStringLiteral("POST"), body,
                            QStringLiteral("application/json"), {}, VezivudConnection::mintingTimeout);
  };
}

// Asked again while this connect is still the current one.
auto stillCurrent(QPointer<VezivudConnection> self, QUuid started) {
  return [self, started] { return self && self->generation() == started; };
}

}  // namespace

VezivudConnection::MakeClient VezivudConnection::defaultFactory() {
  return [] {
    return VezivudMCPClient::make(CredentialStore::keychain(), {}, Vault::service(), {}, Clock::system());
  };
}

VezivudConnection::VezivudConnection(MakeClient makeClient, QObject* parent)
    : QObject(parent),
      makeClient_(std::move(makeClient)),
      generation_(randomUuid()),
      accountAdmission_(VezivudAdmission::make()) {
  client_ = makeClient_();
}

VezivudConnection::~VezivudConnection() { accountAdmission_->revoke(); }

bool VezivudConnection::isConnected() const {
  return verifiedEmail_ && *verifiedEmail_ == pendingOwner_ && verifiedConnectionID_;
}

void VezivudConnection::report(const QString& text, bool connected) {
  if (status) status(text, connected);
}

void VezivudConnection::clearVerified() {
  verifiedEmail_.reset();
  verifiedConnectionID_.reset();
  verifiedScopes_.clear();
}

SharedTask<void> VezivudConnection::reset() {
  // Every execution and command admission below the account ends with it.
  accountAdmission_->revoke();
  accountAdmission_ = VezivudAdmission::make();
  generation_ = randomUuid();
  std::shared_ptr<VezivudMCPClient> old = std::move(client_);
  client_ = makeClient_();
  clearVerified();
  pendingOwner_.clear();
  return SharedTask<void>::start(&closeClient, std::move(old));
}

QCoro::Task<> VezivudConnection::connect(QString email, Cloud* cloud, std::optional<QString> installation,
                                         bool reauthorize, QSet<QString> additionalScopes) {
  (void)reauthorize;
  for (const QString& scope : additionalScopes) {
    if (!VezivudGrant::optionalReadScopes().contains(scope)) throw VezivudMCPError::invalidResponse();
  }
  // An optional scope the previous connection had confirmed is asked for again.
  QSet<QString> requested = additionalScopes;
  requested.unite(QSet<QString>(VezivudGrant::optionalReadScopes()).intersect(verifiedScopes_));

  const SharedTask<void> closing = reset();
  pendingOwner_ = email.toLower();
  const QUuid started = generation_;
  const std::shared_ptr<VezivudMCPClient> client = client_;
  report(QStringLiteral("Connecting..."), false);

  QPointer<VezivudConnection> self(this);
  QPointer<Cloud> session(cloud);
  std::exception_ptr failure;
  try {
    // The previous client is closed before anything goes to the network.
    QCoro::Task<> waiting = closing.wait();
    co_await std::move(waiting);
    if (!self || generation_ != started) throw OperationCancelled();
    if (cloud && installation) {
      if (!session) throw VezivudMCPError::accountChanged();
      const QByteArray body = mintingBody(*installation, requested);
      // A passing fault is met with the same request again. A lost reply may
      // have minted a connection: nothing ever uses it (its grant is not
      // ours, and the worker record names only the connection it was last
      // switched on for), its access token lapses within 15 minutes, and the
      // next minting supersedes it.
      RetryRoad road;
      road.wanted = stillCurrent(self, started);
      road.abandoned = [] { throw OperationCancelled(); };
      QCoro::Task<CloudReply> minting =
          retryPassingFaults(mintingAttempt(session, body), clock_, RetryBound::times(mintingAttempts), road);
      const CloudReply reply = co_await std::move(minting);
      const QJsonDocument document = QJsonDocument::fromJson(reply.body);
      if (!document.isObject()) throw SylvarinError::message(QStringLiteral("Invalid cloud response."));
      if (!self || generation_ != started) throw OperationCancelled();
      const QJsonObject minted = document.object();
      const std::optional<std::int64_t> protocol = vezivudInteger(minted.value(QStringLiteral("protocol")));
      const std::optional<std::int64_t> lifetime = vezivudInteger(minted.value(QStringLiteral("expires_in")));
      const QJsonValue type = minted.value(QStringLiteral("token_type"));
      const QJsonValue mintedEmail = minted.value(QStringLiteral("email"));
      if (protocol != 1 || !type.isString() || type.toString() != QStringLiteral("Bearer") ||
          !isString(minted, "client_id") || !isString(minted, "connection_id") || !isString(minted, "access_token") ||
          !isString(minted, "refresh_token") || !isString(minted, "scope") || !lifetime || *lifetime < 1 ||
          *lifetime > 900 || !mintedEmail.isString() || mintedEmail.toString().toLower() != email.toLower()) {
        throw VezivudMCPError::invalidResponse();
      }
      VezivudGrant grant;
      grant.clientID = minted.value(QStringLiteral("client_id")).toString();
      grant.accessToken = minted.value(QStringLiteral("access_token")).toString();
      grant.refreshToken = minted.value(QStringLiteral("refresh_token")).toString();
      grant.expiresAt = VezivudGrant::referenceSeconds(client->now()) + double(*lifetime);
      grant.scopes = minted.value(QStringLiteral("scope")).toString().split(u' ', Qt::SkipEmptyParts);
      grant.email = email;
      grant.connectionID = minted.value(QStringLiteral("connection_id")).toString();
      grant.refreshUncertain = false;
      QCoro::Task<> connecting = client->connect(grant, email, true);
      co_await std::move(connecting);
    } else {
      QCoro::Task<> restoring = client->restore(email);
      co_await std::move(restoring);
    }
    const VezivudMCPClient::Identity identity = client->identity();
    if (!self || generation_ != started || client_ != client) throw VezivudMCPError::accountChanged();
    if (identity.email != email.toLower()) throw VezivudMCPError::accountChanged();
    if (!identity.scopes.contains(additionalScopes)) throw VezivudMCPError::reconnect();
    verifiedEmail_ = identity.email;
    verifiedConnectionID_ = identity.connectionID;
    verifiedScopes_ = identity.scopes;
    report(QStringLiteral("Connected"), true);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // A failure under a generation that is no longer current changes nothing.
  if (self && generation_ == started) {
    clearVerified();
    // The service's own words for a fault that passes ("scripted", a lost
    // connection) tell the owner nothing to do.
    report(isPassingFault(failure) ? QStringLiteral("Sylvarin could not reach the service.") : describe(failure),
           false);
  }
  std::rethrow_exception(failure);
}

QCoro::Task<QJsonObject> VezivudConnection::tool(QString name, QJsonObject arguments) {
  if (!isConnected()) throw VezivudMCPError::reconnect();
  const QUuid started = generation_;
  const std::shared_ptr<VezivudMCPClient> client = client_;
  const VezivudMCPAuthority authority = client->authority();
  QPointer<VezivudConnection> self(this);
  QCoro::Task<VezivudMCPResult> calling = client->tool(name, arguments, authority, nullptr);
  const VezivudMCPResult result = co_await std::move(calling);
  if (!self) throw VezivudMCPError::accountChanged();
  QJsonObject content = result.structured();
  if (generation_ != started || client_ != client) throw VezivudMCPError::accountChanged();
  co_return content;
}

}  // namespace sylvarin
