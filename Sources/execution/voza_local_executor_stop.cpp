// The stop of a run (the owner's and the service's), the watch that gives up
// on a stop the agent does not answer, and the quarantine of a run whose
// outcome is uncertain with its look again at the service's record.
#include "execution/voza_local_executor.h"

#include "cloud/cloud_client.h"
#include "execution/execution_receipts.h"
#include "execution/voza_local_executor_parts.h"
#include "cloud/passing_retry.h"
#include "platform/spawn.h"
#include "platform/strict_uuid.h"
#include "toolconnection/vezivud_connection.h"
#include "toolconnection/vezivud_mcp_error.h"

#include <exception>
#include <limits>
#include <utility>

namespace sylvarin {

using namespace std::chrono_literals;

namespace {

constexpr Clock::Duration stopWatchDelay = 3s;
constexpr double stopTimeout = 5;
// The longest wait between two looks at a held run: once the service
// answers again, the run settles within this. Passing faults back the looks
// off from a second up to it.
constexpr Clock::Duration heldRecheckBound = 30s;

// The quarantine, as the first attempt of the first look: what it met is
// as uncertain as a passing fault.
struct NotLookedAtYet {};

}  // namespace

// --- Stop and quarantine -----------------------------------------------------

QCoro::Task<> VozaLocalExecutor::interrupt() {
  if (!run) co_return;
  QPointer<VozaLocalExecutor> self(this);
  const QUuid epoch = generation_;
  const QString id = run->id;
  const SharedTask<void> cancellation = runtime_ ? runtime_->beginCancellation() : SharedTask<void>();
  if (cancellation.isValid()) {
    try {
      co_await cancellation.wait();
    } catch (...) {
    }
  }
  if (self && self->holds(epoch, id)) self->watchStop(epoch, id);
}

void VozaLocalExecutor::watchStop(QUuid epoch, QString id) {
  // A run winding down ends on its own; a slow teardown is no lost stop.
  if (stopWatch_ || (run && run->id == id && run->ending)) return;
  stopWatch_ = std::make_shared<CancellationSource>();
  spawn(stopWatchBody(stopWatch_, epoch, id));
}

QCoro::Task<> VozaLocalExecutor::stopWatchBody(Handle handle, QUuid epoch, QString id) {
  QPointer<VozaLocalExecutor> self(this);
  const CancellationToken token = handle->token();
  co_await clock_->sleepFor(stopWatchDelay, token);
  if (token.isCancelled() || !self || !self->holds(epoch, id)) co_return;
  const bool mail = self->run->isMailReview();
  try {
    QCoro::Task<> persisting = self->persist(QStringLiteral("needsReview"));
    co_await std::move(persisting);
  } catch (...) {
  }
  if (!self || !self->holds(epoch, id)) co_return;
  const SharedTask<void> retirement = self->runtime_ ? self->runtime_->beginRetirement() : SharedTask<void>();
  if (retirement.isValid()) {
    try {
      co_await retirement.wait();
    } catch (...) {
    }
  }
  if (!self || !self->holds(epoch, id)) co_return;
  self->quarantine();
  self->noticeHeld(Rules::stopUnconfirmed(mail));
}

void VozaLocalExecutor::quarantineFor(const std::exception_ptr& failure) {
  quarantine();
  QString text;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    text = QString::fromUtf8(e.what());
  } catch (...) {
  }
  noticeHeld(text);
}

void VozaLocalExecutor::noticeHeld(const QString& text) {
  if (!held_) {
    if (notice) notice(text);
    return;
  }
  const QString looking = Rules::heldForReview(held_->isMailReview());
  heldNotice_ = text.isEmpty() ? looking : text + u' ' + looking;
  if (notice) notice(heldNotice_);
}

void VozaLocalExecutor::quarantine() {
  const std::optional<Run> quarantinedRun = run;
  // Queued: the looks again wait for the line before their first request.
  persistQueued(QStringLiteral("needsReview"));
  generation_ = randomUuid();
  claiming_ = false;
  claimID_.reset();
  cancel(monitor_);
  cancel(stopWatch_);
  cancel(queueTask_);
  releaseRun();
  // Its agent is retired by now, so nothing of it runs here any more; only
  // the service's record is unknown. The run is kept and looked at again
  // until that record settles it; until then nothing is claimed. The agent
  // stays connected, for the looks to read and complete it.
  if (quarantinedRun && accountRoot_) {
    held_ = quarantinedRun;
    heldRoot_ = *accountRoot_;
    heldNotice_.clear();
    cancel(recheck_);
    recheck_ = std::make_shared<CancellationSource>();
    spawn(recheckLoop(recheck_, generation_));
  }
  if (quarantined) quarantined();
  if (quarantinedRun && ended) ended(quarantinedRun->id);
}

