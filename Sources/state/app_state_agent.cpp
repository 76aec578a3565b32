// The owner's agent controls: the local worker switch and the start of the
// claim loop, connecting the local agent, stopping executions, the workspace
// folder and the run folders of executions.
//
// Every operation runs on the main thread. What a finished wait may still do is
// decided by tokens compared after the wait: `identity` (the sign-in),
// `workerControl` (the latest switch) and the runtime's configuration intent.
#include "state/app_state.h"

#include "agent/native_agent_instructions.h"
#include "ui/resources.h"
#include "cloud/account_directory.h"
#include "cloud/background_call.h"
#include "cloud/passing_fault.h"
#include "cloud/private_json_file.h"
#include "cloud/sylvarin_error.h"
#include "cloud/voza_error.h"
#include "platform/file_revealer.h"
#include "platform/private_directory.h"
#include "platform/sha256.h"
#include "platform/spawn.h"
#include "platform/strict_utf8.h"
#include "platform/strict_uuid.h"
#include "platform/user_defaults.h"
#include "toolconnection/local_worker_identity.h"
#include "toolconnection/vezivud_mcp_error.h"
#include "workspace/native_workspace_command.h"
#include "workspace/workspace_command_policy.h"
#include "workspace/workspace_isolation.h"
#include "workspace/workspace_locations.h"
#include "workspace/workspace_volume_store.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QJsonDocument>
#include <QStandardPaths>

#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sylvarin {

