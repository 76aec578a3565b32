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

// A token cancelled as soon as either of two others is: one wait that ends
// on whichever comes first (a loop's own end, or the end of work it waits
// for). Stays where it was made, since its callbacks point into it.
class EitherCancellation {
 public:
  EitherCancellation(const CancellationToken& first, const CancellationToken& second)
      : first_(first.stopToken(), Cancel{&source_}), second_(second.stopToken(), Cancel{&source_}) {}
  EitherCancellation(const EitherCancellation&) = delete;
  EitherCancellation& operator=(const EitherCancellation&) = delete;

  CancellationToken token() const { return source_.token(); }

 private:
  struct Cancel {
    CancellationSource* source;
    void operator()() const noexcept { source->cancel(); }
  };
  // Made before the callbacks: one of an already cancelled token runs at once.
  CancellationSource source_;
  std::stop_callback<Cancel> first_;
  std::stop_callback<Cancel> second_;
};

}  // namespace sylvarin
