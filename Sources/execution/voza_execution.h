#pragma once

#include <QCoroTask>
#include <QJsonObject>
#include <QString>
#include <QUuid>

#include <functional>
#include <optional>

namespace sylvarin {

using PermissionReply = std::function<void(const QJsonObject&)>;

// Who asks: the agent program (its ACP permission requests) or the runtime
// itself (its question before a local command). The sheets show the two
// differently, so an agent cannot pass its request off as the runtime's.
enum class PermissionOrigin { agent, runtime };

// Placeholder of the execution runtime until local execution lands: it runs
// nothing, so closing and retiring have nothing to stop.
class VozaExecutionRuntime {
 public:
  virtual ~VozaExecutionRuntime() = default;

  std::function<void(const QString& method, const QJsonObject& params)> update;
  std::function<void(const QJsonObject& params, PermissionOrigin origin, PermissionReply reply)> permission;
  std::function<void()> permissionsEnded;

  QUuid configurationIntent = QUuid::createUuid();
  std::optional<QJsonObject> configuration;

  virtual void beginRetirement() {}
  virtual QCoro::Task<> close() { co_return; }
};

// Placeholder of the local executor: it never claims or runs an execution.
class VozaLocalExecutor {
 public:
  struct Run {
    QString kind;
    bool stopped = false;
  };

  virtual ~VozaLocalExecutor() = default;

  std::function<void(const QString& id)> began;
  std::function<void(const QString& id, const QString& text)> preview;
  std::function<void(const QString& id, const QString& text)> output;
  std::function<void(const QString& id)> ended;
  std::function<void(const QString& message)> notice;
  std::function<void()> disconnected;

  std::optional<Run> run;
  // Whether a claim loop is waiting; the state cancels it when the worker
  // becomes unavailable.
  bool queueTask = false;

  virtual void receive(const QString& method, const QJsonObject& params) {
    (void)method;
    (void)params;
  }
  virtual void prepare(const QString& account) { (void)account; }
  virtual QCoro::Task<> stop(bool cancelQueue) {
    if (cancelQueue) queueTask = false;
    co_return;
  }
  virtual void reset() {
    run.reset();
    queueTask = false;
  }
};

}  // namespace sylvarin
