#pragma once

#include <atomic>
#include <exception>
#include <memory>

namespace sylvarin {

// Thrown by work that stopped because its token was cancelled.
class OperationCancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "The operation was cancelled."; }
};

// QCoro tasks cannot be cancelled from outside, so long work checks a token
// after each wait and stops on its own. A source hands out tokens that share
// one flag; cancelling is one-way and may happen from any thread.
class CancellationToken {
 public:
  // A token that is never cancelled.
  CancellationToken() = default;

  bool isCancelled() const { return state_ && state_->load(std::memory_order_acquire); }
  void throwIfCancelled() const {
    if (isCancelled()) throw OperationCancelled();
  }

 private:
  friend class CancellationSource;
  explicit CancellationToken(std::shared_ptr<std::atomic_bool> state) : state_(std::move(state)) {}
  std::shared_ptr<std::atomic_bool> state_;
};

class CancellationSource {
 public:
  CancellationSource() : state_(std::make_shared<std::atomic_bool>(false)) {}

  CancellationToken token() const { return CancellationToken(state_); }
  void cancel() { state_->store(true, std::memory_order_release); }
  bool isCancelled() const { return state_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<std::atomic_bool> state_;
};

}  // namespace sylvarin
