// The settling of a run: the end of its pass (the steering turns it still
// owes, its retirement), the service's record of it, its completion and the
// removal of its receipt, and the ends of a failed or stopped pass.
#include "execution/voza_local_executor.h"

#include "cloud/background_call.h"
#include "cloud/cloud_client.h"
#include "cloud/query_path.h"
#include "cloud/sylvarin_error.h"
#include "cloud/voza_error.h"
#include "execution/execution_receipts.h"
#include "execution/run_folder_pruning.h"
#include "execution/voza_local_executor_parts.h"
#include "cloud/passing_retry.h"
#include "platform/spawn.h"
#include "platform/step_timeline.h"
#include "toolconnection/vezivud_connection.h"
#include "toolconnection/vezivud_mcp_error.h"
#include "toolconnection/vezivud_mcp_result.h"

#include <exception>
#include <utility>

namespace sylvarin {

// Made outside any coroutine (GCC 12 miscompiles captures of lambdas made
// inside one).
QCoro::Task<> markFinalAndPrune(QString root, QString id) {
  return callInBackground([root = std::move(root), id = std::move(id)] {
    RunFolderPruning::markFinal(root, id);
    RunFolderPruning::prune(root, std::chrono::system_clock::now());
  });
}

namespace {

QString failureSentence(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
  }
  return QString();
}

}  // namespace

// --- The end of a pass -------------------------------------------------------

