#include "cloud/cloud_client.h"

#include "cloud/background_call.h"
#include "cloud/build_settings.h"
#include "cloud/guarded_request.h"
#include "cloud/json_error.h"
#include "cloud/network_reply_steps.h"
#include "cloud/null_cookie_jar.h"
#include "cloud/strict_percent_decoding.h"
#include "cloud/sylvarin_error.h"
#include "cloud/transport_error.h"
#include "platform/lone_surrogates.h"
#include "platform/strict_utf8.h"
#include "platform/strict_uuid.h"
#include "platform/tls_library.h"

#include <QCoroNetworkReply>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTimer>

#include <atomic>
#include <cmath>
#include <memory>

namespace sylvarin {

namespace {

const QString loginPath = QStringLiteral("/api/login");
const QString registerPath = QStringLiteral("/api/register");
const QString logoutPath = QStringLiteral("/api/logout");
const QString sessionPath = QStringLiteral("/api/session");

// Seconds between the Unix epoch and 2001-01-01 00:00:00 UTC, the reference
// date of the saved cookie list.
constexpr double referenceDateOffset = 978307200.0;
constexpr qint64 overallDeadlineMilliseconds = 120'000;
constexpr qsizetype maximumHeaderValueLength = 8192;

SylvarinError accountChangedTryAgain() {
  return SylvarinError::message(QStringLiteral("Your account changed. Try again."));
}
SylvarinError accountChangedSignIn() {
  return SylvarinError::message(QStringLiteral("Your account changed. Sign in again."));
}
const QString tooLargeText = QStringLiteral("The cloud's reply is too large.");
SylvarinError replyTooLarge() { return SylvarinError::message(tooLargeText); }
SylvarinError disguisedPath() {
  return SylvarinError::message(
      QStringLiteral("The request was not sent: an id in its address is not valid (it leads to signing in or out). "
                     "Reload; if this stays, the item with that id cannot be used."));
}
SylvarinError invalidRequest() { return SylvarinError::message(QStringLiteral("Invalid cloud request.")); }
SylvarinError unverifiedRequest() {
  return SylvarinError::message(QStringLiteral("The request could not be verified."));
}

struct DeleteLater {
  void operator()(QObject* object) const {
    if (object) object->deleteLater();
  }
};

// Clears the sign-in flag on every way out of the sign-in request.
class SignInFlag {
 public:
  SignInFlag(Cloud* cloud, bool* flag) : cloud_(cloud), flag_(flag) { *flag_ = true; }
  SignInFlag(const SignInFlag&) = delete;
  SignInFlag& operator=(const SignInFlag&) = delete;
  ~SignInFlag() {
    if (cloud_) *flag_ = false;
  }

 private:
  QPointer<Cloud> cloud_;
  bool* flag_;
};

// An HTTP token (RFC 9110 tchar), so a method can never break the request line.
bool isToken(const QString& text) {
  if (text.isEmpty()) return false;
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    const bool ok = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') ||
                    QStringView(u"!#$%&'*+-.^_`|~").contains(c);
    if (!ok) return false;
  }
  return true;
}

bool hasLineBreak(const QString& text) { return text.contains(u'\r') || text.contains(u'\n'); }

bool isCanonicalPositiveInteger(const QString& value) {
  bool ok = false;
  const qint64 number = value.toLongLong(&ok, 10);
  return ok && number >= 1 && QString::number(number) == value;
}

bool hasExpired(const QNetworkCookie& cookie, const QDateTime& now) {
  return cookie.expirationDate().isValid() && cookie.expirationDate() <= now;
}

QByteArray encodeCookies(const QList<QNetworkCookie>& cookies) {
  QJsonArray list;
  for (const QNetworkCookie& cookie : cookies) {
    QJsonObject entry;
    entry.insert(QStringLiteral("name"), QString::fromUtf8(cookie.name()));
    entry.insert(QStringLiteral("value"), QString::fromUtf8(cookie.value()));
    if (cookie.expirationDate().isValid()) {
      entry.insert(QStringLiteral("expires"),
                   double(cookie.expirationDate().toMSecsSinceEpoch()) / 1000.0 - referenceDateOffset);
    }
    list.append(entry);
  }
  return QJsonDocument(list).toJson(QJsonDocument::Compact);
}

bool hasControlCharacter(const QString& text) {
  for (const QChar c : text) {
    if (c.unicode() < 0x20 || c.unicode() == 0x7F) return true;
  }
  return false;
}

// RFC 6265's cookie-octets: printable ASCII without space, DQUOTE, comma,
// semicolon and backslash. Anything else would change the "Cookie" header it
// is sent in (a "; other=1" becomes a cookie of its own).
bool isCookieValue(const QByteArray& value) {
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x21 || u > 0x7E || u == '"' || u == ',' || u == ';' || u == '\\') return false;
  }
  return true;
}

