/*
 * Connects to the service's MCP endpoint with one account's OAuth grant, calls tools over HTTP and
 * renews the grant near its expiry. A connect or restore must succeed first: its handshake proves
 * owner, scopes and connection, then commits the tool list. Later tool calls take a grant from
 * usableGrant, which may wait on one shared refresh, and go through rpc to http. A random
 * generation id ties this together: reset replaces it, and coroutines compare it with the id they
 * started under after waiting, so work begun for an earlier connection is dropped.
 */
#include "toolconnection/vezivud_mcp_client.h"

#include "platform/lone_surrogates.h"
#include "platform/tls_library.h"

#include "cloud/background_call.h"
#include "cloud/build_settings.h"
#include "cloud/cloud_client.h"
#include "cloud/guarded_request.h"
#include "cloud/json_error.h"
#include "cloud/network_reply_steps.h"
#include "cloud/null_cookie_jar.h"
#include "cloud/sylvarin_error.h"
#include "cloud/transport_error.h"
#include "platform/sha256.h"
#include "platform/strict_uuid.h"
#include "cloud/passing_retry.h"
#include "toolconnection/vezivud_mcp_error.h"

#include <QIODevice>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrlQuery>

#include <algorithm>
#include <coroutine>
#include <cstring>
#include <memory>
#include <vector>

namespace sylvarin {

namespace {

// The two limits cover different stalls. The transfer timeout ends a request on which no bytes
// move for 60 seconds; the deadline ends it 120 seconds after the start whatever moves. A reply
// that trickles a few bytes every 30 seconds passes the first and is stopped by the second.
constexpr int transferTimeoutMilliseconds = 60'000;
constexpr int deadlineMilliseconds = 120'000;

// Keyring calls block (D-Bus); they run on the credential worker, in order,
// away from the main thread. Made outside any coroutine: GCC 12 miscompiles
// captures of lambdas created inside one.
QCoro::Task<std::optional<QByteArray>> readItem(CredentialStore store, QString key) {
  return SerialWorker::credentials().call([store = std::move(store), key = std::move(key)] {
    // A store without a read function looks the same as one without the item. The callers differ
    // on what that means: connect carries on with the grant it was given, while runRefresh refuses
    // to spend the token.
    return store.read ? store.read(key) : std::optional<QByteArray>();
  });
}

// Unlike saveItemIfOpen, this lets a failed write reach the caller. runRefresh depends on that:
// when the uncertain mark cannot be written, the exception stops it before the token request is
// sent.
QCoro::Task<> saveItem(CredentialStore store, QString key, QByteArray data) {
  return SerialWorker::credentials().call([store = std::move(store), key = std::move(key), data = std::move(data)] {
    if (!store.save) throw VezivudMCPError::reconnect();
    store.save(key, data);
  });
}

// How long the handshake's save may take before the grant is kept in memory
// only, as for the session's save: a keyring that does not answer must not
// hold the connection for the D-Bus timeouts.
constexpr std::chrono::milliseconds storeAnswerLimit{5000};

// The handshake's save when the store is open: true when saved; false (or
// nothing, when the store did not answer in time) when it is locked, absent,
// silent or refuses the write (a keyring whose folder cannot be written), and
// the grant is then kept for this run only; the next handshake tries the
// store again.
QCoro::Task<std::optional<bool>> saveItemIfOpen(CredentialStore store, QString key, QByteArray data) {
  return SerialWorker::credentials().callWithin(
      [store = std::move(store), key = std::move(key), data = std::move(data)] {
        if (!store.save) throw VezivudMCPError::reconnect();
        // A store that has no open function is taken as open, and the save is simply tried.
        if (store.open && !store.open()) return false;
        try {
          store.save(key, data);
        } catch (const SylvarinError&) {
          // Only a SylvarinError turns into "not saved"; any other exception type still travels to
          // the handshake and fails it.
          return false;
        }
        return true;
      },
      storeAnswerLimit);
}

// Starts the whole-request limit. The reply is the connection's context object, so the handler
// cannot run once the reply is destroyed. The flag is set before the abort because abort emits the
// reply's signals at once, and a waiter resumed by them must already see why the request ended.
void armDeadline(QTimer& deadline, QNetworkReply* reply, std::shared_ptr<bool> hit) {
  deadline.setSingleShot(true);
  QObject::connect(&deadline, &QTimer::timeout, reply, [reply, hit] {
    *hit = true;
    reply->abort();
  });
  deadline.start(deadlineMilliseconds);
}

// Qt reports its own transfer timeout as a cancelled operation, so that code counts as a timeout
// here, as does the deadline's abort. Aborts made by close do not get this far, since http tests
// the closed state and the generation before it asks for a transport error.
TransportError transportError(QNetworkReply* reply, bool deadlineHit) {
  const QNetworkReply::NetworkError code = reply->error();
  if (deadlineHit || code == QNetworkReply::TimeoutError || code == QNetworkReply::OperationCanceledError) {
    return TransportError::timedOut();
  }
  // An error object must not carry NoError, so that code is replaced by the unknown network error.
  return TransportError(code == QNetworkReply::NoError ? QNetworkReply::UnknownNetworkError : code,
                        reply->errorString());
}

// The media type of a Content-Type value, without its parameters.
QString mediaType(const QByteArray& header) {
  // For example, "application/json; charset=utf-8" becomes "application/json", which http compares
  // as a whole string.
  const qsizetype semicolon = header.indexOf(';');
  return QString::fromLatin1(semicolon < 0 ? header : header.left(semicolon)).trimmed();
}

// Reads the body of a token or RPC reply. Malformed JSON throws a JsonError with the parser's
// text, while sound JSON whose top level is an array, for instance, is an invalid response.
QJsonObject parseObject(const QByteArray& body) {
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(body, &error);
  if (error.error != QJsonParseError::NoError) throw JsonError(error.errorString());
  if (!document.isObject()) throw VezivudMCPError::invalidResponse();
  // Service text enters executions here (tool results, owner messages, the
  // claim that becomes the prompt): the context guard, our agent program and
  // the model bridge's strict reader must all see the same characters.
  return withoutLoneSurrogates(document.object());
}

// Messages are built here, outside the coroutines: GCC 12 rejects braced
// lists of string literals inside a coroutine body.
// Whether a refresh still belongs to the client's current generation.
bool stillCurrent(const QPointer<VezivudMCPClient>& self, const CancellationToken& token, const QUuid& epoch) {
  // The pointer is tested first, so generation() is not called on a destroyed client. The token
  // catches a refresh that reset cancelled, the epoch one whose client has since moved to another
  // generation.
  return self && !token.isCancelled() && self->generation() == epoch;
}

QSet<int> accepting(int status) { return QSet<int>{status}; }

// Ceiling on how much of a refused reply http reads, 65,536 bytes. A JSON body cut off there no
// longer parses, and the refusal is then reported with its status and an empty reason.
constexpr qint64 refusalBytes = 64 * 1024;

// The human message of a refusal's JSON body ({"error": "…"}, {"error":
// {"message": "…"}} or {"message": "…"}), on one line, at most 500
// characters; empty when it has none.
QString refusalReason(const QByteArray& body) {
  // Parse errors are ignored on purpose: fromJson gives a null document, its object is empty, and
  // the lookups below fall through to an empty string. A refusal must still be reported when its
  // body is HTML or cut short.
  const QJsonObject object = QJsonDocument::fromJson(body).object();
  QJsonValue said = object.value(QStringLiteral("error"));
  if (said.isObject()) said = said.toObject().value(QStringLiteral("message"));
  // The top-level message is the fallback for whatever "error" failed to supply. With {"error":
  // {"code": 7}, "message": "Busy"}, the nested lookup finds nothing and the result is "Busy".
  if (!said.isString()) said = object.value(QStringLiteral("message"));
  if (!said.isString()) return QString();
  QString text = said.toString();
  // Control characters become spaces first, so that simplified() can fold them with their
  // neighbours: "Busy\r\n\tretry" ends as "Busy retry".
  for (QChar& c : text)
    if (c.unicode() < 0x20 || c.unicode() == 0x7f) c = u' ';
  text = text.simplified();
  if (text.size() > 500) text = text.left(500);
  return text;
}

// The version offered here is the same constant that the handshake demands back and that http
// sends as a header, so the three change together.
QJsonObject initializeParams() {
  return QJsonObject{
      {QStringLiteral("protocolVersion"), VezivudMCPClient::protocolVersion},
      {QStringLiteral("capabilities"), QJsonObject()},
      {QStringLiteral("clientInfo"),
       QJsonObject{{QStringLiteral("name"), QStringLiteral("sylvarin-native")},
                   {QStringLiteral("version"), QStringLiteral("0.1.0")}}},
  };
}

// Carries no id, which in JSON-RPC marks a notification: no result comes back. That is why
// handshakeStep sends it straight through http, expecting status 202, and not through rpc, which
// insists on an echoed id.
QByteArray initializedNotification() {
  return QJsonDocument(QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                                   {QStringLiteral("method"), QStringLiteral("notifications/initialized")}})
      .toJson(QJsonDocument::Compact);
}

// The id goes out as a JSON string, and rpc accepts a reply only if it echoes the same string; a
// service that answered with a number would be refused.
QByteArray requestMessage(const QString& id, const QString& method, const QJsonObject& params) {
  return QJsonDocument(QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                                   {QStringLiteral("id"), id},
                                   {QStringLiteral("method"), method},
                                   {QStringLiteral("params"), params}})
      .toJson(QJsonDocument::Compact);
}

