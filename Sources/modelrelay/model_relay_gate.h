#pragma once

#include "platform/promise.h"

#include <QCoroTask>
#include <QList>
#include <QUuid>

#include <optional>
#include <utility>

namespace sylvarin {

// Lets the model requests of one bridge session through one at a time, in the
// order they asked; at most 3 wait behind the one served, so a burst fails
// at once instead of piling up behind a slow upstream. Lives on the bridge's
// thread; every operation runs there.
class ModelRelayGate {
 public:
  static constexpr qsizetype waitingLimit = 3;

  // Completes holding the gate. Throws OperationCancelled (closed, withdrawn)
  // or VozaError::invalidConnection (3 already wait).
  QCoro::Task<> acquire(QUuid id);
  void release(const QUuid& id);
  void cancel(const QUuid& id);
  void close();

  std::optional<QUuid> holder() const { return active_; }
  qsizetype waitingCount() const { return waiting_.size(); }

 private:
  bool closed_ = false;
  std::optional<QUuid> active_;
  QList<std::pair<QUuid, Promise<void>>> waiting_;
};

}  // namespace sylvarin