QCoro::Task<> VozaLocalExecutor::finishPass(QUuid epoch, QString id) {
  QPointer<VozaLocalExecutor> self(this);
  std::exception_ptr failure;
  bool settling = false;
  try {
    while (true) {
      if (!holds(epoch, id)) co_return;
      if (!runtime_) throw VozaError::invalidConnection();
      const bool accepted = co_await runtime_->hasAcceptedEnd();
      if (!self || !self->holds(epoch, id) || !self->runtime_) co_return;
      cancel(self->stopWatch_);
      if (!accepted && !self->run->steering.isEmpty() && !self->run->stopped) {
        const QString message = self->run->steering;
        self->run->steering.clear();
        const QString steering = Rules::steeringPrompt(message);
        const QString stopReason = co_await self->runtime_->prompt(steering);
        if (!self || !self->runtime_) co_return;
        if (self->run) self->run->failure = Rules::turnLimitReached(stopReason);
        continue;
      }
      self->run->ending = true;
      cancel(self->monitor_);
      const std::shared_ptr<StepTimeline> road = self->lastRoad_;
      StepTimeline::Span retirementStep(road, QStringLiteral("retirement"));
      co_await self->runtime_->endAssignment();
      retirementStep.end();
      if (!self || !self->holds(epoch, id)) co_return;
      const QString lease = self->run->lease;
      StepTimeline::Span settleStep(road, QStringLiteral("settlement"));
      settling = true;
      co_await self->settle(id, lease, epoch);
      co_return;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) std::rethrow_exception(failure);
  co_await self->failedPass(epoch, id, failure, settling);
}

QCoro::Task<> VozaLocalExecutor::failedPass(QUuid epoch, QString id, std::exception_ptr error,
                                            bool settlementFailed) {
  QPointer<VozaLocalExecutor> self(this);
  if (!holds(epoch, id)) std::rethrow_exception(error);
  run->ending = true;
  cancel(monitor_);
  if (run->stopped) {
    co_await stoppedPass(epoch, id);
    co_return;
  }
  // The owner reads one reason for the failed run, in the banner and in the
  // saved conversation alike: the system's own sentence when it has one (the
  // model service's reason among them), read before the assignment ends.
  QString sentence;
  try {
    std::rethrow_exception(error);
  } catch (const SylvarinError& owned) {
    sentence = owned.description();
  } catch (...) {
  }
  if (sentence.isEmpty() && runtime_) sentence = runtime_->upstreamReason();
  run->failure = sentence;
  const bool mail = Rules::isMailReviewKind(run->kind);
  try {
    QCoro::Task<> persisting = persist(QStringLiteral("needsReview"));
    co_await std::move(persisting);
  } catch (...) {
  }
  if (!self) std::rethrow_exception(error);
  if (self->runtime_) co_await self->runtime_->endAssignment();
  if (!self || !self->holds(epoch, id)) std::rethrow_exception(error);
  const QString intent =
      receiptPath(*self->accountRoot_, Rules::completionIntentName(id, self->run->artifactID));
  const bool intentWritten = co_await ExecutionReceipts::Line::exists(intent);
  if (!self || !self->holds(epoch, id)) std::rethrow_exception(error);
  if (!intentWritten) {
    bool settled = false;
    try {
      QCoro::Task<> settling = self->settleAgain(epoch, id, settlementFailed ? error : std::exception_ptr());
      co_await std::move(settling);
      settled = true;
    } catch (...) {
    }
    if (!self) std::rethrow_exception(error);
    // The service's record was read and the run is over there (completed by
    // its saved reply, or reported failed just now with its reason): this
    // failure cost this execution alone. The worker stays on, and the next
    // queued execution is claimed; the owner reads why this one failed. A
    // failure of settling alone (a passing fault on the service's record)
    // says nothing about the run, so it is not shown.
    if (settled && !self->holds(epoch, id)) {
      const bool reported = co_await ExecutionReceipts::Line::exists(intent);
      if (!self) std::rethrow_exception(error);
      // A conversation's run has its reason told to that conversation
      // (`runFailed`, from the settling); only a run with no conversation of
      // its own to show it in is the queue's notice.
      if (reported && !settlementFailed && self->generation_ == epoch && self->notice && (mail || !self->runFailed))
        self->notice(failureSentence(error));
      co_return;
    }
  }
  // The outcome could not be learnt: held for review, and looked at again
  // until the service's record settles it.
  if (self->generation_ == epoch) self->quarantineFor(error);
  std::rethrow_exception(error);
}

// A passing fault on the service's record met by settling after the turn is
// that read's first attempt: it is read once more after the first wait, not
// at once. Any other failed pass settles once. Not a coroutine: the attempt's
// captures are made outside one.
QCoro::Task<> VozaLocalExecutor::settleAgain(QUuid epoch, QString id, std::exception_ptr failedRead) {
  QPointer<VozaLocalExecutor> self(this);
  const bool readAgain = failedRead && passingFault(failedRead);
  auto first = std::make_shared<std::exception_ptr>(readAgain ? failedRead : std::exception_ptr());
  auto attempt = [self, epoch, id, first]() -> QCoro::Task<> {
    if (*first) std::rethrow_exception(std::exchange(*first, std::exception_ptr()));
    if (!self || !self->holds(epoch, id)) throw VezivudMCPError::accountChanged();
    return self->settle(id, self->run->lease, epoch);
  };
  RetryRoad road;
  road.wanted = [self, epoch, id] { return self && self->holds(epoch, id); };
  return retryPassingFaults(std::move(attempt), clock_, RetryBound::times(readAgain ? 2 : 1), std::move(road));
}

QCoro::Task<> VozaLocalExecutor::stoppedPass(QUuid epoch, QString id) {
  // Whatever the owner's stop made the start or the turn give up with (a
  // cancellation above all) is that stop: the run is reported terminated
  // and the queue goes on, with no quarantine. The stop watch has nothing
  // left to guard.
  QPointer<VozaLocalExecutor> self(this);
  cancel(stopWatch_);
  if (runtime_) co_await runtime_->endAssignment();
  if (!self || !self->holds(epoch, id)) co_return;
  std::exception_ptr failure;
  try {
    const QString lease = self->run->lease;
    co_await self->settle(id, lease, epoch);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure || !self) co_return;
  // The outcome could not be confirmed: held for review and looked at again,
  // which completes it as the owner's stop once the service answers.
  if (!self->holds(epoch, id)) co_return;
  self->quarantineFor(failure);
  std::rethrow_exception(failure);
}

// --- Records -----------------------------------------------------------------

QCoro::Task<QJsonObject> VozaLocalExecutor::projection(QString id, QString kind, QString worker, QString connection,
                                                       QUuid binding) {
  QPointer<Cloud> cloud = cloud_;
  if (!cloud) throw VezivudMCPError::accountChanged();
  const bool mail = Rules::isMailReviewKind(kind);
  if (mail && (!Rules::isUuidText(worker) || !Rules::isUuidText(connection))) throw VezivudMCPError::invalidResponse();
  const QString path =
      mail ? encodedQueryPath(QStringLiteral("/api/native/executions/") + idSegment(id),
                              {{QStringLiteral("connection_id"), connection}, {QStringLiteral("worker_id"), worker}})
           : QStringLiteral("/api/agents/") + idSegment(id);
  const QString method = QStringLiteral("GET");
  const std::optional<QJsonObject> noBody;
  const QMap<QString, QString> noHeaders;
  const std::optional<double> defaultTimeout;
  const QSet<int> noStatuses;
  const std::optional<QUuid> expected = binding;
  const QJsonObject reply = co_await cloud->json(path, method, noBody, noHeaders, defaultTimeout, noStatuses, expected);
  if (!mail) co_return reply;
  const QJsonObject execution = reply.value(QStringLiteral("execution")).toObject();
  static const QSet<QString> states = {QStringLiteral("queued"),    QStringLiteral("running"),
                                       QStringLiteral("stopping"),  QStringLiteral("completed"),
                                       QStringLiteral("failed"),    QStringLiteral("terminated")};
  const auto echoes = [&](const char* key, const QString& expected) {
    const QJsonValue value = execution.value(QLatin1String(key));
    return value.isString() && value.toString() == expected;
  };
  const QJsonValue state = execution.value(QStringLiteral("state"));
  if (vezivudInteger(reply.value(QStringLiteral("protocol"))) != 1 ||
      !reply.value(QStringLiteral("execution")).isObject() || !echoes("id", id) || !echoes("kind", kind) ||
      !echoes("worker_id", worker) || !echoes("connection_id", connection) || !state.isString() ||
      !states.contains(state.toString()))
    throw VezivudMCPError::invalidResponse();
  co_return QJsonObject{{QStringLiteral("job"), QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("state"), state}}}};
}

