#include "execution/voza_execution_runtime.h"

#include "cloud/background_call.h"
#include "cloud/sylvarin_error.h"
#include "cloud/voza_error.h"
#include "platform/cancellation_token.h"
#include "platform/private_directory.h"
#include "platform/spawn.h"
#include "platform/strict_uuid.h"
#include "toolhost/vezivud_execution_gateway.h"
#include "workspace/native_workspace_command.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaObject>

#include <exception>
#include <utility>

namespace sylvarin {

namespace {

const QString upstreamSentence =
    QStringLiteral("The AI response was interrupted. Review this conversation before retrying.");
const QString sourceSentence = QStringLiteral(
    "The task paused because an operation could not be confirmed. Review the conversation before continuing.");
const QString interruptedSentence = QStringLiteral(
    "A local command was interrupted by the owner. Review its retained result before continuing.");
const QString refusedSentence = QStringLiteral(
    "The agent no longer has the complete original context. Review this conversation before continuing.");

QJsonObject cancelledAnswer() {
  return QJsonObject{{QStringLiteral("outcome"), QJsonObject{{QStringLiteral("outcome"), QStringLiteral("cancelled")}}}};
}

QJsonObject previewUpdate(const QString& text) {
  return QJsonObject{{QStringLiteral("sessionUpdate"), QStringLiteral("sylvarin_reply_preview")},
                     {QStringLiteral("text"), text}};
}

// Runs `work` on the main thread from its event loop, whichever thread asks.
// The application object lives as long as the process, so posting to it is
// safe from any thread; whatever `work` needs it checks itself there.
void onMainThread(std::function<void()> work) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

bool isCanonicalLowerUuid(const QString& text) {
  const std::optional<QUuid> parsed = parseStrictUuid(text);
  return parsed && formatUuid(*parsed) == text;
}

QByteArray compact(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

QStringList prefixed(const QStringList& names) {
  QStringList out;
  out.reserve(names.size());
  for (const QString& name : names) out.append(VozaExecutionRuntime::toolPrefix + name);
  return out;
}

// The run's records are made durable on a worker and awaited: the step that
// follows each one still finds it on the disk. Made outside any coroutine
// (GCC 12 miscompiles captures of lambdas made inside one).
QCoro::Task<> makeRunFolder(QString folder, QByteArray assignment) {
  return callInBackground([folder = std::move(folder), assignment = std::move(assignment)] {
    makePrivateDirectories(folder);
    NativeWorkspaceCommand::write(assignment, folder + QStringLiteral("/assignment.json"));
  });
}

QCoro::Task<> writeRecord(QByteArray bytes, QString path) {
  return callInBackground(
      [bytes = std::move(bytes), path = std::move(path)] { NativeWorkspaceCommand::write(bytes, path); });
}

// Waits for a task whose failure does not matter here.
QCoro::Task<> settle(SharedTask<void> task) {
  if (!task.isValid()) co_return;
  try {
    QCoro::Task<> waiting = task.wait();
    co_await std::move(waiting);
  } catch (...) {
  }
}

}  // namespace

struct VozaExecutionRuntime::Impl {
  using Runtime = VozaExecutionRuntime;
  using Prep = Runtime::Preparation;
  using Work = Runtime::Assignment;

  // ---- preparation -------------------------------------------------------

  static std::shared_ptr<Prep> makePreparation(Runtime& self, const QString& model) {
    ExecutionPreparationParts parts = self.makers_.preparation(model);
    auto prep = std::make_shared<Prep>();
    prep->agent = std::move(parts.agent);
    prep->bridge = std::move(parts.bridge);
    prep->context = std::move(parts.context);
    return prep;
  }

  static void startPreparation(Runtime& self, const std::shared_ptr<Prep>& prep, const Configuration& config,
                               const QStringList& approved) {
    if (prep->setup.isValid()) return;
    prep->approved = approved;
    prep->setup = SharedTask<void>::start(&Impl::setupBody, prep, self.retirement_, config, approved);
  }

  static QCoro::Task<> setupBody(CancellationToken token, std::shared_ptr<Prep> prep, SharedTask<void> previous,
                                 Configuration config, QStringList approved) {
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
    token.throwIfCancelled();
    if (prep->cancelled) throw OperationCancelled();
    prep->endpoint = endpoint;
    StepTimeline::Span launchStep(prep->steps, QStringLiteral("agent launch"));
    QCoro::Task<> connecting = connect(prep, config, approved, token);
    co_await std::move(connecting);
  }

