// A list a page reads when it opens (the workspace at sign-in, the calendar,
// the chat list) and that failed is read again by itself: first through the
// shared retry (retryPassingFaults), with the page saying "Could not load …
// — retrying."; once that round gives out after passing faults, a later
// round is asked for by itself a while after, a bounded number of times,
// while the page keeps the failure in words beside a Retry of the owner's.
//
// ReadAgain holds what the page says (its ReadNotice) and the later round;
// the page owns one per list, shows the notice (ReadNoticeBar in ui/ draws
// it with its Retry) and reads through read().
#pragma once

#include "cloud/passing_retry.h"
#include "platform/cancellation_token.h"
#include "platform/clock.h"

#include <QCoroTask>
#include <QString>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace sylvarin {

// What a page says about one of its list reads.
struct ReadNotice {
  enum class Kind { none, retrying, failed };
  Kind kind = Kind::none;
  QString text;

  // Retry stands beside every word said, also while the shared retry waits:
  // the owner need not wait for it.
  bool offersRetry() const { return kind != Kind::none; }
  bool operator==(const ReadNotice&) const = default;

  // "Could not load <subject> — retrying."
  static ReadNotice retrying(const QString& subject);
  // The round gave out: a passing fault says that the service is not
  // answering (and when it is asked again by itself), never the service's
  // raw text alone; a refusal says its own words after the subject.
  static ReadNotice failed(const QString& subject, const std::exception_ptr& failure,
                           std::optional<Clock::Duration> askedAgainIn);
};

class ReadAgain {
 public:
  struct Bound {
    // One round: the first attempt and three more after 1, 2 and 4 s.
    RetryBound round = RetryBound::times(4);
    // A round that gave out after passing faults is followed by another
    // this long after, at most `laterRounds` times until one succeeds.
    Clock::Duration later = std::chrono::seconds(30);
    int laterRounds = 20;
  };

  // `subject` completes "Could not load …" ("the workspace"). `clock` must
  // outlive this object.
  ReadAgain(QString subject, Clock* clock, Bound bound);
  ReadAgain(QString subject, Clock* clock) : ReadAgain(std::move(subject), clock, Bound{}) {}
  ~ReadAgain();
  ReadAgain(const ReadAgain&) = delete;
  ReadAgain& operator=(const ReadAgain&) = delete;

  const ReadNotice& notice() const { return shared_->notice; }
  // Told of each change of the notice (on the thread that reads).
  void onNotice(std::function<void(const ReadNotice&)> listener) { shared_->listener = std::move(listener); }
  // Later rounds run since the last success.
  int laterRoundsRun() const { return shared_->laterRun; }
  bool laterRoundArmed() const { return shared_->laterArmed; }

  // One round of `attempt` (a callable returning a QCoro::Task) through the
  // shared retry. A read started here supersedes the one before (its waits
  // end, its notice is no longer said). Success clears the notice; a failure
  // sets it and is rethrown, and after a passing fault `again` (when given)
  // is called once the later wait has passed, to start the next round. A
  // road whose `wanted` turns false ends quietly with its failure.
  // `firstFault`, when given, is the round's first attempt's failure, met
  // already by the caller: the round goes on from its first wait.
  template <typename Attempt>
  auto read(Attempt attempt, std::function<void()> again = {}, std::function<bool()> wanted = {},
            std::exception_ptr firstFault = {})
      -> QCoro::Task<typename retry_detail::TaskValue<std::invoke_result_t<Attempt&>>::type>;

  // Ends every wait and the later round and forgets the notice (the page or
  // the session went).
  void stop();

 private:
  struct Shared {
    QString subject;
    Clock* clock = nullptr;
    Bound bound;
    ReadNotice notice;
    std::function<void(const ReadNotice&)> listener;
    // Renewed by each read and by stop(): the road it belongs to.
    quint64 road = 0;
    CancellationSource waits;
    CancellationSource laterWait;
    bool laterArmed = false;
    int laterRun = 0;

    void say(ReadNotice next);
    quint64 begin();
  };
  static void armLater(const std::shared_ptr<Shared>& shared, quint64 road, std::function<void()> again);
  static QCoro::Task<> laterRound(std::shared_ptr<Shared> shared, quint64 road, CancellationToken token,
                                  std::function<void()> again);
  template <typename Value>
  static QCoro::Task<Value> failedAlready(std::exception_ptr failure);

  std::shared_ptr<Shared> shared_;
};

template <typename Value>
QCoro::Task<Value> ReadAgain::failedAlready(std::exception_ptr failure) {
  std::rethrow_exception(failure);
  if constexpr (std::is_void_v<Value>) {
    co_return;
  } else {
    co_return Value{};
  }
}

template <typename Attempt>
auto ReadAgain::read(Attempt attempt, std::function<void()> again, std::function<bool()> wanted,
                     std::exception_ptr firstFault)
    -> QCoro::Task<typename retry_detail::TaskValue<std::invoke_result_t<Attempt&>>::type> {
  using Value = typename retry_detail::TaskValue<std::invoke_result_t<Attempt&>>::type;
  const std::shared_ptr<Shared> shared = shared_;
  const quint64 road = shared->begin();
  auto current = [shared, road, wanted] { return shared->road == road && (!wanted || wanted()); };
  RetryRoad retry;
  retry.wanted = current;
  retry.token = shared->waits.token();
  retry.retrying = [shared, road](int, const std::exception_ptr&, Clock::Duration) {
    if (shared->road == road) shared->say(ReadNotice::retrying(shared->subject));
  };
  auto asking = [attempt = std::move(attempt), first = std::move(firstFault)]() mutable {
    if (first) return failedAlready<Value>(std::exchange(first, nullptr));
    return attempt();
  };
  std::exception_ptr failure;
  try {
    auto reading = retryPassingFaults(std::move(asking), shared->clock, shared->bound.round, std::move(retry));
    if constexpr (std::is_void_v<Value>) {
      co_await std::move(reading);
      if (shared->road == road) {
        shared->laterRun = 0;
        shared->say(ReadNotice{});
      }
      co_return;
    } else {
      Value value = co_await std::move(reading);
      if (shared->road == road) {
        shared->laterRun = 0;
        shared->say(ReadNotice{});
      }
      co_return value;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (current()) {
    std::optional<Clock::Duration> later;
    if (isPassingFault(failure) && again && shared->laterRun < shared->bound.laterRounds) {
      later = shared->bound.later;
      armLater(shared, road, std::move(again));
    }
    shared->say(ReadNotice::failed(shared->subject, failure, later));
  }
  std::rethrow_exception(failure);
}

}  // namespace sylvarin
