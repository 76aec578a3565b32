#include "execution/voza_local_executor.h"

#include "cloud/account_directory.h"
#include "cloud/background_call.h"
#include "cloud/cloud_client.h"
#include "cloud/private_json_file.h"
#include "cloud/query_path.h"
#include "cloud/sylvarin_error.h"
#include "cloud/voza_error.h"
#include "execution/execution_receipts.h"
#include "platform/private_directory.h"
#include "platform/spawn.h"
#include "platform/step_timeline.h"
#include "platform/strict_uuid.h"
#include "toolconnection/local_worker_identity.h"
#include "toolconnection/vezivud_connection.h"
#include "toolconnection/vezivud_mcp_error.h"
#include "toolconnection/vezivud_mcp_result.h"
#include "toolhost/native_skill_library.h"
#include "toolhost/vezivud_execution_assembly.h"
#include "toolhost/vezivud_execution_gateway.h"
#include "workspace/native_workspace_command.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>

#include <exception>
#include <system_error>

namespace sylvarin {

using namespace std::chrono_literals;
namespace Rules = VozaExecutorRules;

namespace {

constexpr Clock::Duration claimWait = 5s;
constexpr Clock::Duration stopWatchDelay = 3s;
constexpr auto discoveryReplaced = 25s;
constexpr auto discoveryFresh = 30s;
constexpr double stopTimeout = 5;

QString receiptPath(const QString& root, const QString& name) { return QDir(root).filePath(name); }

const QString unfinishedName = QStringLiteral("unfinished-execution.json");
const QString claimIntentName = QStringLiteral("claim-intent.json");

// A path segment for an id already checked to be a UUID text; the check is
// repeated so that no id can ever reshape a request path.
QString idSegment(const QString& id) {
  if (!Rules::isUuidText(id)) throw VezivudMCPError::invalidResponse();
  return id;
}

// The tool host's reply intent is written into this folder: it must survive a
// power loss along with every folder above it, and the claim receipt in it
// before anything is started for the claim. Both made durable on a worker
// and awaited. Made outside any coroutine (GCC 12 miscompiles captures of
// lambdas made inside one).
QCoro::Task<> makeRunFolder(QString path, QByteArray claim) {
  return callInBackground([path = std::move(path), claim = std::move(claim)] {
    try {
      makePrivateDirectories(path);
    } catch (const std::system_error&) {
      throw VozaError::invalidResponse();
    }
    NativeWorkspaceCommand::write(claim, QDir(path).filePath(QStringLiteral("claim.json")));
  });
}

// The worker id off the main thread: its flock may wait for another
// process. Made outside any coroutine (GCC 12 miscompiles captures of lambdas
// made inside one).
QCoro::Task<QString> loadWorker(QString root) {
  return callInBackground([root = std::move(root)] { return LocalWorkerIdentity::load(root); });
}

}  // namespace

VozaLocalExecutor::VozaLocalExecutor(VozaExecutionRuntime* runtime, VezivudConnection* mcp, Cloud* cloud,
                                     Clock::Duration monitorInterval, Clock* clock, ReceiptBoundary boundary,
                                     QObject* parent)
    : QObject(parent),
      runtime_(runtime),
      mcp_(mcp),
      cloud_(cloud),
      generation_(randomUuid()),
      claimWake_(randomUuid()),
      discoveryStarted_(Clock::TimePoint::min()),
      nextClaim_(Clock::TimePoint::min()),
      monitorInterval_(monitorInterval),
      clock_(clock ? clock : &Clock::system()),
      boundary_(std::move(boundary)) {
  if (runtime_) {
    QPointer<VozaLocalExecutor> self(this);
    runtime_->update = [self](const QString& session, const QJsonObject& update) {
      if (self) self->receive(session, update);
    };
  }
}

VozaLocalExecutor::~VozaLocalExecutor() {
  discovery_.cancel();
  cancel(queueTask_);
  cancel(monitor_);
  cancel(stopWatch_);
}

void VozaLocalExecutor::cancel(Handle& handle) {
  if (handle) handle->cancel();
  handle.reset();
}

void VozaLocalExecutor::boundary(const QString& name) const {
  if (boundary_) boundary_(name);
}

bool VozaLocalExecutor::holds(const QUuid& epoch, const QString& id) const {
  return generation_ == epoch && run && run->id == id;
}

void VozaLocalExecutor::releaseClaiming(const QUuid& epoch) {
  if (generation_ == epoch) claiming_ = false;
}

void VozaLocalExecutor::releaseRun() {
  run.reset();
  if (runEnded_) runEnded_->cancel();
  runEnded_.reset();
}

void VozaLocalExecutor::save(const QJsonObject& object, const QString& path) { ExecutionReceipts::save(object, path); }

void VozaLocalExecutor::persist(const QString& phase) {
  if (!accountRoot_ || !run) return;
  save(Rules::unfinishedExecution(*run, phase, *accountRoot_), receiptPath(*accountRoot_, unfinishedName));
  boundary(phase);
}

// --- Warm-up, queue and reset ------------------------------------------------

void VozaLocalExecutor::prepare(const QString& account) {
  if (runtime_) runtime_->prepareModelConnection();
  if (run || claiming_ || !mcp_) return;
  const auto& email = mcp_->verifiedEmail();
  if (!email || *email != mcp_->pendingOwner() || !mcp_->verifiedConnectionID()) return;
  if (discovery_.isValid()) {
    if (clock_->now() - discoveryStarted_ > discoveryReplaced) {
      discovery_.cancel();
      discovery_ = {};
    } else {
      return;
    }
  }
  discoveryStarted_ = clock_->now();
  discovery_ = SharedTask<Discovery>::start(&VozaLocalExecutor::discoveryBody, QPointer<VozaLocalExecutor>(this),
                                            account, generation_);
}

QCoro::Task<VozaLocalExecutor::Discovery> VozaLocalExecutor::discoveryBody(CancellationToken, QPointer<VozaLocalExecutor> self,
                                                                           QString account, QUuid epoch) {
  if (!self) throw VezivudMCPError::accountChanged();
  co_return co_await self->discover(account, epoch);
}

void VozaLocalExecutor::startQueue(const QString& account, const AgentConfiguration& configuration) {
  prepare(account);
  claimWake_ = randomUuid();
  if (!serverPause_) nextClaim_ = Clock::TimePoint::min();
  if (queueTask_) {
    if (serverPause_) return;
    nextClaim_ = Clock::TimePoint::min();
    if (run || claiming_) return;
    cancel(queueTask_);
  }
  queueTask_ = std::make_shared<CancellationSource>();
  spawn(claimLoop(queueTask_, generation_, account, configuration));
}

void VozaLocalExecutor::cancelQueue() { cancel(queueTask_); }

QCoro::Task<> VozaLocalExecutor::claimLoop(Handle handle, QUuid epoch, QString account,
                                           AgentConfiguration configuration) {
  QPointer<VozaLocalExecutor> self(this);
  const CancellationToken token = handle->token();
  while (true) {
    // Only the executor's current loop claims: one replaced or let go ends.
    if (token.isCancelled() || !self || self->generation_ != epoch || self->queueTask_ != handle) co_return;
    if (!self->run && !self->claiming_ && self->clock_->now() >= self->nextClaim_) {
      try {
        co_await self->startNext(account, configuration, token);
      } catch (const std::exception& error) {
        // A loop cancelled by its owner (the worker switched off) ends quietly.
        if (self && self->generation_ == epoch && !token.isCancelled()) {
          if (self->queueTask_ == handle) self->queueTask_.reset();
          if (self->notice) self->notice(QString::fromUtf8(error.what()));
        }
        co_return;
      }
      continue;
    }
    // A pass that an earlier loop began is still in flight: this loop wakes
    // when it ends (or after the claim wait), and never loops without a wait,
    // which on the main thread would freeze the window.
    const CancellationToken pass =
        self->claiming_ && self->passEnd_ ? self->passEnd_->token() : CancellationToken();
    EitherCancellation wake(token, pass);
    co_await self->clock_->sleepFor(claimWait, wake.token());
  }
}

void VozaLocalExecutor::reset() {
  discovery_.cancel();
  discovery_ = {};
  generation_ = randomUuid();
  cancel(queueTask_);
  cancel(monitor_);
  cancel(stopWatch_);
  releaseRun();
  claimID_.reset();
  claiming_ = false;
  serverPause_ = false;
  nextClaim_ = Clock::TimePoint::min();
  accountRoot_.reset();
}

// --- Discovery ---------------------------------------------------------------

QCoro::Task<VozaLocalExecutor::Discovery> VozaLocalExecutor::discover(QString account, QUuid epoch) {
  QPointer<VozaLocalExecutor> self(this);
  if (!cloud_ || !mcp_) throw VezivudMCPError::accountChanged();
  const Cloud::SessionBinding binding = cloud_->sessionBinding();
  const std::optional<QString> connection = mcp_->verifiedConnectionID();
  if (generation_ != epoch || binding.account != account || !connection) throw VezivudMCPError::accountChanged();
  QPointer<VezivudConnection> mcp = mcp_;
  const QString profileTool = QStringLiteral("vezivud_profile");
  const QString skillsTool = QStringLiteral("vezivud_get_skills");
  const QJsonObject none;
  const QJsonObject profile = co_await mcp->tool(profileTool, none);
  if (!self || !mcp) throw VezivudMCPError::accountChanged();
  if (Rules::profileEmail(profile).toLower() != mcp->pendingOwner().toLower()) throw VezivudMCPError::accountChanged();
  const QJsonObject catalog = co_await mcp->tool(skillsTool, none);
  if (!self || !mcp || self->generation_ != epoch || mcp->verifiedConnectionID() != connection)
    throw VezivudMCPError::accountChanged();
  NativeSkillLibrary library(catalog, QJsonArray());
  (void)library;
  co_return Discovery{account, binding.id, *connection, self->clock_->now(), profile, catalog};
}

// --- Agent updates -----------------------------------------------------------

void VozaLocalExecutor::receive(const QString& session, const QJsonObject& update) {
  if (!run) return;
  const QString id = run->id;
  const Rules::Received received = Rules::receive(run, session, update);
  if (received.preview && preview) preview(id, *received.preview);
  if (received.chunk && output) output(id, *received.chunk);
}

// --- The claim pass ----------------------------------------------------------

QCoro::Task<> VozaLocalExecutor::startNext(QString account, AgentConfiguration configuration,
                                           CancellationToken cancellation) {
  if (run || claiming_) co_return;
  const QUuid epoch = generation_;
  claiming_ = true;
  const Handle ended = std::make_shared<CancellationSource>();
  passEnd_ = ended;
  road_ = std::make_shared<StepTimeline>();
  if (runtime_) runtime_->timeline = road_;
  QPointer<VozaLocalExecutor> self(this);
  try {
    co_await claimPass(epoch, account, configuration, cancellation);
  } catch (...) {
    if (self) self->releaseClaiming(epoch);
    ended->cancel();
    throw;
  }
  if (self) self->releaseClaiming(epoch);
  ended->cancel();
}

QCoro::Task<> VozaLocalExecutor::leftover(QUuid epoch, QString root, QUuid binding, CancellationToken cancellation) {
  QPointer<VozaLocalExecutor> self(this);
  const QString path = receiptPath(root, unfinishedName);
  const std::optional<QJsonObject> receipt = ExecutionReceipts::read(path, Rules::reviewSavedExecution);
  if (!receipt) co_return;
  const QJsonValue id = receipt->value(QStringLiteral("id"));
  if (!id.isString() || !Rules::isUuidText(id.toString()))
    throw SylvarinError::message(Rules::reviewSavedExecution);
  const QJsonValue kindValue = receipt->value(QStringLiteral("kind"));
  const QString kind = kindValue.isString() ? kindValue.toString() : QStringLiteral("task");
  const QString worker = receipt->value(QStringLiteral("worker_id")).toString();
  const QString connection = receipt->value(QStringLiteral("connection_id")).toString();

  const QString execution = id.toString();
  const QJsonObject first = co_await projection(execution, kind, worker, connection, binding);
  if (!self || self->generation_ != epoch) co_return;
  QString state = Rules::jobState(first);
  if (state == QStringLiteral("stopping") || state == QStringLiteral("running")) {
    const QString current = co_await loadWorker(root);
    if (!self || self->generation_ != epoch) co_return;
    cancellation.throwIfCancelled();
    if (Rules::completesStoppedLeftover(state, *receipt, current)) {
      const QJsonValue saved = receipt->value(QStringLiteral("output"));
      const QJsonObject terminate{{QStringLiteral("id"), id.toString()},
                                  {QStringLiteral("lease"), receipt->value(QStringLiteral("lease")).toString()},
                                  {QStringLiteral("state"), QStringLiteral("terminated")},
                                  {QStringLiteral("result"), saved.isString() ? saved.toString() : QString()},
                                  {QStringLiteral("error"), Rules::stoppedByOwner}};
      QPointer<VezivudConnection> mcp = self->mcp_;
      if (!mcp) throw VezivudMCPError::reconnect();
      const QString completeTool = QStringLiteral("vezivud_complete_task");
      co_await mcp->tool(completeTool, terminate);
      if (!self || self->generation_ != epoch) co_return;
      const QJsonObject second = co_await self->projection(execution, kind, worker, connection, binding);
      if (!self || self->generation_ != epoch) co_return;
      state = Rules::jobState(second);
    }
  }
  if (!Rules::leftoverSettled(state, Rules::hasQuestion(first)))
    throw SylvarinError::message(Rules::leftoverNeedsReview(Rules::isMailReviewKind(kind)));
  ExecutionReceipts::remove(path);
}

QCoro::Task<> VozaLocalExecutor::claimPass(QUuid epoch, QString account, AgentConfiguration configuration,
                                           CancellationToken cancellation) {
  QPointer<VozaLocalExecutor> self(this);
  const std::shared_ptr<StepTimeline> road = road_;
  const QUuid wake = claimWake_;
  const QString root = AgentRuntime::accountDirectory(account);
  accountRoot_ = root;
  if (!cloud_) throw VezivudMCPError::accountChanged();
  const Cloud::SessionBinding binding = cloud_->sessionBinding();
  if (generation_ != epoch || binding.account != account) throw VezivudMCPError::accountChanged();

  // A process killed inside a receipt's write leaves its temporary behind.
  // With the account's tool connection verified this process holds the
  // account's ownership lock, so no other executor writes here now.
  if (sweptRoot_ != root && mcp_ && mcp_->verifiedConnectionID()) {
    PrivateJSONFile::removeTemporaries(root, ExecutionReceipts::temporaryPrefix);
    sweptRoot_ = root;
  }

  // A leftover blocks every claim until the service shows it over.
  bool stale = false;
  {
    const QUuid before = generation_;
    const QUuid session = binding.id;
    StepTimeline::Span step(road, QStringLiteral("leftover check"));
    co_await leftover(epoch, root, session, cancellation);
    if (!self) co_return;
    stale = self->generation_ != before;
  }
  if (stale) co_return;
  // After every wait on the way to the claim: a loop cancelled meanwhile (the
  // worker switched off) sends no claim.
  cancellation.throwIfCancelled();

  StepTimeline::Span workerStep(road, QStringLiteral("worker id"));
  const QString worker = co_await loadWorker(root);
  workerStep.end();
  if (!self || self->generation_ != epoch) co_return;
  cancellation.throwIfCancelled();

  StepTimeline::Span discoveryStep(road, QStringLiteral("discovery"));
  std::optional<Discovery> discovery;
  bool reused = false;
  SharedTask<Discovery> background = self->discovery_;
  self->discovery_ = {};
  if (background.isValid()) {
    try {
      discovery = co_await background.wait();
    } catch (...) {
      if (!self || self->generation_ != epoch) throw;
      discovery.reset();  // a failed background check is never reused
    }
    if (!self || self->generation_ != epoch) co_return;
    cancellation.throwIfCancelled();
  }
  const std::optional<QString> connection = self->mcp_ ? self->mcp_->verifiedConnectionID() : std::nullopt;
  if (discovery && discovery->account == account && discovery->binding == binding.id && connection &&
      *connection == discovery->connection && self->clock_->now() - discovery->created <= discoveryFresh) {
    reused = true;
  } else {
    Discovery made = co_await self->discover(account, epoch);
    discovery = std::move(made);
  }
  discoveryStep.end();
  if (!self || self->generation_ != epoch) co_return;
  cancellation.throwIfCancelled();

  QString claimID;
  if (self->claimID_) {
    claimID = *self->claimID_;
  } else {
    const std::optional<QJsonObject> intent =
        ExecutionReceipts::read(receiptPath(root, claimIntentName), Rules::reviewClaimReceipt);
    if (!intent) {
      claimID = randomUuidString();
    } else {
      const QJsonValue savedID = intent->value(QStringLiteral("claim_id"));
      const QJsonValue savedWorker = intent->value(QStringLiteral("worker_id"));
      if (!savedID.isString() || !Rules::isUuidText(savedID.toString()) || !savedWorker.isString() ||
          savedWorker.toString() != worker)
        throw SylvarinError::message(Rules::reviewClaimReceipt);
      claimID = savedID.toString();
    }
  }
  self->claimID_ = claimID;
  const QJsonObject intent = Rules::claimIntent(claimID, worker);
  StepTimeline::Span intentStep(road, QStringLiteral("claim intent"));
  save(intent, receiptPath(root, claimIntentName));
  intentStep.end();
  self->boundary(QStringLiteral("claim-intent-written"));
  QPointer<VezivudConnection> mcp = self->mcp_;
  if (!mcp) throw VezivudMCPError::reconnect();
  const QString claimTool = QStringLiteral("vezivud_claim_task");
  StepTimeline::Span claimStep(road, QStringLiteral("claim"));
  const QJsonObject reply = co_await mcp->tool(claimTool, intent);
  claimStep.end();
  if (!self || self->generation_ != epoch) co_return;  // the claim intent stays; the same id is sent again
  // Work claimed for a loop cancelled meanwhile is not started. It is dropped
  // like a stale reply: the claim id and its receipt stay, so the next pass
  // asks again with the same id and is handed the same execution. A no-work
  // answer is taken as it comes.
  if (cancellation.isCancelled() && reply.value(QStringLiteral("work")).isObject()) co_return;
  const QUuid session = binding.id;
  const Discovery used = *discovery;
  co_await self->verifyAndRun(epoch, wake, root, worker, session, used, reused, reply, configuration);
}

QCoro::Task<> VozaLocalExecutor::verifyAndRun(QUuid epoch, QUuid wake, QString root, QString worker, QUuid binding,
                                              Discovery discovery, bool reused, QJsonObject reply,
                                              AgentConfiguration configuration) {
  QPointer<VozaLocalExecutor> self(this);
  const QString connection = mcp_ ? mcp_->verifiedConnectionID().value_or(QString()) : QString();
  const Rules::ClaimAnswer answer = Rules::classifyClaim(reply, worker, connection);
  if (answer.kind == Rules::ClaimAnswer::Kind::invalid) throw VezivudMCPError::invalidResponse();
  if (answer.kind == Rules::ClaimAnswer::Kind::noWork) {
    claimID_.reset();
    ExecutionReceipts::remove(receiptPath(root, claimIntentName));
    nextClaim_ = Rules::nextClaimDeadline(clock_->now(), clock_->wallNow(), answer.nextClaimAt);
    serverPause_ = answer.serverPause;
    if (claimWake_ != wake && !serverPause_) nextClaim_ = Clock::TimePoint::min();
    co_return;
  }
  if (!answer.error.isEmpty()) throw SylvarinError::message(answer.error);

  Run made;
  made.id = answer.id;
  made.lease = answer.lease;
  made.cloudSession = binding;
  made.kind = answer.runKind;
  made.worker = worker;
  made.connection = connection;
  made.artifactID = randomUuidString();
  run = made;
  lastRoad_ = road_;
  if (runEnded_) runEnded_->cancel();
  runEnded_ = std::make_shared<CancellationSource>();
  claimID_.reset();
  serverPause_ = false;
  StepTimeline::Span receiptStep(road_, QStringLiteral("unfinished-execution receipt"));
  persist(QStringLiteral("claimed"));
  ExecutionReceipts::remove(receiptPath(root, claimIntentName));
  receiptStep.end();
  boundary(QStringLiteral("claim-intent-removed"));
  if (began) began(made.id);

  std::exception_ptr failure;
  try {
    if (reused && !Rules::discoveryMatches(discovery.profile, discovery.catalog, reply)) {
      const QString discoveryAccount = discovery.account;
      Discovery fresh = co_await discover(discoveryAccount, epoch);
      if (!self || !self->holds(epoch, made.id)) co_return;
      discovery = std::move(fresh);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (!self) std::rethrow_exception(failure);
    co_await self->failedPass(epoch, made.id, failure);
    co_return;
  }
  co_await self->startClaimed(epoch, root, reply, answer, discovery, configuration);
}

QCoro::Task<> VozaLocalExecutor::startClaimed(QUuid epoch, QString root, QJsonObject reply,
                                              Rules::ClaimAnswer answer, Discovery discovery,
                                              AgentConfiguration configuration) {
  QPointer<VozaLocalExecutor> self(this);
  const std::shared_ptr<StepTimeline> road = road_;
  const QString id = answer.id;
  const QString artifact = run->artifactID;
  std::exception_ptr failure;
  try {
    StepTimeline::Span assemblyStep(road, QStringLiteral("tool host assembly"));
    QPointer<VezivudConnection> mcp = mcp_;
    if (!mcp) throw VezivudMCPError::reconnect();
    if (!runtime_) throw VozaError::invalidConnection();
    std::shared_ptr<VezivudExecutionGateway> gateway =
        executionGateway(*mcp, id, answer.lease, QUrl::fromLocalFile(configuration.workspace),
                         QUrl::fromLocalFile(Rules::receiptsFolder(root, id, artifact)), answer.policy);
    if (!holds(epoch, id)) {
      co_await gateway->retire();
      co_return;
    }
    assemblyStep.end();
    StepTimeline::Span folderStep(road, QStringLiteral("run folder"));
    const QString folder = Rules::runFolder(root, id, artifact);
    {
      QCoro::Task<> making = makeRunFolder(folder, Rules::serialise(reply));
      co_await std::move(making);
    }
    folderStep.end();
    if (!self || !holds(epoch, id) || !runtime_) {
      co_await gateway->retire();
      co_return;
    }
    StepTimeline::Span skillsStep(road, QStringLiteral("skills"));
    gateway->configureSkills(discovery.catalog, reply, folder);
    skillsStep.end();
    if (!holds(epoch, id) || !runtime_) {
      co_await gateway->retire();
      co_return;
    }
    std::optional<QJsonObject> instruction;
    const QJsonValue turn = answer.context.value(QStringLiteral("conversation_turn"));
    if (turn.isObject()) {
      QJsonObject copy = turn.toObject();
      const QJsonValue files = answer.context.value(QStringLiteral("files"));
      QJsonArray objects;
      if (files.isArray()) {
        bool allObjects = true;
        for (const QJsonValue& file : files.toArray()) allObjects = allObjects && file.isObject();
        if (allObjects) objects = files.toArray();
      }
      copy.insert(QStringLiteral("files"), objects);
      instruction = copy;
    }
    StepTimeline::Span startStep(road, QStringLiteral("runtime start"));
    const VozaAgentSession session = co_await runtime_->start(gateway, artifact, instruction);
    startStep.end();
    if (!self || !self->runtime_) co_return;
    if (!self->holds(epoch, id)) {
      co_await self->runtime_->endAssignment();
      co_return;
    }
    // Stopped while the agent started: the run ends as that stop.
    if (self->run->stopped) throw OperationCancelled();
    self->run->session = session.id;
    StepTimeline::Span runningStep(road, QStringLiteral("running receipt"));
    self->persist(QStringLiteral("running"));
    runningStep.end();
    self->beginMonitor(epoch, id, false);

    const QString claimText = QString::fromUtf8(
        Rules::serialise(NativeSkillLibrary::claimView(reply, gateway->permitsWorkspace())));
    QJsonObject bootstrap = Rules::instructionBootstrap(discovery.profile, discovery.catalog);
    bootstrap.insert(QStringLiteral("available_operations"), QJsonArray::fromStringList(gateway->availableOperationNames()));
    const QString discoveryText = QString::fromUtf8(Rules::serialise(bootstrap));
    const QString prompt = Rules::isMailReviewKind(answer.runKind) ? Rules::mailPrompt(discoveryText, claimText)
                                                                   : Rules::standardPrompt(discoveryText, claimText);
    StepTimeline::Span promptStep(road, QStringLiteral("prompt"));
    co_await self->runtime_->prompt(prompt);
    promptStep.end();
    if (!self || !self->runtime_) co_return;
    co_await self->finishPass(epoch, id);
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) std::rethrow_exception(failure);
  co_await self->failedPass(epoch, id, failure);
}

QCoro::Task<> VozaLocalExecutor::finishPass(QUuid epoch, QString id) {
  QPointer<VozaLocalExecutor> self(this);
  std::exception_ptr failure;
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
        co_await self->runtime_->prompt(steering);
        if (!self || !self->runtime_) co_return;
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
      co_await self->settle(id, lease, epoch);
      co_return;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) std::rethrow_exception(failure);
  co_await self->failedPass(epoch, id, failure);
}

QCoro::Task<> VozaLocalExecutor::failedPass(QUuid epoch, QString id, std::exception_ptr error) {
  QPointer<VozaLocalExecutor> self(this);
  if (!holds(epoch, id)) std::rethrow_exception(error);
  run->ending = true;
  cancel(monitor_);
  if (run->stopped) {
    co_await stoppedPass(epoch, id);
    co_return;
  }
  // The model service's own reason goes with the failed run to the owner's
  // conversation; it is read before the assignment ends.
  if (runtime_) run->failure = runtime_->upstreamReason();
  try {
    persist(QStringLiteral("needsReview"));
  } catch (...) {
  }
  if (runtime_) co_await runtime_->endAssignment();
  if (!self || !self->holds(epoch, id)) std::rethrow_exception(error);
  const QString intent =
      receiptPath(*self->accountRoot_, Rules::completionIntentName(id, self->run->artifactID));
  if (!ExecutionReceipts::exists(intent)) {
    try {
      const QString lease = self->run->lease;
      co_await self->settle(id, lease, epoch);
    } catch (...) {
    }
    if (!self) std::rethrow_exception(error);
  }
  if (self->generation_ == epoch) self->quarantineFor(error);
  std::rethrow_exception(error);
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
  // The outcome could not be confirmed: held for the next claim pass, which
  // completes a stopped leftover.
  if (!self->holds(epoch, id)) co_return;
  self->quarantineFor(failure);
  std::rethrow_exception(failure);
}

// --- Records, monitoring and stop ---------------------------------------------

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

void VozaLocalExecutor::beginMonitor(QUuid epoch, QString id, bool immediate) {
  // A replaced monitor is cancelled: two pollers could each pause the agent.
  cancel(monitor_);
  monitor_ = std::make_shared<CancellationSource>();
  spawn(monitorLoop(monitor_, epoch, id, immediate));
}

QCoro::Task<> VozaLocalExecutor::monitorLoop(Handle handle, QUuid epoch, QString id, bool immediate) {
  QPointer<VozaLocalExecutor> self(this);
  const CancellationToken token = handle->token();
  bool first = true;
  while (true) {
    if (!(first && immediate)) co_await clock_->sleepFor(monitorInterval_, token);
    first = false;
    if (token.isCancelled() || !self || !self->holds(epoch, id)) co_return;
    QPointer<VezivudConnection> mcp = self->mcp_;
    QJsonObject status;
    bool failed = false;
    try {
      if (!mcp) throw VezivudMCPError::reconnect();
      const QString statusTool = QStringLiteral("vezivud_task_status");
      const QJsonObject arguments{{QStringLiteral("id"), id}, {QStringLiteral("lease"), self->run->lease}};
      status = co_await mcp->tool(statusTool, arguments);
    } catch (...) {
      failed = true;
    }
    if (!self) co_return;
    if (failed) {
      if (token.isCancelled() || !self->holds(epoch, id)) co_return;
      const bool mail = self->run->isMailReview();
      co_await self->interrupt();
      if (self && self->notice) self->notice(Rules::statusPollFailed(mail));
      co_return;
    }
    if (token.isCancelled() || !self->holds(epoch, id)) co_return;
    const QString state = status.value(QStringLiteral("state")).toString();
    if (state == QStringLiteral("stopping")) {
      self->run->stopped = true;
      co_await self->interrupt();
      co_return;
    }
    if (state != QStringLiteral("running")) {
      co_await self->interrupt();
      co_return;
    }
    const QJsonValue message = status.value(QStringLiteral("message"));
    const QJsonValue messageID = status.value(QStringLiteral("message_id"));
    if (message.isString() && !message.toString().isEmpty() && messageID.isString() &&
        messageID.toString() != self->run->observedInstruction) {
      self->run->steering = messageID.toString();
      self->run->observedInstruction = messageID.toString();
      if (self->runtime_) self->runtime_->pauseForInstruction();
      self->watchStop(epoch, id);
    }
  }
}

void VozaLocalExecutor::ownerMessageAccepted(const QString& id) {
  if (!run || run->id != id || !run->session || run->stopped || run->ending) return;
  beginMonitor(generation_, id, true);
}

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
  watchStop(generation_, run->id);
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

// --- Settling ------------------------------------------------------------------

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
  switch (Rules::settleStep(Rules::jobState(record), Rules::hasQuestion(record))) {
    case Rules::SettleStep::invalid:
      throw VezivudMCPError::invalidResponse();
    case Rules::SettleStep::complete: {
      const QJsonObject intent = Rules::completionIntent(*self->run, lease);
      StepTimeline::Span intentStep(road, QStringLiteral("settlement: completion intent"));
      save(intent, receiptPath(root, Rules::completionIntentName(id, self->run->artifactID)));
      intentStep.end();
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
  StepTimeline::Span removalStep(road, QStringLiteral("settlement: receipt removal"));
  ExecutionReceipts::remove(receiptPath(root, unfinishedName));
  removalStep.end();
  self->boundary(QStringLiteral("receipt-removed"));
  self->releaseRun();
  self->nextClaim_ = Clock::TimePoint::min();
  if (self->ended) self->ended(id);
}

}  // namespace sylvarin
