/*
 * Passes reply frames from a blocking producer thread to a consumer coroutine through a bounded
 * queue. send() queues a frame or gives it straight to a parked receiver, and next() takes from
 * the queue, reports the end or parks. finish() fixes the end once and releases both a producer
 * waiting for space and a parked consumer.
 */
#include "modelrelay/ssh_relay_frames.h"

#include "cloud/voza_error.h"
#include "platform/cancellation_token.h"

#include <QCoroFuture>
#include <QFuture>
#include <QPromise>

namespace sylvarin {

// A parked consumer: what it is resumed with is stored before the promise is
// finished, and read by the consumer once its own event loop resumed it.
struct SSHRelayFrames::Receiver {
  QPromise<void> wake;
  std::optional<ModelRelayFrame> frame;
  std::exception_ptr error;
};

void SSHRelayFrames::send(ModelRelayFrame frame) {
  std::shared_ptr<Receiver> receiver;
  {
    std::unique_lock guard(lock_);
    space_.wait(guard, [this] { return ended_ || queue_.size() < capacity; });
    if (ended_) {
      const std::exception_ptr error = error_ ? error_ : std::make_exception_ptr(OperationCancelled());
      guard.unlock();
      std::rethrow_exception(error);
    }
    if (!receiver_) {
      queue_.push_back(std::move(frame));
      return;
    }
    // A receiver parks only when the queue is empty, so this direct hand-over cannot overtake a
    // queued frame.
    receiver = std::move(receiver_);
    receiver_.reset();
  }
  receiver->frame = std::move(frame);
  receiver->wake.finish();
}

void SSHRelayFrames::finish(std::exception_ptr error) {
  std::shared_ptr<Receiver> receiver;
  {
    std::lock_guard guard(lock_);
    if (ended_) return;
    ended_ = true;
    error_ = error;
    // An exception_ptr shows its type only when rethrown, hence the throw and catch on the spot.
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const OperationCancelled&) {
        queue_.clear();
      } catch (...) {
      }
    }
    receiver = std::move(receiver_);
    receiver_.reset();
  }
  space_.notify_all();
  if (receiver) {
    receiver->error = error;
    receiver->wake.finish();
  }
}

QCoro::Task<std::optional<ModelRelayFrame>> SSHRelayFrames::next() {
  std::shared_ptr<Receiver> receiver;
  {
    std::unique_lock guard(lock_);
    // The queue is looked at before ended_, so frames left at a normal end are delivered first.
    if (!queue_.empty()) {
      ModelRelayFrame frame = std::move(queue_.front());
      queue_.pop_front();
      guard.unlock();
      space_.notify_one();
      co_return frame;
    }
    if (ended_) {
      const std::exception_ptr error = error_;
      guard.unlock();
      if (error) std::rethrow_exception(error);
      co_return std::nullopt;
    }
    if (receiver_) throw VozaError::invalidResponse();
    receiver = std::make_shared<Receiver>();
    receiver->wake.start();
    receiver_ = receiver;
  }
  // The producer may have finished the promise by now; the wait then ends at once.
  QFuture<void> woken = receiver->wake.future();
  co_await woken;
  if (receiver->error) std::rethrow_exception(receiver->error);
  co_return std::move(receiver->frame);
}

bool SSHRelayFrames::ended() const {
  std::lock_guard guard(lock_);
  return ended_;
}

std::size_t SSHRelayFrames::queued() const {
  std::lock_guard guard(lock_);
  return queue_.size();
}

}  // namespace sylvarin
