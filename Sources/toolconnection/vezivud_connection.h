#pragma once

#include "platform/clock.h"
#include "platform/shared_task.h"
#include "toolconnection/vezivud_admission.h"
#include "toolconnection/vezivud_mcp_client.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

namespace sylvarin {

class Cloud;

// The account's link to the service's MCP endpoint: it mints a short-lived
// grant from the signed-in session (or resumes the stored one), hands it to
// its MCP client, confirms the identity the client reports, runs single tool
// calls for the local executor, and replaces the client on every reset. The
// root of the account's revocation tree lives here.
//
// Main thread only. Every asynchronous step is stamped with the generation it
// began under; a result that arrives after a newer connect or a reset is
// dropped instead of overwriting newer state.
class VezivudConnection : public QObject {
  Q_OBJECT

 public:
  using MakeClient = std::function<std::shared_ptr<VezivudMCPClient>()>;

  // The program's clients: the keyring store, the build settings' service,
  // the keyring service name as lease namespace, the wall clock.
  static MakeClient defaultFactory();

  explicit VezivudConnection(MakeClient makeClient = defaultFactory(), QObject* parent = nullptr);
  ~VezivudConnection() override;

  // The minting request meets a passing fault with the same request again,
  // 1, 2 and 4 s apart, four times in all, waiting on `clock`.
  static constexpr int mintingAttempts = 4;
  void useClock(Clock& clock) { clock_ = &clock; }
  // The minting request's time-out (the cloud client's default when none);
  // tests shorten it to meet a service that never answers.
  static inline std::optional<double> mintingTimeout;

  // Forgets everything and replaces the client; never waits. The task ends
  // once the replaced client is closed; callers may ignore it.
  virtual SharedTask<void> reset();

  // `cloud` and `installation` both given: a fresh grant is minted; else the
  // stored grant is resumed. `reauthorize` changes nothing (a session and an
  // installation always mint). `additionalScopes` may hold only the optional
  // read scopes.
  QCoro::Task<> connect(QString email, Cloud* cloud, std::optional<QString> installation, bool reauthorize,
                        QSet<QString> additionalScopes);

  // One service tool call; its structured content.
  QCoro::Task<QJsonObject> tool(QString name, QJsonObject arguments);

  // Set once by the application state; called on the main thread.
  std::function<void(const QString& text, bool connected)> status;

  bool isConnected() const;
  const std::optional<QString>& verifiedEmail() const { return verifiedEmail_; }
  const QString& pendingOwner() const { return pendingOwner_; }
  virtual std::optional<QString> verifiedConnectionID() const { return verifiedConnectionID_; }
  const QSet<QString>& verifiedScopes() const { return verifiedScopes_; }
  const std::shared_ptr<VezivudMCPClient>& client() const { return client_; }
  const std::shared_ptr<VezivudAdmission>& accountAdmission() const { return accountAdmission_; }
  QUuid generation() const { return generation_; }

 private:
  void report(const QString& text, bool connected);
  void clearVerified();

  MakeClient makeClient_;
  Clock* clock_ = &Clock::system();
  std::shared_ptr<VezivudMCPClient> client_;
  QUuid generation_;
  std::shared_ptr<VezivudAdmission> accountAdmission_;
  std::optional<QString> verifiedEmail_;
  std::optional<QString> verifiedConnectionID_;
  QSet<QString> verifiedScopes_;
  QString pendingOwner_;
};

}  // namespace sylvarin
