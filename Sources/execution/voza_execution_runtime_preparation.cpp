// The warm model connection: the bridge with its upstream open and the agent
// program started ahead of an assignment, its expiry and its retirement.
#include "execution/voza_execution_runtime.h"

#include "execution/voza_execution_runtime_parts.h"
#include "platform/cancellation_token.h"
#include "toolhost/vezivud_execution_gateway.h"

#include <QPointer>
#include <QUrl>

#include <utility>

namespace sylvarin {

// Builds a preparation without starting it. The parts come from the runtime's makers and are moved
// in; setup stays unset, and startPreparation takes that as the sign that nothing has been
// launched yet.
auto VozaExecutionRuntime::Impl::makePreparation(Runtime& self, const QString& model) -> std::shared_ptr<Prep> {
  ExecutionPreparationParts parts = self.makers_.preparation(model);
  auto prep = std::make_shared<Prep>();
  prep->agent = std::move(parts.agent);
  prep->bridge = std::move(parts.bridge);
  prep->context = std::move(parts.context);
  return prep;
}

void VozaExecutionRuntime::Impl::startPreparation(Runtime& self, const std::shared_ptr<Prep>& prep,
                                                  const Configuration& config, const QStringList& approved) {
  // A valid setup means the connection was already started, so a second call changes nothing and
  // prep->approved keeps the first caller's list. start() relies on this: it calls here for warm
  // and cold connections alike, then compares its own tools with prep->approved.
  if (prep->setup.isValid()) return;
  prep->approved = approved;
  // The task gets the retirement_ of this moment as its `previous`. A retirement begun later does
  // not hold this setup back.
  prep->setup = SharedTask<void>::start(&Impl::setupBody, prep, self.retirement_, config, approved);
}

// Everything comes in by value, so the coroutine frame owns it across the waits. The body never
// touches the runtime and can go on after the runtime is gone.
QCoro::Task<> VozaExecutionRuntime::Impl::setupBody(CancellationToken token, std::shared_ptr<Prep> prep,
                                                    SharedTask<void> previous, Configuration config,
                                                    QStringList approved) {
  // A new agent program and relay never start while the previous ones are
  // still stopping.
  QCoro::Task<> waiting = settle(previous);
  co_await std::move(waiting);
  token.throwIfCancelled();
  if (prep->cancelled) throw OperationCancelled();
  const QString folder = config.root + QStringLiteral("/model-relay");
  std::shared_ptr<ExecutionBridge> bridge = prep->bridge;
  LocalModelEndpoint endpoint;
  StepTimeline::Span bridgeStep(prep->steps, QStringLiteral("model bridge"));
  // Two ways to the model: a relay command run through the launcher, or the service URL opened
  // directly. Both yield the same kind of endpoint, so the rest of the setup does not depend on
  // the provider.
  if (config.provider.isVextrel()) {
    ModelRelayCommand command = ModelRelayCommand::vextrel(config.provider.payload, true);
    QCoro::Task<LocalModelEndpoint> starting =
        bridge->startConnection(std::move(command), config.launcher, folder, prep->context);
    endpoint = co_await std::move(starting);
  } else {
    QCoro::Task<LocalModelEndpoint> starting =
        bridge->start(QUrl(config.agent.serviceURL), config.provider.payload, config.agent.model, folder,
                      prep->context);
    endpoint = co_await std::move(starting);
  }
  bridgeStep.end();
  // The bridge start may have taken long enough for a retirement to begin. The endpoint is stored
  // only when the connection is still wanted, and connect refuses to run without one.
  token.throwIfCancelled();
  if (prep->cancelled) throw OperationCancelled();
  prep->endpoint = endpoint;
  StepTimeline::Span launchStep(prep->steps, QStringLiteral("agent launch"));
  QCoro::Task<> connecting = connect(prep, config, approved, token);
  co_await std::move(connecting);
}

QCoro::Task<> VozaExecutionRuntime::Impl::connect(std::shared_ptr<Prep> prep, Configuration config,
                                                  QStringList approved, CancellationToken token) {
  // Tested here as well because start() calls connect directly when it relaunches the agent,
  // without passing through the checks in setupBody.
  if (prep->cancelled || !prep->endpoint) throw OperationCancelled();
  VozaAgent::ConnectOptions options;
  options.executable = config.executable;
  options.launcher = config.launcher;
  options.root = config.root;
  // The agent program talks to the bridge only: its loopback address and
  // its own key, never the provider's.
  options.configuration = AgentConfiguration{prep->endpoint->url.toString(), config.agent.model,
                                             config.agent.workspace};
  options.key = prep->endpoint->key;
  options.contextLimit = config.contextLimit;
  options.instructions = config.instructions;
  options.hostTools = true;
  // Goes together with sessionRecord, which names the context limit as verified for this same
  // provider and as an assumption otherwise.
  options.verifyContextLimit = config.provider.isVextrel();
  options.approvedMCPTools = approved;
  std::shared_ptr<ExecutionAgent> agent = prep->agent;
  QCoro::Task<> connecting = agent->connect(std::move(options));
  co_await std::move(connecting);
  if (token.isCancelled() || prep->cancelled) {
    // The program just started is ours alone (nothing ran in between):
    // stop it now, or it would keep its lease with nobody to retire it.
    QCoro::Task<> closing = agent->close();
    co_await std::move(closing);
    throw OperationCancelled();
  }
}

// Can be called repeatedly: the first call starts the retirement, and later ones only wait for
// that same task.
QCoro::Task<> VozaExecutionRuntime::Impl::retirePreparation(std::shared_ptr<Prep> prep) {
  if (!prep->retirement.isValid()) {
    // The flag is set before anything is cancelled or closed, so setupBody and connect find it
    // whenever they next resume.
    prep->cancelled = true;
    prep->setup.cancel();
    prep->context->close();
    prep->retirement = SharedTask<void>::start(&Impl::preparationRetirementBody, prep);
  }
  SharedTask<void> retirement = prep->retirement;
  QCoro::Task<> waiting = settle(retirement);
  co_await std::move(waiting);
}

QCoro::Task<> VozaExecutionRuntime::Impl::preparationRetirementBody(CancellationToken, std::shared_ptr<Prep> prep) {
  // The agent program first, so that it never outlives the bridge it talks
  // to; a bridge start still running fails when the bridge stops.
  std::shared_ptr<ExecutionAgent> agent = prep->agent;
  QCoro::Task<> closing = agent->close();
  co_await std::move(closing);
  std::shared_ptr<ExecutionBridge> bridge = prep->bridge;
  QCoro::Task<> stopping = bridge->stop();
  co_await std::move(stopping);
  // Waited for last, so the retirement does not finish while setup is still running, including the
  // close that connect performs on an agent that came up too late.
  QCoro::Task<> setup = settle(prep->setup);
  co_await std::move(setup);
}

QCoro::Task<> VozaExecutionRuntime::Impl::expiryBody(CancellationToken token, QPointer<Runtime> self,
                                                     std::shared_ptr<Prep> prep, Clock* clock) {
  QCoro::Task<> sleeping = clock->sleepFor(std::chrono::duration_cast<Clock::Duration>(preparationLifetime), token);
  co_await std::move(sleeping);
  // start() empties prepared_ when it takes the connection, so a connection in use no longer
  // matches here and is left alone. The QPointer covers a runtime destroyed during the sleep.
  if (token.isCancelled() || !self || self->prepared_ != prep) co_return;
  // No wait lies between the test above and this reset, so start() cannot take a connection that
  // is about to be retired. The next line drops the runtime's handle to this very task, which has
  // done its waiting.
  self->prepared_.reset();
  self->preparationExpiry_ = SharedTask<void>();
  // The new task is handed the earlier retirement_ and takes its place, so whoever waits on
  // retirement_ from now on waits on this one. There is no assignment to retire, hence the empty
  // Work.
  SharedTask<void> retirement =
      SharedTask<void>::start(&Impl::chainedRetirement, self->retirement_, prep, std::shared_ptr<Work>());
  self->retirement_ = retirement;
  QCoro::Task<> waiting = settle(retirement);
  co_await std::move(waiting);
}

void VozaExecutionRuntime::prepareModelConnection() {
  // One connection at most is kept ahead, and none while an assignment is running.
  if (current_ || prepared_ || !configuration) return;
  std::shared_ptr<Preparation> prep = Impl::makePreparation(*this, configuration->agent.model);
  prepared_ = prep;
  // The assignment's policy is not known yet, so the agent is approved for every native tool name.
  // start() keeps it when its own tools are among them and relaunches it otherwise.
  Impl::startPreparation(*this, prep, *configuration, prefixed(VezivudExecutionGateway::nativeToolNames()));
  preparationExpiry_ = SharedTask<void>::start(&Impl::expiryBody, QPointer<VozaExecutionRuntime>(this), prep, &clock_);
}

}  // namespace sylvarin
