#pragma once

#include "cloud/agent_configuration.h"
#include "execution/permission_origin.h"
#include "execution/voza_execution_runtime.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QString>
#include <QUuid>

#include <functional>
#include <optional>

namespace sylvarin {

// Stand-in of the local executor until its claim loop lands: it never claims
// or runs an execution, but keeps the interface the application state drives
// (the held run, the claim flag, the claim loop's presence and stop).
class VozaLocalExecutor {
 public:
  struct Run {
    QString id;
    QString lease;
    QUuid cloudSession;
    QString kind;
    QString worker;
    QString connection;
    QString artifactID;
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

  virtual void receive(const QString& session, const QJsonObject& update) {
    (void)session;
    (void)update;
  }
  virtual void prepare(const QString& account) { (void)account; }
  void startQueue(const QString& account, const AgentConfiguration& configuration) {
    (void)account;
    (void)configuration;
    queue_ = true;
  }
  void cancelQueue() { queue_ = false; }
  bool hasQueue() const { return queue_; }
  bool claiming() const { return claiming_; }
  virtual QCoro::Task<> stop(bool cancelQueue) {
    if (cancelQueue) queue_ = false;
    co_return;
  }
  virtual void reset() {
    run.reset();
    queue_ = false;
  }

 protected:
  bool queue_ = false;
  bool claiming_ = false;
};

}  // namespace sylvarin