namespace {

const QString vextrelRuntimeModel = QStringLiteral("nuvrel-voza38-27b-fp8-pilot");
const QString startingText = QStringLiteral("Starting AI...");
const QString preparingText = QStringLiteral("Preparing workspace...");

// A regular file after links are resolved that this user may run.
bool isExecutableFile(const QString& path) {
  struct stat info {};
  const QByteArray native = QFile::encodeName(path);
  if (::stat(native.constData(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return ::faccessat(AT_FDCWD, native.constData(), X_OK, AT_EACCESS) == 0;
}

// A UUID in either letter case (the service's ids are compared as UUIDs).
bool isUuidText(const QString& text) { return text.size() == 36 && isStrictUuid(text.toLower()); }

QString readUtf8File(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) throw SylvarinError::message(QStringLiteral("Could not read %1.").arg(QFileInfo(path).fileName()));
  const QByteArray bytes = file.readAll();
  const std::optional<QString> text = strictUtf8(bytes);
  if (!text) throw SylvarinError::message(QStringLiteral("Could not read %1.").arg(QFileInfo(path).fileName()));
  return *text;
}

QString cancelledText() { return QStringLiteral("The local agent was reconfigured meanwhile. Try again."); }

const QString volumeStillSilentText = QStringLiteral(
    "The local workspace still does not answer after being attached again. Retry connects once it answers.");

// A connect blocked by the volume is run again as soon as its reattach has
// ended, this many times in a row; one blocked by the service every 30 s
// (the claim loop's pace) for as long as the service does not answer.
constexpr int volumeRerunLimit = 3;
constexpr std::chrono::seconds serviceRerunWait(30);
// How long a connect waits for a reattach under way before it looks at the
// volume itself.
constexpr std::chrono::seconds recoveryWaitLimit(60);

// Until `future` has finished, or `limit` has passed.
QCoro::Task<> finishedWithin(QFuture<void> future, std::chrono::milliseconds limit) {
  if (future.isFinished()) co_return;
  QFutureWatcher<void> watcher;
  watcher.setFuture(future);
  co_await qCoro(&watcher, &QFutureWatcherBase::finished, limit);
}

}  // namespace

// --- Resources and places --------------------------------------------------

QString AppState::resourcesRoot() const {
  return makers_.resourcesRoot.isEmpty() ? Resources::root() : makers_.resourcesRoot;
}

QString AppState::helperDirectory() const {
  return QDir::cleanPath(resourcesRoot() + QStringLiteral("/../bin"));
}

std::function<std::shared_ptr<WorkspaceIsolation>()> AppState::volumePreparation(QString root, QString source) const {
  auto prepare = makers_.prepareVolume;
  return [prepare, root, source]() -> std::shared_ptr<WorkspaceIsolation> {
    if (prepare) return prepare(root, source);
    WorkspaceVolumeStore volumes(root);
    return volumes.prepare(source);
  };
}

CredentialStore AppState::credentials() const {
  return makers_.credentials ? *makers_.credentials : CredentialStore::keychain();
}

QString AppState::providerKey() const {
  const QByteArray material = (account_ + u'|' + config_.serviceURL).toUtf8();
  return QStringLiteral("provider-") + sha256Hex(material);
}

// --- The local worker switch -----------------------------------------------

void AppState::setWorkerEnabled(bool enabled) {
  workerControl_ = QUuid::createUuid();
  queueStopped_ = false;
  setWorkerEnabledField(enabled);
  if (!account_.isEmpty() && !clearingAccount_) defaults_->set(workerPreferenceKey(), enabled);
  if (enabled) {
    spawn(prepareLocalQueue());
    return;
  }
  executor().cancelQueue();
  const std::optional<QString> connection = mcp().verifiedConnectionID();
  if (!connection) return;
  // A task of its own turn, so that a newer switch in the same turn wins.
  QTimer::singleShot(0, this, [this, account = account_, connection = *connection, control = workerControl_] {
    if (workerControl_ != control) return;
    spawn(desktop().disable(account, connection));
  });
}

bool AppState::agentSettingsPending() const {
  if (!agentConnected_ || agentConnecting_ || !connectedConfiguration_ || !connectedProvider_) return false;
  const AgentConfiguration& running = *connectedConfiguration_;
  if (modelProvider_ != *connectedProvider_) return true;
  if (QDir::cleanPath(config_.workspace) != QDir::cleanPath(running.workspace)) return true;
  // The Vextrel provider uses neither the service URL, the model nor a key.
  if (modelProvider_ != sylvarin::ModelProvider::Custom) return false;
  return config_.serviceURL != running.serviceURL || config_.model != running.model || !apiKey_.isEmpty();
}

const QString AppState::reattachingText = QStringLiteral(
    "The local workspace did not answer. Sylvarin is attaching it again and then connects the agent by itself.");
const QString AppState::serviceUnreachableText = QStringLiteral(
    "Sylvarin could not reach the service to connect the local agent. It tries again by itself within 30 seconds; "
    "Retry tries now.");

const QString AppState::agentNotSetUpText = QStringLiteral(
    "The AI is not set up yet. Choose its server in Settings and apply the changes, then try again.");

bool AppState::agentSetUp() const {
  if (agentConnected_ && connectedProvider_ == sylvarin::ModelProvider::Custom) return true;
  return !account_.isEmpty() && defaults_->boolValue(QStringLiteral("agent-set-up:") + account_).value_or(false);
}

void AppState::markAgentSetUp() {
  if (!account_.isEmpty() && !clearingAccount_) defaults_->set(QStringLiteral("agent-set-up:") + account_, true);
}

void AppState::agentSettingsEdited(Field field) {
  const bool pending = agentSettingsPending();
  if (pending == std::exchange(agentSettingsWerePending_, pending)) return;
  if (pending) {
    // A run under way keeps its settings; no new one starts with them.
    if (executor_) executor_->cancelQueue();
    return;
  }
  // Edited back to what the agent runs with: it may claim again. A connect
  // that just ended starts the queue itself.
  const bool edited = field == Field::Config || field == Field::ModelProvider || field == Field::ApiKey;
  if (edited && workerEnabled_ && !pendingChat_) spawn(prepareLocalQueue());
}

QCoro::Task<> AppState::prepareLocalQueue() {
  QPointer<AppState> self(this);
  const std::optional<QString> connection = mcp().verifiedConnectionID();
  if (!workerEnabled_ || !agentConnected_ || !connectedConfiguration_ || !connection || agentSettingsPending())
    co_return;
  if (pendingChat_) {
    raiseNotice(NoticeOwner::queue(), QStringLiteral("Retry the pending message before running queued tasks."),
                passCause);
    co_return;
  }
  // A run held for review keeps the worker off at the service: the switch or
  // Retry asks for another look at it now, and its settling comes back here.
  if (executor().held()) {
    const QString held = executor().heldNotice();
    if (!held.isEmpty()) showAgentNotice(NoticeOwner::queue(), heldCause, held);
    executor().recheckNow();
    co_return;
  }
  const QUuid identity = identity_;
  const QString account = account_;
  const QUuid control = workerControl_;
  const AgentConfiguration configuration = *connectedConfiguration_;
  try {
    DesktopWorker& worker = desktop();
    const QString connectionID = *connection;
    const std::optional<QUuid> noSession;
    QCoro::Task<QJsonObject> enabling = worker.enable(account, connectionID, noSession);
    QJsonObject registered = co_await std::move(enabling);
    (void)registered;
    // The service lists the worker enabled again: its refusal is over.
    if (self && self->identity_ == identity) self->endAgentNotice(NoticeOwner::worker(), unavailableCause);
  } catch (...) {
    if (self && self->identity_ == identity)
      self->raiseNotice(NoticeOwner::worker(), describe(std::current_exception()), unavailableCause);
    co_return;
  }
  if (!self || self->identity_ != identity || self->workerControl_ != control || !self->workerEnabled_ ||
      !self->agentConnected_)
    co_return;
  if (std::exchange(self->queueStopped_, false)) self->publish(Field::AgentStatus);
  self->executor().startQueue(account, configuration);
}

// --- Connecting the local agent --------------------------------------------

QCoro::Task<> AppState::connectAgent(std::optional<QUuid> expectedSession) {
  return connectPass(expectedSession, false);
}

void AppState::connectAgainAfter(Clock::Duration wait) {
  connectAgain_.cancel();
  connectAgain_ = SharedTask<void>::start(&AppState::connectAgainLater, QPointer<AppState>(this), connectTicket_,
                                          sessionToken(), wait);
}

QCoro::Task<> AppState::connectAgainLater(CancellationToken token, QPointer<AppState> self, QUuid ticket,
                                          QUuid session, Clock::Duration wait) {
  if (!self) co_return;
  if (wait > Clock::Duration::zero()) {
    QCoro::Task<> sleeping = self->clock_->sleepFor(wait, token);
    co_await std::move(sleeping);
  } else {
    // Out of the failed pass's own turn.
    co_await NextTurn();
  }
  for (;;) {
    // A newer pass (the owner's Retry, another sign-in) owns the connection.
    if (token.isCancelled() || !self || self->connectTicket_ != ticket || self->agentConnected_ ||
        session != self->sessionToken())
      co_return;
    if (self->mayConnectNow()) break;
    // Busy meanwhile (a run, a claim, a message on its way, a folder being
    // imported): asked again later rather than leave the start half-connected.
    QCoro::Task<> sleeping = self->clock_->sleepFor(std::chrono::duration_cast<Clock::Duration>(serviceRerunWait), token);
    co_await std::move(sleeping);
  }
  QCoro::Task<> connecting = self->connectPass(session, true);
  co_await std::move(connecting);
}

bool AppState::mayConnectNow() {
  if (!authenticated_ || agentBusy_ || agentConnecting_ || chatSubmitting_) return false;
  const VozaLocalExecutor& queue = executor();
  return !queue.run && !queue.claiming();
}

QCoro::Task<> AppState::connectPass(std::optional<QUuid> expectedSession, bool again) {
  QPointer<AppState> self(this);
  if (expectedSession && *expectedSession != sessionToken()) co_return;
  if (!mayConnectNow()) co_return;
  VozaLocalExecutor& queue = executor();
  record(QStringLiteral("connectAgent"));

  connectAgain_.cancel();
  connectTicket_ = QUuid::createUuid();
  if (!again) volumeReruns_ = 0;
  queueStopped_ = false;
  queue.cancelQueue();
  setAgentConnecting(true);
  setAgentConnected(false);
  setAgentStatus(startingText);

  const QUuid owner = identity_;
  const sylvarin::ModelProvider provider = modelProvider_;
  const QString account = account_;
  const QString email = email_;
  const QString keyName = providerKey();
  const QString typedKey = apiKey_;
  AgentConfiguration working = config_;
  const std::shared_ptr<Cloud> client = sessionCloud();
  const QString resources = resourcesRoot();
  const QString helpers = helperDirectory();
  const CredentialStore store = credentials();
  auto owns = [&] { return self && self->identity_ == owner; };

  std::exception_ptr failure;
  // The volume did not answer within its bound: its reattach has begun.
  bool volumeSilent = false;
  try {
    const QString root = AgentRuntime::accountDirectory(account);
    if (working.workspace.isEmpty()) {
      const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
      const QString folder = base + QStringLiteral("/SylvarinWorkspaceSources/") + sha256Hex(account.toUtf8()) +
                             QStringLiteral("/Workspace");
      auto making = [folder] { makePrivateDirectories(folder); };
      co_await callInBackground(std::move(making));
      if (!owns()) co_return;
      working.workspace = folder;
    }
    // A volume being attached again (it did not answer a moment ago) is
    // waited for, within a bound, rather than asked while it changes.
    if (const std::optional<QFuture<void>> recovering = WorkspaceVolumeStore::recovery(QDir::cleanPath(working.workspace))) {
      setAgentStatus(reattachingText);
      QCoro::Task<> waiting = finishedWithin(*recovering, recoveryWaitLimit);
      co_await std::move(waiting);
      if (!owns()) co_return;
      setAgentStatus(startingText);
    }
    // The settings look at the workspace folder, a volume whose daemon may
    // not answer: off this thread, within a bound.
    {
      auto validating = [working] {
        working.validate();
        return true;
      };
      const std::optional<bool> valid =
          co_await callInBackgroundWithin(std::move(validating), NativeWorkspaceCommand::volumeAnswerLimit);
      if (!owns()) co_return;
      if (!valid) {
        WorkspaceVolumeStore::reattachUnanswering(QDir::cleanPath(working.workspace), nullptr, root);
        volumeSilent = true;
        throw NativeWorkspaceCommand::notAnswering();
      }
    }

    VozaExecutionRuntime& runtime = agent();
    co_await runtime.close();
    if (!owns()) co_return;

    setAgentStatus(preparingText);
    const QString source = working.workspace;
    auto preparation = volumePreparation(root, source);
    std::shared_ptr<WorkspaceIsolation> isolation = co_await callInBackground(std::move(preparation));
    if (!owns()) co_return;

    working.workspace = isolation->workspace();
    AgentConfiguration changed = config_;
    changed.workspace = working.workspace;
    setConfig(changed);
    setWorkspaceName(isolation->proof().name);

    std::optional<VozaModelProvider> model;
    if (provider == sylvarin::ModelProvider::Vextrel) {
      model = VozaModelProvider::vextrel(readUtf8File(resources + QStringLiteral("/VextrelRelay.py")));
    } else {
      if (!typedKey.isEmpty()) {
        const QByteArray bytes = typedKey.toUtf8();
        // Within a bound; a keyring that is locked, missing, refusing or
        // silent leaves the key in memory for this run, as the sign-in is.
        QCoro::Task<bool> saving = ProviderKeyStore::saveInKeyring(store, keyName, bytes);
        const bool remembered = co_await std::move(saving);
        if (!owns()) co_return;
        providerKeys_.took(keyName, bytes, remembered);
        if (!remembered)
          raiseNotice(NoticeOwner::program(),
                      QStringLiteral("This API key will not be remembered: the keyring is locked or unavailable."));
        // A key typed meanwhile was not saved: it stays in the field.
        if (apiKey_ == typedKey) setApiKey(QString());
      }
      QCoro::Task<std::optional<QByteArray>> reading = providerKeys_.read(store, keyName);
      const std::optional<QByteArray> stored = co_await std::move(reading);
      if (!owns()) co_return;
      const std::optional<QString> key = stored ? strictUtf8(*stored) : std::nullopt;
      if (!key || key->isEmpty()) throw SylvarinError::message(QStringLiteral("Enter an API key."));
      model = VozaModelProvider::custom(*key);
    }

    if (!owns()) co_return;
    // On the disk before the connection is reported made.
    {
      auto writing = [settings = working.toJson(), root] {
        writeAgentSettings(settings, root);
      };
      co_await SerialWorker::files().call(std::move(writing));
    }
    if (!owns()) co_return;
    defaults_->set(QStringLiteral("model-provider:") + account, providerRaw(provider));

    const QUuid intent = QUuid::createUuid();
    runtime.configurationIntent = intent;
    runtime.configuration.reset();
    SharedTask<void> retirement = runtime.beginRetirement();
    if (retirement.isValid()) co_await retirement.wait();
    if (!self) co_return;
    if (runtime.configurationIntent != intent) throw SylvarinError::message(cancelledText());

    {
      auto requiring = [working, root] {
        working.validate();
        WorkspaceIsolation::require(working.workspace, root);
        return true;
      };
      const std::optional<bool> required =
          co_await callInBackgroundWithin(std::move(requiring), NativeWorkspaceCommand::volumeAnswerLimit);
      if (!owns()) co_return;
      if (!required) {
        WorkspaceVolumeStore::reattachUnanswering(QDir::cleanPath(working.workspace), nullptr, root);
        volumeSilent = true;
        throw NativeWorkspaceCommand::notAnswering();
      }
    }

    VozaExecutionRuntime::Configuration configuration;
    configuration.executable = resources + QStringLiteral("/Runtime/voza-code/bin/voza");
    configuration.launcher = helpers + QStringLiteral("/sylvarin-runtime-launcher");
    configuration.proxy = helpers + QStringLiteral("/sylvarin-mcp-proxy");
    configuration.root = root;
    if (!isExecutableFile(configuration.executable) || !isExecutableFile(configuration.launcher) ||
        !isExecutableFile(configuration.proxy) || (!model->isVextrel() && model->payload.isEmpty()))
      throw VozaError::invalidConnection();
    const QString programFolder = QDir::cleanPath(configuration.executable + QStringLiteral("/../.."));
    configuration.node = programFolder + QStringLiteral("/node/bin/node");
    configuration.commandLauncher = QFileInfo(configuration.launcher).absolutePath() +
                                    QStringLiteral("/sylvarin-command-launcher");
    // Resolved once, here, as the tool host resolves the receipt folders it
    // compares with it: a data folder reached through a link (a linked home
    // or ~/.local) must still lie inside its own protected location.
    configuration.protectedLocations = {WorkspaceLocations::resolve(root + QStringLiteral("/../.."))};
    configuration.readOnly = {QFileInfo(configuration.launcher).absolutePath(), programFolder};
    if (!isExecutableFile(configuration.node) || !isExecutableFile(configuration.commandLauncher))
      throw VozaError::invalidConnection();
    {
      auto checking = [workspace = working.workspace, node = configuration.node,
                       protectedLocations = configuration.protectedLocations, readOnly = configuration.readOnly] {
        WorkspaceCommandPolicy check(workspace, workspace + QStringLiteral("/.sylvarin-check"), node,
                                     protectedLocations, readOnly);
        return true;
      };
      const std::optional<bool> checked =
          co_await callInBackgroundWithin(std::move(checking), NativeWorkspaceCommand::volumeAnswerLimit);
      if (!owns()) co_return;
      if (!checked) {
        WorkspaceVolumeStore::reattachUnanswering(QDir::cleanPath(working.workspace), nullptr, root);
        volumeSilent = true;
        throw NativeWorkspaceCommand::notAnswering();
      }
    }

    // The instructions and skills are written and synced on a worker, in
    // place before the agent's program is started.
    auto composing = [resources, root] {
      const QString guide = readUtf8File(resources + QStringLiteral("/AGENTS.md"));
      return NativeAgentInstructions::prepare(guide, root, resources + QStringLiteral("/VezivudCore"));
    };
    const NativeAgentInstructions::Prepared instructions = co_await callInBackground(std::move(composing));
    if (!owns()) co_return;
    if (runtime.configurationIntent != intent) throw SylvarinError::message(cancelledText());
    configuration.instructions = instructions.directory;
    configuration.instructionText = instructions.text;
    configuration.agent = working;
    if (model->isVextrel()) configuration.agent.model = vextrelRuntimeModel;
    configuration.provider = *model;
    configuration.contextLimit = VozaExecutionRuntime::defaultContextLimit;
    runtime.configuration = configuration;

    if (!owns()) co_return;
    // Off the main thread: another process may hold the identity's lock.
    QCoro::Task<QString> loading = LocalWorkerIdentity::loadInBackground(root);
    const QString worker = co_await std::move(loading);
    if (!owns()) co_return;
    if (runtime.configurationIntent != intent) throw SylvarinError::message(cancelledText());
    VezivudConnection& connection = mcp();
    const QSet<QString> noScopes;
    QCoro::Task<> connecting = connection.connect(email, client.get(), worker, false, noScopes);
    co_await std::move(connecting);

    if (!owns()) co_return;
    connectedConfiguration_ = working;
    connectedProvider_ = provider;
    setAgentConnected(true);
    setAgentStatus(QStringLiteral("Ready"));
    // The states the agent's earlier notices told of have ended.
    endAgentNotices();
    clearNotice(NoticeOwner::connection());
    if (workerEnabled_ && !pendingChat_) co_await prepareLocalQueue();
    if (owns()) setAgentConnecting(false);
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }

  if (!owns()) co_return;
  VozaExecutionRuntime& runtime = agent();
  co_await runtime.close();
  // A sign-out and a new sign-in during that wait own the state by now: the
  // stale pass must neither reset their connection nor write their status.
  if (!owns()) co_return;
  mcp().reset();
  setAgentConnected(false);
  // A start is never left half-connected by what passes by itself: the pass
  // runs again once it has passed. Retry stays for what the owner changes.
  if (volumeSilent && volumeReruns_ < volumeRerunLimit) {
    ++volumeReruns_;
    setAgentStatus(reattachingText);
    connectAgainAfter(Clock::Duration::zero());
  } else if (volumeSilent) {
    setAgentStatus(volumeStillSilentText);
  } else if (isPassingFault(failure)) {
    setAgentStatus(serviceUnreachableText);
    connectAgainAfter(std::chrono::duration_cast<Clock::Duration>(serviceRerunWait));
  } else {
    setAgentStatus(describe(failure));
  }
  setAgentConnecting(false);
}

// --- Stopping executions ---------------------------------------------------

QCoro::Task<> AppState::stopExecution(QString id, std::optional<QUuid> expectedSession) {
  if (!authenticated_ || (expectedSession && *expectedSession != sessionToken()) || !isUuidText(id))
    throw VezivudMCPError::accountChanged();
  auto previews = replyPreviews_;
  previews.remove(id);
  setReplyPreviews(previews);
  VozaLocalExecutor& queue = executor();
  if (queue.run && queue.run->id == id) {
    co_await queue.stop(false);
    co_return;
  }
  const std::shared_ptr<Cloud> client = sessionCloud();
  const QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("action"), QStringLiteral("terminate")}})
                              .toJson(QJsonDocument::Compact);
  const QString path = QStringLiteral("/api/agents/") + id + QStringLiteral("/control");
  const QString method = QStringLiteral("POST");
  const std::optional<QByteArray> payload = body;
  QCoro::Task<CloudReply> sending = client->request(path, method, payload);
  CloudReply reply = co_await std::move(sending);
  requireObjectReply(reply.body);
}