QJsonObject cursorParams(const QString& cursor) { return QJsonObject{{QStringLiteral("cursor"), cursor}}; }

QJsonObject toolCall(const QString& name, const QJsonObject& arguments) {
  return QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("arguments"), arguments}};
}

// Both calls pass an empty arguments object. The handshake later requires these same two names in
// the service's tool list, so a renamed tool has to change there too.
QJsonObject profileCall() { return toolCall(QStringLiteral("vezivud_profile"), QJsonObject()); }
QJsonObject skillsCall() { return toolCall(QStringLiteral("vezivud_get_skills"), QJsonObject()); }

// Anything but an array gives an empty set, and items that are not strings are passed over.
// Callers therefore see malformed permissions as missing ones, not as an error.
QSet<QString> stringSet(const QJsonValue& value) {
  QSet<QString> out;
  if (!value.isArray()) return out;
  for (const QJsonValue& item : value.toArray()) {
    if (item.isString()) out.insert(item.toString());
  }
  return out;
}

// The test is one of containment, not equality. For scopes a and b, permissions a, b, c pass,
// while a alone fails; missing permissions fail whenever at least one scope is asked for.
bool hasScopes(const QJsonValue& permissions, const QStringList& scopes) {
  const QSet<QString> granted = stringSet(permissions);
  for (const QString& scope : scopes) {
    if (!granted.contains(scope)) return false;
  }
  return true;
}

// Separates a broken list from broken entries. A missing or empty "skills" array throws at once; a
// faulty entry is skipped, and the function throws at the end only if no sound, unarchived entry
// with the built-in id was found.
void checkSkills(const QJsonObject& listing) {
  const QJsonValue skills = listing.value(QStringLiteral("skills"));
  if (!skills.isArray() || skills.toArray().isEmpty()) throw VezivudMCPError::invalidResponse();
  bool active = false;
  // Other clients write this list: a skill one of them wrote wrong is passed
  // over; the connection needs only its own working skill to be sound.
  for (const QJsonValue& item : skills.toArray()) {
    const QJsonObject skill = item.toObject();
    bool usable = item.isObject();
    for (const char* key : {"id", "description", "instructions"}) {
      const QJsonValue field = skill.value(QLatin1String(key));
      usable = usable && field.isString() && !field.toString().isEmpty();
    }
    if (!usable) continue;
    // Only a JSON true counts as archived. A missing member, null or the text "true" leaves the
    // skill active.
    const QJsonValue archived = skill.value(QStringLiteral("archived"));
    if (skill.value(QStringLiteral("id")).toString() == QStringLiteral("builtin:varrows-work") &&
        !(archived.isBool() && archived.toBool())) {
      active = true;
    }
  }
  if (!active) throw VezivudMCPError::invalidResponse();
}

}  // namespace

