#pragma once

#include "modelrelay/http_model_relay.h"

#include <QCoroTask>

#include <memory>

namespace sylvarin {

// The handle of one forwarded request: the relay of each upstream kind that
// may serve it, so that every cancellation path stops whichever one really
// does. The relay-process kinds join the HTTPS one here. Bridge thread only.
class NativeModelRelay {
 public:
  NativeModelRelay() : http(std::make_shared<HTTPModelRelay>()) {}

  const std::shared_ptr<HTTPModelRelay> http;

  // A persistent upstream request may drain once its events reached their
  // terminal event; `force` cuts it in every case.
  void cancel(bool force) {
    (void)force;
    http->cancel();
    cancelled_ = true;
  }
  QCoro::Task<> waitForRetirement() { return http->waitForRetirement(); }

  bool cancelled() const { return cancelled_; }
  bool drainTerminal() const { return drainTerminal_; }
  void setDrainTerminal() { drainTerminal_ = true; }

 private:
  bool cancelled_ = false;
  bool drainTerminal_ = false;
};

}  // namespace sylvarin
