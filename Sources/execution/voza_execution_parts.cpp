/*
 * Puts the concrete agent client, model bridge, MCP broker and execution gateway behind the
 * interfaces the runtime drives, and supplies the factories that build them. Calls go straight to
 * the wrapped part with their arguments moved along; the agent's callbacks are the exception,
 * since they are relayed through the wrapper's own. The agent, bridge and broker wrappers own
 * their part by value, so it dies with them, whereas the tool host shares ownership of its
 * gateway. A preparation gets its agent, bridge and context guard from one factory call, and a
 * broker comes from a separate one.
 */
#include "execution/voza_execution_parts.h"

#include "toolhost/vezivud_execution_gateway.h"
#include "toolhost/vezivud_mcp_broker.h"

#include <utility>

namespace sylvarin {

namespace {

// The handlers set on `agent_` capture `this`, so the object must stay at one address; it is
// created by make_shared and passed around by pointer.
class RealAgent final : public ExecutionAgent {
 public:
  RealAgent(Clock& clock, Clock& transportClock) : agent_(clock, transportClock) {
    // Forwarded through this object so that the runtime can re-route them per
    // assignment without touching the agent client.
    agent_.update = [this](const QString& sessionId, const QJsonObject& body) {
      // The member is looked up at each event, so a replaced callback takes effect from the next
      // one. With none installed the update is dropped.
      if (update) update(sessionId, body);
    };
    agent_.permission = [this](const QJsonObject& params, Answer answer) {
      // A permission request needs an answer even when nobody is installed to decide it. Without
      // this fallback the asker would get none; with it the reply is
      // {"outcome":{"outcome":"cancelled"}}.
      if (permission) {
        permission(params, std::move(answer));
      } else if (answer) {
        answer(QJsonObject{{QStringLiteral("outcome"), QJsonObject{{QStringLiteral("outcome"),
                                                                    QStringLiteral("cancelled")}}}});
      }
    };
    agent_.permissionsEnded = [this] {
      if (permissionsEnded) permissionsEnded();
    };
  }

  // Not a coroutine itself: the task made by `agent_` is handed on as it is, with no second frame
  // around it.
  QCoro::Task<> connect(VozaAgent::ConnectOptions options) override { return agent_.connect(std::move(options)); }
  QCoro::Task<VozaAgentSession> createSession(VozaMCPCommand mcp) override {
    return agent_.createSession(std::move(mcp));
  }
  QCoro::Task<QString> prompt(VozaAgentSession session, QString text) override {
    return agent_.prompt(std::move(session), std::move(text));
  }
  void cancel() override { agent_.cancel(); }
  void cancelPermissions() override { agent_.cancelPermissions(); }
  QCoro::Task<> close() override { return agent_.close(); }
  qint64 launcherPid() const override {
    // The local shared_ptr keeps the transport alive during the call. Without a transport the
    // answer is -1, the same value the interface gives by default.
    const std::shared_ptr<VozaACPTransport> transport = agent_.transport();
    return transport ? transport->launcherPid() : -1;
  }

 private:
  VozaAgent agent_;
};

class RealBridge final : public ExecutionBridge {
 public:
  explicit RealBridge(VextrelBridgeSettings settings) : bridge_(std::move(settings)) {}

  QCoro::Task<LocalModelEndpoint> start(QUrl base, QString key, QString model, QString root,
                                        std::shared_ptr<ModelContextGuard> context) override {
    return bridge_.start(std::move(base), std::move(key), std::move(model), std::move(root), std::move(context));
  }
  // Differs from `start` in how the upstream is described: a relay command and a launcher instead
  // of a base URL, key and model.
  QCoro::Task<LocalModelEndpoint> startConnection(ModelRelayCommand command, QString launcher, QString root,
                                                  std::shared_ptr<ModelContextGuard> context) override {
    return bridge_.startConnection(std::move(command), std::move(launcher), std::move(root), std::move(context));
  }
  QCoro::Task<> setDiagnostics(QString folder) override { return bridge_.setDiagnostics(std::move(folder)); }
  QCoro::Task<> setReplyPreview(std::function<void(QString)> preview) override {
    return bridge_.setReplyPreview(std::move(preview));
  }
  QCoro::Task<QMap<QString, qint64>> failureMetadata() override { return bridge_.failureMetadata(); }
  QCoro::Task<> interruptGeneration() override { return bridge_.interruptGeneration(); }
  QCoro::Task<> resumeGeneration() override { return bridge_.resumeGeneration(); }
  QCoro::Task<> stop() override { return bridge_.stop(); }