// The clock is held by reference and must outlive the client. An empty time source is replaced by
// the system's UTC clock, so now_ can be called without a test. The client starts with a
// generation and a live revocation root but no grant, so tool calls are refused until connect
// succeeds.
VezivudMCPClient::VezivudMCPClient(CredentialStore store, Connection connection, QString leaseNamespace, Now now,
                                   Clock& clock, QObject* parent)
    : QObject(parent),
      store_(std::move(store)),
      leaseNamespace_(std::move(leaseNamespace)),
      now_(now ? std::move(now) : Now([] { return QDateTime::currentDateTimeUtc(); })),
      clock_(clock),
      generation_(randomUuid()),
      revocation_(VezivudAdmission::make()) {
  // Path, query and fragment are dropped because later code appends to this value: http sets its
  // own path, and tokenRequestBody adds "/mcp" to the origin's text.
  QUrl origin = connection.origin.value_or(Cloud::origin());
  origin.setPath(QString());
  origin.setQuery(QString());
  origin.setFragment(QString());
  origin_ = origin;
  keepTlsLibraryThroughExit();  // done before main already; the call keeps the guard linked in
  trustedCertificates_ = connection.trustedCertificates;
  // The build's certificates join the trusted ones only for the default origin. A caller that
  // names its own origin has to supply the certificates it needs.
  if (!connection.origin) trustedCertificates_ += Cloud::buildTrustedCertificates();

  network_ = connection.makeNetwork ? connection.makeNetwork() : new QNetworkAccessManager;
  // Parenting the manager to the client ties their lifetimes, and the replies it creates become
  // its children, which is how close finds them.
  network_->setParent(this);
  network_->setCookieJar(new NullCookieJar);
  network_->setCache(nullptr);
  network_->setProxy(QNetworkProxy::NoProxy);
  // A redirect is not followed: a 302, for instance, reaches http as a status outside the accepted
  // set and ends as a refusal, so the bearer token is not carried on to the new location.
  network_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  network_->setStrictTransportSecurityEnabled(false);
}

VezivudMCPClient::~VezivudMCPClient() {
  // Requests still waiting resume inside these aborts; the closed state and
  // the new generation make each of them end without touching anything else.
  close();
}

// The deleter defers destruction to the event loop, because the last reference may be dropped from
// inside one of the client's own signal handlers or resumed coroutines. Until the loop runs, weak
// pointers to the client are still set; the thread needs a running event loop for the deletion to
// happen.
std::shared_ptr<VezivudMCPClient> VezivudMCPClient::make(CredentialStore store, Connection connection,
                                                        QString leaseNamespace, Now now, Clock& clock) {
  return std::shared_ptr<VezivudMCPClient>(
      new VezivudMCPClient(std::move(store), std::move(connection), std::move(leaseNamespace), std::move(now), clock),
      [](VezivudMCPClient* client) { client->deleteLater(); });
}

// The address is lowercased before hashing, so "Ann@Host" and "ann@host" lead to one item, and the
// item's name does not show the address.
QString VezivudMCPClient::key(const QString& email) {
  return QStringLiteral("sylvarin-svc-oauth-") + sha256Hex(email.toLower().toUtf8());
}

// Ends the current connection and starts a new generation. The old root is revoked before it is
// replaced, since holders of an earlier authority share that object and would otherwise not learn
// of the change. Requests under way are not aborted here; they find the new generation when they
// next resume and throw. The ownership lease is given up as well, so connect must take it again
// afterwards.
void VezivudMCPClient::reset() {
  revocation_->revoke();
  revocation_ = VezivudAdmission::make();
  generation_ = randomUuid();
  grant_.reset();
  verified_ = false;
  credentialInMemory_ = false;
  owner_.clear();
  toolNames_.clear();
  definitions_.clear();
  initialization_ = QJsonObject();
  refreshTask_.cancel();
  refreshTask_ = {};
  ownership_.reset();
}

// The order matters. An abort can resume waiting coroutines immediately, so the new generation and
// the closed flag must be in place first; those coroutines then leave with accountChanged. A
// closed client stays closed, as connect refuses to run on it.
void VezivudMCPClient::close() {
  reset();
  closed_ = true;
  for (QNetworkReply* reply : network_->findChildren<QNetworkReply*>()) {
    if (!reply->isFinished()) reply->abort();
  }
}

// Clears what a failed handshake may have left, but keeps the generation, the owner and the
// revocation root, which reset would replace. Authority checks fail from here on because verified_
// is false.
void VezivudMCPClient::forgetConnection() {
  grant_.reset();
  verified_ = false;
  credentialInMemory_ = false;
  toolNames_.clear();
  definitions_.clear();
  initialization_ = QJsonObject();
  ownership_.reset();
}

// Reads the stored grant and connects with it. The generation is compared before connect runs,
// because connect starts a new one itself and would otherwise overwrite a connection made during
// the read. An item that is missing or does not decode asks for a new connection.
QCoro::Task<> VezivudMCPClient::restore(QString owner) {
  const QUuid epoch = generation_;
  QPointer<VezivudMCPClient> self(this);
  QCoro::Task<std::optional<QByteArray>> reading = store_.readWithoutBlocking(key(owner), 2.0, clock_);
  const std::optional<QByteArray> data = co_await std::move(reading);
  if (!self || generation_ != epoch) throw VezivudMCPError::accountChanged();
  if (!data) throw VezivudMCPError::reconnect();
  const std::optional<VezivudGrant> grant = VezivudGrant::decode(*data);
  if (!grant) throw VezivudMCPError::reconnect();
  // The false makes connect read the item again once it holds the ownership lease, since the copy
  // read here may be out of date by then.
  QCoro::Task<> connecting = connect(*grant, owner, false);
  co_await std::move(connecting);
}

