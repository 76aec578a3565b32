#pragma once

#include "modelrelay/http_model_relay.h"
#include "modelrelay/ssh_model_connection.h"
#include "modelrelay/ssh_model_relay.h"

#include <QCoroTask>

#include <memory>
#include <mutex>

namespace sylvarin {

// The handle of one forwarded request: the relay of each upstream kind that
// may serve it, so that every cancellation path stops whichever one really
// does. The relays that the upstream does not use never start, so cancelling
// them and waiting for them cost nothing.
class NativeModelRelay {
 public:
  NativeModelRelay() : ssh(std::make_shared<SSHModelRelay>()), http(std::make_shared<HTTPModelRelay>()) {}

  const std::shared_ptr<SSHModelRelay> ssh;
  const std::shared_ptr<HTTPModelRelay> http;  // bridge thread only

  // A persistent request whose events reached their terminal event may
  // drain to its end (the connection stays open); `force` cuts it in every
  // case.
  void cancel(bool force) {
    ssh->cancel(true);
    http->cancel();
    std::shared_ptr<SSHModelConnection::Request> request;
    {
      std::lock_guard guard(lock_);
      cancelled_ = true;
      if (force || !drainTerminal_) request = request_;
    }
    if (request) request->cancel();
  }
  // ssh, then http, then the persistent request.
  QCoro::Task<> waitForRetirement() {
    co_await ssh->waitForRetirement();
    co_await http->waitForRetirement();
    const std::shared_ptr<SSHModelConnection::Request> request = this->request();
    if (request) co_await request->waitForRetirement();
  }

  // Starts the persistent request unless the handle was cancelled or holds
  // one already (then OperationCancelled), under the lock so that a
  // concurrent cancellation either prevents it or cancels it.
  std::shared_ptr<SSHModelConnection::Request> startRequest(SSHModelConnection& connection, const QString& method,
                                                            const QString& path, const QByteArray& body,
                                                            double deadlineSeconds, Clock* clock) {
    std::lock_guard guard(lock_);
    if (cancelled_ || request_) throw OperationCancelled();
    request_ = connection.request(method, path, body, deadlineSeconds, clock);
    return request_;
  }

  std::shared_ptr<SSHModelConnection::Request> request() const {
    std::lock_guard guard(lock_);
    return request_;
  }
  bool cancelled() const {
    std::lock_guard guard(lock_);
    return cancelled_;
  }
  bool drainTerminal() const {
    std::lock_guard guard(lock_);
    return drainTerminal_;
  }
  void setDrainTerminal() {
    std::lock_guard guard(lock_);
    drainTerminal_ = true;
  }

 private:
  mutable std::mutex lock_;
  bool cancelled_ = false;
  bool drainTerminal_ = false;
  std::shared_ptr<SSHModelConnection::Request> request_;
};

}  // namespace sylvarin
