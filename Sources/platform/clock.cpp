#include "platform/clock.h"

#include <QCoroTimer>

namespace sylvarin {

namespace {

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  QCoro::Task<> sleepFor(Duration duration) override { co_await QCoro::sleepFor(duration); }
};

}  // namespace

Clock& Clock::system() {
  static SystemClock clock;
  return clock;
}

QCoro::Task<> ManualClock::sleepFor(Duration duration) {
  co_await Awaiter{this, now_ + duration};
}

void ManualClock::advance(Duration by) {
  const TimePoint target = now_ + by;
  // Step through the deadlines so a sleeper that wakes and sleeps again within
  // the advanced span is woken again at its own later deadline.
  while (!sleepers_.empty() && sleepers_.begin()->first <= target) {
    auto first = sleepers_.begin();
    now_ = std::max(now_, first->first);
    const std::coroutine_handle<> handle = first->second;
    sleepers_.erase(first);
    handle.resume();
  }
  now_ = target;
}

}  // namespace sylvarin
