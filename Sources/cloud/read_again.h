// A list a page reads when it opens (the workspace at sign-in, the calendar,
// the chat list) and that failed is read again by itself: first through the
// shared retry (retryPassingFaults), with the page saying "Could not load …
// — retrying."; once that round gives out after passing faults, a later
// round is asked for by itself a while after, a bounded number of times,
// while the page keeps the failure in words beside a Retry of the owner's.
//
// ReadAgain holds what the page says (its ReadNotice) and the later round;
// the page owns one per list, shows the notice (ReadNoticeBar in ui/ draws
// it with its Retry) and reads through read(), or, when it asks again part
// by part (the chat list, page by page), through a Round.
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
  enum class Kind { none, retrying, failed, incomplete };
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
  // Part of a newest-first list was read and is shown, the rest not:
  // "Could not load all of <subject>: only the newest are listed."
  static ReadNotice incomplete(const QString& subject);
};

class ReadAgain {
  struct Shared;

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

  // One round of a read that asks again by itself part by part (a list read
  // page by page, the pages read kept): the caller gives road() to the
  // shared retry of each part and tells how the round ended. Beginning a
  // round supersedes the read before, as read() does.
  class Round {
   public:
    // Says "retrying" before each wait; ends when a newer read began or
    // `wanted` turned false.
    RetryRoad road() const;
    // Whether this round is still the one that says how the list stands.
    bool current() const;
    // Each of these says nothing once a newer read began.
    void succeeded() const;
    // As read() ends on a failure: after a passing fault `again` (when
    // given) starts the later round.
    void failed(const std::exception_ptr& failure, std::function<void()> again = {}) const;
    void incomplete() const;

   private:
    friend class ReadAgain;
    Round(std::shared_ptr<Shared> shared, quint64 road, std::function<bool()> wanted)
        : shared_(std::move(shared)), road_(road), wanted_(std::move(wanted)) {}
    std::shared_ptr<Shared> shared_;
    quint64 road_;
    std::function<bool()> wanted_;
  };
  Round begin(std::function<bool()> wanted = {});
  const Bound& bound() const { return shared_->bound; }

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
  const Round round = begin(std::move(wanted));
  Clock* const clock = shared_->clock;
  const RetryBound bound = shared_->bound.round;
  auto asking = [attempt = std::move(attempt), first = std::move(firstFault)]() mutable {
    if (first) return failedAlready<Value>(std::exchange(first, nullptr));
    return attempt();
  };
  std::exception_ptr failure;
  try {
    auto reading = retryPassingFaults(std::move(asking), clock, bound, round.road());
    if constexpr (std::is_void_v<Value>) {
      co_await std::move(reading);
      round.succeeded();
      co_return;
    } else {
      Value value = co_await std::move(reading);
      round.succeeded();
      co_return value;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  round.failed(failure, std::move(again));
  std::rethrow_exception(failure);
}

}  // namespace sylvarin
