#pragma once

#include "cloud/agent_configuration.h"
#include "execution/permission_origin.h"
#include "execution/voza_execution_parts.h"
#include "platform/clock.h"
#include "platform/promise.h"
#include "platform/shared_task.h"
#include "platform/step_timeline.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <map>
#include <memory>
#include <optional>

namespace sylvarin {

class VezivudExecutionGateway;

// Where model requests go.
struct VozaModelProvider {
  enum class Kind { vextrel, custom };
  Kind kind = Kind::custom;
  // The relay script's text for vextrel, the owner's API key for custom.
  QString payload;

  static VozaModelProvider vextrel(QString script) { return {Kind::vextrel, std::move(script)}; }
  static VozaModelProvider custom(QString key) { return {Kind::custom, std::move(key)}; }
  bool isVextrel() const { return kind == Kind::vextrel; }
  friend bool operator==(const VozaModelProvider&, const VozaModelProvider&) = default;
};

// The one object of the application that runs work on the local agent: at
// most one assignment at a time, with its warm model connection, agent
// program and tool host socket. Main thread only; one per process. Without a
// configuration it does nothing.
//
// Stale work is dropped by comparing `generation` (replaced by every
// retirement) and the identity of `current` after every wait; handlers other
// threads call only queue a main-thread task.
class VozaExecutionRuntime : public QObject {
  Q_OBJECT

 public:
  static constexpr qint64 defaultContextLimit = 131072;
  static constexpr std::chrono::seconds preparationLifetime{30};
  static inline const QString toolPrefix = QStringLiteral("mcp__vezivud__");

  struct Configuration {
    QString executable;      // the agent program
    QString launcher;        // the runtime launcher (agent program, SSH relay)
    QString proxy;           // the MCP proxy helper
    QString root;            // the account's directory
    QString node;            // node for workspace commands
    QString commandLauncher;  // the command launcher of the workspace tools
    QString instructions;    // the prepared instructions folder
    QStringList protectedLocations;  // `protected`
    QStringList readOnly;
    QString instructionText;
    AgentConfiguration agent;
    VozaModelProvider provider;
    qint64 contextLimit = defaultContextLimit;
  };

  // A warm model connection: bridge with its upstream open and agent program
  // started, made ahead of an assignment.
  struct Preparation {
    std::shared_ptr<ExecutionAgent> agent;
    std::shared_ptr<ExecutionBridge> bridge;
    std::shared_ptr<ModelContextGuard> context;
    std::optional<LocalModelEndpoint> endpoint;
    SharedTask<void> setup;       // invalid until started
    SharedTask<void> retirement;  // invalid until begun
    QStringList approved;
    bool cancelled = false;
    // Its own steps (the bridge's start, the agent program's launch): it may
    // be made before the work that takes it, which adds them to its own.
    std::shared_ptr<StepTimeline> steps = std::make_shared<StepTimeline>();
  };

  // One running execution.
  struct Assignment {
    std::shared_ptr<ExecutionBroker> broker;
    std::shared_ptr<ExecutionToolHost> gateway;
    std::shared_ptr<Preparation> preparation;
    std::optional<VozaAgentSession> session;
    QUuid previewRevision;
    std::optional<QString> artifactRoot;
    bool cancelled = false;
    bool nativeInterrupted = false;
    bool acceptedEnd = false;
    SharedTask<void> retirement;
    SharedTask<void> generationPause;
    QUuid pauseRevision;
    std::map<QUuid, Promise<bool>> approvals;
    QUuid approvalEpoch;
  };

  explicit VozaExecutionRuntime(Clock& clock = Clock::system(),
                                ExecutionPartMakers makers = ExecutionPartMakers::real(),
                                QObject* parent = nullptr);
  ~VozaExecutionRuntime() override;

  std::optional<Configuration> configuration;
  QUuid configurationIntent;

  // First argument the session id.
  std::function<void(const QString& sessionId, const QJsonObject& update)> update;
  // A request for the owner: the runtime's own "Run local command?" or the
  // agent program's, told apart by `origin`.
  std::function<void(const QJsonObject& request, PermissionOrigin origin, PermissionReply reply)> permission;
  std::function<void()> permissionsEnded;
  // Where an assignment's start and prompt record their steps; none records nothing.
  std::shared_ptr<StepTimeline> timeline;

  // Warm model connection (nothing when running, warm or unconfigured).
  void prepareModelConnection();

  // Starts an assignment; returns the agent session to prompt.
  QCoro::Task<VozaAgentSession> start(std::shared_ptr<VezivudExecutionGateway> gateway, QString artifactID,
                                      std::optional<QJsonObject> initialOwnerInstruction);
  QCoro::Task<VozaAgentSession> start(std::shared_ptr<ExecutionToolHost> gateway, QString artifactID,
                                      std::optional<QJsonObject> initialOwnerInstruction);
  // One agent turn; returns its stop reason or throws the owner-facing text.
  QCoro::Task<QString> prompt(QString text);
  QCoro::Task<bool> hasAcceptedEnd();

  void pauseForInstruction();
  // Invalid when nothing runs.
  SharedTask<void> beginCancellation();
  virtual SharedTask<void> beginRetirement();
  QCoro::Task<> endAssignment();
  virtual QCoro::Task<> close();

  // Read-only views.
  const std::shared_ptr<Assignment>& current() const { return current_; }
  const std::shared_ptr<Preparation>& prepared() const { return prepared_; }
  QUuid generation() const { return generation_; }
  const SharedTask<void>& retirement() const { return retirement_; }
  bool hasPreparationExpiry() const { return preparationExpiry_.isValid(); }
  // Why the running assignment's model service failed it, in the words the
  // bridge heard (the provider's message, a refusal's status, a bound it
  // overran): the text its turn failed with. Empty when it gave none.
  QString upstreamReason() const;

 private:
  struct Impl;
  friend struct Impl;

  Clock& clock_;
  ExecutionPartMakers makers_;
  std::shared_ptr<Assignment> current_;
  QUuid generation_;
  SharedTask<void> retirement_;
  std::shared_ptr<Preparation> prepared_;
  SharedTask<void> preparationExpiry_;
};

}  // namespace sylvarin