void VozaLocalExecutor::recheckNow() {
  if (recheckWake_) recheckWake_->cancel();
}

QCoro::Task<> VozaLocalExecutor::recheckLoop(Handle handle, QUuid epoch) {
  QPointer<VozaLocalExecutor> self(this);
  const CancellationToken token = handle->token();
  // The quarantine counts as the first passing fault: the first look comes
  // after its wait.
  bool first = true;
  Clock::Duration wait = Clock::Duration::zero();
  while (true) {
    if (wait > Clock::Duration::zero()) {
      const Handle wake = std::make_shared<CancellationSource>();
      self->recheckWake_ = wake;
      EitherCancellation either(token, wake->token());
      co_await self->clock_->sleepFor(wait, either.token());
    }
    if (token.isCancelled() || !self || self->generation_ != epoch || !self->held_ || self->recheck_ != handle)
      co_return;
    // The owner's Retry cuts a wait between two looks short.
    const Handle wake = std::make_shared<CancellationSource>();
    self->recheckWake_ = wake;
    EitherCancellation either(token, wake->token());
    std::exception_ptr failure;
    bool settled = false;
    try {
      QCoro::Task<bool> looking = self->lookAtHeld(handle, epoch, either.token(), std::exchange(first, false));
      settled = co_await std::move(looking);
    } catch (...) {
      failure = std::current_exception();
    }
    if (token.isCancelled() || !self || self->generation_ != epoch || self->recheck_ != handle) co_return;
    if (settled) {
      self->held_.reset();
      self->heldRoot_.clear();
      self->heldNotice_.clear();
      self->recheckWake_.reset();
      self->recheck_.reset();
      self->nextClaim_ = Clock::TimePoint::min();
      if (self->resumed) self->resumed();
      co_return;
    }
    // A look cut short by the Retry goes again at once. One that the service
    // answered without settling it (a refusal, a record no settling fits)
    // waits for the owner's stop elsewhere, looked at every bound.
    wait = failure && wake->token().isCancelled() ? Clock::Duration::zero() : heldRecheckBound;
  }
}

// A service that does not answer is asked less and less often, 1, 2, 4 … s
// apart and at least once every bound (the retry's longest wait is 30 s too), for as long as the run is held. Not a
// coroutine: the attempt's captures are made outside one.
QCoro::Task<bool> VozaLocalExecutor::lookAtHeld(Handle handle, QUuid epoch, CancellationToken wake,
                                               bool afterQuarantine) {
  QPointer<VozaLocalExecutor> self(this);
  auto unlooked = std::make_shared<bool>(afterQuarantine);
  auto attempt = [self, epoch, unlooked]() -> QCoro::Task<bool> {
    if (std::exchange(*unlooked, false)) throw NotLookedAtYet{};
    if (!self) throw VezivudMCPError::accountChanged();
    return self->settleHeld(epoch);
  };
  RetryRoad road;
  road.passing = [](const std::exception_ptr& failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const NotLookedAtYet&) {
      return true;
    } catch (...) {
    }
    return isPassingFault(failure);
  };
  road.wanted = [self, epoch, handle] {
    return self && self->generation_ == epoch && self->held_ && self->recheck_ == handle;
  };
  road.token = wake;
  return retryPassingFaults(std::move(attempt), clock_, RetryBound::times(std::numeric_limits<int>::max()),
                            std::move(road));
}

