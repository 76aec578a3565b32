#pragma once

#include "cloud/credential_store.h"
#include "cloud/sylvarin_error.h"

#include <QByteArray>
#include <QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QNetworkCookie>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSslCertificate>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <functional>
#include <optional>
#include <utility>

class QNetworkAccessManager;

namespace sylvarin {

// The reply of an accepted request.
struct CloudReply {
  QByteArray body;
  int status = 0;
  QList<std::pair<QByteArray, QByteArray>> headers;
};

// How the root client reaches the network. The program passes nothing: the
// origin and the extra trusted authorities come from the build settings.
// Tests pass their server's origin, their CA, or a manager whose replies they
// fake.
struct CloudConnection {
  std::optional<QUrl> origin;
  QList<QSslCertificate> trustedCertificates;
  // Taken over by the client when given.
  QNetworkAccessManager* network = nullptr;
};

// The only client of the cloud service. A root client holds the session (the
// "__Host-vezivud_session" cookie, kept in the keyring; the CSRF token; the
// account; the session generation); a scoped client is bound to one generation
// and account of its root and forwards every request to it, so that work begun
// for one session can never act in another.
//
// Main thread only. Its coroutines interleave only at their waits, and every
// wait is followed by a generation check, never by trust in earlier state.
class Cloud : public QObject {
  Q_OBJECT

 public:
  struct Scoping {
    QPointer<Cloud> cloud;  // the root client
    QUuid session;
    QString account;
  };

  using Connection = CloudConnection;

  struct SessionBinding {
    QUuid id;
    QString account;
  };

  using ExpiryHook = std::function<void(const QString& account, const QUuid& generation)>;

  explicit Cloud(CredentialStore store, Connection connection = {}, std::optional<Scoping> scoping = std::nullopt,
                 QObject* parent = nullptr);
  ~Cloud() override;

  // A client scoped to `binding` of the root `root`.
  static std::shared_ptr<Cloud> scoped(Cloud* root, const SessionBinding& binding);

  // The build setting SYLVARIN_CLOUD_ORIGIN.
  static QUrl origin();
  // The build setting SYLVARIN_CLOUD_CA_FILE, read once; empty without one.
  static QList<QSslCertificate> buildTrustedCertificates();

  static inline const QString sessionCookieName = QStringLiteral("__Host-vezivud_session");
  static inline const QString sessionItemKey = QStringLiteral("sylvarin-svc-cloud-session-v1");

  void onSessionExpired(ExpiryHook hook);
  SessionBinding sessionBinding() const { return {generation_, account_}; }
  // The signed-in account, verified against the root for a scoped client.
  // Throws "Sign in again." or "Your account changed. Reload the workspace.".
  QString localAccount() const;
  void reset();
  // Deletes the saved session at once while this client keeps it in memory
  // for the requests that end it; nothing is saved again until the next
  // reset. A quit or a crash before those requests finish then cannot bring
  // the session back at the next start.
  void forgetStoredSession();
  // The owner's sign-out, after reset(): a saved session that a locked keyring
  // kept from being deleted (an older run's, when this run's sign-in was kept
  // in memory) would sign the account back in at the next start. The keyring
  // is asked to unlock once, through its own prompt, and the item deleted.
  // False when it stays (the prompt declined); true when it is gone, never
  // was, or the keyring did not answer.
  QCoro::Task<bool> removeStoredSessionForOwner();
  // Whether the last save of the session reached the keyring. False when the
  // keyring was locked (and the owner declined to open it), absent or silent:
  // the session then lives in this process only, and the next start is
  // signed out.
  bool sessionRemembered() const { return sessionRemembered_; }
  QCoro::Task<> restoreStoredSession();

  // The bound session of a scoped client; none for the root.
  const std::optional<QUuid>& boundSession() const { return boundSession_; }
  const QUrl& originUrl() const { return origin_; }
  bool isScoped() const { return scopedParentSet_; }