// The saved list back to live cookies; nothing at all when any entry fails to
// decode.
std::optional<QList<QNetworkCookie>> decodeCookies(const QByteArray& data, const QString& host) {
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(data, &error);
  if (error.error != QJsonParseError::NoError || !document.isArray()) return std::nullopt;
  const QDateTime now = QDateTime::currentDateTimeUtc();
  QList<QNetworkCookie> cookies;
  for (const QJsonValue& value : document.array()) {
    if (!value.isObject()) return std::nullopt;
    const QJsonObject entry = value.toObject();
    const QJsonValue name = entry.value(QStringLiteral("name"));
    const QJsonValue text = entry.value(QStringLiteral("value"));
    const QJsonValue expires = entry.value(QStringLiteral("expires"));
    if (!name.isString() || !text.isString()) return std::nullopt;
    if (!expires.isUndefined() && !(expires.isDouble() && std::isfinite(expires.toDouble()))) return std::nullopt;
    // Header injection from a damaged item: such a value never comes from a
    // Set-Cookie line.
    if (hasControlCharacter(name.toString()) || hasControlCharacter(text.toString())) return std::nullopt;
    if (name.toString() != Cloud::sessionCookieName) continue;
    if (!isCookieValue(text.toString().toUtf8())) return std::nullopt;
    QNetworkCookie cookie(name.toString().toUtf8(), text.toString().toUtf8());
    cookie.setDomain(host);
    cookie.setPath(QStringLiteral("/"));
    cookie.setSecure(true);
    if (expires.isDouble()) {
      cookie.setExpirationDate(QDateTime::fromMSecsSinceEpoch(
          qint64(std::llround((expires.toDouble() + referenceDateOffset) * 1000.0)), Qt::UTC));
    }
    if (hasExpired(cookie, now)) continue;
    cookies.append(cookie);
  }
  return cookies;
}

// How long a session save may take before the session is kept in memory
// only: a store that does not answer must not hold a sign-in for the D-Bus
// timeouts (tens of seconds).
constexpr std::chrono::milliseconds storeAnswerLimit{5000};

// Lambdas are made here, outside any coroutine: GCC 12 miscompiles captures of
// lambdas created inside a coroutine body.
// The save when the store is open. A store that is locked or absent, or that
// is open but refuses the write (a keyring whose folder cannot be written,
// say), keeps no session: the session then lives in memory for the run, and
// the next save tries the store again. Only a locked one may be opened by the
// owner's prompt; a refusing one would refuse again.
//
// A save given up on at the limit still runs in its place in the queue; the
// owner has been told the sign-in will not be remembered, so it must not
// land: `state` says whether it was given up on before it began (then it
// saves nothing) or while it was under way (then the session is removed
// after it, see `giveUpSessionSave`).
enum SessionSaveState : int { saveQueued, saveUnderWay, saveGivenUp };
enum class SessionSave { saved, locked, refused };

QCoro::Task<std::optional<SessionSave>> saveSessionIfOpen(CredentialStore store, QByteArray data,
                                                          std::shared_ptr<std::atomic<int>> state) {
  return SerialWorker::credentials().callWithin(
      [store = std::move(store), data = std::move(data), state = std::move(state)] {
        if (!store.save) return SessionSave::refused;
        if (store.open && !store.open()) return SessionSave::locked;
        int queued = saveQueued;
        if (!state->compare_exchange_strong(queued, saveUnderWay)) return SessionSave::refused;
        try {
          store.save(Cloud::sessionItemKey, data);
        } catch (const SylvarinError&) {
          return SessionSave::refused;
        }
        return SessionSave::saved;
      },
      storeAnswerLimit);
}

