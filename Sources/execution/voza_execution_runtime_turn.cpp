// One turn of the agent: its wait for a pause to end, the reply preview, the
// prompt and what a failed turn leaves (the failure record, the owner's
// sentence); the pause for the owner's instruction.
#include "execution/voza_execution_runtime.h"

#include "cloud/sylvarin_error.h"
#include "cloud/voza_error.h"
#include "execution/voza_execution_runtime_parts.h"
#include "platform/strict_uuid.h"

#include <QMap>

#include <exception>
#include <utility>

namespace sylvarin {

namespace {

const QString upstreamSentence =
    QStringLiteral("The AI response was interrupted. Review this conversation before retrying.");
// A run whose tool result could not be confirmed is reported failed, never
// as paused: nothing of it goes on by itself.
const QString sourceSentence = QStringLiteral(
    "The task failed because an operation could not be confirmed. Review the conversation before continuing.");
const QString interruptedSentence = QStringLiteral(
    "A local command was interrupted by the owner. Review its retained result before continuing.");
const QString refusedSentence = QStringLiteral(
    "The agent no longer has the complete original context. Review this conversation before continuing.");

}  // namespace

QCoro::Task<QString> VozaExecutionRuntime::prompt(QString text) {
  std::shared_ptr<Assignment> work = current_;
  if (!work || !work->session || work->cancelled) throw VozaError::invalidConnection();
  QPointer<VozaExecutionRuntime> self(this);
  const VozaAgentSession session = *work->session;
  const QUuid generation = generation_;
  auto stillOurs = [&self, &work, generation] {
    return self && self->generation_ == generation && self->current_ == work;
  };

  for (;;) {
    const QUuid revision = work->pauseRevision;
    QCoro::Task<> waiting = settle(work->generationPause);
    co_await std::move(waiting);
    if (!stillOurs() || work->cancelled) throw OperationCancelled();
    if (work->pauseRevision == revision) break;
  }

  const std::shared_ptr<StepTimeline> road = timeline;
  std::shared_ptr<ModelContextGuard> context = work->preparation->context;
  context->notePrompt(text);
  Impl::clearPreview(*this, *work);

  if (work->gateway->isStandard()) {
    const QUuid revision = work->previewRevision;
    const std::weak_ptr<Assignment> weak = work;
    const QString sessionId = session.id;
    // Called on the bridge's thread: it only queues the main-thread check.
    auto preview = [self, weak, revision, generation, sessionId](QString reply) {
      onMainThread([self, weak, revision, generation, sessionId, reply] {
        Impl::deliverPreview(self, weak, revision, generation, sessionId, reply);
      });
    };
    std::shared_ptr<ExecutionBridge> bridge = work->preparation->bridge;
    StepTimeline::Span step(road, QStringLiteral("reply preview"));
    QCoro::Task<> installing = bridge->setReplyPreview(preview);
    co_await std::move(installing);
    if (!stillOurs() || work->cancelled) throw OperationCancelled();
  }

  std::exception_ptr failure;
  QString reason;
  try {
    std::shared_ptr<ExecutionAgent> agent = work->preparation->agent;
    StepTimeline::Span step(road, QStringLiteral("agent turn"));
    QCoro::Task<QString> turn = agent->prompt(session, text);
    reason = co_await std::move(turn);
    step.end();
    if (!stillOurs()) throw OperationCancelled();
    if (std::optional<QString> owner = Impl::sentence(*context, work->nativeInterrupted, true)) {
      throw SylvarinError::message(*owner);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    // Ending the pass cancels the turn that is still running: its
    // "cancelled" is this runtime's own doing and the pass ended as it should.
    if (work->gateway->hasAcceptedEnd()) co_return QStringLiteral("end_turn");
    co_return reason;
  }

  if (self && self->configuration) {
    std::shared_ptr<ExecutionBridge> bridge = work->preparation->bridge;
    QMap<QString, qint64> metadata;
    try {
      QCoro::Task<QMap<QString, qint64>> reading = bridge->failureMetadata();
      metadata = co_await std::move(reading);
    } catch (...) {
    }
    QCoro::Task<> recording = Impl::writeFailureMetadata(work, std::move(metadata));
    co_await std::move(recording);
  }
  // An accepted end of the pass wins over whatever the turn ran into.
  if (work->gateway->hasAcceptedEnd() && stillOurs()) co_return QStringLiteral("end_turn");
  if (std::optional<QString> owner = Impl::sentence(*context, work->nativeInterrupted, false)) {
    throw SylvarinError::message(*owner);
  }
  std::rethrow_exception(failure);
}

QString VozaExecutionRuntime::upstreamReason() const {
  if (!current_ || !current_->preparation->context->upstreamFailed()) return QString();
  return current_->preparation->context->upstreamReason();
}

QCoro::Task<bool> VozaExecutionRuntime::hasAcceptedEnd() {
  const std::shared_ptr<Assignment> work = current_;
  co_return work && work->gateway->hasAcceptedEnd();
}

// ---- pause -------------------------------------------------------------

QCoro::Task<> VozaExecutionRuntime::Impl::pauseBody(CancellationToken, std::shared_ptr<Work> work,
                                                    SharedTask<void> previous, QUuid token) {
  QCoro::Task<> waiting = settle(previous);
  co_await std::move(waiting);
  std::shared_ptr<ExecutionBridge> bridge = work->preparation->bridge;
  QCoro::Task<> interrupting = bridge->interruptGeneration();
  co_await std::move(interrupting);
  // A cancelled assignment keeps its bridge interrupted until retirement
  // stops it: nothing may reach the model for it any more.
  if (work->cancelled) co_return;
  QCoro::Task<> resuming = bridge->resumeGeneration();
  co_await std::move(resuming);
  work->preparation->context->resumeGeneration(token);
}

void VozaExecutionRuntime::pauseForInstruction() {
  if (std::shared_ptr<Assignment> work = current_) {
    Impl::clearPreview(*this, *work);
    Impl::cancelApprovals(*work);
    const std::shared_ptr<Preparation>& prep = work->preparation;
    if (work->gateway->interruptWorkspace()) {
      // A stopped local command ends the assignment: its result needs the
      // owner's review before anything goes on.
      work->nativeInterrupted = true;
      work->cancelled = true;
      prep->context->close();
      work->gateway->revokeAdmission();
    } else {
      work->pauseRevision = randomUuid();
      const QUuid token = prep->context->pauseGeneration();
      SharedTask<void> previous = work->generationPause;
      work->generationPause = SharedTask<void>::start(&Impl::pauseBody, work, previous, token);
    }
    prep->agent->cancel();
  }
  if (permissionsEnded) permissionsEnded();
}

// ---- files ------------------------------------------------------------

QCoro::Task<> VozaExecutionRuntime::Impl::writeFailureMetadata(std::shared_ptr<Work> shared,
                                                               QMap<QString, qint64> bridgeMetadata) {
  const Work& work = *shared;
  if (!work.artifactRoot) co_return;
  const ModelContextGuard& context = *work.preparation->context;
  QJsonObject object;
  for (auto it = bridgeMetadata.cbegin(); it != bridgeMetadata.cend(); ++it) object.insert(it.key(), it.value());
  object.insert(QStringLiteral("context_refused"), context.refused() ? 1 : 0);
  object.insert(QStringLiteral("tool_source_unavailable"), context.sourceFailed() ? 1 : 0);
  object.insert(QStringLiteral("upstream_unavailable"), context.upstreamFailed() ? 1 : 0);
  const QMap<QString, qint64> audit = context.audit();
  for (auto it = audit.cbegin(); it != audit.cend(); ++it) object.insert(it.key(), it.value());
  // Exclusive creation: the first failure's record stays. Awaited before
  // the failure is reported; a write that fails costs only the record.
  try {
    QCoro::Task<> writing =
        writeRecord(compact(object), *work.artifactRoot + QStringLiteral("/failure-metadata.json"));
    co_await std::move(writing);
  } catch (...) {
  }
}

std::optional<QString> VozaExecutionRuntime::Impl::sentence(const ModelContextGuard& context, bool nativeInterrupted,
                                                            bool withInterruption) {
  if (context.upstreamFailed()) {
    // What the model service said (its error message, a refusal's
    // status) or the bound it overran; only a bare cut of the answer
    // keeps the general sentence.
    const QString reason = context.upstreamReason();
    return reason.isEmpty() ? upstreamSentence : reason;
  }
  if (context.sourceFailed()) return context.sourceReason().isEmpty() ? sourceSentence : context.sourceReason();
  if (withInterruption && nativeInterrupted) return interruptedSentence;
  if (context.refused()) return refusedSentence;
  return std::nullopt;
}

}  // namespace sylvarin