  // With `maximumBodyBytes`, a reply that declares or brings a longer body is
  // not read on: the connection is closed as soon as that shows, and the
  // request fails with "The cloud's reply is too large.".
  QCoro::Task<CloudReply> request(QString path, QString method = QStringLiteral("GET"),
                                  std::optional<QByteArray> body = std::nullopt,
                                  QString contentType = QStringLiteral("application/json"),
                                  QMap<QString, QString> headers = {}, std::optional<double> timeout = std::nullopt,
                                  QSet<int> acceptedStatuses = {}, std::optional<QUuid> expectedSession = std::nullopt,
                                  std::optional<qint64> maximumBodyBytes = std::nullopt);

  // The largest reply json() takes: a mail page or an entity's mails with
  // a body of the service's largest (about 50 MB) and room to spare. A longer
  // reply fails with "The cloud's reply is too large." before it is read on.
  static constexpr qint64 maximumJsonReplyBytes = 64 * 1024 * 1024;
  // Whether `failure` is a reply refused for its size (maximumBodyBytes or
  // maximumJsonReplyBytes): a caller that pages may ask for a smaller page.
  static bool isReplyTooLarge(const std::exception_ptr& failure);
  // Replies from this size on are parsed on a worker: a parse costs about
  // 10 ms a megabyte, and the window would wait for it.
  static constexpr qint64 backgroundParseBytes = 256 * 1024;
  // A reply body of the service as a JSON document (readReplyJson's rules),
  // parsed where its size calls for, with U+FFFD in place of each lone UTF-16
  // surrogate in its texts and member names (the value of an "id" member
  // excepted: serviceRows refuses such an id). The one way every caller reads
  // a reply of the service.
  static QCoro::Task<QJsonDocument> replyJson(QByteArray body);

  QCoro::Task<QJsonObject> json(QString path, QString method = QStringLiteral("GET"),
                                std::optional<QJsonObject> object = std::nullopt, QMap<QString, QString> headers = {},
                                std::optional<double> timeout = std::nullopt, QSet<int> acceptedStatuses = {},
                                std::optional<QUuid> expectedSession = std::nullopt);

  // Exposed for tests and for code that shows the session state.
  const QList<QNetworkCookie>& cookies() const { return cookies_; }
  const QString& csrf() const { return csrf_; }

  // The rules of the request pipeline that need no state, public so that they
  // are tested one by one.
  // The failure a refused reply stands for: the body's "error" sentence (its
  // start, when long), else "Cloud request failed (<status>).". For callers
  // that take a status (409) as an answer and still show the service's words
  // when it is not one they can settle.
  static SylvarinError refusal(int status, const QByteArray& body);
  // The step timeout: 60 s by default, else the value limited to 1...45 s (45
  // for a value that is not a number). In milliseconds.
  static qint64 timeoutMilliseconds(std::optional<double> timeout);
  // The path after repeated strict percent-decoding (at most four rounds) and
  // the walk over "." and ".." segments.
  static QString normalisedPath(const QString& decodedPath);

 private:
  QCoro::Task<CloudReply> send(QString path, QString method, std::optional<QByteArray> body, QString contentType,
                               QMap<QString, QString> headers, std::optional<double> timeout,
                               QSet<int> acceptedStatuses, std::optional<QUuid> expectedSession,
                               std::optional<qint64> maximumBodyBytes);
  QCoro::Task<> recheckSession(QString requestAccount, QUuid requestGeneration);
  QCoro::Task<> takeCookies(QList<QNetworkCookie> received, QUuid requestGeneration, bool ownerSignIn);
  void takeSessionFields(const QByteArray& body);

  QPointer<Cloud> scopedParent_;
  bool scopedParentSet_ = false;
  // Set while the client is destroyed: replies aborted then are no answers.
  bool closing_ = false;
  std::optional<QUuid> boundSession_;
  CredentialStore store_;
  QUrl origin_;
  QList<QSslCertificate> trustedCertificates_;
  QNetworkAccessManager* network_ = nullptr;

  QList<QNetworkCookie> cookies_;
  QString csrf_;
  QString account_;
  QUuid generation_;
  bool authenticationInFlight_ = false;
  bool restored_ = false;
  // False from forgetStoredSession() to the next reset.
  bool persistSession_ = true;
  bool sessionRemembered_ = true;
  ExpiryHook expired_;
};

}  // namespace sylvarin