// The owner's own sign-in found the store locked: its prompt, then the save.
// No time limit: the owner is answering. Opened but refusing the write, the
// session stays in memory as when the prompt is declined.
QCoro::Task<bool> unlockAndSaveSession(CredentialStore store, QByteArray data) {
  return SerialWorker::credentials().call([store = std::move(store), data = std::move(data)] {
    if (!store.unlock || !store.unlock()) return false;
    try {
      store.save(Cloud::sessionItemKey, data);
    } catch (const SylvarinError&) {
      return false;
    }
    return true;
  });
}

// The sign-out's check that the saved session is gone: true when it is (or
// never was), false when it stays because the store is locked, nothing when
// the store did not answer within the limit. Queued after the reset's
// removal, so it sees what that left.
QCoro::Task<std::optional<bool>> removeSessionConfirmed(CredentialStore store) {
  return SerialWorker::credentials().callWithin(
      [store = std::move(store)] { return store.removeConfirmed(Cloud::sessionItemKey, false); }, storeAnswerLimit);
}

// The owner's own sign-out found it locked: the keyring's prompt, once, then
// the delete. No time limit: the owner is answering.
QCoro::Task<bool> unlockAndRemoveSession(CredentialStore store) {
  return SerialWorker::credentials().call(
      [store = std::move(store)] { return store.removeConfirmed(Cloud::sessionItemKey, true); });
}

// Queued on the serial worker, so it lands after any save queued before.
void removeStoredSession(const CredentialStore& store) {
  SerialWorker::credentials().post([store] {
    if (store.remove) store.remove(Cloud::sessionItemKey);
  });
}

// The save did not answer within its limit: it saves nothing if it has not
// begun, and a save already under way is undone right after it.
void giveUpSessionSave(const CredentialStore& store, std::atomic<int>& state, bool undo) {
  int queued = saveQueued;
  if (!state.compare_exchange_strong(queued, saveGivenUp) && undo) removeStoredSession(store);
}

// Replaces held cookies by name, keeping the order of the others, then drops
// every expired one.
void mergeCookies(QList<QNetworkCookie>& held, const QList<QNetworkCookie>& kept) {
  for (const QNetworkCookie& cookie : kept) {
    held.removeIf([&](const QNetworkCookie& old) { return old.name() == cookie.name(); });
    held.append(cookie);
  }
  const QDateTime now = QDateTime::currentDateTimeUtc();
  held.removeIf([&](const QNetworkCookie& old) { return hasExpired(old, now); });
}

void armDeadline(QTimer& deadline, QNetworkReply* reply, std::shared_ptr<bool> hit) {
  deadline.setSingleShot(true);
  QObject::connect(&deadline, &QTimer::timeout, reply, [reply, hit] {
    *hit = true;
    reply->abort();
  });
  deadline.start(int(overallDeadlineMilliseconds));
}

}  // namespace

Cloud::Cloud(CredentialStore store, Connection connection, std::optional<Scoping> scoping, QObject* parent)
    : QObject(parent), store_(std::move(store)), generation_(randomUuid()) {
  if (scoping) {
    scopedParent_ = scoping->cloud;
    scopedParentSet_ = true;
    boundSession_ = scoping->session;
    generation_ = scoping->session;
    account_ = scoping->account;
    if (scopedParent_) origin_ = scopedParent_->origin_;
    // A scoped client forwards every request; it has no network of its own.
    delete connection.network;
    return;
  }

  QUrl origin = connection.origin.value_or(Cloud::origin());
  origin.setPath(QString());
  origin.setQuery(QString());
  origin.setFragment(QString());
  origin_ = origin;
  keepTlsLibraryThroughExit();  // done before main already; the call keeps the guard linked in
  trustedCertificates_ = connection.trustedCertificates;
  if (!connection.origin) trustedCertificates_ += buildTrustedCertificates();

  network_ = connection.network ? connection.network : new QNetworkAccessManager;
  network_->setParent(this);
  network_->setCookieJar(new NullCookieJar);
  network_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  network_->setStrictTransportSecurityEnabled(false);
}

