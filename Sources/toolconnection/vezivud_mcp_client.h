#pragma once

#include "cloud/credential_store.h"
#include "platform/clock.h"
#include "platform/shared_task.h"
#include "toolconnection/vezivud_admission.h"
#include "toolconnection/vezivud_grant.h"
#include "toolconnection/vezivud_mcp_authority.h"
#include "toolconnection/vezivud_mcp_ownership.h"
#include "toolconnection/vezivud_mcp_result.h"

#include <QByteArray>
#include <QCoroTask>
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QSslCertificate>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace sylvarin {

// The one client of the service's MCP endpoint for one signed-in account: it
// holds the account's ownership lock, performs and verifies the handshake
// (initialize, the initialized notification, the profile, the skills, the
// paged tool list), keeps the verified identity and the tool definitions,
// runs tool calls under an authority and an optional admission, and refreshes
// the grant shortly before it expires, crash-safely: the keyring copy is
// marked uncertain before a refresh token leaves, so a lost outcome forces a
// new grant instead of a replay.
//
// Main thread only. Its coroutines interleave only at their waits; every wait
// is fenced by the client's generation, which every reset renews, so nothing
// begun before a reset takes effect after it.
class VezivudMCPClient : public QObject {
  Q_OBJECT

 public:
  // How the client reaches the service. Empty: the build settings' origin and
  // extra authorities, and a plain network manager. Tests pass their server's
  // origin and CA, or a factory of a manager whose replies they control.
  struct Connection {
    std::optional<QUrl> origin;
    QList<QSslCertificate> trustedCertificates;
    std::function<QNetworkAccessManager*()> makeNetwork;
  };

  struct Identity {
    QString email;  // lowercased
    QString connectionID;
    QSet<QString> scopes;
  };

  struct ModelMetadata {
    QJsonObject initialization;
    QList<QJsonObject> tools;
  };

  using Now = std::function<QDateTime()>;

  static inline const QString protocolVersion = QStringLiteral("2025-11-25");
  static inline const QString serverName = QStringLiteral("vezivud-connect");
  static constexpr qint64 maximumReplyBytes = 16 * 1024 * 1024;
  // A grant with this many seconds left or fewer is refreshed before use.
  static constexpr double refreshWindowSeconds = 90;

  VezivudMCPClient(CredentialStore store, Connection connection, QString leaseNamespace, Now now, Clock& clock,
                   QObject* parent = nullptr);
  ~VezivudMCPClient() override;

  // A client owned by shared pointers whose last release deletes it from the
  // event loop: a caller may drop it while one of its replies is signalling.
  static std::shared_ptr<VezivudMCPClient> make(CredentialStore store, Connection connection, QString leaseNamespace,
                                                Now now, Clock& clock);

  // The keyring item name of an account's grant.
  static QString key(const QString& email);

  void reset();
  void close();
  bool isClosed() const { return closed_; }

  QCoro::Task<> restore(QString owner);
  QCoro::Task<> connect(VezivudGrant grant, QString owner, bool ownerSessionAuthorized);

  Identity identity() const;
  VezivudMCPAuthority authority() const;
  ModelMetadata modelMetadata(const VezivudMCPAuthority& authority) const;

  QCoro::Task<VezivudMCPResult> tool(QString name, QJsonObject arguments, VezivudMCPAuthority authority,
                                     std::shared_ptr<VezivudAdmission> admission = nullptr);
  QCoro::Task<VezivudMCPResult> tool(QString name, QJsonObject arguments);

  // Whether the verified grant reached the keyring. False when the keyring
  // was locked, absent or silent at the handshake: the grant then lives in
  // this process only (refreshes included), like a sign-in that will not be
  // remembered, and the next start connects anew.
  bool credentialRemembered() const { return !credentialInMemory_; }

  // The current generation; for holders that fence their own work by it.
  QUuid generation() const { return generation_; }
  // The wall clock that expiry is measured on.
  QDateTime now() const { return now_(); }
  const QUrl& origin() const { return origin_; }
  // The authorities its TLS trusts besides the system's; borrowers that make
  // their own requests to the service's origin use the same.
  const QList<QSslCertificate>& trustedCertificates() const { return trustedCertificates_; }

 private:
  void check(const VezivudMCPAuthority& authority) const;
  void forgetConnection();
  QCoro::Task<VezivudGrant> usableGrant(QUuid epoch);
  QCoro::Task<VezivudGrant> awaitRefresh(SharedTask<VezivudGrant> task, QUuid epoch);
  static QCoro::Task<VezivudGrant> runRefresh(CancellationToken token, QPointer<VezivudMCPClient> self,
                                              VezivudGrant grant, QUuid epoch);
  QCoro::Task<VezivudGrant> refresh(VezivudGrant grant, QUuid epoch);
  QCoro::Task<> handshake(QUuid epoch);
  // A request of the handshake, which only reads: one met by a passing fault
  // is sent again a bounded number of times, 1, 2 and 4 s later. `rpcMethod`
  // empty: the initialized notification (its 202 and no body).
  QCoro::Task<VezivudMCPResult> handshakeStep(QString rpcMethod, QJsonObject params, VezivudGrant grant, QUuid epoch);

  QCoro::Task<QByteArray> http(QString path, QByteArray body, QString type, std::optional<QString> bearer,
                               QUuid epoch, QSet<int> accepted, std::shared_ptr<VezivudAdmission> admission);
  QCoro::Task<VezivudMCPResult> rpc(QString method, QJsonObject params, VezivudGrant grant, QUuid epoch,
                                    std::shared_ptr<VezivudAdmission> admission);
  QByteArray tokenRequestBody(const VezivudGrant& grant) const;

 public:
  // Pairs as an x-www-form-urlencoded body, in the order given: each name and
  // value percent-encoded as a URL query item, then every "+" as "%2B".
  static QByteArray formEncode(const QList<std::pair<QString, QString>>& pairs);

 private:

  QNetworkAccessManager* network_ = nullptr;
  QUrl origin_;
  QList<QSslCertificate> trustedCertificates_;
  CredentialStore store_;
  QString leaseNamespace_;
  Now now_;
  Clock& clock_;

  std::optional<VezivudGrant> grant_;
  QUuid generation_;
  std::shared_ptr<VezivudAdmission> revocation_;
  QString owner_;
  bool verified_ = false;
  bool credentialInMemory_ = false;
  QSet<QString> toolNames_;
  QList<QJsonObject> definitions_;
  QJsonObject initialization_;
  SharedTask<VezivudGrant> refreshTask_;
  bool closed_ = false;
  std::unique_ptr<VezivudMCPOwnership> ownership_;

  friend class VezivudMCPClientProbe;
};

}  // namespace sylvarin
