#pragma once

#include "platform/cancellation_token.h"
#include "platform/promise.h"

#include <QCoroTask>

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

namespace sylvarin {

// Work that starts once and that any number of callers await, like a task
// value several places hold: each awaiter gets the value or the rethrown
// exception, also after the work ended. QCoro tasks can be awaited only once,
// hence this. cancel() trips the token the body was given; the body decides
// when to look at it.
//
// Same-thread only, like Promise.
template <typename T>
class SharedTask {
  struct State {
    Promise<T> promise;
    CancellationSource cancellation;
  };

 public:
  // Invalid: awaits nothing. Use isValid() to tell.
  SharedTask() = default;

  // Calls fn(token, args...) now; fn is a free function, a static member or a
  // non-capturing lambda (captures would die with the lambda while the body
  // still runs), its arguments taken by value.
  template <typename Fn, typename... Args>
  static SharedTask start(Fn fn, Args... args) {
    SharedTask shared;
    shared.state_ = std::make_shared<State>();
    QCoro::Task<T> body = fn(shared.state_->cancellation.token(), std::move(args)...);
    drive(std::move(body), shared.state_->promise);
    return shared;
  }

  QCoro::Task<T> wait() const {
    if (!state_) throw std::logic_error("An invalid shared task was awaited.");
    return state_->promise.wait();
  }

  void cancel() const {
    if (state_) state_->cancellation.cancel();
  }
  CancellationToken token() const { return state_ ? state_->cancellation.token() : CancellationToken(); }
  bool isValid() const { return state_ != nullptr; }
  bool isFinished() const { return state_ && state_->promise.isSettled(); }

  bool operator==(const SharedTask& other) const { return state_ == other.state_; }

 private:
  // Runs to the body's end on its own (an unawaited QCoro task frees itself),
  // holding the promise so the result has somewhere to go.
  static QCoro::Task<> drive(QCoro::Task<T> body, Promise<T> promise) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(body);
        promise.resolve();
      } else {
        T value = co_await std::move(body);
        promise.resolve(std::move(value));
      }
    } catch (...) {
      promise.reject(std::current_exception());
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace sylvarin