Cloud::~Cloud() {
  // Replies die with the network manager without finishing, which would leave
  // every request awaiting one suspended for good. Aborted here they finish
  // (as cancelled) while the client is still whole, and their awaiters unwind.
  closing_ = true;
  if (!network_) return;  // a scoped client sends through its parent's
  for (QNetworkReply* reply : network_->findChildren<QNetworkReply*>(Qt::FindDirectChildrenOnly))
    if (reply->isRunning()) reply->abort();
}

std::shared_ptr<Cloud> Cloud::scoped(Cloud* root, const SessionBinding& binding) {
  return std::make_shared<Cloud>(root->store_, Connection{}, Scoping{root, binding.id, binding.account});
}

QUrl Cloud::origin() { return QUrl(BuildSettings::cloudOrigin()); }

QList<QSslCertificate> Cloud::buildTrustedCertificates() {
  static const QList<QSslCertificate> certificates = [] {
    const QString path = BuildSettings::cloudCaFile();
    if (path.isEmpty()) return QList<QSslCertificate>();
    return QSslCertificate::fromPath(path, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
  }();
  return certificates;
}

void Cloud::onSessionExpired(ExpiryHook hook) { expired_ = std::move(hook); }

QString Cloud::localAccount() const {
  if (!scopedParentSet_) {
    if (account_.isEmpty()) throw SylvarinError::message(QStringLiteral("Sign in again."));
    return account_;
  }
  const SylvarinError changed = SylvarinError::message(QStringLiteral("Your account changed. Reload the workspace."));
  if (!scopedParent_) throw changed;
  const SessionBinding parent = scopedParent_->sessionBinding();
  if (parent.id != generation_ || parent.account != account_) throw changed;
  if (account_.isEmpty()) throw SylvarinError::message(QStringLiteral("Sign in again."));
  return account_;
}

void Cloud::reset() {
  if (scopedParentSet_) return;
  restored_ = true;
  cookies_.clear();
  csrf_.clear();
  account_.clear();
  generation_ = randomUuid();
  persistSession_ = true;
  removeStoredSession(store_);
}

void Cloud::forgetStoredSession() {
  if (scopedParentSet_) return;
  persistSession_ = false;
  removeStoredSession(store_);
}

QCoro::Task<bool> Cloud::removeStoredSessionForOwner() {
  if (scopedParentSet_ || !store_.removeConfirmed) co_return true;
  const CredentialStore store = store_;
  const std::optional<bool> gone = co_await removeSessionConfirmed(store);
  // A store that does not answer tells nothing; one that answers that the
  // item is gone needs nothing more.
  if (!gone || *gone) co_return true;
  co_return co_await unlockAndRemoveSession(store);
}

QCoro::Task<> Cloud::restoreStoredSession() {
  if (scopedParentSet_ || restored_) co_return;
  restored_ = true;
  const QUuid started = generation_;
  QPointer<Cloud> self(this);
  const std::optional<QByteArray> data = co_await store_.readWithoutBlocking(sessionItemKey, 2.0);
  if (!self || generation_ != started || !data) co_return;
  std::optional<QList<QNetworkCookie>> cookies = decodeCookies(*data, origin_.host());
  if (!cookies) co_return;
  cookies_ = std::move(*cookies);
}

qint64 Cloud::timeoutMilliseconds(std::optional<double> timeout) {
  if (!timeout) return 60'000;
  if (std::isnan(*timeout)) return 45'000;
  const double seconds = std::clamp(*timeout, 1.0, 45.0);
  return qint64(std::llround(seconds * 1000.0));
}

QString Cloud::normalisedPath(const QString& decodedPath) {
  QString path = decodedPath;
  for (int round = 0; round < 4; ++round) {
    const std::optional<QString> decoded = strictPercentDecode(path);
    if (!decoded || *decoded == path) break;
    path = *decoded;
  }
  QStringList kept;
  for (const QString& piece : path.split(u'/', Qt::SkipEmptyParts)) {
    if (piece == u".") continue;
    if (piece == u"..") {
      if (!kept.isEmpty()) kept.removeLast();
      continue;
    }
    kept.append(piece);
  }
  return u'/' + kept.join(u'/');
}

QCoro::Task<CloudReply> Cloud::request(QString path, QString method, std::optional<QByteArray> body,
                                       QString contentType, QMap<QString, QString> headers,
                                       std::optional<double> timeout, QSet<int> acceptedStatuses,
                                       std::optional<QUuid> expectedSession, std::optional<qint64> maximumBodyBytes) {
  if (expectedSession && *expectedSession != generation_) throw accountChangedTryAgain();
  if (scopedParentSet_) {
    const QString bare = path.left(path.indexOf(u'?') < 0 ? path.size() : path.indexOf(u'?'));
    if (bare == loginPath || bare == registerPath || bare == logoutPath) throw accountChangedSignIn();
    const QPointer<Cloud> parent = scopedParent_;
    if (!parent) throw accountChangedTryAgain();
    co_return co_await parent->request(std::move(path), std::move(method), std::move(body), std::move(contentType),
                                       std::move(headers), timeout, std::move(acceptedStatuses), generation_,
                                       maximumBodyBytes);
  }
  co_return co_await send(std::move(path), std::move(method), std::move(body), std::move(contentType),
                          std::move(headers), timeout, std::move(acceptedStatuses), expectedSession,
                          maximumBodyBytes);
}

QCoro::Task<CloudReply> Cloud::send(QString path, QString method, std::optional<QByteArray> body,
                                    QString contentType, QMap<QString, QString> headers,
                                    std::optional<double> timeout, QSet<int> acceptedStatuses,
                                    std::optional<QUuid> expectedSession, std::optional<qint64> maximumBodyBytes) {
  // Confinement to the origin and to the service's two trees.
  if (!(path.startsWith(QStringLiteral("/api/")) || path.startsWith(QStringLiteral("/assets/"))) ||
      path.contains(u'\\') || !isToken(method)) {
    throw invalidRequest();
  }
  const QUrl relative(path, QUrl::StrictMode);
  if (!relative.isValid()) throw invalidRequest();
  const QUrl url = origin_.resolved(relative);
  if (!url.isValid() || url.host() != origin_.host() || url.scheme() != QStringLiteral("https") ||
      !url.userName().isEmpty() || !url.password().isEmpty()) {
    throw invalidRequest();
  }
  const QString decodedPath = url.path(QUrl::FullyDecoded);

  // A request bound to a session may not start or end one, however its path
  // is disguised.
  if (expectedSession) {
    const QString normalised = normalisedPath(decodedPath);
    if (normalised == loginPath || normalised == registerPath || normalised == logoutPath) {
      // Reached only through escapes or dot segments, the path holds an id
      // that is not valid (a skill id "../../api/logout"): the account did
      // not change, and saying so would send the owner to sign in again.
      if (decodedPath != normalised) throw disguisedPath();
      throw accountChangedSignIn();
    }
  }

  // One sign-in at a time; the session is not read while one runs.
  std::optional<SignInFlag> signIn;
  if (method == QStringLiteral("POST") && (decodedPath == loginPath || decodedPath == registerPath)) {
    if (authenticationInFlight_) throw SylvarinError::message(QStringLiteral("Sign-in is already in progress."));
    generation_ = randomUuid();
    signIn.emplace(this, &authenticationInFlight_);
  } else if (decodedPath == sessionPath && authenticationInFlight_) {
    throw SylvarinError::message(QStringLiteral("Sign-in is already in progress."));
  }

  QNetworkRequest request = guardedRequest(url, trustedCertificates_);
  request.setTransferTimeout(int(timeoutMilliseconds(timeout)));

  request.setRawHeader("Origin", origin_.toString(QUrl::FullyEncoded).toUtf8());
  request.setRawHeader("Accept", "application/json");
  // Qt would otherwise send "Mozilla/5.0".
  request.setRawHeader("User-Agent", QByteArray("Sylvarin/" SYLVARIN_VERSION));

  // Caller headers: all checked before any is set; setRawHeader itself would
  // pass a line break straight onto the wire.
  for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
    const bool logo = it.key() == QStringLiteral("X-Vezivud-Logo-Revision");
    if ((!logo && it.key() != QStringLiteral("X-LinkedIn-Connection")) ||
        it.value().size() > maximumHeaderValueLength || hasLineBreak(it.value())) {
      throw unverifiedRequest();
    }
    if (logo && !isCanonicalPositiveInteger(it.value())) {
      throw SylvarinError::message(QStringLiteral("Reload the entity before changing its logo."));
    }
  }
  if (body && hasLineBreak(contentType)) throw unverifiedRequest();
  for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
    request.setRawHeader(it.key().toLatin1(), it.value().toUtf8());
  }

  const QUuid requestGeneration = generation_;
  const QString requestAccount = account_;

  if (!cookies_.isEmpty()) {
    QByteArrayList pairs;
    for (const QNetworkCookie& cookie : std::as_const(cookies_)) {
      pairs.append(cookie.toRawForm(QNetworkCookie::NameAndValueOnly));
    }
    request.setRawHeader("Cookie", pairs.join("; "));
  }
  // A non-null empty value: Qt drops a header whose value is null.
  if (method != QStringLiteral("GET")) request.setRawHeader("X-CSRF-Token", QByteArray("") + csrf_.toUtf8());
  if (!account_.isEmpty() && path != sessionPath && path != loginPath && path != registerPath) {
    request.setRawHeader("X-Vezivud-Account", account_.toUtf8());
  }
  if (body) request.setRawHeader("Content-Type", contentType.toUtf8());

  QPointer<Cloud> self(this);
  // A body goes as a stream Qt cannot rewind: Qt would otherwise send the
  // request again when a reused connection closes before the reply, and a
  // side effect behind a receipt would happen twice without anyone knowing.
  OneShotBody* upload = nullptr;
  if (body) {
    request.setHeader(QNetworkRequest::ContentLengthHeader, body->size());
    request.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
    upload = new OneShotBody(*body);
  }
  std::unique_ptr<QNetworkReply, DeleteLater> reply(network_->sendCustomRequest(request, method.toLatin1(), upload));
  if (upload) upload->setParent(reply.get());
  // The overall deadline; the transfer timeout above only watches idle time.
  auto deadlineHit = std::make_shared<bool>(false);
  QTimer deadline;
  QNetworkReply* raw = reply.get();
  armDeadline(deadline, raw, deadlineHit);
  // Qt keeps a whole reply in memory unless told otherwise: a bounded one is
  // judged by its declared length as soon as the headers are in, and by what
  // is buffered at each arrival, and cut off there.
  auto tooLarge = std::make_shared<bool>(false);
  if (maximumBodyBytes) {
    const qint64 bound = *maximumBodyBytes;
    auto judge = [raw, bound, tooLarge] {
      if (*tooLarge) return;
      const QVariant declared = raw->header(QNetworkRequest::ContentLengthHeader);
      if ((declared.isValid() && declared.toLongLong() > bound) || raw->bytesAvailable() > bound) {
        *tooLarge = true;
        raw->abort();
      }
    };
    QObject::connect(raw, &QNetworkReply::metaDataChanged, raw, judge);
    QObject::connect(raw, &QNetworkReply::readyRead, raw, judge);
  }
  co_await raw;
  deadline.stop();
  if (!self || self->closing_) throw accountChangedTryAgain();
  if (*tooLarge || (maximumBodyBytes && raw->bytesAvailable() > *maximumBodyBytes)) throw replyTooLarge();

  // A reply with a status is an HTTP reply even when Qt flags the status as an
  // error (it does for every 4xx and 5xx); only a transfer that never got one,
  // or broke off in the network layer, is a transport failure.
  const QVariant statusAttribute = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  const QNetworkReply::NetworkError networkError = raw->error();
  const bool networkLayerError = networkError > QNetworkReply::NoError && networkError < 100;
  if (!statusAttribute.isValid() || networkLayerError) {
    if (*deadlineHit || networkError == QNetworkReply::TimeoutError ||
        networkError == QNetworkReply::OperationCanceledError) {
      throw TransportError::timedOut();
    }
    throw TransportError::fromNetwork(
        networkError == QNetworkReply::NoError ? QNetworkReply::UnknownNetworkError : networkError, raw->errorString());
  }
  CloudReply result;
  result.status = statusAttribute.toInt();
  result.body = raw->readAll();
  for (const auto& pair : raw->rawHeaderPairs()) result.headers.append({pair.first, pair.second});
  QList<QNetworkCookie> received;
  for (QNetworkCookie cookie : raw->header(QNetworkRequest::SetCookieHeader).value<QList<QNetworkCookie>>()) {
    cookie.normalize(url);
    received.append(cookie);
  }
  reply.reset();

  co_await takeCookies(std::move(received), requestGeneration, signIn.has_value());
  if (!self) throw accountChangedTryAgain();

  const bool accepted =
      (result.status >= 200 && result.status <= 299) || (result.status == 409 && acceptedStatuses.contains(409));
  const bool sessionEndpoint = decodedPath == sessionPath || decodedPath == loginPath || decodedPath == registerPath;
  if (accepted) {
    if (sessionEndpoint) takeSessionFields(result.body);
    co_return result;
  }

  if (result.status == 401 && !requestAccount.isEmpty() && !sessionEndpoint) {
    co_await recheckSession(requestAccount, requestGeneration);
  }
  throw refusal(result.status, result.body);
}