QCoro::Task<> AppState::stopPrivateExecution(QJsonObject target, std::optional<QUuid> expectedSession) {
  const QJsonValue id = target.value(QStringLiteral("id"));
  const QJsonValue worker = target.value(QStringLiteral("worker_id"));
  const QJsonValue connection = target.value(QStringLiteral("connection_id"));
  if (!authenticated_ || (expectedSession && *expectedSession != sessionToken()) || !id.isString() ||
      !worker.isString() || !connection.isString() || !isUuidText(id.toString()) ||
      !isUuidText(worker.toString()) || !isUuidText(connection.toString()))
    throw VezivudMCPError::accountChanged();
  VozaLocalExecutor& queue = executor();
  if (queue.run && queue.run->id == id.toString()) {
    co_await queue.stop(false);
    co_return;
  }
  const std::shared_ptr<Cloud> client = sessionCloud();
  const QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("action"), QStringLiteral("terminate")},
                                                    {QStringLiteral("worker_id"), worker},
                                                    {QStringLiteral("connection_id"), connection}})
                              .toJson(QJsonDocument::Compact);
  const QString path = QStringLiteral("/api/native/executions/") + id.toString() + QStringLiteral("/control");
  const QString method = QStringLiteral("POST");
  const std::optional<QByteArray> payload = body;
  QCoro::Task<CloudReply> sending = client->request(path, method, payload);
  CloudReply reply = co_await std::move(sending);
  requireObjectReply(reply.body);
}