// --- Settling ----------------------------------------------------------------

QCoro::Task<> VozaLocalExecutor::settle(QString id, QString lease, QUuid epoch) {
  QPointer<VozaLocalExecutor> self(this);
  if (!run) throw VezivudMCPError::accountChanged();
  const Run held = *run;
  const std::shared_ptr<StepTimeline> road = lastRoad_;
  StepTimeline::Span readStep(road, QStringLiteral("settlement: service state"));
  QJsonObject record = co_await projection(id, held.kind, held.worker, held.connection, held.cloudSession);
  readStep.end();
  if (!self || !self->holds(epoch, id)) co_return;
  const QString root = *self->accountRoot_;
  QString failedWith;
  switch (Rules::settleStep(Rules::jobState(record), Rules::hasQuestion(record))) {
    case Rules::SettleStep::invalid:
      throw VezivudMCPError::invalidResponse();
    case Rules::SettleStep::complete: {
      const QJsonObject intent = Rules::completionIntent(*self->run, lease);
      failedWith = Rules::reportedFailure(intent);
      StepTimeline::Span intentStep(road, QStringLiteral("settlement: completion intent"));
      co_await save(intent, receiptPath(root, Rules::completionIntentName(id, self->run->artifactID)));
      intentStep.end();
      if (!self || !self->holds(epoch, id)) co_return;
      self->boundary(QStringLiteral("completion-intent-written"));
      QPointer<VezivudConnection> mcp = self->mcp_;
      if (!mcp) throw VezivudMCPError::reconnect();
      const QString completeTool = QStringLiteral("vezivud_complete_task");
      StepTimeline::Span completeStep(road, QStringLiteral("settlement: completion"));
      co_await mcp->tool(completeTool, intent);
      completeStep.end();
      if (!self || self->generation_ != epoch) co_return;
      StepTimeline::Span finalStep(road, QStringLiteral("settlement: final state"));
      record = co_await self->projection(id, held.kind, held.worker, held.connection, held.cloudSession);
      finalStep.end();
      if (!self || self->generation_ != epoch) throw VezivudMCPError::invalidResponse();
      if (!Rules::isFinalState(Rules::jobState(record))) throw VezivudMCPError::invalidResponse();
      break;
    }
    case Rules::SettleStep::finish:
      break;
  }
  if (!self->holds(epoch, id)) co_return;
  const bool final = Rules::isFinalState(Rules::jobState(record));
  StepTimeline::Span removalStep(road, QStringLiteral("settlement: receipt removal"));
  co_await ExecutionReceipts::Line::remove(receiptPath(root, unfinishedName));
  removalStep.end();
  if (!self || !self->holds(epoch, id)) co_return;
  self->boundary(QStringLiteral("receipt-removed"));
  self->releaseRun();
  self->nextClaim_ = Clock::TimePoint::min();
  // Over for good at the service: its folders may go once they are old.
  if (final) spawn(markFinalAndPrune(root, id));
  if (!failedWith.isEmpty() && self->runFailed) self->runFailed(id, failedWith);
  if (self->ended) self->ended(id);
}

}  // namespace sylvarin
