// The stop of a run (the owner's and the service's), the watch that gives up
// on a stop the agent does not answer, and the quarantine of a run whose
// outcome is uncertain.
#include "execution/voza_local_executor.h"

#include "cloud/cloud_client.h"
#include "execution/voza_local_executor_parts.h"
#include "platform/spawn.h"
#include "platform/strict_uuid.h"
#include "toolconnection/vezivud_mcp_error.h"

#include <exception>

namespace sylvarin {

using namespace std::chrono_literals;

namespace {

constexpr Clock::Duration stopWatchDelay = 3s;
constexpr double stopTimeout = 5;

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
    self->persist(QStringLiteral("needsReview"));
  } catch (...) {
  }
  const SharedTask<void> retirement = self->runtime_ ? self->runtime_->beginRetirement() : SharedTask<void>();
  if (retirement.isValid()) {
    try {
      co_await retirement.wait();
    } catch (...) {
    }
  }
  if (!self || !self->holds(epoch, id)) co_return;
  self->quarantine();
  if (self->notice) self->notice(Rules::stopUnconfirmed(mail));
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
  if (notice) notice(text);
}

void VozaLocalExecutor::quarantine() {
  const std::optional<QString> id = run ? std::optional<QString>(run->id) : std::nullopt;
  try {
    persist(QStringLiteral("needsReview"));
  } catch (...) {
  }
  generation_ = randomUuid();
  claiming_ = false;
  claimID_.reset();
  cancel(monitor_);
  cancel(stopWatch_);
  cancel(queueTask_);
  releaseRun();
  if (disconnected) disconnected();
  if (id && ended) ended(*id);
}

QCoro::Task<> VozaLocalExecutor::stop(bool cancelQueue) {
  if (!run) co_return;
  QPointer<VozaLocalExecutor> self(this);
  if (cancelQueue) cancel(queueTask_);
  run->stopped = true;
  try {
    persist(QStringLiteral("stopRequested"));
  } catch (...) {
  }
  const SharedTask<void> cancellation = runtime_ ? runtime_->beginCancellation() : SharedTask<void>();
  // The watch is for a started agent that may not answer. Before that (a
  // slow start), nothing is lost: the start looks at the stop once it
  // returns and ends the run as that stop.
  if (run->session) watchStop(generation_, run->id);
  const Run held = *run;
  QPointer<Cloud> cloud = cloud_;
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
