// The claimed run's start (its tool host, run folder, skills, agent and
// prompt) and the monitoring of its execution at the service while it runs.
#include "execution/voza_local_executor.h"

#include "cloud/background_call.h"
#include "cloud/voza_error.h"
#include "execution/voza_local_executor_parts.h"
#include "cloud/passing_retry.h"
#include "platform/private_directory.h"
#include "platform/spawn.h"
#include "platform/step_timeline.h"
#include "toolconnection/vezivud_connection.h"
#include "toolconnection/vezivud_mcp_error.h"
#include "toolhost/native_skill_library.h"
#include "toolhost/vezivud_execution_assembly.h"
#include "toolhost/vezivud_execution_gateway.h"
#include "workspace/native_workspace_command.h"
#include "workspace/workspace_volume_store.h"

#include <QDir>
#include <QJsonArray>
#include <QUrl>

#include <exception>
#include <system_error>

namespace sylvarin {

namespace {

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

// The workspace volume made ready before the run's first use of it, on a
// worker; nothing when it did not answer within its bound.
QCoro::Task<std::optional<bool>> readyWorkspace(QString workspace, QString root) {
  return callInBackgroundWithin(
      [workspace = std::move(workspace), root = std::move(root)] {
        WorkspaceVolumeStore::readyForUse(workspace, root);
        return true;
      },
      NativeWorkspaceCommand::volumeAnswerLimit);
}

}  // namespace

// --- The run's start ---------------------------------------------------------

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
    // A daemon that died since the last run, or a root whose mode a command
    // changed, would fail this run at its first look: attached again, or
    // repaired, first.
    if (gateway->permitsWorkspace() && !configuration.workspace.isEmpty()) {
      StepTimeline::Span volumeStep(road, QStringLiteral("workspace volume"));
      const QString workspace = configuration.workspace;
      const std::optional<bool> ready = co_await readyWorkspace(workspace, root);
      if (!self || !self->holds(epoch, id)) {
        co_await gateway->retire();
        co_return;
      }
      if (!ready) {
        WorkspaceVolumeStore::reattachUnanswering(QDir::cleanPath(workspace), nullptr, root);
        throw NativeWorkspaceCommand::notAnswering();
      }
    }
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
    // Stopped while the run folder was made: no agent is started for it.
    if (run->stopped) {
      co_await gateway->retire();
      throw OperationCancelled();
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
    QCoro::Task<> persisting = self->persist(QStringLiteral("running"));
    co_await std::move(persisting);
    runningStep.end();
    if (!self || !self->runtime_) co_return;
    if (!self->holds(epoch, id)) {
      co_await self->runtime_->endAssignment();
      co_return;
    }
    self->beginMonitor(epoch, id, false);

    const QString claimText = QString::fromUtf8(
        Rules::serialise(NativeSkillLibrary::claimView(reply, gateway->permitsWorkspace())));
    QJsonObject bootstrap = Rules::instructionBootstrap(discovery.profile, discovery.catalog);
    bootstrap.insert(QStringLiteral("available_operations"), QJsonArray::fromStringList(gateway->availableOperationNames()));
    const QString discoveryText = QString::fromUtf8(Rules::serialise(bootstrap));
    const QString prompt = Rules::isMailReviewKind(answer.runKind) ? Rules::mailPrompt(discoveryText, claimText)
                                                                   : Rules::standardPrompt(discoveryText, claimText);
    StepTimeline::Span promptStep(road, QStringLiteral("prompt"));
    const QString stopReason = co_await self->runtime_->prompt(prompt);
    promptStep.end();
    if (!self || !self->runtime_) co_return;
    if (self->run) self->run->failure = Rules::turnLimitReached(stopReason);
    co_await self->finishPass(epoch, id);
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) std::rethrow_exception(failure);
  co_await self->failedPass(epoch, id, failure);
}

// --- Monitoring --------------------------------------------------------------

void VozaLocalExecutor::beginMonitor(QUuid epoch, QString id, bool immediate) {
  // A replaced monitor is cancelled: two pollers could each pause the agent.
  cancel(monitor_);
  monitor_ = std::make_shared<CancellationSource>();
  spawn(monitorLoop(monitor_, epoch, id, immediate));
}

QCoro::Task<> VozaLocalExecutor::monitorLoop(Handle handle, QUuid epoch, QString id, bool immediate) {
  QPointer<VozaLocalExecutor> self(this);
  const CancellationToken token = handle->token();
  bool pollNow = immediate;
  while (true) {
    if (!pollNow) co_await clock_->sleepFor(monitorInterval_, token);
    pollNow = false;
    if (token.isCancelled() || !self || !self->holds(epoch, id)) co_return;
    QJsonObject status;
    std::exception_ptr failure;
    try {
      QCoro::Task<QJsonObject> polling = self->pollStatus(token, epoch, id);
      status = co_await std::move(polling);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!self) co_return;
    if (failure) {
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

// A poll that meets a passing fault is asked again, 1, 2, 4 … s later, for at
// most two poll intervals from the first failure; the agent's tool host
// checks the execution's authority before every operation meanwhile. Not a
// coroutine: the attempt's captures are made outside one.
QCoro::Task<QJsonObject> VozaLocalExecutor::pollStatus(CancellationToken token, QUuid epoch, QString id) {
  QPointer<VozaLocalExecutor> self(this);
  auto attempt = [self, epoch, id]() -> QCoro::Task<QJsonObject> {
    QPointer<VezivudConnection> mcp = self ? self->mcp_ : nullptr;
    if (!mcp || !self->holds(epoch, id)) throw VezivudMCPError::reconnect();
    const QJsonObject arguments{{QStringLiteral("id"), id}, {QStringLiteral("lease"), self->run->lease}};
    return mcp->tool(QStringLiteral("vezivud_task_status"), arguments);
  };
  RetryRoad road;
  road.wanted = [self, epoch, id] { return self && self->holds(epoch, id); };
  road.token = token;
  return retryPassingFaults(std::move(attempt), clock_, RetryBound::within(2 * monitorInterval_), std::move(road));
}

void VozaLocalExecutor::ownerMessageAccepted(const QString& id) {
  if (!run || run->id != id || !run->session || run->stopped || run->ending) return;
  beginMonitor(generation_, id, true);
}

}  // namespace sylvarin
