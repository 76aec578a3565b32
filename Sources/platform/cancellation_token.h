#pragma once

#include <exception>
#include <stop_token>

namespace sylvarin {

// Thrown by work that stopped because its token was cancelled.
class OperationCancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "The operation was cancelled."; }
};

// QCoro tasks cannot be cancelled from outside, so long work checks a token
// after each wait and stops on its own. A source hands out tokens that share
// one flag; cancelling is one-way and may happen from any thread.
//
// Built on std::stop_token so that a waiter can register a std::stop_callback
// (stopToken()): its destructor waits for a callback running on another
// thread, which is what lets a sleeper tear down safely while a cancel races.
class CancellationToken {
 public:
  // A token that is never cancelled.
  CancellationToken() = default;

  bool isCancelled() const { return token_.stop_requested(); }
  void throwIfCancelled() const {
    if (isCancelled()) throw OperationCancelled();
  }
  // False for the never-cancelled token.
  bool canBeCancelled() const { return token_.stop_possible(); }
  const std::stop_token& stopToken() const { return token_; }

 private:
  friend class CancellationSource;
  explicit CancellationToken(std::stop_token token) : token_(std::move(token)) {}
  std::stop_token token_;
};

class CancellationSource {
 public:
  CancellationSource() = default;

  CancellationToken token() const { return CancellationToken(source_.get_token()); }
  void cancel() { source_.request_stop(); }
  bool isCancelled() const { return source_.stop_requested(); }

 private:
  std::stop_source source_;
};

}  // namespace sylvarin
