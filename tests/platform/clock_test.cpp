#include "platform/clock.h"
#include "platform/run_sync.h"
#include "platform/spawn.h"

#include <gtest/gtest.h>

#include <vector>

using namespace sylvarin;
using namespace std::chrono_literals;

namespace {

QCoro::Task<> sleeper(Clock& clock, Clock::Duration d, std::vector<int>& log, int id) {
  co_await clock.sleepFor(d);
  log.push_back(id);
}

QCoro::Task<> twice(Clock& clock, std::vector<int>& log) {
  co_await clock.sleepFor(100ms);
  log.push_back(1);
  co_await clock.sleepFor(100ms);
  log.push_back(2);
}

}  // namespace

TEST(ManualClock, WakesSleepersInDeadlineOrderOnlyWhenDue) {
  ManualClock clock;
  std::vector<int> log;
  const auto start = clock.now();
  auto a = sleeper(clock, 300ms, log, 3);
  auto b = sleeper(clock, 100ms, log, 1);
  auto c = sleeper(clock, 200ms, log, 2);
  clock.advance(99ms);
  EXPECT_TRUE(log.empty());
  clock.advance(150ms);
  EXPECT_EQ(log, (std::vector<int>{1, 2}));
  EXPECT_EQ(clock.now() - start, 249ms);
  clock.advance(1s);
  EXPECT_EQ(log, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(clock.sleeperCount(), 0u);
}

TEST(ManualClock, ASleeperThatSleepsAgainWithinOneAdvanceWakesAgain) {
  ManualClock clock;
  std::vector<int> log;
  auto t = twice(clock, log);
  clock.advance(250ms);
  EXPECT_EQ(log, (std::vector<int>{1, 2}));
}

TEST(ManualClock, ZeroSleepDoesNotSuspend) {
  ManualClock clock;
  std::vector<int> log;
  auto t = sleeper(clock, 0ms, log, 7);
  EXPECT_EQ(log, (std::vector<int>{7}));
}

TEST(SystemClock, SleepsForReal) {
  Clock& clock = Clock::system();
  const auto before = clock.now();
  runSync(clock.sleepFor(20ms));
  EXPECT_GE(clock.now() - before, 20ms);
}

namespace {

QCoro::Task<> sleepUntilCancelled(Clock& clock, CancellationToken token, std::shared_ptr<int> ended) {
  co_await clock.sleepFor(std::chrono::hours(1), token);
  *ended += 1;
}

QCoro::Task<> laterTurn(std::shared_ptr<int> ended) {
  const NextTurn later;
  co_await later;
  *ended += 1;
}

}  // namespace

// What the program does once its loop has stopped: work its owners cancelled
// (a sleep on either clock) or left for the next turn ends from queued calls
// alone, with no loop running, instead of staying suspended as the process
// ends (the sanitized build reports such frames as leaks).
TEST(QueuedWork, CancelledSleepsAndNextTurnsEndWithoutALoop) {
  ManualClock manual;
  auto ended = std::make_shared<int>(0);
  {
    CancellationSource systemSleep, manualSleep;
    spawn(sleepUntilCancelled(Clock::system(), systemSleep.token(), ended));
    spawn(sleepUntilCancelled(manual, manualSleep.token(), ended));
    spawn(laterTurn(ended));
    EXPECT_EQ(*ended, 0);
    systemSleep.cancel();
    manualSleep.cancel();
  }
  EXPECT_EQ(*ended, 0);  // nothing resumes inside the cancel
  deliverQueuedWork();
  EXPECT_EQ(*ended, 3);
}