// Replaces whatever connection existed: reset runs before validation, so even a grant that fails
// its rules leaves the client disconnected. With ownerSessionAuthorized true, the grant is taken
// as given and the keyring is not consulted; otherwise the stored copy must not contradict it.
QCoro::Task<> VezivudMCPClient::connect(VezivudGrant grant, QString owner, bool ownerSessionAuthorized) {
  if (closed_) throw VezivudMCPError::reconnect();
  reset();
  const QUuid started = generation_;
  grant.validate(owner);
  // Taken before the stored copy is compared, so that the comparison is made while this client
  // already holds the lease. http and runRefresh both refuse to work without it.
  ownership_ = VezivudMCPOwnership::acquire(owner.toLower(), leaseNamespace_);
  QPointer<VezivudMCPClient> self(this);
  if (!ownerSessionAuthorized) {
    // Another process (or an earlier run) may have refreshed this grant since
    // it was read: its refresh token would be spent.
    QCoro::Task<std::optional<QByteArray>> reading = readItem(store_, key(owner));
    const std::optional<QByteArray> data = co_await std::move(reading);
    if (!self || generation_ != started) throw VezivudMCPError::accountChanged();
    const std::optional<VezivudGrant> stored = data ? VezivudGrant::decode(*data) : std::nullopt;
    // Only a stored copy with the same client id can veto the grant. For example, if the item
    // holds refresh token B while the caller passes A, A has been superseded and the connect
    // stops. A missing item, one that does not decode or one with another client id does not stop
    // it.
    if (stored && stored->clientID == grant.clientID &&
        (stored->refreshUncertain || stored->refreshToken != grant.refreshToken ||
         stored->connectionID != grant.connectionID)) {
      ownership_.reset();
      throw VezivudMCPError::reconnect();
    }
  }
  owner_ = owner.toLower();
  grant_ = grant;
  const QUuid epoch = generation_;
  std::exception_ptr failure;
  try {
    co_await handshake(epoch);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // Cleans up only if this attempt is still the current one. If a second connect started
  // meanwhile, the members belong to it and clearing them would break that connection.
  if (self && generation_ == epoch) forgetConnection();
  std::rethrow_exception(failure);
}

// Proves the service and the account step by step and keeps the results in locals; grant, tools
// and metadata reach the members only at the end, so a failed step leaves no half-made connection.
// The same grant copy serves each step, and the epoch goes with it so that http can stop a
// handshake that was overtaken.
QCoro::Task<> VezivudMCPClient::handshake(QUuid epoch) {
  QPointer<VezivudMCPClient> self(this);
  // This may already refresh the grant when its expiry is near, so the copy returned can differ
  // from the one connect stored.
  const VezivudGrant g = co_await usableGrant(epoch);
  if (!self) throw VezivudMCPError::accountChanged();

  QCoro::Task<VezivudMCPResult> initializing = handshakeStep(QStringLiteral("initialize"), initializeParams(), g, epoch);
  const QJsonObject initialization = (co_await std::move(initializing)).result;
  const QJsonValue version = initialization.value(QStringLiteral("protocolVersion"));
  const QJsonValue server = initialization.value(QStringLiteral("serverInfo"));
  if (!version.isString() || version.toString() != protocolVersion || !server.isObject() ||
      !server.toObject().value(QStringLiteral("name")).isString() ||
      server.toObject().value(QStringLiteral("name")).toString() != serverName) {
    throw VezivudMCPError::invalidResponse();
  }

  QCoro::Task<VezivudMCPResult> notifying = handshakeStep(QString(), QJsonObject(), g, epoch);
  co_await std::move(notifying);

  QCoro::Task<VezivudMCPResult> profiling = handshakeStep(QStringLiteral("tools/call"), profileCall(), g, epoch);
  const QJsonObject profile = (co_await std::move(profiling)).structured();
  const QJsonValue email = profile.value(QStringLiteral("email"));
  // owner_ was lowercased by connect, so only the reply's address needs folding.
  if (!email.isString() || email.toString().toLower() != owner_) throw VezivudMCPError::accountChanged();
  if (!hasScopes(profile.value(QStringLiteral("permissions")), g.scopes)) throw VezivudMCPError::reconnect();
  const QJsonValue connection = profile.value(QStringLiteral("connection_id"));
  if (!connection.isString() || !parsesAsUuid(connection.toString())) throw VezivudMCPError::reconnect();
  // A grant that already names a connection must get the same one back. A new grant without one
  // accepts the reported id, which is added to the grant before it is saved.
  if (g.connectionID && *g.connectionID != connection.toString()) throw VezivudMCPError::reconnect();

  QCoro::Task<VezivudMCPResult> listingSkills = handshakeStep(QStringLiteral("tools/call"), skillsCall(), g, epoch);
  checkSkills((co_await std::move(listingSkills)).structured());

  // The tool list, page by page; a service that never stops paging is cut
  // off at the hundredth cursor.
  QSet<QString> names;
  QSet<QString> cursors;
  QList<QJsonObject> definitions;
  QJsonObject params;
  // The first request has no cursor, and up to 99 distinct cursors are followed, which allows 100
  // pages. A hundredth cursor throws even if it would have led to the last page.
  while (true) {
    QCoro::Task<VezivudMCPResult> listing = handshakeStep(QStringLiteral("tools/list"), params, g, epoch);
    const QJsonObject page = (co_await std::move(listing)).result;
    const QJsonValue tools = page.value(QStringLiteral("tools"));
    if (!tools.isArray()) throw VezivudMCPError::invalidResponse();
    for (const QJsonValue& item : tools.toArray()) {
      const QJsonValue name = item.toObject().value(QStringLiteral("name"));
      // names spans all the pages, so a tool repeated on a later page is refused just like one
      // repeated within a page. tool() looks tools up by name alone and needs the names to be
      // unique.
      if (!item.isObject() || !name.isString() || name.toString().isEmpty() || names.contains(name.toString())) {
        throw VezivudMCPError::invalidResponse();
      }
      names.insert(name.toString());
      definitions.append(item.toObject());
    }
    const QJsonValue next = page.value(QStringLiteral("nextCursor"));
    // A missing or null nextCursor ends the list normally. An empty string does not: it is refused
    // below, as is a cursor seen before, which would fetch the same pages again.
    if (!next.isString()) break;
    const QString cursor = next.toString();
    if (cursor.isEmpty() || cursors.contains(cursor)) throw VezivudMCPError::invalidResponse();
    cursors.insert(cursor);
    if (cursors.size() >= 100) throw VezivudMCPError::invalidResponse();
    params = cursorParams(cursor);
  }
  if (!names.contains(QStringLiteral("vezivud_profile")) || !names.contains(QStringLiteral("vezivud_get_skills")) ||
      !self || generation_ != epoch) {
    throw VezivudMCPError::accountChanged();
  }

  VezivudGrant final = g;
  final.connectionID = connection.toString();
  QCoro::Task<std::optional<bool>> saving = saveItemIfOpen(store_, key(owner_), final.encode());
  // No answer within the time limit counts as not saved, and the grant is then treated as held in
  // memory only.
  const bool saved = (co_await std::move(saving)).value_or(false);
  if (!self || generation_ != epoch) throw VezivudMCPError::accountChanged();
  // There is no suspension from here to the end, so other code on this thread sees either no
  // connection or a complete one. The saved flag decides which path runRefresh takes later.
  credentialInMemory_ = !saved;
  grant_ = final;
  toolNames_ = names;
  definitions_ = definitions;
  initialization_ = initialization;
  verified_ = true;
}

namespace {

// The initialized notification answers with no result of its own.
QCoro::Task<VezivudMCPResult> withoutResult(QCoro::Task<QByteArray> notifying) {
  co_await std::move(notifying);
  co_return VezivudMCPResult{};
}

}  // namespace

// Every step of the connect is a read (or the notification, which the
// service takes once per session): a passing fault asks it again, four times
// in all, until the account changes or the client closes. Not a coroutine, so
// that the attempt's captures are made outside one (GCC 12 miscompiles
// captures of lambdas made inside a coroutine).
QCoro::Task<VezivudMCPResult> VezivudMCPClient::handshakeStep(QString rpcMethod, QJsonObject params, VezivudGrant grant,
                                                              QUuid epoch) {
  // The attempt holds the client weakly, since a retry may come due after the client is gone. An
  // empty method name selects the notification; other names go through rpc, which creates a new
  // message id for each attempt.
  QPointer<VezivudMCPClient> self(this);
  auto attempt = [self, rpcMethod, params, grant, epoch]() -> QCoro::Task<VezivudMCPResult> {
    if (!self) throw VezivudMCPError::accountChanged();
    if (rpcMethod.isEmpty())
      return withoutResult(self->http(QStringLiteral("/mcp"), initializedNotification(),
                                      QStringLiteral("application/json"), grant.accessToken, epoch, accepting(202),
                                      nullptr));
    return self->rpc(rpcMethod, params, grant, epoch, nullptr);
  };
  RetryRoad road;
  road.wanted = [self, epoch] { return self && !self->closed_ && self->generation_ == epoch; };
  road.abandoned = [] { throw VezivudMCPError::accountChanged(); };
  return retryPassingFaults(std::move(attempt), &clock_, RetryBound::times(4), std::move(road));
}

// Throws unless a handshake has completed and its grant is still held, so a client whose refresh
// failed has no identity either.
VezivudMCPClient::Identity VezivudMCPClient::identity() const {
  if (!verified_ || !grant_ || !grant_->connectionID) throw VezivudMCPError::reconnect();
  return Identity{owner_, *grant_->connectionID, grant_->scopeSet()};
}

// A snapshot to hand back with later calls. It survives a token refresh, because refreshing keeps
// both the generation and the connection id, but not a reset or a new connect.
VezivudMCPAuthority VezivudMCPClient::authority() const {
  const Identity id = identity();
  return VezivudMCPAuthority{generation_, id.email, id.connectionID, revocation_};
}

// The revocation root is not compared: reset replaces it together with the generation, so an equal
// generation already implies the same root.
void VezivudMCPClient::check(const VezivudMCPAuthority& authority) const {
  if (!verified_ || generation_ != authority.generation || owner_ != authority.email || !grant_ ||
      !grant_->connectionID || *grant_->connectionID != authority.connectionID) {
    throw VezivudMCPError::accountChanged();
  }
}

VezivudMCPClient::ModelMetadata VezivudMCPClient::modelMetadata(const VezivudMCPAuthority& authority) const {
  check(authority);
  return ModelMetadata{initialization_, definitions_};
}

// Runs one tool call under a fixed authority. The authority is checked before the first wait,
// after the grant is obtained and after the answer arrives, because the account may change during
// either wait. Unlike the handshake's steps, the call is sent once and not retried here, since a
// tool may have effects that a second request would repeat.
QCoro::Task<VezivudMCPResult> VezivudMCPClient::tool(QString name, QJsonObject arguments,
                                                     VezivudMCPAuthority authority,
                                                     std::shared_ptr<VezivudAdmission> admission) {
  check(authority);
  if (!toolNames_.contains(name)) throw VezivudMCPError::reconnect();
  QPointer<VezivudMCPClient> self(this);
  const VezivudGrant g = co_await usableGrant(authority.generation);
  if (!self) throw VezivudMCPError::accountChanged();
  check(authority);
  // Obtaining the grant may have taken a whole refresh, long enough for the caller's admission to
  // be withdrawn.
  if (admission && !admission->isActive()) throw VezivudMCPError::accountChanged();
  QCoro::Task<VezivudMCPResult> calling =
      rpc(QStringLiteral("tools/call"), toolCall(name, arguments), g, authority.generation, admission);
  VezivudMCPResult result = co_await std::move(calling);
  // The service may have acted; a reset meanwhile still drops the answer.
  if (!self) throw VezivudMCPError::accountChanged();
  check(authority);
  co_return result;
}

// The authority is captured before anything is sent, so a reset during the call fails it instead
// of moving it to the new account.
QCoro::Task<VezivudMCPResult> VezivudMCPClient::tool(QString name, QJsonObject arguments) {
  const VezivudMCPAuthority current = authority();
  QCoro::Task<VezivudMCPResult> calling = tool(name, arguments, current, nullptr);
  co_return co_await std::move(calling);
}

// Gives out the held grant while more than refreshWindowSeconds remain, and otherwise joins or
// starts a refresh. At exactly the window the test fails and a refresh begins. Callers use the
// copy they receive for their request, so a later change to grant_ does not affect it.
QCoro::Task<VezivudGrant> VezivudMCPClient::usableGrant(QUuid epoch) {
  if (generation_ != epoch || !grant_) throw VezivudMCPError::accountChanged();
  if (grant_->expiresAt - VezivudGrant::referenceSeconds(now_()) > refreshWindowSeconds) {
    // A copy: QCoro moves from a returned lvalue, which would empty the held grant.
    co_return VezivudGrant(*grant_);
  }
  // A refresh has to prove that it stayed on the same connection, so a grant that does not yet
  // name one cannot be refreshed. Such a grant must have enough life left for its first handshake.
  if (!grant_->connectionID || !parsesAsUuid(*grant_->connectionID)) throw VezivudMCPError::reconnect();
  // One refresh at a time: a refresh token is spent at most once per client.
  if (!refreshTask_.isValid()) {
    refreshTask_ = SharedTask<VezivudGrant>::start(&VezivudMCPClient::runRefresh, QPointer<VezivudMCPClient>(this),
                                                   *grant_, epoch);
  }
  QCoro::Task<VezivudGrant> waiting = awaitRefresh(refreshTask_, epoch);
  co_return co_await std::move(waiting);
}

// Several callers may wait on the same task, and each applies these checks for itself. The
// generation is tested before the stored failure is looked at, so a reset is reported as an
// account change even if the refresh failed for another reason.
QCoro::Task<VezivudGrant> VezivudMCPClient::awaitRefresh(SharedTask<VezivudGrant> task, QUuid epoch) {
  QPointer<VezivudMCPClient> self(this);
  std::optional<VezivudGrant> refreshed;
  std::exception_ptr failure;
  try {
    QCoro::Task<VezivudGrant> waiting = task.wait();
    refreshed = co_await std::move(waiting);
  } catch (...) {
    failure = std::current_exception();
  }
  // Whatever the outcome, a refresh that a reset overtook belongs to nobody;
  // a cancelled one never surfaces as a cancellation.
  if (!self || generation_ != epoch) throw VezivudMCPError::accountChanged();
  // The first waiter to resume clears the slot so that a later call can start a new refresh. The
  // comparison keeps a slower waiter from clearing a newer task.
  if (refreshTask_ == task) refreshTask_ = {};
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const OperationCancelled&) {
      throw VezivudMCPError::accountChanged();
    }
  }
  co_return *refreshed;
}