void AppState::requireObjectReply(const QByteArray& body) {
  QJsonParseError parsed{};
  const QJsonDocument document = QJsonDocument::fromJson(body, &parsed);
  if (parsed.error != QJsonParseError::NoError) throw SylvarinError::message(parsed.errorString());
  if (!document.isObject()) throw SylvarinError::message(QStringLiteral("Invalid cloud response."));
}

QCoro::Task<> AppState::stopAgent(std::optional<QString> id, std::optional<QUuid> expectedSession) {
  QPointer<AppState> self(this);
  if (expectedSession && *expectedSession != sessionToken()) co_return;
  if (!authenticated_ || !cloudIdentity_) co_return;
  const std::optional<QString> chat = id ? id : selectedChatID_;
  if (!chat) co_return;
  const QUuid owner = identity_;
  const QUuid session = *cloudIdentity_;
  std::exception_ptr failure;
  try {
    const std::optional<QUuid> expected = session;
    QCoro::Task<> stopping = stopExecution(*chat, expected);
    co_await std::move(stopping);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self || self->identity_ != owner) co_return;
  if (failure) {
    self->raiseNotice(NoticeOwner::onPage(sylvarin::Page::Chat), describe(failure));
    co_return;
  }
  if (self->selectedChatID_ != chat) co_return;
  const std::optional<QUuid> expected = session;
  QCoro::Task<> reopening = self->openChat(*chat, expected, true);
  co_await std::move(reopening);
}

