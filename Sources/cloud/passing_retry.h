// The one retry of the program. Every request that is safe to send again —
// a read, a read-only tool, a write that carries its own idempotency (a lease,
// a request id, a revision), and the connection request, which the next one
// supersedes — goes through retryPassingFaults: a passing fault (no reply, a
// 5xx, 408 or 429: isPassingFault) is met with the same request again after
// 1, 2, 4 … s (passingFaultDelay), within the bound its caller names; any
// other failure, a refusal in words above all, is the caller's at once.
//
// Whatever a road must do between two attempts (leave when its session or
// run has ended, say that it is retrying) it says through RetryRoad, so that
// no road writes a loop of its own.
#pragma once

#include "cloud/passing_fault.h"
#include "platform/cancellation_token.h"
#include "platform/clock.h"

#include <QCoroTask>

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace sylvarin {

// How long one road keeps asking again.
struct RetryBound {
  // Attempts in all, the first one included; at least one is made.
  int attempts = 4;
  // When set, no new attempt starts later than this after the first
  // failure: the last wait is cut to what is left of it.
  std::optional<Clock::Duration> window;

  static RetryBound times(int attempts) { return RetryBound{attempts, std::nullopt}; }
  // As many attempts as fit in `window` from the first failure.
  static RetryBound within(Clock::Duration window) { return RetryBound{1 << 20, window}; }
};

// What a road needs of the retry besides the bound. Every member may be left
// empty.
struct RetryRoad {
  // Asked after a passing fault and again after the wait: false ends the
  // road (its run, session or page has gone). Before the wait the fault is
  // rethrown; after it, `abandoned` throws (when empty, the fault is).
  std::function<bool()> wanted;
  std::function<void()> abandoned;
  // Cuts a wait short; a cancelled road rethrows its last fault.
  CancellationToken token;
  // Told of each passing fault that will be asked again (faults in a row so
  // far, the fault, the wait before the next attempt), for a page's
  // "retrying" line.
  std::function<void(int, const std::exception_ptr&, Clock::Duration)> retrying;
  // Which failures pass; isPassingFault when empty.
  std::function<bool(const std::exception_ptr&)> passing;
};

namespace retry_detail {

template <typename T>
struct TaskValue;
template <typename T>
struct TaskValue<QCoro::Task<T>> {
  using type = T;
};

// The wait before attempt `faults + 1`, cut to what is left of the window.
inline std::optional<Clock::Duration> nextWait(const RetryBound& bound, int faults, Clock::Duration sinceFirstFault) {
  if (faults >= std::max(bound.attempts, 1)) return std::nullopt;
  Clock::Duration wait = std::chrono::duration_cast<Clock::Duration>(passingFaultDelay(faults - 1));
  if (bound.window) {
    const Clock::Duration left = *bound.window - sinceFirstFault;
    if (left <= Clock::Duration::zero()) return std::nullopt;
    wait = std::min(wait, left);
  }
  return wait;
}

}  // namespace retry_detail

// Runs `attempt()` (a callable that starts one request and returns its
// QCoro::Task) until it succeeds, fails with anything but a passing fault, or
// the bound is spent; the last failure is rethrown. `clock` must outlive the
// road. The callable is kept by value for the whole road: what it captures
// must stay valid (values, shared pointers, QPointers checked in `wanted`).
template <typename Attempt>
auto retryPassingFaults(Attempt attempt, Clock* clock, RetryBound bound, RetryRoad road = {})
    -> QCoro::Task<typename retry_detail::TaskValue<std::invoke_result_t<Attempt&>>::type> {
  using Value = typename retry_detail::TaskValue<std::invoke_result_t<Attempt&>>::type;
  int faults = 0;
  Clock::TimePoint firstFault{};
  for (;;) {
    std::exception_ptr failure;
    try {
      // Each task is held in a variable before it is awaited: g++ 12 mishandles
      // a temporary awaited inside a try block of a coroutine.
      auto asking = attempt();
      if constexpr (std::is_void_v<Value>) {
        co_await std::move(asking);
        co_return;
      } else {
        co_return co_await std::move(asking);
      }
    } catch (...) {
      failure = std::current_exception();
    }
    const bool passing = road.passing ? road.passing(failure) : isPassingFault(failure);
    if (!passing || road.token.isCancelled() || (road.wanted && !road.wanted())) std::rethrow_exception(failure);
    const Clock::TimePoint now = clock->now();
    if (faults == 0) firstFault = now;
    ++faults;
    const std::optional<Clock::Duration> wait =
        retry_detail::nextWait(bound, faults, std::chrono::duration_cast<Clock::Duration>(now - firstFault));
    if (!wait) std::rethrow_exception(failure);
    if (road.retrying) road.retrying(faults, failure, *wait);
    QCoro::Task<> waiting = clock->sleepFor(*wait, road.token);
    co_await std::move(waiting);
    if (road.token.isCancelled()) std::rethrow_exception(failure);
    if (road.wanted && !road.wanted()) {
      if (road.abandoned) road.abandoned();
      std::rethrow_exception(failure);
    }
  }
}

}  // namespace sylvarin
