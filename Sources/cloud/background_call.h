#pragma once

#include <QCoroFuture>
#include <QCoroSignal>
#include <QCoroTask>
#include <QFuture>
#include <QFutureWatcher>
#include <QPromise>
#include <QThreadPool>

#include "platform/detached_thread.h"

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace sylvarin {

namespace detail {

// Carries a value or an exception through a QFuture without relying on Qt's
// exception store.
template <typename T>
struct BackgroundOutcome {
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  std::exception_ptr error;
};

template <typename T, typename F>
void runInto(QPromise<BackgroundOutcome<T>>& promise, F& work) {
  BackgroundOutcome<T> outcome;
  try {
    if constexpr (std::is_void_v<T>) {
      work();
      outcome.value = true;
    } else {
      outcome.value.emplace(work());
    }
  } catch (...) {
    outcome.error = std::current_exception();
  }
  promise.addResult(std::move(outcome));
  promise.finish();
}

// The outcome is taken out of the future, not copied: a copy left in the
// future's store would be freed on the awaiting thread, and for a reply of
// thousands of rows that costs the window milliseconds after the work was
// done on a worker to spare it.
template <typename T>
QCoro::Task<T> awaitOutcome(QFuture<BackgroundOutcome<T>> future) {
  if (!future.isFinished()) {
    QFutureWatcher<BackgroundOutcome<T>> watcher;
    watcher.setFuture(future);
    co_await qCoro(&watcher, &QFutureWatcherBase::finished);
  }
  BackgroundOutcome<T> outcome = future.takeResult();
  if (outcome.error) std::rethrow_exception(outcome.error);
  if constexpr (!std::is_void_v<T>) co_return std::move(*outcome.value);
}

// The value, or nothing when the work has not finished within `limit`; an
// exception of work that finished in time is rethrown, a later one dropped.
template <typename T>
QCoro::Task<std::optional<T>> awaitOutcomeWithin(QFuture<BackgroundOutcome<T>> future,
                                                 std::chrono::milliseconds limit) {
  if (!future.isFinished()) {
    QFutureWatcher<BackgroundOutcome<T>> watcher;
    watcher.setFuture(future);
    co_await qCoro(&watcher, &QFutureWatcherBase::finished, limit);
    if (!future.isFinished()) co_return std::nullopt;
  }
  BackgroundOutcome<T> outcome = future.takeResult();
  if (outcome.error) std::rethrow_exception(outcome.error);
  co_return std::move(*outcome.value);
}

}  // namespace detail

// Runs blocking work (file locks, keyring calls) on a fresh thread of its own
// (counted, so that the program's end waits for it) and resumes the awaiting coroutine on its thread's event loop with the
// result or the exception. Never the global pool: a wait for a lock there
// would starve unrelated work.
template <typename F>
auto callInBackground(F work) -> QCoro::Task<std::invoke_result_t<F>> {
  using T = std::invoke_result_t<F>;
  auto promise = std::make_shared<QPromise<detail::BackgroundOutcome<T>>>();
  QFuture<detail::BackgroundOutcome<T>> future = promise->future();
  promise->start();
  startDetachedThread([promise, work = std::move(work)]() mutable { detail::runInto<T>(*promise, work); });
  return detail::awaitOutcome<T>(std::move(future));
}

// callInBackground(), but nothing when the work has not finished within
// `limit`: for a disk or volume that may not answer. The work runs on to its
// end; its late outcome is dropped.
template <typename F>
auto callInBackgroundWithin(F work, std::chrono::milliseconds limit)
    -> QCoro::Task<std::optional<std::invoke_result_t<F>>> {
  using T = std::invoke_result_t<F>;
  auto promise = std::make_shared<QPromise<detail::BackgroundOutcome<T>>>();
  QFuture<detail::BackgroundOutcome<T>> future = promise->future();
  promise->start();
  startDetachedThread([promise, work = std::move(work)]() mutable { detail::runInto<T>(*promise, work); });
  return detail::awaitOutcomeWithin<T>(std::move(future), limit);
}

// One serial worker for the credential store's writes, so that a delete queued
// before a save also lands before it.
class SerialWorker {
 public:
  static SerialWorker& credentials();
  // One serial worker for the small files of ours that are rewritten whole
  // (the agent's settings): a rewrite asked for later also lands later.
  static SerialWorker& files();
  // One serial worker for the executor's receipts: each write, removal or
  // read lands in the order asked, so a receipt read back is the last one
  // written and two writes of one receipt never overlap.
  static SerialWorker& receipts();

  template <typename F>
  auto call(F work) -> QCoro::Task<std::invoke_result_t<F>> {
    using T = std::invoke_result_t<F>;
    auto promise = std::make_shared<QPromise<detail::BackgroundOutcome<T>>>();
    QFuture<detail::BackgroundOutcome<T>> future = promise->future();
    promise->start();
    start([promise, work = std::move(work)]() mutable { detail::runInto<T>(*promise, work); });
    return detail::awaitOutcome<T>(std::move(future));
  }

  // call(), but nothing when the work has not finished within `limit`: for a
  // store that may not answer. The work still runs, in its place in the
  // queue, and its late outcome is dropped.
  template <typename F>
  auto callWithin(F work, std::chrono::milliseconds limit) -> QCoro::Task<std::optional<std::invoke_result_t<F>>> {
    using T = std::invoke_result_t<F>;
    auto promise = std::make_shared<QPromise<detail::BackgroundOutcome<T>>>();
    QFuture<detail::BackgroundOutcome<T>> future = promise->future();
    promise->start();
    start([promise, work = std::move(work)]() mutable { detail::runInto<T>(*promise, work); });
    return detail::awaitOutcomeWithin<T>(std::move(future), limit);
  }

  // Queues work whose outcome nobody awaits.
  void post(std::function<void()> work);

 private:
  SerialWorker();
  // Each job counts as a detached thread from its queueing to its end: a
  // keyring that does not answer (or its prompt left open) must not hold the
  // end of the program past the bound of endWithDetachedThreads, and a save
  // still queued at the end is waited for within that bound.
  template <typename F>
  void start(F job) {
    detail::detachedThreadStarts();
    pool_.start([job = std::move(job)]() mutable {
      {
        F local = std::move(job);
        local();
      }
      detail::detachedThreadEnds();
    });
  }
  QThreadPool pool_;
};

}  // namespace sylvarin