// Spends the refresh token and replaces the held grant. For a grant kept in the keyring the order
// is: compare the stored copy, mark it uncertain, ask for new tokens, save them, then publish them
// in grant_. After each wait stillCurrent is asked before a member is touched, because the client
// may have been reset or destroyed.
QCoro::Task<VezivudGrant> VezivudMCPClient::runRefresh(CancellationToken token, QPointer<VezivudMCPClient> self,
                                                       VezivudGrant grant, QUuid epoch) {
  if (!stillCurrent(self, token, epoch)) throw VezivudMCPError::accountChanged();
  if (!self->ownership_) throw VezivudMCPError::reconnect();
  const CredentialStore store = self->store_;
  const QString item = key(self->owner_);
  // A grant kept in memory has no copy in the keyring to check or mark: this
  // process is its only holder, and the ownership lease keeps it so.
  if (self->credentialInMemory_) {
    std::exception_ptr lost;
    try {
      QCoro::Task<VezivudGrant> refreshing = self->refresh(grant, epoch);
      const VezivudGrant refreshed = co_await std::move(refreshing);
      if (!stillCurrent(self, token, epoch)) throw VezivudMCPError::accountChanged();
      self->grant_ = refreshed;
      co_return refreshed;
    } catch (...) {
      lost = std::current_exception();
    }
    // Its refresh token may be spent: the run connects anew.
    if (stillCurrent(self, token, epoch)) {
      self->grant_.reset();
      self->verified_ = false;
    }
    std::rethrow_exception(lost);
  }

  QCoro::Task<std::optional<QByteArray>> reading = readItem(store, item);
  const std::optional<QByteArray> data = co_await std::move(reading);
  if (!stillCurrent(self, token, epoch)) throw VezivudMCPError::accountChanged();
  const std::optional<VezivudGrant> stored = data ? VezivudGrant::decode(*data) : std::nullopt;
  // The stored copy must still be the one this client holds. A different refresh token means that
  // someone else has renewed it, and a set mark means that an earlier refresh never finished; in
  // both cases the token here may already be spent.
  if (!stored || stored->refreshUncertain || stored->clientID != grant.clientID ||
      stored->refreshToken != grant.refreshToken || stored->connectionID != grant.connectionID) {
    throw VezivudMCPError::reconnect();
  }

  // Marked before the token request leaves: if this process dies or loses the
  // answer, the copy never validates again and the next start mints anew.
  VezivudGrant marked = grant;
  marked.refreshUncertain = true;
  QCoro::Task<> marking = saveItem(store, item, marked.encode());
  co_await std::move(marking);
  if (!stillCurrent(self, token, epoch)) throw VezivudMCPError::accountChanged();

  std::exception_ptr failure;
  try {
    QCoro::Task<VezivudGrant> refreshing = self->refresh(grant, epoch);
    const VezivudGrant refreshed = co_await std::move(refreshing);
    if (!stillCurrent(self, token, epoch)) throw VezivudMCPError::accountChanged();
    // Saving replaces the marked copy with the new, unmarked grant. If the save throws, the new
    // tokens are not published, and the handler below drops the held grant.
    QCoro::Task<> saving = saveItem(store, item, refreshed.encode());
    co_await std::move(saving);
    if (!stillCurrent(self, token, epoch)) throw VezivudMCPError::accountChanged();
    self->grant_ = refreshed;
    co_return refreshed;
  } catch (...) {
    failure = std::current_exception();
  }
  // The keyring keeps the marked copy, so neither restore nor a connect
  // without a fresh grant accepts it again.
  if (stillCurrent(self, token, epoch)) {
    // With the grant gone and verified_ false, later tool calls fail their check until a new
    // connect succeeds.
    self->grant_.reset();
    self->verified_ = false;
  }
  std::rethrow_exception(failure);
}

