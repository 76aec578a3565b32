#pragma once

#include <QCoroTask>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace sylvarin {

// Thrown by runSync when the task did not finish within its time.
class RunSyncTimeout : public std::runtime_error {
 public:
  RunSyncTimeout() : std::runtime_error("The task did not finish in time.") {}
};

namespace detail {

template <typename T>
struct RunSyncState {
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
  std::exception_ptr error;
  bool done = false;
  QEventLoop* loop = nullptr;
};

// The wrapper owns its state by value, so a task that finishes after runSync
// gave up on it still writes into live memory.
template <typename T>
QCoro::Task<> runSyncWrapper(QCoro::Task<T> task, std::shared_ptr<RunSyncState<T>> state) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      state->value = true;
    } else {
      state->value.emplace(co_await std::move(task));
    }
  } catch (...) {
    state->error = std::current_exception();
  }
  state->done = true;
  if (state->loop) state->loop->quit();
}

}  // namespace detail

// Runs the event loop until `task` finishes, then returns its value or rethrows
// its exception; throws RunSyncTimeout when it has not finished in time.
// QCoro::waitFor would hang on a task that throws. Main thread, tests and
// start-up only.
template <typename T>
T runSync(QCoro::Task<T> task, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  auto state = std::make_shared<detail::RunSyncState<T>>();
  QEventLoop loop;
  state->loop = &loop;
  detail::runSyncWrapper<T>(std::move(task), state);
  if (!state->done) {
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(timeout);
    loop.exec();
  }
  state->loop = nullptr;
  if (!state->done) throw RunSyncTimeout();
  if (state->error) std::rethrow_exception(state->error);
  if constexpr (!std::is_void_v<T>) return std::move(*state->value);
}

}  // namespace sylvarin
