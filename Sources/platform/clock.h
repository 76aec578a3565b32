#pragma once

#include <QCoroTask>

#include <chrono>
#include <coroutine>
#include <map>

namespace sylvarin {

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
  // Resumes on the calling thread's event loop once `duration` has passed.
  virtual QCoro::Task<> sleepFor(Duration duration) = 0;

  static Clock& system();
};

// A clock that stands still until advance() is called. Sleepers whose deadline
// is reached resume inside advance(), earliest first, on the caller's stack.
// Main thread only.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint{} + std::chrono::hours(1)) : now_(start) {}
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  TimePoint now() const override { return now_; }
  QCoro::Task<> sleepFor(Duration duration) override;

  void advance(Duration by);
  std::size_t sleeperCount() const { return sleepers_.size(); }

 private:
  struct Awaiter {
    ManualClock* clock;
    TimePoint deadline;
    bool await_ready() const noexcept { return deadline <= clock->now_; }
    void await_suspend(std::coroutine_handle<> handle) { clock->sleepers_.emplace(deadline, handle); }
    void await_resume() const noexcept {}
  };

  TimePoint now_;
  std::multimap<TimePoint, std::coroutine_handle<>> sleepers_;
};

}  // namespace sylvarin
