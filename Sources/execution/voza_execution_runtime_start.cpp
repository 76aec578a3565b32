// The start of an assignment: its run folder, instructions, workspace tools
// and tool host socket, the warm connection it takes (or the agent relaunched
// for its tools), the agent session, and the handlers the start installs.
#include "execution/voza_execution_runtime.h"

#include "cloud/voza_error.h"
#include "execution/voza_execution_runtime_parts.h"
#include "platform/cancellation_token.h"
#include "platform/spawn.h"
#include "platform/strict_uuid.h"
#include "toolhost/vezivud_execution_gateway.h"

#include <QDateTime>
#include <QJsonArray>

#include <exception>
#include <utility>

namespace sylvarin {

namespace {

// The answer nests one outcome inside another: {"outcome":{"outcome":"cancelled"}}. routeAgent
// gives it to each permission request that nobody can decide any more, so the agent is not left
// waiting.
QJsonObject cancelledAnswer() {
  return QJsonObject{{QStringLiteral("outcome"), QJsonObject{{QStringLiteral("outcome"), QStringLiteral("cancelled")}}}};
}

// Parsing alone is not enough: the text must equal what formatUuid writes for the parsed value.
// The id becomes a folder name in start(), and one id must not lead to two spellings of the same
// folder.
bool isCanonicalLowerUuid(const QString& text) {
  const std::optional<QUuid> parsed = parseStrictUuid(text);
  return parsed && formatUuid(*parsed) == text;
}

}  // namespace

// ---- handlers installed by a start ----------------------------------------

void VozaExecutionRuntime::Impl::refusal(QPointer<Runtime> self, std::weak_ptr<Work> weak) {
  std::shared_ptr<Work> work = weak.lock();
  // The call was queued and may arrive after the assignment has ended or another has begun. Only
  // the assignment that is still current may be cancelled by it.
  if (!self || !work || self->current_ != work) return;
  // Set before the agent is cancelled, because the handlers from routeAgent test this flag:
  // updates that still come in are dropped and permission requests are answered as cancelled.
  work->cancelled = true;
  cancelApprovals(*work);
  work->gateway->revokeAdmission();
  work->preparation->agent->cancel();
  if (self->permissionsEnded) self->permissionsEnded();
}

// The counterpart of refusal for a pass that ended as it should: it marks the end as accepted and
// stops the bridge, but leaves the gateway's admission as it is.
QCoro::Task<> VozaExecutionRuntime::Impl::passEnded(QPointer<Runtime> self, std::weak_ptr<Work> weak) {
  std::shared_ptr<Work> work = weak.lock();
  if (!self || !work || self->current_ != work) co_return;
  work->acceptedEnd = true;
  work->cancelled = true;
  cancelApprovals(*work);
  work->preparation->agent->cancel();
  if (self->permissionsEnded) self->permissionsEnded();
  // A copy of the pointer keeps the bridge alive during the wait, whatever happens to the
  // assignment. The runtime is not touched after this point.
  std::shared_ptr<ExecutionBridge> bridge = work->preparation->bridge;
  QCoro::Task<> stopping = bridge->stop();
  co_await std::move(stopping);
}

void VozaExecutionRuntime::Impl::routeAgent(QPointer<Runtime> self, const std::shared_ptr<Work>& work) {
  // The assignment owns the preparation, which owns the agent, which stores these handlers. A
  // strong pointer in them would close that circle and none of the objects would ever be freed.
  std::weak_ptr<Work> weak = work;
  ExecutionAgent& agent = *work->preparation->agent;
  agent.update = [self, weak](const QString& sessionId, const QJsonObject& body) {
    std::shared_ptr<Work> held = weak.lock();
    if (self && held && self->current_ == held && !held->cancelled && self->update) self->update(sessionId, body);
  };
  agent.permission = [self, weak](const QJsonObject& params, ExecutionAgent::Answer answer) {
    std::shared_ptr<Work> held = weak.lock();
    // With no one to ask, the request is answered at once instead of being dropped, since the
    // agent waits for an answer.
    if (!self || !held || self->current_ != held || held->cancelled || !self->permission) {
      if (answer) answer(cancelledAnswer());
      return;
    }
    PermissionReply reply = [self, weak, answer](const QJsonObject& value) {
      std::shared_ptr<Work> later = weak.lock();
      if (!answer) return;
      // The owner may decide long after the request was made. A decision for an assignment that
      // has since been cancelled or replaced is turned into "cancelled", even if it was an
      // approval.
      if (self && later && self->current_ == later && !later->cancelled) {
        answer(value);
      } else {
        answer(cancelledAnswer());
      }
    };
    self->permission(params, PermissionOrigin::agent, reply);
  };
  agent.permissionsEnded = [self, weak] {
    std::shared_ptr<Work> held = weak.lock();
    // Unlike the two handlers above, this one does not test held->cancelled: the end of
    // permissions matters for a cancelled assignment too.
    if (self && held && self->current_ == held && self->permissionsEnded) self->permissionsEnded();
  };
}

// ---- steps of a start ------------------------------------------------------

// The instructions the agent starts with, and the owner's first one when the
// claim carries it, as the context guard is to check them.
void VozaExecutionRuntime::Impl::noteInstructions(const std::shared_ptr<Prep>& prep, const Configuration& config,
                                                  const std::optional<QJsonObject>& initialOwnerInstruction) {
  prep->context->noteInstructions(config.instructionText);
  if (initialOwnerInstruction) {
    const QJsonValue id = initialOwnerInstruction->value(QStringLiteral("message_id"));
    const QJsonValue text = initialOwnerInstruction->value(QStringLiteral("instruction"));
    // An instruction without a text id or body fails the whole start, while a bad file list does
    // not.
    if (!id.isString() || !text.isString()) throw VozaError::invalidResponse();
    QJsonArray files;
    const QJsonValue given = initialOwnerInstruction->value(QStringLiteral("files"));
    if (given.isArray()) {
      const QJsonArray list = given.toArray();
      bool objects = true;
      // All or nothing: with one entry that is not an object, as in [{...}, "x"], the list is
      // dropped and the instruction is noted with no files.
      for (const QJsonValue& file : list) objects = objects && file.isObject();
      if (objects) files = list;
    }
    prep->context->noteOwnerInstruction(id.toString(), text.toString(), files);
  }
}

// The workspace tools of the assignment's folder, their commands asked of the
// owner, and the context bound that ends the pass.
void VozaExecutionRuntime::Impl::installTools(QPointer<Runtime> self, const std::weak_ptr<Work>& weak,
                                              QUuid generation, const std::shared_ptr<ExecutionToolHost>& gateway,
                                              const Configuration& config, const QString& folder,
                                              const std::shared_ptr<Prep>& prep) {
  // The approval callback carries the generation and a weak assignment, so that Impl::approve can
  // tell which start a command belongs to.
  gateway->installWorkspaceTools(
      config.agent.workspace, folder, config.node, config.commandLauncher, config.protectedLocations,
      config.readOnly, [self, weak, generation](NativeCommandApproval command) -> QCoro::Task<bool> {
        return Impl::approve(self, weak, generation, std::move(command));
      });
  gateway->enforceContext(prep->context, [self, weak] {
    // passEnded reads and changes the runtime's state, so it is queued for the main thread. It is
    // a coroutine nobody here waits for, hence spawn.
    onMainThread([self, weak] { spawn(Impl::passEnded(self, weak)); });
  });
}

QJsonObject VozaExecutionRuntime::Impl::sessionRecord(const Configuration& config,
                                                      const std::shared_ptr<ExecutionToolHost>& gateway,
                                                      const VozaAgentSession& session) {
  // The authority tells a later reader how far to rely on the limit: connect asks the agent to
  // verify it only for the provider tested here.
  return QJsonObject{
      {QStringLiteral("context_limit_authority"), config.provider.isVextrel()
                                                      ? QStringLiteral("verified-private-model")
                                                      : QStringLiteral("voza-runtime-assumption")},
      {QStringLiteral("execution_id"), gateway->executionID()},
      {QStringLiteral("voza_session_id"), session.id},
      {QStringLiteral("reported_context_limit"), session.contextLimit}};
}

// ---- the start --------------------------------------------------------------

QCoro::Task<VozaAgentSession> VozaExecutionRuntime::start(std::shared_ptr<VezivudExecutionGateway> gateway,
                                                         QString artifactID,
                                                         std::optional<QJsonObject> initialOwnerInstruction) {
  if (!gateway) throw VozaError::invalidConnection();
  // The null test above has to come first, since the pointer is moved into the host here.
  std::shared_ptr<ExecutionToolHost> host = ExecutionToolHost::of(std::move(gateway));
  return start(std::move(host), std::move(artifactID), std::move(initialOwnerInstruction));
}

QCoro::Task<VozaAgentSession> VozaExecutionRuntime::start(std::shared_ptr<ExecutionToolHost> gateway,
                                                         QString artifactID,
                                                         std::optional<QJsonObject> initialOwnerInstruction) {
  // From this test to the wait for the previous retirement nothing suspends. current_ is therefore
  // set before other code can run, and a second start arriving during any later wait is turned
  // away here.
  if (!gateway || !isCanonicalLowerUuid(artifactID) || current_ || !configuration) {
    throw VozaError::invalidConnection();
  }
  QPointer<VozaExecutionRuntime> self(this);
  // Copied before the first wait: a configuration replaced while this start is suspended does not
  // mix with the one it began with.
  const Configuration config = *configuration;
  const QUuid generation = generation_;
  const SharedTask<void> previous = retirement_;
  const std::shared_ptr<StepTimeline> road = timeline;

  std::shared_ptr<Preparation> prep = prepared_ ? prepared_ : Impl::makePreparation(*this, config.agent.model);
  // Taking the connection out of prepared_ is what stops expiryBody from retiring it, even when
  // its sleep has already ended. Cancelling the timer then merely ends it early.
  prepared_.reset();
  preparationExpiry_.cancel();
  preparationExpiry_ = SharedTask<void>();

  auto work = std::make_shared<Assignment>();
  work->broker = makers_.broker();
  work->gateway = gateway;
  work->preparation = prep;
  work->previewRevision = randomUuid();
  // pauseForInstruction replaces this id at each pause. prompt compares it before and after its
  // wait, to notice a pause that began meanwhile.
  work->pauseRevision = randomUuid();
  work->approvalEpoch = randomUuid();
  current_ = work;
  const std::weak_ptr<Assignment> weak = work;

  // The guard may call this under its own lock on the relay's thread: it
  // only queues the main-thread task.
  auto refusal = [self, weak] { onMainThread([self, weak] { Impl::refusal(self, weak); }); };
  // A warm context existed before this handler did. When the call returns true the handler is run
  // from here, through the same main-thread queue.
  if (prep->context->setRefusalHandler(refusal)) refusal();

  {
    StepTimeline::Span step(road, QStringLiteral("previous retirement"));
    QCoro::Task<> waiting = settle(previous);
    co_await std::move(waiting);
  }
  // Does not look at work->cancelled. A cancelled assignment goes on to the first check(true)
  // inside the try, whose failure path retires it.
  if (!self || self->generation_ != generation || self->current_ != work) throw OperationCancelled();

  // Used after the waits below, since during each of them the runtime can be destroyed, the
  // assignment retired or a refusal delivered. `self` is captured by reference, so the check sees
  // the QPointer's present state.
  auto check = [&self, &work, generation](bool withCancelled) {
    if (!self || self->generation_ != generation || self->current_ != work || (withCancelled && work->cancelled)) {
      throw OperationCancelled();
    }
  };

  std::exception_ptr failure;
  VozaAgentSession session;
  try {
    Impl::routeAgent(self, work);

    StepTimeline::Span assignmentStep(road, QStringLiteral("assignment"));
    // The result is <root>/WorkspaceRuns/<execution id>/<artifact id>, the layout that runFolder
    // in VozaExecutorRules builds and leftoverRunFolder compares with.
    const QString folder = config.root + QStringLiteral("/WorkspaceRuns/") + gateway->executionID() +
                           QLatin1Char('/') + artifactID;
    // created_at is in seconds with a fraction: 1700000000500 milliseconds become 1700000000.5.
    const QJsonObject assignment{
        {QStringLiteral("created_at"), static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0},
        {QStringLiteral("execution_id"), gateway->executionID()},
        {QStringLiteral("workspace"), config.agent.workspace}};
    {
      QCoro::Task<> making = makeRunFolder(folder, compact(assignment));
      co_await std::move(making);
    }
    // Set only once the folder exists. writeFailureMetadata writes nothing while this is unset.
    work->artifactRoot = folder;
    assignmentStep.end();
    check(true);

    Impl::noteInstructions(prep, config, initialOwnerInstruction);

    StepTimeline::Span toolsStep(road, QStringLiteral("workspace tools"));
    Impl::installTools(self, weak, generation, gateway, config, folder, prep);

    toolsStep.end();
    std::shared_ptr<ExecutionToolHost> host = gateway;
    StepTimeline::Span brokerStep(road, QStringLiteral("broker"));
    // The callback holds the tool host itself, so a message arriving at the socket finds it alive
    // for as long as the broker keeps the callback.
    const QString socket = work->broker->start([host](QByteArray message) { return host->receive(std::move(message)); });
    brokerStep.end();
    check(true);

    const QStringList allowed = prefixed(gateway->modelToolNames());
    // For a cold connection this begins the setup with exactly these tools. For a warm one it does
    // nothing, and the wait below joins the setup already under way.
    Impl::startPreparation(*this, prep, config, allowed);
    {
      StepTimeline::Span step(road, QStringLiteral("waiting for the warm connection"));
      SharedTask<void> setup = prep->setup;
      QCoro::Task<> waiting = setup.wait();
      co_await std::move(waiting);
    }
    if (road) {
      // The preparation timed its steps on its own timeline, perhaps before this assignment
      // existed. They are copied with their original start and end.
      for (const StepTimeline::Step& step : prep->steps->steps()) road->record(step.name, step.start, step.end);
    }
    check(true);

    // A warm agent program approved for every native tool is kept even when
    // this policy offers fewer: the tool host serves only its policy's tools,
    // so nothing beyond them is reachable through the approval.
    bool covered = true;
    // With a, b and c approved, a policy offering a and c is covered; one offering a and d is not,
    // and the agent is relaunched.
    for (const QString& name : allowed) covered = covered && prep->approved.contains(name);
    if (!covered) {
      StepTimeline::Span step(road, QStringLiteral("agent relaunch"));
      // The bridge and its endpoint are kept; only the agent is connected again. The new token is
      // never cancelled, so a retirement reaches this call through prep->cancelled.
      QCoro::Task<> connecting = Impl::connect(prep, config, allowed, CancellationToken());
      co_await std::move(connecting);
      prep->approved = allowed;
      check(true);
    }

    {
      StepTimeline::Span step(road, QStringLiteral("bridge diagnostics"));
      std::shared_ptr<ExecutionBridge> bridge = prep->bridge;
      // Only possible now: a warm bridge was started before this run's folder existed.
      QCoro::Task<> diagnostics = bridge->setDiagnostics(folder);
      co_await std::move(diagnostics);
    }
    check(true);

    {
      StepTimeline::Span step(road, QStringLiteral("ACP session"));
      std::shared_ptr<ExecutionAgent> agent = prep->agent;
      // The agent is told to run the proxy with the broker's socket as its argument, which ties
      // its tool calls to the broker started above.
      VozaMCPCommand mcp{QStringLiteral("vezivud"), config.proxy, QStringList{socket}};
      QCoro::Task<VozaAgentSession> creating = agent->createSession(std::move(mcp));
      session = co_await std::move(creating);
    }
    check(true);

    const QJsonObject record = Impl::sessionRecord(config, gateway, session);
    StepTimeline::Span recordStep(road, QStringLiteral("session record"));
    {
      QCoro::Task<> recording = writeRecord(compact(record), folder + QStringLiteral("/session.json"));
      co_await std::move(recording);
    }
    recordStep.end();
    check(true);
    // Set last, because prompt refuses to run without it: no turn can begin before the record is
    // written and the last check has passed.
    work->session = session;
  } catch (...) {
    // Only stored here, since C++ does not allow co_await inside a catch handler and the
    // retirement below has to wait.
    failure = std::current_exception();
  }
  if (!failure) co_return session;
  // Whatever a part reported after a retirement began (a transport closed
  // under its start, a bridge stopped under its start) is that retirement.
  if (!self || self->generation_ != generation || self->current_ != work) {
    failure = std::make_exception_ptr(OperationCancelled());
  }

  // While the assignment is still current, the runtime's own retirement takes it down. Otherwise
  // current_ has moved on, or the runtime is gone, and this start retires its own parts directly.
  if (self && self->current_ == work) {
    SharedTask<void> retirement = self->beginRetirement();
    QCoro::Task<> waiting = settle(retirement);
    co_await std::move(waiting);
  } else {
    QCoro::Task<> retiring = Impl::retireAssignment(work);
    co_await std::move(retiring);
  }
  // Thrown after the retirement wait, so the caller hears of the failure once that wait is over.
  std::rethrow_exception(failure);
}

}  // namespace sylvarin
