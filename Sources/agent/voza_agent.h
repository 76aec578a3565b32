#pragma once

#include "agent/voza_acp_transport.h"
#include "cloud/agent_configuration.h"
#include "platform/clock.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace sylvarin {

// One session the agent proved: its id, the workspace it confirmed (links
// resolved), its model and the context window it reported.
struct VozaAgentSession {
  QString id;
  QString workspace;
  QString modelID;
  qint64 contextLimit = 0;
  friend bool operator==(const VozaAgentSession&, const VozaAgentSession&) = default;
};

// A local MCP server the agent program starts over its standard streams.
struct VozaMCPCommand {
  QString name;
  QString executable;  // a file path
  QStringList arguments;
  // The "mcpServers" entry; throws VozaError::invalidConnection when a field
  // is out of bounds.
  QJsonObject wire() const;
};

// The client side of one ACP conversation with the agent program: connect,
// create one proved session, prompt it, cancel, close. Nothing the agent
// reports is trusted: the session is used only once the agent has proved the
// model, the loopback endpoint, the context window, the workspace and exactly
// the one MCP server it was given, connected and healthy. Every permission
// request of the agent is answered exactly once.
//
// Main thread only. Every step after a wait re-checks the generation and the
// transport (and, for prompts, the session and the prompt epoch) before it
// changes anything, so results of a replaced connection are dropped.
class VozaAgent {
 public:
  using Answer = std::function<void(const QJsonObject&)>;

  struct ConnectOptions {
    QString executable;
    QString launcher;
    QString root;
    AgentConfiguration configuration;
    QString key;
    qint64 contextLimit = 0;
    std::optional<QString> instructions;
    bool hostTools = true;
    bool verifyContextLimit = false;
    QStringList approvedMCPTools;
  };

  static constexpr int maximumPendingPermissions = 16;

  // `clock` times the resources polls (main thread); `transportClock` the
  // transports' call time-outs (their own threads).
  explicit VozaAgent(Clock& clock = Clock::system(), Clock& transportClock = Clock::system());
  ~VozaAgent();
  VozaAgent(const VozaAgent&) = delete;
  VozaAgent& operator=(const VozaAgent&) = delete;

  std::function<void(const QString& sessionId, const QJsonObject& update)> update;
  std::function<void(const QJsonObject& params, Answer answer)> permission;
  std::function<void()> permissionsEnded;
  std::function<void()> disconnected;

  QCoro::Task<> connect(ConnectOptions options);
  QCoro::Task<VozaAgentSession> createSession(VozaMCPCommand mcp);
  QCoro::Task<QString> prompt(VozaAgentSession session, QString text);
  void cancel();
  void cancelPermissions();
  QCoro::Task<> close();

  // For the runtime and tests.
  std::shared_ptr<VozaACPTransport> transport() const { return transport_; }
  const std::optional<VozaAgentSession>& session() const { return session_; }
  bool isPrompting() const { return prompting_; }
  qint64 pendingPermissionCount() const { return static_cast<qint64>(pendingPermissions_.size()); }

 private:
  void onEvent(QUuid generation, const std::weak_ptr<VozaACPTransport>& transport, const QJsonObject& message);
  void onApproval(QUuid generation, const std::weak_ptr<VozaACPTransport>& transport, const QJsonObject& message,
                  VozaACPTransport::Reply reply);
  void answer(QUuid local, QUuid generation, const std::weak_ptr<VozaACPTransport>& transport, QUuid epoch,
              const QJsonObject& params, const QJsonObject& answer);

  Clock& clock_;
  Clock& transportClock_;
  std::shared_ptr<bool> alive_;
  std::shared_ptr<VozaACPTransport> transport_;
  QUuid generation_;
  bool connecting_ = false;
  bool creating_ = false;
  std::optional<AgentConfiguration> configuration_;
  qint64 contextLimit_ = 0;
  bool requiresExactContextLimit_ = true;
  std::optional<VozaAgentSession> session_;
  bool prompting_ = false;
  QUuid promptEpoch_;
  std::map<QUuid, VozaACPTransport::Reply> pendingPermissions_;
  bool cancellationRequested_ = false;
};

}  // namespace sylvarin