// Builds the body from name and value pairs in the order given. QUrlQuery leaves a plus sign as it
// is, hence the replacement: a value "a+b" is sent as "a%2Bb".
QByteArray VezivudMCPClient::formEncode(const QList<std::pair<QString, QString>>& pairs) {
  QUrlQuery query;
  for (const auto& [name, value] : pairs) query.addQueryItem(name, value);
  // Form decoders read "+" as a space.
  return query.query(QUrl::FullyEncoded).toUtf8().replace("+", "%2B");
}

// The resource is the origin's text followed by "/mcp", which depends on the constructor having
// emptied the path.
QByteArray VezivudMCPClient::tokenRequestBody(const VezivudGrant& grant) const {
  return formEncode({{QStringLiteral("client_id"), grant.clientID},
                     {QStringLiteral("grant_type"), QStringLiteral("refresh_token")},
                     {QStringLiteral("refresh_token"), grant.refreshToken},
                     {QStringLiteral("resource"), origin_.toString(QUrl::FullyEncoded) + QStringLiteral("/mcp")}});
}

// Exchanges the refresh token for a new pair and proves the new access token with a profile call
// before returning it. It stores nothing itself; runRefresh decides when the result is saved and
// published. The token request carries no bearer header, as the old access token may have expired
// and the form body identifies the grant.
QCoro::Task<VezivudGrant> VezivudMCPClient::refresh(VezivudGrant grant, QUuid epoch) {
  QCoro::Task<QByteArray> requesting = http(QStringLiteral("/oauth/token"), tokenRequestBody(grant),
                                            QStringLiteral("application/x-www-form-urlencoded"), std::nullopt, epoch,
                                            accepting(200), nullptr);
  const QByteArray body = co_await std::move(requesting);
  const QJsonObject reply = parseObject(body);
  const QJsonValue access = reply.value(QStringLiteral("access_token"));
  const QJsonValue refreshToken = reply.value(QStringLiteral("refresh_token"));
  const QJsonValue type = reply.value(QStringLiteral("token_type"));
  const std::optional<std::int64_t> lifetime = vezivudInteger(reply.value(QStringLiteral("expires_in")));
  const QJsonValue scope = reply.value(QStringLiteral("scope"));
  // Lifetimes from 1 to 900 seconds are accepted; 0 and 901 are refused. The new refresh token is
  // required too, so a reply that expects the old one to be reused is invalid.
  if (!access.isString() || !refreshToken.isString() || !type.isString() || type.toString() != QStringLiteral("Bearer") ||
      !lifetime || *lifetime < 1 || *lifetime > 900 || !scope.isString()) {
    throw VezivudMCPError::invalidResponse();
  }
  VezivudGrant next = grant;
  next.accessToken = access.toString();
  next.refreshToken = refreshToken.toString();
  // Counted from the moment the reply was read. A lifetime of 600 read at reference second 1000
  // gives an expiry of 1600, on the same scale usableGrant compares against.
  next.expiresAt = VezivudGrant::referenceSeconds(now_()) + double(*lifetime);
  next.scopes = scope.toString().split(u' ', Qt::SkipEmptyParts);
  next.refreshUncertain = false;
  next.validate(owner_);
  // The sets are compared, so the order of the scopes does not matter, but a refresh may neither
  // add nor lose one.
  if (next.scopeSet() != grant.scopeSet()) throw VezivudMCPError::reconnect();

  QPointer<VezivudMCPClient> self(this);
  // Uses the new grant directly. Asking usableGrant here would wait on the shared refresh task,
  // which is the very one running this code.
  QCoro::Task<VezivudMCPResult> profiling = rpc(QStringLiteral("tools/call"), profileCall(), next, epoch, nullptr);
  const QJsonObject profile = (co_await std::move(profiling)).structured();
  if (!self) throw VezivudMCPError::accountChanged();
  const QJsonValue email = profile.value(QStringLiteral("email"));
  const QJsonValue connection = profile.value(QStringLiteral("connection_id"));
  if (!email.isString() || email.toString().toLower() != owner_ || !connection.isString() ||
      !parsesAsUuid(connection.toString()) || (next.connectionID && *next.connectionID != connection.toString()) ||
      !hasScopes(profile.value(QStringLiteral("permissions")), next.scopes)) {
    throw VezivudMCPError::accountChanged();
  }
  next.connectionID = connection.toString();
  co_return next;
}

