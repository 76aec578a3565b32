#pragma once

#include "platform/cancellation_token.h"

#include <QCoroTask>

#include <chrono>
#include <coroutine>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>

class QObject;

namespace sylvarin {

namespace detail {

// One sleeper's way back, shared by its deadline and its cancellation so that
// whichever comes first resumes it, and only once.
struct Sleeper {
  std::coroutine_handle<> handle;
  bool resumed = false;
  void wake() {
    if (resumed) return;
    resumed = true;
    handle.resume();
  }
};

// Runs `onCancel` on the thread that made the watch, from its event loop, once
// the token is cancelled (from any thread). Never on the canceller's stack: a
// resumed sleeper would tear down the very callback that is running.
// Destroying the watch waits for a cancel running on another thread, and a
// wake already posted is dropped with the watch's context object.
class CancelWatch {
 public:
  CancelWatch(const CancellationToken& token, std::function<void()> onCancel);
  ~CancelWatch();
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;

 private:
  QObject* context_ = nullptr;
  std::optional<std::stop_callback<std::function<void()>>> callback_;
};

}  // namespace detail

// The time source of every timer whose length the system fixes (5 s claim
// waits, 15 s polls, 450 ms debounces, request deadlines). Production code
// uses Clock::system(); tests pass a ManualClock and move time by hand, so
// they never wait for real.
class Clock {
 public:
  using Duration = std::chrono::milliseconds;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // The wall clock, for the rare service value given in seconds since 1970.
  // Ages and delays always run on now(): a wall clock set back must not stall
  // them.
  using WallTimePoint = std::chrono::system_clock::time_point;
  virtual WallTimePoint wallNow() const = 0;
  // Resumes on the calling thread's event loop once `duration` has passed, or
  // soon after `token` is cancelled (from any thread), without an error
  // either way: the caller looks at its token to tell which.
  virtual QCoro::Task<> sleepFor(Duration duration, CancellationToken token) = 0;
  QCoro::Task<> sleepFor(Duration duration) { return sleepFor(duration, CancellationToken()); }

  static Clock& system();
};

// A clock that stands still until advance() is called. Sleepers whose deadline
// is reached resume inside advance(), earliest first, on the caller's stack; a
// cancelled sleeper resumes from the event loop. Main thread only.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint{} + std::chrono::hours(1)) : now_(start) {}
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  using Clock::sleepFor;
  TimePoint now() const override { return now_; }
  // Starts at 2026-01-01; advance() moves it with now(), setWall() alone.
  WallTimePoint wallNow() const override { return wall_; }
  void setWall(WallTimePoint wall) { wall_ = wall; }
  QCoro::Task<> sleepFor(Duration duration, CancellationToken token) override;

  void advance(Duration by);
  std::size_t sleeperCount() const { return sleepers_->size(); }

 private:
  struct Sleep;
  using Sleepers = std::multimap<TimePoint, std::shared_ptr<detail::Sleeper>>;

  TimePoint now_;
  WallTimePoint wall_ = WallTimePoint{} + std::chrono::seconds(1767225600);
  // Shared so that a cancel posted before the clock died can tell it is gone.
  std::shared_ptr<Sleepers> sleepers_ = std::make_shared<Sleepers>();
};

}  // namespace sylvarin
