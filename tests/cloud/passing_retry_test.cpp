// The one retry: which failures are asked again, how long it waits, where its
// bound ends it, and how a road that has gone leaves it.
#include "cloud/passing_retry.h"
#include "cloud/sylvarin_error.h"
#include "cloud/transport_error.h"
#include "toolconnection/vezivud_mcp_error.h"

#include <QCoreApplication>
#include <QString>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace sylvarin {
namespace passing_retry_test {

using namespace std::chrono_literals;

// What one attempt meets, in the order the road meets them.
enum class Outcome { ok, status500, status503, status408, status429, lostReply, timedOut, conflict409, refused401, tls,
                     mcp503, mcpRefused };

// Gives the exception an attempt ends with. `ok` yields a null pointer, which must never reach
// `std::rethrow_exception`, so `attemptOnce` checks for it first.
std::exception_ptr failureOf(Outcome outcome) {
  switch (outcome) {
    case Outcome::status500: return std::make_exception_ptr(SylvarinError::http(500, QStringLiteral("scripted")));
    case Outcome::status503: return std::make_exception_ptr(SylvarinError::http(503, QStringLiteral("busy")));
    case Outcome::status408: return std::make_exception_ptr(SylvarinError::http(408, QStringLiteral("slow")));
    case Outcome::status429: return std::make_exception_ptr(SylvarinError::http(429, QStringLiteral("later")));
    // A lost reply and a refused certificate both come from `fromNetwork`; only the network code
    // tells the one to ask again from the one to give up on.
    case Outcome::lostReply:
      return std::make_exception_ptr(TransportError::fromNetwork(QNetworkReply::RemoteHostClosedError, {}));
    case Outcome::timedOut: return std::make_exception_ptr(TransportError::timedOut());
    case Outcome::conflict409:
      return std::make_exception_ptr(SylvarinError::http(409, QStringLiteral("This entity changed. Reload it.")));
    case Outcome::refused401: return std::make_exception_ptr(SylvarinError::http(401, QStringLiteral("Sign in again.")));
    case Outcome::tls: return std::make_exception_ptr(TransportError::fromNetwork(QNetworkReply::SslHandshakeFailedError, {}));
    // Both tool host cases use the same factory, so the status number alone, 503 or 403, has to
    // decide whether the call is repeated.
    case Outcome::mcp503: return std::make_exception_ptr(VezivudMCPError::rejected(503));
    case Outcome::mcpRefused: return std::make_exception_ptr(VezivudMCPError::rejected(403));
    case Outcome::ok: break;
  }
  return {};
}

// The plan and the log of one road. The length of `attemptsAt` is also the index of the next
// outcome, so nothing but `attemptOnce` may append to it. The clock is borrowed and must outlive
// the road.
struct Script {
  std::vector<Outcome> outcomes;
  std::vector<Clock::Duration> attemptsAt;  // since the road started
  Clock::TimePoint start;
  ManualClock* clock = nullptr;
};

// Plays the next outcome of the script. The time is logged before the failure is thrown, so failed
// attempts count too. Past the end of the script every attempt succeeds with its 1-based number:
// after {status500} the second attempt has index 1 and returns 2.
QCoro::Task<int> attemptOnce(std::shared_ptr<Script> script) {
  const std::size_t index = script->attemptsAt.size();
  script->attemptsAt.push_back(std::chrono::duration_cast<Clock::Duration>(script->clock->now() - script->start));
  const Outcome outcome = index < script->outcomes.size() ? script->outcomes[index] : Outcome::ok;
  if (outcome != Outcome::ok) std::rethrow_exception(failureOf(outcome));
  co_return static_cast<int>(index) + 1;
}

// Shared between `drive` and the test, because the coroutine may still be suspended when the call
// that started it returns.
struct Result {
  bool done = false;
  int value = 0;
  std::exception_ptr failure;
};

// Turns the end of a road, value or exception, into fields a plain test can read. The parameters
// are taken by value, so they live in the coroutine frame across each wait.
QCoro::Task<> drive(std::shared_ptr<Script> script, RetryBound bound, RetryRoad road, std::shared_ptr<Result> result) {
  try {
    QCoro::Task<int> asking =
        retryPassingFaults([script] { return attemptOnce(script); }, script->clock, bound, std::move(road));
    result->value = co_await std::move(asking);
  } catch (...) {
    result->failure = std::current_exception();
  }
  // Set last and on both paths, so a test that sees `done` can rely on the value or failure
  // already being there.
  result->done = true;
}

// Runs the road on a clock moved 100 ms at a time, so each wait is seen to
// the step.
std::shared_ptr<Result> run(const std::shared_ptr<Script>& script, RetryBound bound, RetryRoad road = {}) {
  auto result = std::make_shared<Result>();
  // The task is dropped on purpose: a QCoro task starts at once and goes on without its handle, so
  // the first attempt is made inside this call, at time zero.
  drive(script, bound, std::move(road), result);
  // At most 2000 steps of 100 ms, 200 s on the manual clock. A road that never ends leaves `done`
  // false instead of hanging the test, which is why callers assert it.
  for (int step = 0; step < 2000 && !result->done; ++step) {
    // Events run before the clock moves, so what the last step queued is handled at that step's
    // time and the next wait is measured from there.
    QCoreApplication::processEvents();
    script->clock->advance(100ms);
  }
  QCoreApplication::processEvents();
  return result;
}

// The start is read from the clock here, so attempt times are relative and the first one is 0 s.
std::shared_ptr<Script> scripted(ManualClock* clock, std::vector<Outcome> outcomes) {
  auto script = std::make_shared<Script>();
  script->outcomes = std::move(outcomes);
  script->clock = clock;
  script->start = clock->now();
  return script;
}

// Each row scripts a single fault, after which attempts succeed. A passing fault therefore ends
// with the value 2 and a second attempt after the first 1 s wait; a refusal must surface after one
// attempt although the bound would allow four.
TEST(PassingRetry, EachFaultIsAskedAgainAndEachRefusalIsNot) {
  struct Row {
    const char* name;
    Outcome fault;
    bool passing;
  } rows[] = {
      {"500", Outcome::status500, true},      {"503", Outcome::status503, true},
      {"408", Outcome::status408, true},      {"429", Outcome::status429, true},
      {"lost reply", Outcome::lostReply, true}, {"hang past the time-out", Outcome::timedOut, true},
      {"tool host 503", Outcome::mcp503, true}, {"409 with a body", Outcome::conflict409, false},
      {"401", Outcome::refused401, false},    {"refused certificate", Outcome::tls, false},
      {"tool refused", Outcome::mcpRefused, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ManualClock clock;
    auto script = scripted(&clock, {row.fault});
    auto result = run(script, RetryBound::times(4));
    ASSERT_TRUE(result->done);
    if (row.passing) {
      EXPECT_FALSE(result->failure);
      EXPECT_EQ(result->value, 2);
      ASSERT_EQ(script->attemptsAt.size(), 2u);
      EXPECT_EQ(script->attemptsAt[1], 1s);
    } else {
      EXPECT_TRUE(result->failure);
      EXPECT_EQ(script->attemptsAt.size(), 1u);
    }
  }
}

TEST(PassingRetry, WaitsDoubleAndTheBoundEndsTheRoadWithTheLastFault) {
  ManualClock clock;
  // Five faults for a bound of four. The fourth is a time-out and the fifth a 500, so the kind of
  // the final error shows which attempt ended the road.
  auto script = scripted(&clock, {Outcome::status500, Outcome::lostReply, Outcome::status503, Outcome::timedOut,
                                  Outcome::status500});
  auto result = run(script, RetryBound::times(4));
  ASSERT_TRUE(result->done);
  ASSERT_TRUE(result->failure);
  // The bound counts attempts, the first included: waits of 1, 2 and 4 s put the four attempts at
  // 0, 1, 3 and 7 s, and no fifth follows.
  EXPECT_EQ(script->attemptsAt, (std::vector<Clock::Duration>{0s, 1s, 3s, 7s}));
  try {
    std::rethrow_exception(result->failure);
  } catch (const TransportError& error) {
    EXPECT_TRUE(error.isTimeout());
  } catch (...) {
    ADD_FAILURE() << "not the last fault";
  }
}

TEST(PassingRetry, AWindowCutsTheLastWaitAndEndsTheRoad) {
  ManualClock clock;
  // Twenty faults are far more than the window leaves room for, so the road cannot end by the
  // script running out and succeeding.
  auto script = scripted(&clock, std::vector<Outcome>(20, Outcome::status503));
  auto result = run(script, RetryBound::within(10s));
  ASSERT_TRUE(result->done);
  EXPECT_TRUE(result->failure);
  // 1, 2, 4 s, then the 8 s wait is cut to the 3 s left of the window.
  EXPECT_EQ(script->attemptsAt, (std::vector<Clock::Duration>{0s, 1s, 3s, 7s, 10s}));
}

TEST(PassingRetry, ARoadThatHasGoneStopsAskingAndSaysWhy) {
  ManualClock clock;
  auto script = scripted(&clock, {Outcome::status500, Outcome::status500});
  bool wanted = true;
  int told = 0;
  RetryRoad road;
  road.wanted = [&wanted] { return wanted; };
  // What this throws becomes the result of the road, in place of the 500 that caused the wait.
  road.abandoned = [] { throw SylvarinError::message(QStringLiteral("Sign in again.")); };
  // Called once the first fault is in and before its wait. Clearing `wanted` here means the answer
  // is already no when the wait is over, so the second scripted fault is never reached.
  road.retrying = [&told, &wanted](int faults, const std::exception_ptr&, Clock::Duration wait) {
    ++told;
    EXPECT_EQ(faults, 1);
    EXPECT_EQ(wait, 1s);
    wanted = false;  // the page closes during the wait
  };
  auto result = run(script, RetryBound::times(4), road);
  ASSERT_TRUE(result->done);
  EXPECT_EQ(told, 1);
  EXPECT_EQ(script->attemptsAt.size(), 1u);
  try {
    std::rethrow_exception(result->failure);
  } catch (const SylvarinError& error) {
    // The scripted 500 is a `SylvarinError` as well, so the type proves nothing; the text shows
    // that `abandoned` had the last word.
    EXPECT_EQ(QString::fromUtf8(error.what()), QStringLiteral("Sign in again."));
  }
}

TEST(PassingRetry, ACancelledRoadEndsItsWaitWithTheFault) {
  ManualClock clock;
  auto script = scripted(&clock, {Outcome::status500});
  CancellationSource source;
  RetryRoad road;
  road.token = source.token();
  auto result = std::make_shared<Result>();
  // Driven directly instead of through `run`, because the clock must not move: only the
  // cancellation can then end the 1 s wait.
  drive(script, RetryBound::times(4), road, result);
  // The first attempt has already failed inside `drive`, and the road is now suspended in its
  // wait.
  EXPECT_FALSE(result->done);
  source.cancel();
  // The wake-up may need several turns of the event loop; ten is the limit, so a missed
  // cancellation fails the assertion below instead of blocking.
  for (int i = 0; i < 10 && !result->done; ++i) QCoreApplication::processEvents();
  ASSERT_TRUE(result->done);
  EXPECT_TRUE(result->failure);
  EXPECT_EQ(script->attemptsAt.size(), 1u);
}

TEST(PassingRetry, OneAttemptIsAlwaysMade) {
  ManualClock clock;
  auto script = scripted(&clock, {Outcome::status500});
  // A bound of zero attempts still lets the first one through; its fault then ends the road
  // without a wait for a second.
  auto result = run(script, RetryBound::times(0));
  EXPECT_TRUE(result->failure);
  EXPECT_EQ(script->attemptsAt.size(), 1u);
}

}  // namespace passing_retry_test
}  // namespace sylvarin
