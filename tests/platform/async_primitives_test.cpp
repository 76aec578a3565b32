/*
 * Checks how the coroutine primitives settle, cancel and wake by having small coroutines write a
 * line to a Log each time they resume, then comparing the lines. Those coroutines run as soon as
 * they are called, so a test calls one, lets it suspend, then settles, cancels or advances.
 * Settling a promise or advancing a ManualClock resumes the waiters before the call returns.
 * Cancelling a suspended sleep resumes it through the event queue instead, so manual-clock tests
 * drain events before reading the Log. Tests on the system clock use real time under an upper
 * limit.
 */
#include "platform/clock.h"
#include "platform/detached_thread.h"
#include "platform/promise.h"
#include "platform/run_sync.h"
#include "platform/shared_task.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace sylvarin;
using namespace std::chrono_literals;

namespace {

// Coroutines keep a raw pointer to the Log, so it must outlive any of them that is still
// suspended. It has no lock.
struct Log {
  std::vector<std::string> lines;
};

// The promise is taken by value, so the suspended coroutine holds a handle itself. That keeps the
// promise alive, which is why the test that drops every handle uses awaitTask instead.
QCoro::Task<> awaitPromise(Promise<int> promise, Log* log, std::string name) {
  try {
    const int value = co_await promise.wait();
    log->lines.push_back(name + "=" + std::to_string(value));
  } catch (const std::exception& error) {
    log->lines.push_back(name + "!" + error.what());
  }
}

// Holds only the wait, not a handle of the promise.
QCoro::Task<> awaitTask(QCoro::Task<int> wait, Log* log, std::string name) {
  try {
    const int value = co_await std::move(wait);
    log->lines.push_back(name + "=" + std::to_string(value));
  } catch (const std::exception& error) {
    log->lines.push_back(name + "!" + error.what());
  }
}

QCoro::Task<> awaitShared(SharedTask<int> task, Log* log, std::string name) {
  try {
    const int value = co_await task.wait();
    log->lines.push_back(name + "=" + std::to_string(value));
  } catch (const std::exception& error) {
    log->lines.push_back(name + "!" + error.what());
  }
}

// A body that waits for its gate, counting how often it was started.
QCoro::Task<int> gatedBody(CancellationToken, Promise<int> gate, int* starts) {
  // Counted before the gate, so a second start of the body would show even while both runs were
  // still waiting.
  ++*starts;
  const int value = co_await gate.wait();
  // Doubling tells the body's result from the gate's value: a gate resolved with 21 must reach the
  // awaiters as 42.
  co_return value * 2;
}

QCoro::Task<int> sleepingBody(CancellationToken token, ManualClock* clock) {
  co_await clock->sleepFor(1h, token);
  // A cancelled sleep returns normally, so without this check the body would go on and return 1 as
  // if it had succeeded. The throw is what the awaiters of the shared task receive.
  token.throwIfCancelled();
  co_return 1;
}

QCoro::Task<> sleepThenLog(Clock* clock, Clock::Duration duration, CancellationToken token, Log* log,
                           std::string name) {
  co_await clock->sleepFor(duration, token);
  // The sleep returns the same way after a deadline and after a cancel, so the suffix has to come
  // from the token.
  log->lines.push_back(name + (token.isCancelled() ? " cancelled" : " woke"));
}

// Several passes, so that a queued call which queues another is delivered as well. It does not
// wait for events that another thread has yet to post.
void drainEvents() {
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

}  // namespace

TEST(Promise, EveryAwaiterGetsTheValueIncludingOneArrivingLate) {
  Promise<int> promise;
  Log log;
  awaitPromise(promise, &log, "a");
  awaitPromise(promise, &log, "b");
  EXPECT_TRUE(log.lines.empty());
  EXPECT_TRUE(promise.resolve(7));
  // The first settlement wins: later calls return false, and the 7 stays for the awaiter that
  // arrives afterwards.
  EXPECT_FALSE(promise.resolve(8));
  EXPECT_FALSE(promise.reject(std::make_exception_ptr(std::runtime_error("late"))));
  awaitPromise(promise, &log, "late");
  EXPECT_EQ(log.lines, (std::vector<std::string>{"a=7", "b=7", "late=7"}));
}

TEST(Promise, ARejectionReachesEveryAwaiter) {
  Promise<int> promise;
  Log log;
  awaitPromise(promise, &log, "a");
  awaitPromise(promise, &log, "b");
  promise.reject(std::make_exception_ptr(std::runtime_error("It failed.")));
  awaitPromise(promise, &log, "c");
  EXPECT_EQ(log.lines, (std::vector<std::string>{"a!It failed.", "b!It failed.", "c!It failed."}));
}

TEST(Promise, DroppingEveryHandleUnsettledRejectsTheWaiters) {
  Log log;
  {
    Promise<int> promise;
    Promise<int> copy = promise;
    auto wait = copy.wait();
    // From here only the two local handles keep the promise alive. Their end at the closing brace
    // must reject it, or the coroutine would stay suspended for good.
    awaitTask(std::move(wait), &log, "a");
  }
  EXPECT_EQ(log.lines, (std::vector<std::string>{"a!The operation ended without a result."}));
}

TEST(Promise, VoidPromiseResolvesOnce) {
  Promise<void> promise;
  EXPECT_FALSE(promise.isSettled());
  EXPECT_TRUE(promise.resolve());
  EXPECT_FALSE(promise.resolve());
  EXPECT_NO_THROW(runSync(promise.wait(), 1s));
}

TEST(SharedTask, StartsOnceAndEveryAwaiterGetsTheValue) {
  Promise<int> gate;
  int starts = 0;
  // start passes the cancellation token as the body's first argument; the caller gives only the
  // arguments after it.
  auto task = SharedTask<int>::start(gatedBody, gate, &starts);
  Log log;
  for (const char* name : {"a", "b", "c", "d", "e"}) awaitShared(task, &log, name);
  EXPECT_FALSE(task.isFinished());
  // Resolving the gate runs the body and its five awaiters to their end inside this call, so the
  // next line can check without draining events.
  gate.resolve(21);
  EXPECT_TRUE(task.isFinished());
  awaitShared(task, &log, "late");
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(log.lines, (std::vector<std::string>{"a=42", "b=42", "c=42", "d=42", "e=42", "late=42"}));
  EXPECT_EQ(runSync(task.wait(), 1s), 42);
}

TEST(SharedTask, OneExceptionReachesEveryAwaiterAndLateOnes) {
  Promise<int> gate;
  int starts = 0;
  auto task = SharedTask<int>::start(gatedBody, gate, &starts);
  Log log;
  awaitShared(task, &log, "a");
  awaitShared(task, &log, "b");
  gate.reject(std::make_exception_ptr(std::runtime_error("No reply.")));
  awaitShared(task, &log, "late");
  EXPECT_EQ(log.lines, (std::vector<std::string>{"a!No reply.", "b!No reply.", "late!No reply."}));
  // The stored exception is thrown again for each new wait, here out of runSync.
  EXPECT_THROW(runSync(task.wait(), 1s), std::runtime_error);
}

TEST(SharedTask, CancelWhileAwaitedEndsTheBodyThroughItsToken) {
  ManualClock clock;
  auto task = SharedTask<int>::start(sleepingBody, &clock);
  Log log;
  awaitShared(task, &log, "a");
  awaitShared(task, &log, "b");
  // Two awaiters but one sleeper: both share a single run of the body.
  EXPECT_EQ(clock.sleeperCount(), 1u);
  task.cancel();
  EXPECT_TRUE(task.token().isCancelled());
  // The cancel only queues the sleeper's resumption. Once it is delivered, throwIfCancelled ends
  // the body and both awaiters get its exception.
  drainEvents();
  EXPECT_EQ(clock.sleeperCount(), 0u);
  EXPECT_EQ(log.lines, (std::vector<std::string>{"a!The operation was cancelled.", "b!The operation was cancelled."}));
}

TEST(SharedTask, CopiesShareOneTaskAndAnInvalidOneIsTold) {
  Promise<int> gate;
  int starts = 0;
  auto task = SharedTask<int>::start(gatedBody, gate, &starts);
  const SharedTask<int> copy = task;
  EXPECT_TRUE(copy == task);
  // A default-constructed handle has no task. It differs from a real one and answers isValid and
  // isFinished with false; only wait throws.
  EXPECT_FALSE(SharedTask<int>() == task);
  EXPECT_FALSE(SharedTask<int>().isValid());
  EXPECT_FALSE(SharedTask<int>().isFinished());
  EXPECT_THROW(SharedTask<int>().wait(), std::logic_error);
  gate.resolve(1);
  EXPECT_TRUE(copy.isFinished());
}

TEST(CancellableSleep, ManualClockSleeperResumesWithoutErrorWhenCancelled) {
  ManualClock clock;
  CancellationSource source;
  Log log;
  sleepThenLog(&clock, 10s, source.token(), &log, "cancelled one");
  // The default token has no source to cancel it, so this sleeper shows that the cancel reaches
  // only its own wait.
  sleepThenLog(&clock, 10s, CancellationToken(), &log, "other");
  EXPECT_EQ(clock.sleeperCount(), 2u);
  source.cancel();
  drainEvents();
  EXPECT_EQ(log.lines, (std::vector<std::string>{"cancelled one cancelled"}));
  EXPECT_EQ(clock.sleeperCount(), 1u);
  // The deadline passing later does not wake the cancelled sleeper again.
  clock.advance(10s);
  EXPECT_EQ(log.lines, (std::vector<std::string>{"cancelled one cancelled", "other woke"}));
}

TEST(CancellableSleep, AnAlreadyCancelledTokenDoesNotSuspend) {
  ManualClock clock;
  CancellationSource source;
  source.cancel();
  Log log;
  sleepThenLog(&clock, 10s, source.token(), &log, "s");
  // Checked without draining events: the coroutine must have logged during the call itself.
  EXPECT_EQ(log.lines, (std::vector<std::string>{"s cancelled"}));
  EXPECT_EQ(clock.sleeperCount(), 0u);
}

TEST(CancellableSleep, ADeadlineBeforeTheCancelWinsAndTheCancelIsDropped) {
  ManualClock clock;
  CancellationSource source;
  Log log;
  sleepThenLog(&clock, 1s, source.token(), &log, "s");
  clock.advance(1s);
  source.cancel();
  // Had the late cancel queued a second resumption, it would be delivered here and add a line.
  drainEvents();
  EXPECT_EQ(log.lines, (std::vector<std::string>{"s woke"}));
}

TEST(CancellableSleep, SystemClockSleepCancelledFromAnotherThread) {
  CancellationSource source;
  Log log;
  // The thread has its own copy of the source; copies share one state, so cancelling the copy
  // cancels the token handed out below.
  std::thread canceller([source]() mutable {
    std::this_thread::sleep_for(20ms);
    source.cancel();
  });
  // The 30 s limit is far below the 1 h sleep, so only the cancel can end the wait in time.
  runSync(sleepThenLog(&Clock::system(), 1h, source.token(), &log, "s"), 30s);
  canceller.join();
  EXPECT_EQ(log.lines, (std::vector<std::string>{"s cancelled"}));
}

TEST(CancellableSleep, SystemClockTimeoutsAndCancelsRacingResumeEachSleeperOnce) {
  // Deadlines and cross-thread cancels land in every order; each sleeper must
  // resume exactly once and nothing may touch a finished sleep.
  constexpr int kSleepers = 200;
  std::vector<CancellationSource> sources(kSleepers);
  Log log;
  std::vector<QCoro::Task<>> tasks;
  // i % 3 gives durations of 0, 1 and 2 ms in turn, so deadlines fall close to the moment the
  // other thread cancels.
  for (int i = 0; i < kSleepers; ++i)
    tasks.push_back(sleepThenLog(&Clock::system(), Clock::Duration(i % 3), sources[i].token(), &log, "s"));
  std::thread canceller([&sources] {
    for (auto& source : sources) source.cancel();
  });
  // A bound for a broken build only; the sleeps are at most 2 ms.
  const auto giveUp = std::chrono::steady_clock::now() + 30s;
  // The Log is read here without a lock, so the test relies on the sleepers resuming on this
  // thread.
  while (static_cast<int>(log.lines.size()) < kSleepers && std::chrono::steady_clock::now() < giveUp)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  canceller.join();
  // A sleeper resumed twice would push the count past 200, so leftovers are delivered before the
  // exact comparison.
  drainEvents();
  EXPECT_EQ(static_cast<int>(log.lines.size()), kSleepers);
}

TEST(CancellableSleep, ACancelPostedAfterTheManualClockDiedStillResumesTheSleeper) {
  CancellationSource source;
  Log log;
  {
    ManualClock clock;
    sleepThenLog(&clock, 10s, source.token(), &log, "s");
  }
  // The sleeper has outlived its clock and no deadline can wake it any more; the token alone must
  // be enough.
  source.cancel();
  drainEvents();
  EXPECT_EQ(log.lines, (std::vector<std::string>{"s cancelled"}));
}

TEST(CancellableSleep, EitherOfTwoTokensEndsOneWait) {
  struct Row {
    const char* name;
    bool cancelFirst;
    bool cancelSecond;
    // Applies to the second source only: its cancel comes before the EitherCancellation is built,
    // which must then start out cancelled.
    bool beforeTheWait;
    const char* logged;  // after the cancels, before the deadline
  };
  const Row rows[] = {
      {"the first", true, false, false, "s cancelled"},
      {"the second", false, true, false, "s cancelled"},
      {"both", true, true, false, "s cancelled"},
      {"one already cancelled", false, true, true, "s cancelled"},
      {"neither: the deadline", false, false, false, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ManualClock clock;
    CancellationSource first;
    CancellationSource second;
    if (row.beforeTheWait && row.cancelSecond) second.cancel();
    Log log;
    {
      EitherCancellation either(first.token(), second.token());
      sleepThenLog(&clock, 10s, either.token(), &log, "s");
      if (row.cancelFirst) first.cancel();
      // In the "both" row this is a second cancel of the same wait, and it must not log a second
      // line.
      if (row.cancelSecond && !row.beforeTheWait) second.cancel();
      drainEvents();
      if (row.logged) {
        EXPECT_EQ(log.lines, std::vector<std::string>{row.logged});
      } else {
        EXPECT_TRUE(log.lines.empty());
        clock.advance(10s);
        EXPECT_EQ(log.lines, std::vector<std::string>{"s woke"});
      }
    }
    // Gone with its wait: a later cancel reaches nothing.
    first.cancel();
    second.cancel();
    drainEvents();
    // In the deadline row the two cancels above are the first its sources get, and they still add
    // nothing.
    EXPECT_EQ(log.lines.size(), 1u);
  }
}

TEST(CancellableSleep, EitherCancellationCancelledFromAnotherThread) {
  CancellationSource loop;
  CancellationSource work;
  Log log;
  EitherCancellation either(loop.token(), work.token());
  std::thread canceller([work]() mutable {
    std::this_thread::sleep_for(20ms);
    work.cancel();
  });
  runSync(sleepThenLog(&Clock::system(), 1h, either.token(), &log, "s"), 30s);
  canceller.join();
  EXPECT_EQ(log.lines, (std::vector<std::string>{"s cancelled"}));
  // Cancellation does not travel back: ending the combined wait through one source leaves the
  // other untouched.
  EXPECT_FALSE(loop.isCancelled());
}

namespace sylvarin {
namespace {

// The end of main waits for a thread nobody joins until its work, and what
// the work held, are gone; a thread that is still at work after the limit is
// told, not waited for.
TEST(DetachedThreads, TheEndWaitsUntilTheirWorkAndWhatItHeldAreGone) {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  std::atomic<bool> worked{false};
  std::atomic<bool> released{false};
  // The deleter sets the flag, so the test can see the moment the last owner lets go.
  auto held = std::shared_ptr<int>(new int(0), [&](int* value) {
    delete value;
    released = true;
  });
  // The closure becomes the only owner of held, so released turns true only once the closure
  // itself is destroyed, not merely when its body returns. The other locals are captured by
  // reference and must outlive the thread.
  startDetachedThread([&, held = std::move(held)] {
    std::unique_lock lock(mutex);
    opened.wait(lock, [&] { return open; });
    worked = true;
  });
  // The thread is blocked on open, so the limit runs out. The false result leaves it running, and
  // it can be waited for again.
  EXPECT_FALSE(waitForDetachedThreads(std::chrono::milliseconds(20)));
  EXPECT_FALSE(worked);
  {
    // Changed under the lock, or the thread could test open, miss the notification and then sleep
    // on.
    std::lock_guard lock(mutex);
    open = true;
  }
  opened.notify_all();
  ASSERT_TRUE(waitForDetachedThreads(std::chrono::seconds(60)));
  EXPECT_TRUE(worked);
  EXPECT_TRUE(released);
}

}  // namespace
}  // namespace sylvarin