// Sends one JSON-RPC request and returns its result object. Each call has a fresh id, and only a
// reply that echoes it is taken, so an answer meant for another request cannot pass.
QCoro::Task<VezivudMCPResult> VezivudMCPClient::rpc(QString method, QJsonObject params, VezivudGrant grant,
                                                    QUuid epoch, std::shared_ptr<VezivudAdmission> admission) {
  const QString id = randomUuidString();
  QCoro::Task<QByteArray> sending = http(QStringLiteral("/mcp"), requestMessage(id, method, params),
                                         QStringLiteral("application/json"), grant.accessToken, epoch, accepting(200),
                                         std::move(admission));
  const QByteArray body = co_await std::move(sending);
  const QJsonObject reply = parseObject(body);
  const QJsonValue version = reply.value(QStringLiteral("jsonrpc"));
  const QJsonValue echoed = reply.value(QStringLiteral("id"));
  const QJsonValue result = reply.value(QStringLiteral("result"));
  // An error reply, whatever it says, is never shown to the owner.
  if (!version.isString() || version.toString() != QStringLiteral("2.0") || !echoed.isString() ||
      echoed.toString() != id || reply.contains(QStringLiteral("error")) || !result.isObject()) {
    throw VezivudMCPError::invalidResponse();
  }
  co_return VezivudMCPResult{result.toObject()};
}