// --- The workspace folder and run folders ----------------------------------

// A folder's import refused: the next import that succeeds answers it.
static const QString folderImportCause = QStringLiteral("import");

void AppState::chooseWorkspace() {
  if (!authenticated_ || agentBusy_ || agentConnecting_ || chatSubmitting_) return;
  VozaLocalExecutor& queue = executor();
  if (queue.run || queue.claiming()) return;
  const QUuid owner = identity_;
  const QString account = account_;
  QPointer<AppState> self(this);
  const std::optional<QString> chosen = chooseFolder ? chooseFolder() : std::nullopt;
  if (!self || !chosen || chosen->isEmpty() || identity_ != owner || account_ != account) return;
  // An earlier import's refusal is no status to come back to; the one it
  // replaced is.
  const QString remembered =
      !importRefusal_.isEmpty() && agentStatus_ == importRefusal_ ? beforeImportRefusal_ : agentStatus_;
  setAgentConnecting(true);
  setAgentStatus(preparingText);
  spawn([](QPointer<AppState> self, QUuid owner, QString account, QString source, QString remembered) -> QCoro::Task<> {
    std::exception_ptr failure;
    try {
      const QString root = AgentRuntime::accountDirectory(account);
      if (!self) co_return;
      auto preparation = self->volumePreparation(root, source);
      std::shared_ptr<WorkspaceIsolation> isolation = co_await callInBackground(std::move(preparation));
      if (self && self->identity_ == owner) {
        AgentConfiguration changed = self->config_;
        changed.workspace = isolation->workspace();
        self->setConfig(changed);
        self->setWorkspaceName(isolation->proof().name);
        auto writing = [settings = changed.toJson(), root] {
          writeAgentSettings(settings, root);
        };
        co_await SerialWorker::files().call(std::move(writing));
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (!self || self->identity_ != owner) co_return;
    const QString refusal = failure ? describe(failure) : QString();
    if (failure) {
      self->raiseNotice(NoticeOwner::onPage(sylvarin::Page::Settings), refusal, folderImportCause);
    } else {
      // The folder now imported answers the earlier refusal.
      self->clearNotice(NoticeOwner::onPage(sylvarin::Page::Settings), folderImportCause);
    }
    self->setAgentConnecting(false);
    // A refused folder is what the status says, never the earlier "Ready".
    if (self->agentStatus_ == preparingText) self->setAgentStatus(failure ? refusal : remembered);
    self->importRefusal_ = refusal;
    self->beforeImportRefusal_ = failure ? remembered : QString();
  }(self, owner, account, *chosen, remembered));
}

void AppState::revealWorkspace() {
  const QString refusal = QStringLiteral("Connect the workspace before opening it.");
  if (!authenticated_) {
    raiseNotice(NoticeOwner::onPage(sylvarin::Page::Settings), refusal);
    return;
  }
  // Only the registry is looked at here; the proof asks the volume, on a
  // worker and within a bound.
  QString root;
  try {
    root = AgentRuntime::accountDirectory(account_);
  } catch (...) {
    raiseNotice(NoticeOwner::onPage(sylvarin::Page::Settings), refusal);
    return;
  }
  const std::shared_ptr<WorkspaceIsolation> isolation = WorkspaceIsolation::registered(QDir::cleanPath(config_.workspace));
  if (!isolation || isolation->authorityRoot() != WorkspaceLocations::resolve(root)) {
    raiseNotice(NoticeOwner::onPage(sylvarin::Page::Settings), refusal);
    return;
  }
  spawn([](QPointer<AppState> self, std::shared_ptr<WorkspaceIsolation> isolation, QString refusal) -> QCoro::Task<> {
    auto proving = [isolation] {
      isolation->validate();
      return true;
    };
    std::optional<bool> proven;
    bool refused = false;
    try {
      proven = co_await callInBackgroundWithin(std::move(proving), NativeWorkspaceCommand::volumeAnswerLimit);
    } catch (...) {
      refused = true;
    }
    if (!self) co_return;
    if (refused) {
      self->raiseNotice(NoticeOwner::onPage(sylvarin::Page::Settings), refusal);
    } else if (!proven) {
      WorkspaceVolumeStore::reattachUnanswering(isolation->workspace());
      self->raiseNotice(NoticeOwner::onPage(sylvarin::Page::Settings),
                        NativeWorkspaceCommand::notAnswering().description());
    } else {
      self->fileRevealer->open(isolation->workspace());
    }
  }(QPointer<AppState>(this), isolation, refusal));
}

std::optional<QString> AppState::localArtifacts(const QString& id) const {
  if (!authenticated_ || !isStrictUuid(id)) return std::nullopt;
  QString root;
  try {
    root = AgentRuntime::accountDirectory(account_);
  } catch (...) {
    return std::nullopt;
  }
  // Both sides with links resolved: a data directory reached through a
  // linked home would otherwise never match.
  const QString resolvedRoot = QFileInfo(root).canonicalFilePath();
  if (resolvedRoot.isEmpty()) return std::nullopt;
  const QString folder = QFileInfo(root + QStringLiteral("/WorkspaceRuns/") + id).canonicalFilePath();
  if (folder.isEmpty() || !folder.startsWith(resolvedRoot + QStringLiteral("/WorkspaceRuns/"))) return std::nullopt;

  QStringList candidates{folder};
  QDir listing(folder);
  for (const QString& name : listing.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                                               QDir::Unsorted)) {
    if (name.size() != 36 || !isStrictUuid(name.toLower())) continue;
    const QString resolved = QFileInfo(folder + u'/' + name).canonicalFilePath();
    if (resolved.isEmpty() || !resolved.startsWith(folder + u'/')) continue;
    candidates.append(resolved);
  }
  for (const QString& candidate : candidates) {
    try {
      const QByteArray bytes = NativeWorkspaceCommand::read(candidate + QStringLiteral("/assignment.json"), 16384);
      const QJsonDocument document = QJsonDocument::fromJson(bytes);
      if (!document.isObject()) continue;
      const QJsonValue named = document.object().value(QStringLiteral("execution_id"));
      if (named.isString() && named.toString() == id) return candidate;
    } catch (...) {
      continue;
    }
  }
  return std::nullopt;
}

const QString AppState::revealFailedText =
    QStringLiteral("The local files could not be shown: no file manager opened their folder.");

void AppState::revealLocalArtifacts(const QString& id) {
  const std::optional<QString> folder = localArtifacts(id);
  if (!folder) return;
  // The desktop answers later; a failure is shown as an error, unless the
  // owner has signed out or switched accounts meanwhile.
  spawn([](QPointer<AppState> self, std::shared_ptr<FileRevealer> revealer, QString folder, QString account) -> QCoro::Task<> {
    const bool shown = co_await revealer->reveal(folder);
    if (shown || !self || !self->authenticated_ || self->account_ != account) co_return;
    self->raiseNotice(NoticeOwner::onPage(sylvarin::Page::Chat), revealFailedText);
  }(QPointer<AppState>(this), fileRevealer, *folder, account_));
}

}  // namespace sylvarin
