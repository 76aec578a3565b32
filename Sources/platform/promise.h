#pragma once

#include <QCoroTask>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace sylvarin {

// Rejects the waiters of a promise whose every handle was dropped unsettled:
// they would otherwise wait forever.
class BrokenPromise : public std::exception {
 public:
  const char* what() const noexcept override { return "The operation ended without a result."; }
};

// A one-shot result that any number of coroutines await. The first resolve or
// reject settles it; later ones are ignored. Awaiters that arrive after it
// settled get the result at once. Handles are cheap copies of one state.
//
// Same-thread only: waiters resume on the stack of the call that settles it,
// in the order they began to wait.
template <typename T>
class Promise {
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  struct State {
    std::optional<Stored> value;
    std::exception_ptr error;
    bool settled = false;
    std::vector<std::coroutine_handle<>> waiters;

    void settle() {
      settled = true;
      // A resumed waiter may start waiting again or drop the last handle; work
      // on a moved-out list so neither touches the one being walked.
      auto resuming = std::move(waiters);
      waiters.clear();
      for (auto handle : resuming) handle.resume();
    }
  };

  // Owned only by Promise handles, so its end means nobody can settle any more.
  struct Owner {
    std::shared_ptr<State> state = std::make_shared<State>();
    ~Owner() {
      if (!state->settled) {
        const auto keep = state;
        keep->error = std::make_exception_ptr(BrokenPromise());
        keep->settle();
      }
    }
  };

  struct Awaiter {
    std::shared_ptr<State> state;
    bool await_ready() const noexcept { return state->settled; }
    void await_suspend(std::coroutine_handle<> handle) { state->waiters.push_back(handle); }
    void await_resume() const noexcept {}
  };

 public:
  Promise() : owner_(std::make_shared<Owner>()) {}

  template <typename U = T>
    requires(!std::is_void_v<U>)
  bool resolve(U value) {
    const auto state = owner_->state;
    if (state->settled) return false;
    state->value.emplace(std::move(value));
    state->settle();
    return true;
  }

  template <typename U = T>
    requires std::is_void_v<U>
  bool resolve() {
    const auto state = owner_->state;
    if (state->settled) return false;
    state->value.emplace();
    state->settle();
    return true;
  }

  bool reject(std::exception_ptr error) {
    const auto state = owner_->state;
    if (state->settled) return false;
    state->error = std::move(error);
    state->settle();
    return true;
  }

  bool isSettled() const { return owner_->state->settled; }

  // Holds the state, not the owner: a waiter does not keep the promise open.
  QCoro::Task<T> wait() const { return waitOn(owner_->state); }

  bool operator==(const Promise& other) const { return owner_ == other.owner_; }

 private:
  static QCoro::Task<T> waitOn(std::shared_ptr<State> state) {
    // Named: g++ 12 destroys a temporary of the co_await expression twice.
    Awaiter awaiter{state};
    co_await awaiter;
    if (state->error) std::rethrow_exception(state->error);
    // A copy for every waiter: QCoro's return_value moves from an lvalue, which
    // would leave later waiters an emptied value.
    if constexpr (!std::is_void_v<T>) co_return T(*state->value);
  }

  std::shared_ptr<Owner> owner_;
};

}  // namespace sylvarin