QCoro::Task<bool> VozaLocalExecutor::settleHeld(QUuid epoch) {
  QPointer<VozaLocalExecutor> self(this);
  if (!held_) co_return false;
  // The quarantine's receipt is on disk before the service is asked.
  co_await ExecutionReceipts::Line::drained();
  if (!self || self->generation_ != epoch || !self->held_) co_return false;
  const Run held = *self->held_;
  const QString root = self->heldRoot_;
  QJsonObject record = co_await projection(held.id, held.kind, held.worker, held.connection, held.cloudSession);
  if (!self || self->generation_ != epoch || !self->held_) co_return false;
  switch (Rules::settleStep(Rules::jobState(record), Rules::hasQuestion(record))) {
    case Rules::SettleStep::invalid:
      throw VezivudMCPError::invalidResponse();
    case Rules::SettleStep::complete: {
      // Still open at the service, while nothing of it runs here: it is
      // reported as the failed pass would have (or as the owner's stop), with
      // the same request, which the lease makes safe to send again.
      const QJsonObject intent = Rules::completionIntent(held, held.lease);
      co_await save(intent, receiptPath(root, Rules::completionIntentName(held.id, held.artifactID)));
      if (!self || self->generation_ != epoch || !self->held_) co_return false;
      QPointer<VezivudConnection> mcp = self->mcp_;
      if (!mcp) throw VezivudMCPError::reconnect();
      const QString completeTool = QStringLiteral("vezivud_complete_task");
      co_await mcp->tool(completeTool, intent);
      if (!self || self->generation_ != epoch || !self->held_) co_return false;
      record = co_await self->projection(held.id, held.kind, held.worker, held.connection, held.cloudSession);
      if (!self || self->generation_ != epoch || !self->held_) co_return false;
      if (!Rules::isFinalState(Rules::jobState(record))) throw VezivudMCPError::invalidResponse();
      const QString failedWith = Rules::reportedFailure(intent);
      if (!failedWith.isEmpty() && self->runFailed) self->runFailed(held.id, failedWith);
      break;
    }
    case Rules::SettleStep::finish:
      break;
  }
  // The receipt goes only while it is still this run's.
  const QString path = receiptPath(root, unfinishedName);
  std::optional<QJsonObject> receipt;
  try {
    QCoro::Task<std::optional<QJsonObject>> reading = ExecutionReceipts::Line::read(path, Rules::reviewSavedExecution);
    receipt = co_await std::move(reading);
  } catch (...) {
  }
  if (receipt && receipt->value(QStringLiteral("id")).toString() == held.id)
    co_await ExecutionReceipts::Line::remove(path);
  if (Rules::isFinalState(Rules::jobState(record))) spawn(markFinalAndPrune(root, held.id));
  co_return true;
}

QCoro::Task<> VozaLocalExecutor::stop(bool cancelQueue) {
  if (!run) co_return;
  QPointer<VozaLocalExecutor> self(this);
  if (cancelQueue) cancel(queueTask_);
  run->stopped = true;
  const QUuid epoch = generation_;
  const QString id = run->id;
  try {
    QCoro::Task<> persisting = persist(QStringLiteral("stopRequested"));
    co_await std::move(persisting);
  } catch (...) {
  }
  // Settled or let go meanwhile: nothing is left to stop.
  if (!self || !self->holds(epoch, id)) co_return;
  const SharedTask<void> cancellation =
      self->runtime_ ? self->runtime_->beginCancellation() : SharedTask<void>();
  // The watch is for a started agent that may not answer. Before that (a
  // slow start), nothing is lost: the start looks at the stop once it
  // returns and ends the run as that stop.
  if (self->run->session) self->watchStop(epoch, id);
  const Run held = *self->run;
  QPointer<Cloud> cloud = self->cloud_;
  if (!cloud) throw VezivudMCPError::accountChanged();
  QString path;
  QJsonObject body{{QStringLiteral("action"), QStringLiteral("terminate")}};
  if (held.isMailReview()) {
    path = QStringLiteral("/api/native/executions/") + idSegment(held.id) + QStringLiteral("/control");
    body.insert(QStringLiteral("worker_id"), held.worker);
    body.insert(QStringLiteral("connection_id"), held.connection);
  } else {
    path = QStringLiteral("/api/agents/") + idSegment(held.id) + QStringLiteral("/control");
  }
  const QString method = QStringLiteral("POST");
  const std::optional<QJsonObject> sent = body;
  const QMap<QString, QString> noHeaders;
  const std::optional<double> timeout = stopTimeout;
  const QSet<int> noStatuses;
  const std::optional<QUuid> expected = held.cloudSession;
  co_await cloud->json(path, method, sent, noHeaders, timeout, noStatuses, expected);
  if (cancellation.isValid()) {
    try {
      co_await cancellation.wait();
    } catch (...) {
    }
  }
}

QCoro::Task<> VozaLocalExecutor::stopAndSettle(Clock::Duration bound) {
  QPointer<VozaLocalExecutor> self(this);
  Clock* clock = clock_;
  const Clock::TimePoint deadline = clock->now() + bound;
  const Handle ended = run ? runEnded_ : Handle();
  try {
    co_await stop(true);
  } catch (...) {
    // The stop watch armed by the stop still decides.
  }
  if (!self || !ended || ended->token().isCancelled()) co_return;
  const Clock::TimePoint now = clock->now();
  if (now < deadline)
    co_await clock->sleepFor(std::chrono::duration_cast<Clock::Duration>(deadline - now), ended->token());
}

}  // namespace sylvarin
