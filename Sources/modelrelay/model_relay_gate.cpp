/*
 * Hands a single slot from request to request: `acquire` takes it or queues a promise, and
 * `release` resolves the oldest one; `cancel` withdraws a waiter but not the holder.
 */
#include "modelrelay/model_relay_gate.h"

#include "cloud/voza_error.h"
#include "platform/cancellation_token.h"

namespace sylvarin {

QCoro::Task<> ModelRelayGate::acquire(QUuid id) {
  if (closed_) throw OperationCancelled();
  if (!active_) {
    active_ = id;
    co_return;
  }
  if (waiting_.size() >= waitingLimit) throw VozaError::invalidConnection();
  Promise<void> turn;
  waiting_.append({id, turn});
  co_await turn.wait();
}

void ModelRelayGate::release(const QUuid& id) {
  if (active_ != id) return;
  active_.reset();
  if (closed_ || waiting_.isEmpty()) return;
  auto [next, turn] = waiting_.takeFirst();
  // The next id takes the slot before its waiter resumes, so a new `acquire` can't get in ahead of
  // it.
  active_ = next;
  turn.resolve();
}

void ModelRelayGate::cancel(const QUuid& id) {
  for (qsizetype i = 0; i < waiting_.size(); ++i) {
    if (waiting_[i].first != id) continue;
    Promise<void> turn = waiting_.takeAt(i).second;
    turn.reject(std::make_exception_ptr(OperationCancelled()));
    return;
  }
}

void ModelRelayGate::close() {
  closed_ = true;
  // Emptied before rejecting, so a waiter that resumes meanwhile finds no stale entries.
  const auto waiting = std::exchange(waiting_, {});
  for (auto [id, turn] : waiting) turn.reject(std::make_exception_ptr(OperationCancelled()));
}

}  // namespace sylvarin
