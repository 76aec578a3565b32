/*
 * Passes frames from one writer to one reader in order, through the queue or straight to a reader
 * that already waits. next() refills the queue from the waiting writer as it takes a frame, and
 * finish() wakes whichever side still waits.
 */
#include "modelrelay/model_http_frames.h"

#include "cloud/voza_error.h"
#include "platform/cancellation_token.h"

namespace sylvarin {

QCoro::Task<> ModelHTTPFrames::send(ModelRelayFrame frame) {
  if (ended_) {
    if (error_) std::rethrow_exception(error_);
    throw OperationCancelled();
  }
  // A reader waits only once the queue is empty, so handing over directly overtakes no earlier
  // frame.
  if (receiver_) {
    auto receiver = std::move(*receiver_);
    receiver_.reset();
    receiver.resolve(std::move(frame));
    co_return;
  }
  if (queue_.size() >= capacity) {
    if (sender_) throw VozaError::invalidResponse();
    Promise<void> resume;
    sender_ = Sender{std::move(frame), resume};
    co_await resume.wait();
    co_return;
  }
  queue_.push_back(std::move(frame));
}

QCoro::Task<std::optional<ModelRelayFrame>> ModelHTTPFrames::next() {
  if (!queue_.empty()) {
    ModelRelayFrame frame = std::move(queue_.front());
    queue_.pop_front();
    if (sender_) {
      Sender sender = std::move(*sender_);
      sender_.reset();
      // With four queued and a fifth waiting, taking the first puts the fifth last, so order holds
      // and the queue is full again.
      queue_.push_back(std::move(sender.frame));
      sender.resume.resolve();
    }
    co_return frame;
  }
  // Tested after the queue, so frames queued before a normal end are still delivered.
  if (ended_) {
    if (error_) std::rethrow_exception(error_);
    co_return std::nullopt;
  }
  if (receiver_) throw VozaError::invalidResponse();
  Promise<std::optional<ModelRelayFrame>> receiver;
  receiver_ = receiver;
  co_return co_await receiver.wait();
}

void ModelHTTPFrames::finish(std::exception_ptr error) {
  if (ended_) return;
  ended_ = true;
  error_ = error;
  if (error) queue_.clear();
  if (sender_) {
    Sender sender = std::move(*sender_);
    sender_.reset();
    sender.resume.reject(error ? error : std::make_exception_ptr(OperationCancelled()));
  }
  if (receiver_) {
    auto receiver = std::move(*receiver_);
    receiver_.reset();
    if (error)
      receiver.reject(error);
    else
      receiver.resolve(std::nullopt);
  }
}

}  // namespace sylvarin