  static QCoro::Task<> connect(std::shared_ptr<Prep> prep, Configuration config, QStringList approved,
                               CancellationToken token) {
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

  static QCoro::Task<> retirePreparation(std::shared_ptr<Prep> prep) {
    if (!prep->retirement.isValid()) {
      prep->cancelled = true;
      prep->setup.cancel();
      prep->context->close();
      prep->retirement = SharedTask<void>::start(&Impl::preparationRetirementBody, prep);
    }
    SharedTask<void> retirement = prep->retirement;
    QCoro::Task<> waiting = settle(retirement);
    co_await std::move(waiting);
  }

  static QCoro::Task<> preparationRetirementBody(CancellationToken, std::shared_ptr<Prep> prep) {
    // The agent program first, so that it never outlives the bridge it talks
    // to; a bridge start still running fails when the bridge stops.
    std::shared_ptr<ExecutionAgent> agent = prep->agent;
    QCoro::Task<> closing = agent->close();
    co_await std::move(closing);
    std::shared_ptr<ExecutionBridge> bridge = prep->bridge;
    QCoro::Task<> stopping = bridge->stop();
    co_await std::move(stopping);
    QCoro::Task<> setup = settle(prep->setup);
    co_await std::move(setup);
  }

  static QCoro::Task<> expiryBody(CancellationToken token, QPointer<Runtime> self, std::shared_ptr<Prep> prep,
                                  Clock* clock) {
    QCoro::Task<> sleeping = clock->sleepFor(std::chrono::duration_cast<Clock::Duration>(preparationLifetime), token);
    co_await std::move(sleeping);
    if (token.isCancelled() || !self || self->prepared_ != prep) co_return;
    self->prepared_.reset();
    self->preparationExpiry_ = SharedTask<void>();
    SharedTask<void> retirement =
        SharedTask<void>::start(&Impl::chainedRetirement, self->retirement_, prep, std::shared_ptr<Work>());
    self->retirement_ = retirement;
    QCoro::Task<> waiting = settle(retirement);
    co_await std::move(waiting);
  }

  // ---- retirement --------------------------------------------------------

  static QCoro::Task<> chainedRetirement(CancellationToken, SharedTask<void> previous, std::shared_ptr<Prep> prep,
                                         std::shared_ptr<Work> work) {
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

  static QCoro::Task<> retireAssignment(std::shared_ptr<Work> work) {
    if (!work->retirement.isValid()) {
      work->retirement = SharedTask<void>::start(&Impl::assignmentRetirementBody, work);
    }
    SharedTask<void> retirement = work->retirement;
    QCoro::Task<> waiting = settle(retirement);
    co_await std::move(waiting);
  }

  static QCoro::Task<> assignmentRetirementBody(CancellationToken, std::shared_ptr<Work> work) {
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

  static QCoro::Task<> retireGateway(CancellationToken, std::shared_ptr<ExecutionToolHost> gateway) {
    QCoro::Task<> retiring = gateway->retire();
    co_await std::move(retiring);
  }

  // ---- approvals and previews ----------------------------------------------

  static void cancelApprovals(Work& work) {
    work.approvalEpoch = randomUuid();
    std::map<QUuid, Promise<bool>> waiting = std::move(work.approvals);
    work.approvals.clear();
    // Answered from the event loop: the approvals' waiters resume there and
    // never inside the retirement or pause that cancelled them.
    for (auto& entry : waiting) {
      Promise<bool> promise = entry.second;
      onMainThread([promise]() mutable { promise.resolve(false); });
    }
  }

  static void clearPreview(Runtime& self, Work& work) {
    work.previewRevision = randomUuid();
    if (work.session && self.update) self.update(work.session->id, previewUpdate(QString()));
  }

  static bool allows(const QJsonObject& reply) {
    const QJsonValue outcome = reply.value(QStringLiteral("outcome"));
    if (!outcome.isObject()) return false;
    const QJsonObject body = outcome.toObject();
    return body.value(QStringLiteral("outcome")) == QJsonValue(QStringLiteral("selected")) &&
           body.value(QStringLiteral("optionId")) == QJsonValue(QStringLiteral("native-allow-once"));
  }

  static QCoro::Task<bool> approve(QPointer<Runtime> self, std::weak_ptr<Work> weak, QUuid epoch,
                                   NativeCommandApproval command) {
    std::shared_ptr<Work> work = weak.lock();
    if (!self || !work || self->generation_ != epoch || self->current_ != work || work->cancelled ||
        !self->permission) {
      co_return false;
    }
    const QUuid request = randomUuid();
    const QUuid snapshot = work->approvalEpoch;
    Promise<bool> answer;
    work->approvals.emplace(request, answer);
    QJsonArray arguments;
    for (const QString& argument : command.arguments) arguments.append(argument);
    const QJsonObject toolCall{{QStringLiteral("toolCallId"), command.id},
                               {QStringLiteral("title"), QStringLiteral("Run local command?")},
                               {QStringLiteral("program"), command.program},
                               {QStringLiteral("arguments"), arguments},
                               {QStringLiteral("workspace"), command.workspace}};
    const QJsonArray options{
        QJsonObject{{QStringLiteral("optionId"), QStringLiteral("native-allow-once")},
                    {QStringLiteral("kind"), QStringLiteral("allow_once")}},
        QJsonObject{{QStringLiteral("optionId"), QStringLiteral("native-decline")},
                    {QStringLiteral("kind"), QStringLiteral("reject_once")}}};
    const QJsonObject params{{QStringLiteral("toolCall"), toolCall}, {QStringLiteral("options"), options}};
    PermissionReply reply = [self, weak, request, epoch, snapshot](const QJsonObject& value) {
      std::shared_ptr<Work> held = weak.lock();
      if (!self || !held) return;
      auto found = held->approvals.find(request);
      if (found == held->approvals.end()) return;
      Promise<bool> promise = found->second;
      held->approvals.erase(found);
      const bool allowed = self->generation_ == epoch && self->current_ == held && !held->cancelled &&
                           held->approvalEpoch == snapshot && allows(value);
      onMainThread([promise, allowed]() mutable { promise.resolve(allowed); });
    };
    // Held across the wait: the map may be emptied while the sheet is open.
    self->permission(params, PermissionOrigin::runtime, reply);
    QCoro::Task<bool> waiting = answer.wait();
    const bool allowed = co_await std::move(waiting);
    co_return allowed;
  }

  static void deliverPreview(QPointer<Runtime> self, std::weak_ptr<Work> weak, QUuid revision, QUuid generation,
                             QString sessionId, QString text) {
    std::shared_ptr<Work> work = weak.lock();
    if (!self || !work || self->current_ != work || self->generation_ != generation ||
        work->previewRevision != revision || work->cancelled) {
      return;
    }
    const std::shared_ptr<ModelContextGuard>& context = work->preparation->context;
    if (!text.isEmpty() && (context->refused() || context->upstreamFailed())) return;
    if (self->update) self->update(sessionId, previewUpdate(text));
  }

  // ---- handlers installed by a start ----------------------------------------

  static void refusal(QPointer<Runtime> self, std::weak_ptr<Work> weak) {
    std::shared_ptr<Work> work = weak.lock();
    if (!self || !work || self->current_ != work) return;
    work->cancelled = true;
    cancelApprovals(*work);
    work->gateway->revokeAdmission();
    work->preparation->agent->cancel();
    if (self->permissionsEnded) self->permissionsEnded();
  }

  static QCoro::Task<> passEnded(QPointer<Runtime> self, std::weak_ptr<Work> weak) {
    std::shared_ptr<Work> work = weak.lock();
    if (!self || !work || self->current_ != work) co_return;
    work->acceptedEnd = true;
    work->cancelled = true;
    cancelApprovals(*work);
    work->preparation->agent->cancel();
    if (self->permissionsEnded) self->permissionsEnded();
    std::shared_ptr<ExecutionBridge> bridge = work->preparation->bridge;
    QCoro::Task<> stopping = bridge->stop();
    co_await std::move(stopping);
  }

  static void routeAgent(QPointer<Runtime> self, const std::shared_ptr<Work>& work) {
    std::weak_ptr<Work> weak = work;
    ExecutionAgent& agent = *work->preparation->agent;
    agent.update = [self, weak](const QString& sessionId, const QJsonObject& body) {
      std::shared_ptr<Work> held = weak.lock();
      if (self && held && self->current_ == held && !held->cancelled && self->update) self->update(sessionId, body);
    };
    agent.permission = [self, weak](const QJsonObject& params, ExecutionAgent::Answer answer) {
      std::shared_ptr<Work> held = weak.lock();
      if (!self || !held || self->current_ != held || held->cancelled || !self->permission) {
        if (answer) answer(cancelledAnswer());
        return;
      }
      PermissionReply reply = [self, weak, answer](const QJsonObject& value) {
        std::shared_ptr<Work> later = weak.lock();
        if (!answer) return;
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
      if (self && held && self->current_ == held && self->permissionsEnded) self->permissionsEnded();
    };
  }

  // ---- pause -------------------------------------------------------------

  static QCoro::Task<> pauseBody(CancellationToken, std::shared_ptr<Work> work, SharedTask<void> previous,
                                 QUuid token) {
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

  // ---- files ------------------------------------------------------------

  static QCoro::Task<> writeFailureMetadata(std::shared_ptr<Work> shared, QMap<QString, qint64> bridgeMetadata) {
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

  static std::optional<QString> sentence(const ModelContextGuard& context, bool nativeInterrupted,
                                         bool withInterruption) {
    if (context.upstreamFailed()) {
      // What the model service said (its error message, a refusal's
      // status) or the bound it overran; only a bare cut of the answer
      // keeps the general sentence.
      const QString reason = context.upstreamReason();
      return reason.isEmpty() ? upstreamSentence : reason;
    }
    if (context.sourceFailed()) return sourceSentence;
    if (withInterruption && nativeInterrupted) return interruptedSentence;
    if (context.refused()) return refusedSentence;
    return std::nullopt;
  }
};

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

void VozaExecutionRuntime::prepareModelConnection() {
  if (current_ || prepared_ || !configuration) return;
  std::shared_ptr<Preparation> prep = Impl::makePreparation(*this, configuration->agent.model);
  prepared_ = prep;
  Impl::startPreparation(*this, prep, *configuration, prefixed(VezivudExecutionGateway::nativeToolNames()));
  preparationExpiry_ = SharedTask<void>::start(&Impl::expiryBody, QPointer<VozaExecutionRuntime>(this), prep, &clock_);
}

QCoro::Task<VozaAgentSession> VozaExecutionRuntime::start(std::shared_ptr<VezivudExecutionGateway> gateway,
                                                         QString artifactID,
                                                         std::optional<QJsonObject> initialOwnerInstruction) {
  if (!gateway) throw VozaError::invalidConnection();
  std::shared_ptr<ExecutionToolHost> host = ExecutionToolHost::of(std::move(gateway));
  return start(std::move(host), std::move(artifactID), std::move(initialOwnerInstruction));
}

QCoro::Task<VozaAgentSession> VozaExecutionRuntime::start(std::shared_ptr<ExecutionToolHost> gateway,
                                                         QString artifactID,
                                                         std::optional<QJsonObject> initialOwnerInstruction) {
  if (!gateway || !isCanonicalLowerUuid(artifactID) || current_ || !configuration) {
    throw VozaError::invalidConnection();
  }
  QPointer<VozaExecutionRuntime> self(this);
  const Configuration config = *configuration;
  const QUuid generation = generation_;
  const SharedTask<void> previous = retirement_;
  const std::shared_ptr<StepTimeline> road = timeline;

  std::shared_ptr<Preparation> prep = prepared_ ? prepared_ : Impl::makePreparation(*this, config.agent.model);
  prepared_.reset();
  preparationExpiry_.cancel();
  preparationExpiry_ = SharedTask<void>();

  auto work = std::make_shared<Assignment>();
  work->broker = makers_.broker();
  work->gateway = gateway;
  work->preparation = prep;
  work->previewRevision = randomUuid();
  work->pauseRevision = randomUuid();
  work->approvalEpoch = randomUuid();
  current_ = work;
  const std::weak_ptr<Assignment> weak = work;

  // The guard may call this under its own lock on the relay's thread: it
  // only queues the main-thread task.
  auto refusal = [self, weak] { onMainThread([self, weak] { Impl::refusal(self, weak); }); };
  if (prep->context->setRefusalHandler(refusal)) refusal();

  {
    StepTimeline::Span step(road, QStringLiteral("previous retirement"));
    QCoro::Task<> waiting = settle(previous);
    co_await std::move(waiting);
  }
  if (!self || self->generation_ != generation || self->current_ != work) throw OperationCancelled();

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
    const QString folder = config.root + QStringLiteral("/WorkspaceRuns/") + gateway->executionID() +
                           QLatin1Char('/') + artifactID;
    const QJsonObject assignment{
        {QStringLiteral("created_at"), static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0},
        {QStringLiteral("execution_id"), gateway->executionID()},
        {QStringLiteral("workspace"), config.agent.workspace}};
    {
      QCoro::Task<> making = makeRunFolder(folder, compact(assignment));
      co_await std::move(making);
    }
    work->artifactRoot = folder;
    assignmentStep.end();
    check(true);

    prep->context->noteInstructions(config.instructionText);
    if (initialOwnerInstruction) {
      const QJsonValue id = initialOwnerInstruction->value(QStringLiteral("message_id"));
      const QJsonValue text = initialOwnerInstruction->value(QStringLiteral("instruction"));
      if (!id.isString() || !text.isString()) throw VozaError::invalidResponse();
      QJsonArray files;
      const QJsonValue given = initialOwnerInstruction->value(QStringLiteral("files"));
      if (given.isArray()) {
        const QJsonArray list = given.toArray();
        bool objects = true;
        for (const QJsonValue& file : list) objects = objects && file.isObject();
        if (objects) files = list;
      }
      prep->context->noteOwnerInstruction(id.toString(), text.toString(), files);
    }

    StepTimeline::Span toolsStep(road, QStringLiteral("workspace tools"));
    gateway->installWorkspaceTools(
        config.agent.workspace, folder, config.node, config.commandLauncher, config.protectedLocations,
        config.readOnly, [self, weak, generation](NativeCommandApproval command) -> QCoro::Task<bool> {
          return Impl::approve(self, weak, generation, std::move(command));
        });
    gateway->enforceContext(prep->context, [self, weak] {
      onMainThread([self, weak] { spawn(Impl::passEnded(self, weak)); });
    });

    toolsStep.end();
    std::shared_ptr<ExecutionToolHost> host = gateway;
    StepTimeline::Span brokerStep(road, QStringLiteral("broker"));
    const QString socket = work->broker->start([host](QByteArray message) { return host->receive(std::move(message)); });
    brokerStep.end();
    check(true);

    const QStringList allowed = prefixed(gateway->modelToolNames());
    Impl::startPreparation(*this, prep, config, allowed);
    {
      StepTimeline::Span step(road, QStringLiteral("waiting for the warm connection"));
      SharedTask<void> setup = prep->setup;
      QCoro::Task<> waiting = setup.wait();
      co_await std::move(waiting);
    }
    if (road) {
      for (const StepTimeline::Step& step : prep->steps->steps()) road->record(step.name, step.start, step.end);
    }
    check(true);

    // A warm agent program approved for every native tool is kept even when
    // this policy offers fewer: the tool host serves only its policy's tools,
    // so nothing beyond them is reachable through the approval.
    bool covered = true;
    for (const QString& name : allowed) covered = covered && prep->approved.contains(name);
    if (!covered) {
      StepTimeline::Span step(road, QStringLiteral("agent relaunch"));
      QCoro::Task<> connecting = Impl::connect(prep, config, allowed, CancellationToken());
      co_await std::move(connecting);
      prep->approved = allowed;
      check(true);
    }

    {
      StepTimeline::Span step(road, QStringLiteral("bridge diagnostics"));
      std::shared_ptr<ExecutionBridge> bridge = prep->bridge;
      QCoro::Task<> diagnostics = bridge->setDiagnostics(folder);
      co_await std::move(diagnostics);
    }
    check(true);

    {
      StepTimeline::Span step(road, QStringLiteral("ACP session"));
      std::shared_ptr<ExecutionAgent> agent = prep->agent;
      VozaMCPCommand mcp{QStringLiteral("vezivud"), config.proxy, QStringList{socket}};
      QCoro::Task<VozaAgentSession> creating = agent->createSession(std::move(mcp));
      session = co_await std::move(creating);
    }
    check(true);

    const QJsonObject record{
        {QStringLiteral("context_limit_authority"), config.provider.isVextrel()
                                                        ? QStringLiteral("verified-private-model")
                                                        : QStringLiteral("voza-runtime-assumption")},
        {QStringLiteral("execution_id"), gateway->executionID()},
        {QStringLiteral("voza_session_id"), session.id},
        {QStringLiteral("reported_context_limit"), session.contextLimit}};
    StepTimeline::Span recordStep(road, QStringLiteral("session record"));
    {
      QCoro::Task<> recording = writeRecord(compact(record), folder + QStringLiteral("/session.json"));
      co_await std::move(recording);
    }
    recordStep.end();
    check(true);
    work->session = session;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return session;
  // Whatever a part reported after a retirement began (a transport closed
  // under its start, a bridge stopped under its start) is that retirement.
  if (!self || self->generation_ != generation || self->current_ != work) {
    failure = std::make_exception_ptr(OperationCancelled());
  }

  if (self && self->current_ == work) {
    SharedTask<void> retirement = self->beginRetirement();
    QCoro::Task<> waiting = settle(retirement);
    co_await std::move(waiting);
  } else {
    QCoro::Task<> retiring = Impl::retireAssignment(work);
    co_await std::move(retiring);
  }
  std::rethrow_exception(failure);
}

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