SylvarinError Cloud::refusal(int status, const QByteArray& body) {
  QString message = QStringLiteral("Cloud request failed (%1).").arg(status);
  // The service's error texts are short; a long body is no sentence to show.
  constexpr qsizetype errorBodyBytes = 64 * 1024;
  const QJsonDocument document =
      body.size() <= errorBodyBytes ? QJsonDocument::fromJson(body) : QJsonDocument();
  if (document.isObject() && document.object().value(QStringLiteral("error")).isString()) {
    message = document.object().value(QStringLiteral("error")).toString();
    // A sentence for a status line, which lays its whole text out on every
    // paint: a longer one keeps its start.
    constexpr qsizetype errorCharacters = 1000;
    if (message.size() > errorCharacters) {
      qsizetype end = errorCharacters;
      if (message.at(end - 1).isHighSurrogate()) --end;
      message = message.left(end) + QChar(0x2026);
    }
  }
  return SylvarinError::http(status, message);
}

QCoro::Task<> Cloud::takeCookies(QList<QNetworkCookie> received, QUuid requestGeneration, bool ownerSignIn) {
  QList<QNetworkCookie> kept;
  for (const QNetworkCookie& cookie : received) {
    // Only a value the keyring item carries exactly (UTF-8 text without
    // control characters): any other would come back changed, or not at all,
    // after a restart, and the session with it.
    const std::optional<QString> value = strictUtf8(cookie.value());
    if (cookie.domain() == origin_.host() && cookie.isSecure() && cookie.path() == QStringLiteral("/") &&
        cookie.name() == sessionCookieName.toUtf8() && value && !hasControlCharacter(*value) &&
        isCookieValue(cookie.value())) {
      kept.append(cookie);
    }
  }
  if (generation_ != requestGeneration) throw accountChangedTryAgain();
  mergeCookies(cookies_, kept);
  if (kept.isEmpty() || !persistSession_) co_return;

  QPointer<Cloud> self(this);
  const QByteArray data = encodeCookies(cookies_);
  const CredentialStore store = store_;
  const auto saveState = std::make_shared<std::atomic<int>>(saveQueued);
  const std::optional<SessionSave> saved = co_await saveSessionIfOpen(store, data, saveState);
  // A new sign-in or a sign-out meanwhile queued its own save or removal
  // after this one: that one stands, nothing needs undoing.
  if (!saved) giveUpSessionSave(store, *saveState, self && self->generation_ == requestGeneration);
  // A reset or a new sign-in while the keyring worked: this reply belongs to
  // a session that is gone.
  if (!self || self->generation_ != requestGeneration) throw accountChangedTryAgain();
  bool remembered = saved == SessionSave::saved;
  // Only the owner's own sign-in may show the keyring's prompt, once; a
  // restore or a refresh never does. Queued after the check above, so a reset
  // that follows lands after it.
  if (saved == SessionSave::locked && ownerSignIn && store_.unlock) {
    remembered = co_await unlockAndSaveSession(store_, data);
    if (!self || self->generation_ != requestGeneration) throw accountChangedTryAgain();
  }
  sessionRemembered_ = remembered;
}

