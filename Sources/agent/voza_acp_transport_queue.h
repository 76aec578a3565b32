// The channel's state on the transport's own thread: the queue that the
// transport's front posts its work to, and the handle through which late
// replies find it. Private to the transport's files.
#pragma once

#include "agent/voza_acp_transport.h"

#include "cloud/local_runtime_lease.h"
#include "cloud/voza_error.h"
#include "platform/cancellation_token.h"
#include "platform/child_process.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QUuid>

#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace sylvarin {

static inline std::exception_ptr invalidResponse() { return std::make_exception_ptr(VozaError::invalidResponse()); }

namespace detail {

// The reply functions of the agent's requests may outlive the transport; they
// find the queue through this handle, emptied (under its lock) before the
// queue's thread ends.
struct ACPQueueHandle {
  std::mutex lock;
  ACPQueue* queue = nullptr;
  void post(std::function<void(ACPQueue&)> work);
};

// Every field of the channel; lives on the transport's thread and is touched
// only there.
class ACPQueue : public QObject {
 public:
  using Done = std::function<void(VozaACPTransport::Outcome)>;

  ACPQueue(VozaACPTransport* front, Clock& clock, std::shared_ptr<DeliveryFence> fence,
           std::shared_ptr<ACPQueueHandle> handle);

  QUuid generation() const { return generation_; }
  qint64 launcherPid() const { return process_.valid() ? process_.pid() : -1; }

  void begin(VozaACPTransport::EventHandler event, Done done);
  QCoro::Task<> launch(QUuid generation, ChildProcess::Command command, std::shared_ptr<LocalRuntimeLease> lease,
                       QString key, Done done);
  void confirm(QUuid generation, Done done);

  void call(QString method, QJsonObject params, double timeoutSeconds, std::optional<QUuid> expected, Done done);
  void notify(QString method, QJsonObject params);
  void close(std::optional<QUuid> ifGeneration, Done done);

  void reply(QUuid generation, QJsonValue id, QJsonObject answer);
  void refuse(QUuid generation, QJsonValue id);
  void release(QUuid generation, qint64 length);

  void shutdown();
  qint64 deliveries() const { return deliveries_; }

 private:
  QCoro::Task<> expire(QUuid generation, qint64 id, Clock::Duration timeout);
  void installNotifiers(QUuid generation);
  void readOutput(QUuid generation);
  std::exception_ptr write(const QJsonObject& message);
  void flush();
  void consume(const QByteArray& chunk);
  bool handle(const QByteArray& line);
  void fail(std::exception_ptr error);
  void closeOnQueue();

  VozaACPTransport* front_;
  Clock& clock_;
  std::shared_ptr<DeliveryFence> fence_;
  std::shared_ptr<ACPQueueHandle> handle_;
  CancellationSource lifetime_;

  ChildProcess process_;
  std::shared_ptr<LocalRuntimeLease> lease_;
  UniqueFd writer_;
  QSocketNotifier* readable_ = nullptr;
  QSocketNotifier* drain_ = nullptr;
  QSocketNotifier* ended_ = nullptr;
  QSocketNotifier* writable_ = nullptr;
  std::deque<QByteArray> outgoing_;
  qsizetype written_ = 0;
  QByteArray buffer_;
  qint64 queuedBytes_ = 0;
  std::map<qint64, Done> pending_;
  std::map<qint64, QString> pendingMethods_;
  qint64 sequence_ = 0;
  qint64 deliveries_ = 0;
  qint64 deliveryBytes_ = 0;
  QString providerSecret_;
  QUuid generation_;
  bool started_ = false;
  VozaACPTransport::EventHandler event_;
};

}  // namespace detail

}  // namespace sylvarin
