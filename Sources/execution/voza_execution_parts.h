#pragma once

#include "agent/voza_agent.h"
#include "modelrelay/model_context_guard.h"
#include "modelrelay/model_relay_command.h"
#include "modelrelay/vextrel_bridge.h"
#include "workspace/native_workspace_activity.h"

#include <QByteArray>
#include <QCoroTask>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace sylvarin {

class VezivudExecutionGateway;
class VezivudMCPBroker;

// The runtime's view of the parts it drives. Each is a thin interface over
// the real part (the agent client, the model bridge, the MCP broker, the
// execution's tool host) so that tests can stop the runtime at a wait no real
// part can be held at. Production code uses the real ones only.

// The agent client (VozaAgent) of one preparation.
class ExecutionAgent {
 public:
  using Answer = VozaAgent::Answer;
  virtual ~ExecutionAgent() = default;

  // Installed by the runtime; called on the main thread.
  std::function<void(const QString& sessionId, const QJsonObject& update)> update;
  std::function<void(const QJsonObject& params, Answer answer)> permission;
  std::function<void()> permissionsEnded;

  // Gives the agent a fresh generation and transport, closes the old one and
  // starts the agent program; a replaced or closed connection fails with
  // OperationCancelled and never leaves a half-connected agent.
  virtual QCoro::Task<> connect(VozaAgent::ConnectOptions options) = 0;
  virtual QCoro::Task<VozaAgentSession> createSession(VozaMCPCommand mcp) = 0;
  virtual QCoro::Task<QString> prompt(VozaAgentSession session, QString text) = 0;
  virtual void cancel() = 0;
  virtual void cancelPermissions() = 0;
  // Cancels, then stops the agent program of its generation.
  virtual QCoro::Task<> close() = 0;
  // The process id of the running runtime launcher, or -1 (tests, bench).
  virtual qint64 launcherPid() const { return -1; }
};

// The loopback model bridge (VextrelBridge) of one preparation.
class ExecutionBridge {
 public:
  virtual ~ExecutionBridge() = default;
  virtual QCoro::Task<LocalModelEndpoint> start(QUrl base, QString key, QString model, QString root,
                                                std::shared_ptr<ModelContextGuard> context) = 0;
  virtual QCoro::Task<LocalModelEndpoint> startConnection(ModelRelayCommand command, QString launcher,
                                                          QString root,
                                                          std::shared_ptr<ModelContextGuard> context) = 0;
  virtual QCoro::Task<> setDiagnostics(QString folder) = 0;
  // The callback runs on the bridge's own thread.
  virtual QCoro::Task<> setReplyPreview(std::function<void(QString)> preview) = 0;
  virtual QCoro::Task<QMap<QString, qint64>> failureMetadata() = 0;
  virtual QCoro::Task<> interruptGeneration() = 0;
  virtual QCoro::Task<> resumeGeneration() = 0;
  // Idempotent; a start still running fails.
  virtual QCoro::Task<> stop() = 0;
};

// The execution's Unix-socket listener (VezivudMCPBroker).
class ExecutionBroker {
 public:
  using Handler = std::function<QCoro::Task<std::optional<QByteArray>>(QByteArray)>;
  virtual ~ExecutionBroker() = default;
  // Listens on a fresh socket and returns its path; throws on failure.
  virtual QString start(Handler handler) = 0;
  virtual void stop() = 0;
};

// The execution's tool host (VezivudExecutionGateway), as the runtime uses it.
class ExecutionToolHost {
 public:
  using Approve = std::function<QCoro::Task<bool>(NativeCommandApproval)>;
  virtual ~ExecutionToolHost() = default;
  virtual QString executionID() const = 0;
  // Whether the policy is the standard one (workspace tools, reply preview).
  virtual bool isStandard() const = 0;
  virtual void installWorkspaceTools(const QString& workspace, const QString& root, const QString& node,
                                     const QString& launcher, const QStringList& protectedLocations,
                                     const QStringList& readOnly, Approve approve) = 0;
  virtual void enforceContext(std::shared_ptr<ModelContextGuard> guard, std::function<void()> passEnded) = 0;
  virtual QStringList modelToolNames() const = 0;
  virtual QCoro::Task<std::optional<QByteArray>> receive(QByteArray message) = 0;
  virtual bool hasAcceptedEnd() const = 0;
  // Stops the running workspace command ("stopped"); true when one ran.
  virtual bool interruptWorkspace() = 0;
  virtual void revokeAdmission() = 0;
  virtual QCoro::Task<> retire() = 0;

  // The real tool host behind this interface.
  static std::shared_ptr<ExecutionToolHost> of(std::shared_ptr<VezivudExecutionGateway> gateway);
};

// The parts of one preparation, made together.
struct ExecutionPreparationParts {
  std::shared_ptr<ExecutionAgent> agent;
  std::shared_ptr<ExecutionBridge> bridge;
  std::shared_ptr<ModelContextGuard> context;
};

// How the runtime makes its parts; the defaults make the real ones.
struct ExecutionPartMakers {
  // For the configured model id.
  std::function<ExecutionPreparationParts(const QString& model)> preparation;
  std::function<std::shared_ptr<ExecutionBroker>()> broker;

  // The real parts: a VozaAgent, a VextrelBridge with `bridgeSettings`, a
  // ModelContextGuard, and a broker under `brokerParent` (empty: the user's
  // runtime folder). The clocks time the agent's polls and its transport.
  static ExecutionPartMakers real(VextrelBridgeSettings bridgeSettings = {},
                                  QString brokerParent = QString(),
                                  Clock* agentClock = &Clock::system(),
                                  Clock* transportClock = &Clock::system());
};

}  // namespace sylvarin