void Cloud::takeSessionFields(const QByteArray& body) {
  const QJsonDocument document = QJsonDocument::fromJson(body);
  if (!document.isObject()) return;
  const QJsonObject object = document.object();
  const QJsonValue csrf = object.value(QStringLiteral("csrf"));
  const QJsonValue account = object.value(QStringLiteral("account_id"));
  csrf_ = csrf.isString() ? csrf.toString() : QString();
  const QString next = account.isString() ? account.toString() : QString();
  // Another account without a new session: clients scoped to the old account
  // must not send the new account's header, so the session moves on.
  if (!account_.isEmpty() && !next.isEmpty() && next != account_) generation_ = randomUuid();
  account_ = next;
}

QCoro::Task<> Cloud::recheckSession(QString requestAccount, QUuid requestGeneration) {
  QPointer<Cloud> self(this);
  QJsonObject reply;
  try {
    reply = co_await json(sessionPath);
  } catch (...) {
    co_return;
  }
  if (!self) co_return;
  const QJsonValue authenticated = reply.value(QStringLiteral("authenticated"));
  if (!authenticated.isBool() || authenticated.toBool()) co_return;
  if (generation_ != requestGeneration) co_return;
  reset();
  if (expired_) expired_(requestAccount, requestGeneration);
}

namespace {

// Whether the parsed body can hold a lone surrogate: only an escape of one
// ("\ud83d") makes one, or, read leniently, bytes that encode one. Nearly no
// reply holds either, and then its text is taken as parsed, without a pass
// over every string.
bool maySpellSurrogate(const QByteArray& body) {
  for (qsizetype at = body.indexOf("\\u"); at >= 0 && at + 3 < body.size(); at = body.indexOf("\\u", at + 2)) {
    const char high = body.at(at + 2);
    const char next = body.at(at + 3);
    if ((high == 'd' || high == 'D') && ((next >= '8' && next <= '9') || (next >= 'a' && next <= 'f') ||
                                         (next >= 'A' && next <= 'F')))
      return true;
  }
  for (qsizetype at = body.indexOf('\xED'); at >= 0 && at + 1 < body.size(); at = body.indexOf('\xED', at + 1))
    if (static_cast<unsigned char>(body.at(at + 1)) >= 0xA0) return true;
  return false;
}

// A reply as every caller takes it: Qt's reader keeps an escaped lone
// surrogate as it is, which no UTF-8 carries and no strict peer accepts, so
// each becomes U+FFFD here, once, where the reply is read (on the worker for
// a large one) rather than in every reader of its rows.
QJsonDocument readableReply(const QByteArray& body) {
  QJsonDocument document = readReplyJson(body);
  if (!maySpellSurrogate(body)) return document;
  if (document.isObject()) return QJsonDocument(withoutLoneSurrogates(document.object(), IdTexts::leftAsTheyCame));
  if (document.isArray())
    return QJsonDocument(withoutLoneSurrogates(QJsonValue(document.array()), IdTexts::leftAsTheyCame).toArray());
  return document;
}

// Made outside any coroutine (GCC 12 miscompiles captures of lambdas made
// inside one).
QCoro::Task<QJsonDocument> parseInBackground(QByteArray body) {
  return callInBackground([body = std::move(body)] { return readableReply(body); });
}

}  // namespace

