#pragma once

#include "execution/permission_origin.h"
#include "execution/voza_execution_runtime.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QString>
#include <QUuid>

#include <functional>
#include <optional>

namespace sylvarin {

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
