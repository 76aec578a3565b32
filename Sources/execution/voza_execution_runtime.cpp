// The execution runtime's life: its making and ending, and the retirement
// of its assignment and warm connection (a cancellation, a retirement chained
// after the one before, the close).
#include "execution/voza_execution_runtime.h"

#include "execution/voza_execution_runtime_parts.h"
#include "platform/strict_uuid.h"

#include <utility>

namespace sylvarin {

VozaExecutionRuntime::VozaExecutionRuntime(Clock& clock, ExecutionPartMakers makers, QObject* parent)
    : QObject(parent),
      configurationIntent(randomUuid()),
      clock_(clock),
      makers_(std::move(makers)),
      generation_(randomUuid()) {
  const ExecutionPartMakers real = ExecutionPartMakers::real();
  if (!makers_.preparation) makers_.preparation = real.preparation;
  if (!makers_.broker) makers_.broker = real.broker;
}

VozaExecutionRuntime::~VozaExecutionRuntime() {
  preparationExpiry_.cancel();
  // Gone without close() (its owner went without a shutdown): the parts it
  // still holds are retired all the same, by the retirement's own task. A
  // wait of an assignment (its prompt) may hold the last reference to them
  // and end later, and a bridge let go there with a request still in flight
  // would be destroyed unstopped, under its own forwarding. The owner's
  // callbacks go first: its members may already be gone.
  update = nullptr;
  permission = nullptr;
  permissionsEnded = nullptr;
  configuration.reset();
  if (current_ || prepared_) VozaExecutionRuntime::beginRetirement();
}

// ---- retirement --------------------------------------------------------

QCoro::Task<> VozaExecutionRuntime::Impl::chainedRetirement(CancellationToken, SharedTask<void> previous,
                                                            std::shared_ptr<Prep> prep, std::shared_ptr<Work> work) {
  QCoro::Task<> waiting = settle(previous);
  co_await std::move(waiting);
  if (prep) {
    QCoro::Task<> retiring = retirePreparation(prep);
    co_await std::move(retiring);
  }
  if (work) {
    QCoro::Task<> retiring = retireAssignment(work);
    co_await std::move(retiring);
  }
}

QCoro::Task<> VozaExecutionRuntime::Impl::retireAssignment(std::shared_ptr<Work> work) {
  if (!work->retirement.isValid()) {
    work->retirement = SharedTask<void>::start(&Impl::assignmentRetirementBody, work);
  }
  SharedTask<void> retirement = work->retirement;
  QCoro::Task<> waiting = settle(retirement);
  co_await std::move(waiting);
}

QCoro::Task<> VozaExecutionRuntime::Impl::assignmentRetirementBody(CancellationToken, std::shared_ptr<Work> work) {
  work->preparation->context->close();
  QCoro::Task<> pause = settle(work->generationPause);
  co_await std::move(pause);
  std::shared_ptr<ExecutionToolHost> gateway = work->gateway;
  QCoro::Task<> retiring = gateway->retire();
  co_await std::move(retiring);
  // The socket goes before the agent program and its bridge.
  work->broker->stop();
  QCoro::Task<> preparation = retirePreparation(work->preparation);
  co_await std::move(preparation);
}

QCoro::Task<> VozaExecutionRuntime::Impl::retireGateway(CancellationToken, std::shared_ptr<ExecutionToolHost> gateway) {
  QCoro::Task<> retiring = gateway->retire();
  co_await std::move(retiring);
}

SharedTask<void> VozaExecutionRuntime::beginCancellation() {
  const std::shared_ptr<Assignment> work = current_;
  if (!work) return SharedTask<void>();
  Impl::clearPreview(*this, *work);
  work->cancelled = true;
  Impl::cancelApprovals(*work);
  work->preparation->context->close();
  work->gateway->revokeAdmission();
  work->preparation->agent->cancel();
  if (permissionsEnded) permissionsEnded();
  return SharedTask<void>::start(&Impl::retireGateway, work->gateway);
}

SharedTask<void> VozaExecutionRuntime::beginRetirement() {
  generation_ = randomUuid();
  const std::shared_ptr<Assignment> work = current_;
  // The preview of an accepted reply stays: it is the reply.
  if (work && !work->acceptedEnd) Impl::clearPreview(*this, *work);
  std::shared_ptr<Preparation> prep = std::move(prepared_);
  prepared_.reset();
  preparationExpiry_.cancel();
  preparationExpiry_ = SharedTask<void>();
  if (work) {
    work->cancelled = true;
    Impl::cancelApprovals(*work);
    work->preparation->context->close();
    work->gateway->revokeAdmission();
    work->preparation->agent->cancel();
  }
  current_.reset();
  if (permissionsEnded) permissionsEnded();
  retirement_ = SharedTask<void>::start(&Impl::chainedRetirement, retirement_, prep, work);
  return retirement_;
}

QCoro::Task<> VozaExecutionRuntime::endAssignment() {
  SharedTask<void> retirement = beginRetirement();
  QCoro::Task<> waiting = settle(retirement);
  co_await std::move(waiting);
}

QCoro::Task<> VozaExecutionRuntime::close() {
  configurationIntent = randomUuid();
  configuration.reset();
  SharedTask<void> retirement = beginRetirement();
  QCoro::Task<> waiting = settle(retirement);
  co_await std::move(waiting);
}

}  // namespace sylvarin
