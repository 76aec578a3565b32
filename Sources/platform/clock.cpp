#include "platform/clock.h"

#include <QMetaObject>
#include <QObject>
#include <QTimer>

namespace sylvarin {

namespace detail {

CancelWatch::CancelWatch(const CancellationToken& token, std::function<void()> onCancel) {
  if (!token.canBeCancelled()) return;
  context_ = new QObject;
  QObject* context = context_;
  // Registered last: a token already cancelled runs the callback right here,
  // and it only posts.
  callback_.emplace(token.stopToken(), std::function<void()>([context, onCancel = std::move(onCancel)] {
                      QMetaObject::invokeMethod(context, onCancel, Qt::QueuedConnection);
                    }));
}

CancelWatch::~CancelWatch() {
  // First the callback (waits for one running elsewhere), then the context,
  // whose posted wakes die with it.
  callback_.reset();
  if (context_) context_->deleteLater();
}

}  // namespace detail

namespace {

// The awaiter QCoro gets is a copyable handle; the sleep itself (its timer and
// its cancel watch) stays put in one place.
template <typename SleepT>
struct Awaiting {
  std::shared_ptr<SleepT> sleep;
  bool await_ready() const { return sleep->await_ready(); }
  void await_suspend(std::coroutine_handle<> handle) { sleep->await_suspend(handle); }
  void await_resume() { sleep->await_resume(); }
};

class SystemClock final : public Clock {
 public:
  using Clock::sleepFor;
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  WallTimePoint wallNow() const override { return std::chrono::system_clock::now(); }
  QCoro::Task<> sleepFor(Duration duration, CancellationToken token) override;
};

// The timer and the watch outlive the awaiter only through deleteLater and
// the shared sleeper, so a timeout and a cancel racing on the event loop both
// find live objects and the second one does nothing.
struct TimerSleep {
  TimerSleep(Clock::Duration d, CancellationToken t) : duration(d), token(std::move(t)) {}

  Clock::Duration duration;
  CancellationToken token;
  std::shared_ptr<detail::Sleeper> sleeper = std::make_shared<detail::Sleeper>();
  QTimer* timer = nullptr;
  std::optional<detail::CancelWatch> watch;

  bool await_ready() const { return duration <= Clock::Duration::zero() || token.isCancelled(); }
  void await_suspend(std::coroutine_handle<> handle) {
    sleeper->handle = handle;
    timer = new QTimer;
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    const auto shared = sleeper;
    QObject::connect(timer, &QTimer::timeout, [shared] { shared->wake(); });
    timer->start(duration);
    watch.emplace(token, [shared] { shared->wake(); });
  }
  void await_resume() {
    watch.reset();
    if (timer) {
      // Possibly inside this timer's own timeout signal.
      timer->stop();
      timer->deleteLater();
      timer = nullptr;
    }
  }
};

QCoro::Task<> SystemClock::sleepFor(Duration duration, CancellationToken token) {
  // Named, not a temporary of the co_await expression: g++ 12 destroys such
  // temporaries twice.
  Awaiting<TimerSleep> awaiting{std::make_shared<TimerSleep>(duration, token)};
  co_await awaiting;
}

}  // namespace

Clock& Clock::system() {
  static SystemClock clock;
  return clock;
}

struct ManualClock::Sleep {
  Sleep(ManualClock* c, TimePoint d, CancellationToken t) : clock(c), deadline(d), token(std::move(t)) {}

  ManualClock* clock;
  TimePoint deadline;
  CancellationToken token;
  std::shared_ptr<detail::Sleeper> sleeper = std::make_shared<detail::Sleeper>();
  std::optional<detail::CancelWatch> watch;

  bool await_ready() const noexcept { return deadline <= clock->now_ || token.isCancelled(); }
  void await_suspend(std::coroutine_handle<> handle) {
    sleeper->handle = handle;
    clock->sleepers_->emplace(deadline, sleeper);
    const std::weak_ptr<Sleepers> registry = clock->sleepers_;
    const auto shared = sleeper;
    watch.emplace(token, [registry, shared] {
      if (shared->resumed) return;
      if (const auto sleepers = registry.lock()) {
        for (auto it = sleepers->begin(); it != sleepers->end(); ++it) {
          if (it->second == shared) {
            sleepers->erase(it);
            break;
          }
        }
      }
      // Cancelled is cancelled, whether or not the clock still exists.
      shared->wake();
    });
  }
  void await_resume() { watch.reset(); }
};

QCoro::Task<> ManualClock::sleepFor(Duration duration, CancellationToken token) {
  Awaiting<Sleep> awaiting{std::make_shared<Sleep>(this, now_ + duration, token)};
  co_await awaiting;
}

void ManualClock::advance(Duration by) {
  const TimePoint target = now_ + by;
  // Step through the deadlines so a sleeper that wakes and sleeps again within
  // the advanced span is woken again at its own later deadline.
  const auto sleepers = sleepers_;
  while (!sleepers->empty() && sleepers->begin()->first <= target) {
    auto first = sleepers->begin();
    const TimePoint reached = std::max(now_, first->first);
    wall_ += std::chrono::duration_cast<WallTimePoint::duration>(reached - now_);
    now_ = reached;
    const auto sleeper = first->second;
    sleepers->erase(first);
    sleeper->wake();
  }
  wall_ += std::chrono::duration_cast<WallTimePoint::duration>(target - now_);
  now_ = target;
}

}  // namespace sylvarin
