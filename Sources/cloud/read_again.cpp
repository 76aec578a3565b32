/*
 * Builds the sentences a page shows about a list read and times further rounds after passing
 * faults. The page's object, its rounds and the waiting coroutines share one state, held by shared
 * pointer, so a coroutine can outlive the page. Starting a round, stopping or destroying takes a
 * new road number there and cancels the older waits; a round compares its own number before it
 * speaks, so a superseded one stays silent. A failure may arm a later round, which on waking calls
 * back into the caller to read again.
 */
#include "cloud/read_again.h"

#include "cloud/error_description.h"
#include "platform/spawn.h"

namespace sylvarin {

namespace {

QString inWords(Clock::Duration wait) {
  // Cuts to whole seconds; minutes are named only when they come out even: 120 s gives "2
  // minutes", 90 s gives "90 seconds".
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
  if (seconds >= 120 && seconds % 60 == 0) return QStringLiteral("%1 minutes").arg(seconds / 60);
  if (seconds == 60) return QStringLiteral("a minute");
  if (seconds == 1) return QStringLiteral("a second");
  return QStringLiteral("%1 seconds").arg(seconds);
}

}  // namespace

ReadNotice ReadNotice::retrying(const QString& subject) {
  return ReadNotice{Kind::retrying, QStringLiteral("Could not load %1 — retrying.").arg(subject)};
}

ReadNotice ReadNotice::failed(const QString& subject, const std::exception_ptr& failure,
                              std::optional<Clock::Duration> askedAgainIn) {
  if (isPassingFault(failure)) {
    QString text = QStringLiteral("Could not load %1: the Sylvarin service is not answering.").arg(subject);
    if (askedAgainIn) text += QStringLiteral(" Sylvarin asks again in %1.").arg(inWords(*askedAgainIn));
    return ReadNotice{Kind::failed, text};
  }
  QString words = describeError(failure).trimmed();
  if (words.isEmpty()) return ReadNotice{Kind::failed, QStringLiteral("Could not load %1.").arg(subject)};
  if (!words.endsWith(QLatin1Char('.')) && !words.endsWith(QLatin1Char('!')) && !words.endsWith(QLatin1Char('?')))
    words += QLatin1Char('.');
  // The road's own words already say what could not be done.
  if (words.startsWith(QLatin1String("Could not"))) return ReadNotice{Kind::failed, words};
  return ReadNotice{Kind::failed, QStringLiteral("Could not load %1: %2").arg(subject, words)};
}

ReadNotice ReadNotice::incomplete(const QString& subject) {
  return ReadNotice{Kind::incomplete, QStringLiteral("Could not load all of %1: only the newest are listed.").arg(subject)};
}

ReadAgain::ReadAgain(QString subject, Clock* clock, Bound bound) : shared_(std::make_shared<Shared>()) {
  shared_->subject = std::move(subject);
  shared_->clock = clock;
  shared_->bound = bound;
}

ReadAgain::~ReadAgain() {
  // The coroutines still waiting hold the shared state: they wake, find
  // their road ended and leave; no one is told any more.
  shared_->listener = nullptr;
  shared_->begin();
}

ReadAgain::Round ReadAgain::begin(std::function<bool()> wanted) {
  return Round(shared_, shared_->begin(), std::move(wanted));
}

RetryRoad ReadAgain::Round::road() const {
  RetryRoad retry;
  // The lambda holds a copy of the round, and with it the shared state, so the retry may still ask
  // once the page's object is gone.
  retry.wanted = [round = *this] { return round.current(); };
  retry.token = shared_->waits.token();
  retry.retrying = [shared = shared_, road = road_](int, const std::exception_ptr&, Clock::Duration) {
    if (shared->road == road) shared->say(ReadNotice::retrying(shared->subject));
  };
  return retry;
}

bool ReadAgain::Round::current() const { return shared_->road == road_ && (!wanted_ || wanted_()); }

void ReadAgain::Round::succeeded() const {
  if (shared_->road != road_) return;
  shared_->laterRun = 0;
  shared_->say(ReadNotice{});
}

void ReadAgain::Round::failed(const std::exception_ptr& failure, std::function<void()> again) const {
  if (!current()) return;
  std::optional<Clock::Duration> later;
  // With `laterRounds` at 20, a failure at counts 0 to 19 arms a round and one at 20 does not.
  if (isPassingFault(failure) && again && shared_->laterRun < shared_->bound.laterRounds) {
    later = shared_->bound.later;
    // Armed before the notice is said, so that a listener which starts a new read cancels this
    // wait too.
    armLater(shared_, road_, std::move(again));
  }
  shared_->say(ReadNotice::failed(shared_->subject, failure, later));
}

void ReadAgain::Round::incomplete() const {
  if (current()) shared_->say(ReadNotice::incomplete(shared_->subject));
}

void ReadAgain::stop() {
  shared_->begin();
  shared_->laterRun = 0;
  shared_->say(ReadNotice{});
}

void ReadAgain::Shared::say(ReadNotice next) {
  if (next == notice) return;
  notice = std::move(next);
  if (listener) {
    // A copy: the listener may start a read that changes the notice again.
    const auto tell = listener;
    tell(notice);
  }
}

// Leaves `laterRun` alone: a later round that starts its read through here would otherwise reset
// the count, and the bound would never be reached.
quint64 ReadAgain::Shared::begin() {
  waits.cancel();
  waits = CancellationSource();
  laterWait.cancel();
  laterWait = CancellationSource();
  laterArmed = false;
  return ++road;
}

void ReadAgain::armLater(const std::shared_ptr<Shared>& shared, quint64 road, std::function<void()> again) {
  shared->laterArmed = true;
  spawn(laterRound(shared, road, shared->laterWait.token(), std::move(again)));
}

QCoro::Task<> ReadAgain::laterRound(std::shared_ptr<Shared> shared, quint64 road, CancellationToken token,
                                    std::function<void()> again) {
  co_await shared->clock->sleepFor(shared->bound.later, token);
  if (token.isCancelled() || shared->road != road) co_return;
  // Both are set before the call: `again` may start a read that arms a new wait or, on success,
  // returns the count to zero, and neither may be overwritten afterwards.
  shared->laterArmed = false;
  ++shared->laterRun;
  again();
}

}  // namespace sylvarin