bool Cloud::isReplyTooLarge(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const SylvarinError& error) {
    return error.description() == tooLargeText;
  } catch (...) {
  }
  return false;
}

QCoro::Task<QJsonDocument> Cloud::replyJson(QByteArray body) {
  if (body.size() < backgroundParseBytes) co_return readableReply(body);
  QCoro::Task<QJsonDocument> parsing = parseInBackground(std::move(body));
  co_return co_await std::move(parsing);
}

QCoro::Task<QJsonObject> Cloud::json(QString path, QString method, std::optional<QJsonObject> object,
                                     QMap<QString, QString> headers, std::optional<double> timeout,
                                     QSet<int> acceptedStatuses, std::optional<QUuid> expectedSession) {
  std::optional<QByteArray> body;
  if (object) body = QJsonDocument(*object).toJson(QJsonDocument::Compact);
  CloudReply reply = co_await request(std::move(path), std::move(method), std::move(body),
                                      QStringLiteral("application/json"), std::move(headers), timeout,
                                      std::move(acceptedStatuses), expectedSession, maximumJsonReplyBytes);
  // The parse takes the only reference: a body of megabytes is freed where
  // it is parsed, not on the window's thread.
  QCoro::Task<QJsonDocument> parsing = replyJson(std::move(reply.body));
  const QJsonDocument document = co_await std::move(parsing);
  if (!document.isObject()) throw SylvarinError::message(QStringLiteral("Invalid cloud response."));
  co_return document.object();
}

}  // namespace sylvarin