 private:
  VextrelBridge bridge_;
};

class RealBroker final : public ExecutionBroker {
 public:
  explicit RealBroker(QString parent) : broker_(std::move(parent)) {}
  QString start(Handler handler) override { return broker_.start(std::move(handler)); }
  void stop() override { broker_.stop(); }

 private:
  VezivudMCPBroker broker_;
};

class RealToolHost final : public ExecutionToolHost {
 public:
  // `gateway` must not be null, because the methods below dereference it unchecked;
  // `ExecutionToolHost::of` is where null is turned away.
  explicit RealToolHost(std::shared_ptr<VezivudExecutionGateway> gateway) : gateway_(std::move(gateway)) {}

  QString executionID() const override { return gateway_->id(); }
  bool isStandard() const override { return gateway_->policy().isStandard(); }
  void installWorkspaceTools(const QString& workspace, const QString& root, const QString& node,
                             const QString& launcher, const QStringList& protectedLocations,
                             const QStringList& readOnly, Approve approve) override {
    gateway_->installWorkspaceTools(workspace, root, node, launcher, protectedLocations, readOnly,
                                    std::move(approve));
  }
  void enforceContext(std::shared_ptr<ModelContextGuard> guard, std::function<void()> passEnded) override {
    gateway_->enforceContext(std::move(guard), std::move(passEnded));
  }
  QStringList modelToolNames() const override { return gateway_->modelToolNames(); }
  QCoro::Task<std::optional<QByteArray>> receive(QByteArray message) override {
    return gateway_->receive(std::move(message));
  }
  bool hasAcceptedEnd() const override { return gateway_->hasAcceptedEnd(); }
  bool interruptWorkspace() override { return gateway_->interruptWorkspace(); }
  void revokeAdmission() override { gateway_->revokeAdmission(); }
  QCoro::Task<> retire() override { return gateway_->retire(); }

 private:
  std::shared_ptr<VezivudExecutionGateway> gateway_;
};

}  // namespace

std::shared_ptr<ExecutionToolHost> ExecutionToolHost::of(std::shared_ptr<VezivudExecutionGateway> gateway) {
  // Null in, null out, so a caller can test the result instead of holding a wrapper around
  // nothing.
  if (!gateway) return nullptr;
  // Each call makes a new wrapper. Two wrappers of one gateway share its state but differ as
  // pointers, so identity checks must not compare them.
  return std::make_shared<RealToolHost>(std::move(gateway));
}

// The clocks are kept as plain pointers: they must not be null and must live as long as the makers
// are in use. The settings and the broker's parent are copied into the makers.
ExecutionPartMakers ExecutionPartMakers::real(VextrelBridgeSettings bridgeSettings, QString brokerParent,
                                              Clock* agentClock, Clock* transportClock) {
  ExecutionPartMakers makers;
  // Captures by value because the maker runs after `real` has returned. Each run builds a new
  // agent, bridge and guard, so preparations share none of them; the model id goes to the guard
  // alone.
  makers.preparation = [bridgeSettings, agentClock, transportClock](const QString& model) {
    ExecutionPreparationParts parts;
    parts.agent = std::make_shared<RealAgent>(*agentClock, *transportClock);
    parts.bridge = std::make_shared<RealBridge>(bridgeSettings);
    parts.context = std::make_shared<ModelContextGuard>(model);
    return parts;
  };
  // `brokerParent` is copied on each call rather than moved, so the maker can be used again for
  // the next execution.
  makers.broker = [brokerParent] { return std::make_shared<RealBroker>(brokerParent); };
  return makers;
}

}  // namespace sylvarin
