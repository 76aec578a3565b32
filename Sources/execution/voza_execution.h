#pragma once

#include "cloud/voza_error.h"
#include "platform/shared_task.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QString>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

namespace sylvarin {

using PermissionReply = std::function<void(const QJsonObject&)>;

// Who asks: the agent program (its ACP permission requests) or the runtime
// itself (its question before a local command). The sheets show the two
// differently, so an agent cannot pass its request off as the runtime's.
enum class PermissionOrigin { agent, runtime };

class VezivudExecutionGateway;

// Placeholder of the execution runtime until local execution lands: it runs
// nothing, so closing and retiring have nothing to stop, and it refuses to
// start an assignment.
class VozaExecutionRuntime {
 public:
  virtual ~VozaExecutionRuntime() = default;

  // The agent's session updates: the session id and the update object.
  std::function<void(const QString& session, const QJsonObject& update)> update;
  std::function<void(const QJsonObject& params, PermissionOrigin origin, PermissionReply reply)> permission;
  std::function<void()> permissionsEnded;

  QUuid configurationIntent = QUuid::createUuid();
  std::optional<QJsonObject> configuration;

  virtual void beginRetirement() {}
  virtual QCoro::Task<> close() { co_return; }

  // What the local executor asks of the runtime for one claimed execution.
  virtual void prepareModelConnection() {}
  // The agent session id.
  virtual QCoro::Task<QString> start(std::shared_ptr<VezivudExecutionGateway> gateway, QString artifactID,
                                     std::optional<QJsonObject> initialOwnerInstruction) {
    (void)gateway;
    (void)artifactID;
    (void)initialOwnerInstruction;
    throw VozaError::invalidConnection();
    co_return QString();
  }
  // One agent turn; its stop reason.
  virtual QCoro::Task<QString> prompt(QString text) {
    (void)text;
    throw VozaError::invalidConnection();
    co_return QString();
  }
  virtual QCoro::Task<bool> hasAcceptedEnd() { co_return false; }
  virtual QCoro::Task<> endAssignment() { co_return; }
  // The cancellation under way, if an assignment runs.
  virtual std::optional<SharedTask<void>> beginCancellation() { return std::nullopt; }
  virtual void pauseForInstruction() {}
};

}  // namespace sylvarin
