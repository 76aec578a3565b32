#pragma once

#include <coroutine>
#include <memory>
#include <optional>
#include <utility>

namespace voza {

// A value that arrives later, awaited by one coroutine: the program's only
// bridge from callbacks (process output, sockets, the client's answers) to
// its turn loop. Setting it resumes the waiter on the setter's stack; a
// second set is ignored.
template <typename T>
class Later {
  struct State {
    std::optional<T> value;
    std::coroutine_handle<> waiter;
  };

 public:
  Later() : state_(std::make_shared<State>()) {}

  bool isSet() const { return state_->value.has_value(); }
  void set(T value) const {
    if (state_->value) return;
    state_->value.emplace(std::move(value));
    if (auto waiter = std::exchange(state_->waiter, {})) waiter.resume();
  }

  struct Awaiter {
    std::shared_ptr<State> state;
    bool await_ready() const { return state->value.has_value(); }
    void await_suspend(std::coroutine_handle<> handle) { state->waiter = handle; }
    T await_resume() { return *state->value; }
  };
  Awaiter operator co_await() const { return Awaiter{state_}; }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace voza