// The way out for both RPC and token requests. It refuses to send without a current generation,
// the ownership lease and one of the two known paths. It waits first for the status line, then
// reads either a short refusal text or a bounded JSON body, and tests client and reply again after
// each wait.
QCoro::Task<QByteArray> VezivudMCPClient::http(QString path, QByteArray body, QString type,
                                               std::optional<QString> bearer, QUuid epoch, QSet<int> accepted,
                                               std::shared_ptr<VezivudAdmission> admission) {
  if (closed_ || generation_ != epoch || !ownership_ ||
      (path != QStringLiteral("/mcp") && path != QStringLiteral("/oauth/token"))) {
    throw VezivudMCPError::accountChanged();
  }
  QUrl url = origin_;
  url.setPath(path);
  QNetworkRequest request = guardedRequest(url, trustedCertificates_);
  request.setTransferTimeout(transferTimeoutMilliseconds);
  request.setRawHeader("Content-Type", type.toUtf8());
  request.setRawHeader("Accept", "application/json, text/event-stream");
  request.setRawHeader("MCP-Protocol-Version", protocolVersion.toUtf8());
  request.setRawHeader("User-Agent", "Sylvarin");
  if (bearer) request.setRawHeader("Authorization", "Bearer " + bearer->toUtf8());

  // The last look at the admission before the request leaves. Nothing suspends between here and
  // the post, so it cannot be withdrawn in between by code on this thread.
  if (admission && !admission->isActive()) throw VezivudMCPError::accountChanged();

  QPointer<VezivudMCPClient> self(this);
  // With buffering turned off, Qt needs the length stated for a sequential upload device.
  request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
  request.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
  auto* upload = new OneShotBody(body);
  QNetworkReply* reply = network_->post(request, upload);
  // The network code reads the device while the request runs, so it must live as long as the reply
  // does.
  upload->setParent(reply);
  QPointer<QNetworkReply> live(reply);
  TransferGuard guard(reply);
  auto deadlineHit = std::make_shared<bool>(false);
  QTimer deadline;
  armDeadline(deadline, reply, deadlineHit);

  // The head.
  while (live && !reply->isFinished() && !reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
    co_await ReplyProgress(reply);
  }
  if (!self || !live || closed_ || generation_ != epoch) throw VezivudMCPError::accountChanged();
  const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!statusAttribute.isValid()) {
    if (reply->error() != QNetworkReply::NoError) throw transportError(reply, *deadlineHit);
    throw VezivudMCPError::invalidResponse();
  }
  const int status = statusAttribute.toInt();
  if (!accepted.contains(status)) {
    // What the service says of its refusal, for the owner: the first 64 KiB
    // of the body at most.
    QByteArray refusal;
    // Ends at the byte limit or when the finished reply has been drained. A connection that breaks
    // here is not reported as a transport error: the status is already known and matters more than
    // the missing text.
    while (live && refusal.size() < refusalBytes) {
      const qint64 available = reply->bytesAvailable();
      if (available > 0) refusal += reply->read(std::min<qint64>(available, refusalBytes - refusal.size()));
      if (reply->isFinished() && reply->bytesAvailable() == 0) break;
      if (refusal.size() >= refusalBytes) break;
      co_await ReplyProgress(reply);
      if (!self || !live || closed_ || generation_ != epoch) throw VezivudMCPError::accountChanged();
    }
    throw VezivudMCPError::rejected(status).withReason(refusalReason(refusal));
  }
  // An accepted notification carries no content, so neither its media type nor its body is looked
  // at.
  if (status == 202) co_return QByteArray();
  // The announced length allows an early refusal before the body is read. A reply that announces
  // none is let through here and measured by the loop below.
  const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
  // An event stream is refused as well, although the Accept header lists it; only a plain JSON
  // body can be returned.
  if ((announced.isValid() && announced.toLongLong() > maximumReplyBytes) ||
      mediaType(reply->rawHeader("Content-Type")) != QStringLiteral("application/json")) {
    throw VezivudMCPError::invalidResponse();
  }

  // The body, never more than the ceiling.
  QByteArray buffer;
  while (true) {
    const qint64 available = reply->bytesAvailable();
    if (available > 0) {
      // The size is tested before reading, so the buffer does not pass the ceiling even when a
      // large piece arrives at once.
      if (buffer.size() + available > maximumReplyBytes) throw VezivudMCPError::invalidResponse();
      buffer += reply->read(available);
    }
    if (reply->isFinished() && reply->bytesAvailable() == 0) break;
    co_await ReplyProgress(reply);
    if (!self || !live || closed_ || generation_ != epoch) throw VezivudMCPError::accountChanged();
  }
  // A connection that drops midway also finishes the reply, so the loop can end with a partial
  // buffer. Testing the error here keeps that fragment from being returned as a whole body.
  if (reply->error() != QNetworkReply::NoError) throw transportError(reply, *deadlineHit);
  if (generation_ != epoch) throw VezivudMCPError::accountChanged();
  co_return buffer;
}

}  // namespace sylvarin
