// Session start and end of the application state: restore, sign-in, account
// acceptance, expiry, sign-out, the account reset, page switch and shutdown.
#include "state/app_state.h"

#include "chat/chat_drafts.h"
#include "chat/pending_message_file.h"
#include "cloud/private_json_file.h"
#include "platform/grapheme_count.h"
#include "cloud/account_directory.h"
#include "cloud/background_call.h"
#include "cloud/passing_retry.h"
#include "cloud/sylvarin_error.h"
#include "platform/private_file.h"
#include "platform/spawn.h"
#include "platform/strict_uuid.h"
#include "platform/user_defaults.h"
#include "workspace/workspace_volume_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace sylvarin {

namespace {

// The account's own small state files are at most 1 MiB, like everything the
// private-file writer stores.
constexpr qint64 maximumStateFile = 1024 * 1024;

// How long the end of the program waits for the service in all (the owner's
// stop of a local run, the worker switched off): offline, nothing answers,
// and what is left undone then is settled at the next start.
constexpr auto quitServiceBound = std::chrono::seconds(3);

// Runs `task` to its end, then trips `done`.
QCoro::Task<> tripWhenDone(QCoro::Task<> task, std::shared_ptr<CancellationSource> done) {
  try {
    co_await std::move(task);
  } catch (...) {
  }
  done->cancel();
}

// Waits for `task` until `deadline` on `clock`; past it the task goes on alone.
QCoro::Task<> waitNoLaterThan(Clock* clock, Clock::TimePoint deadline, QCoro::Task<> task) {
  const auto done = std::make_shared<CancellationSource>();
  spawn(tripWhenDone(std::move(task), done));
  const Clock::TimePoint now = clock->now();
  if (done->token().isCancelled() || now >= deadline) co_return;
  co_await clock->sleepFor(std::chrono::duration_cast<Clock::Duration>(deadline - now), done->token());
}

SylvarinError unreadableReceipt() {
  return SylvarinError::message(
      QString::fromUtf8("A pending message could not be read. Review its saved receipt before submitting another."));
}

SylvarinError reviewDraft() {
  return SylvarinError::message(QString::fromUtf8("Review the saved message draft before continuing."));
}

QString serviceNotAnsweringText() {
  return QString::fromUtf8(
      "Could not reach the Sylvarin service. A saved sign-in stays kept for the next start.");
}

QString reachingAgainText() { return QString::fromUtf8("Could not reach the Sylvarin service — retrying."); }

// Each attempt at the session read at launch waits this long for its reply;
// three attempts with their 1 and 2 s waits end within 35 s.
constexpr auto sessionReadTimeout = std::chrono::seconds(10);
const RetryBound sessionReadBound = RetryBound::times(3);

SylvarinError reviewReceipt() {
  return SylvarinError::message(QString::fromUtf8("Review the saved message receipt before continuing."));
}

// An answer goes to its question's work id, which may name another
// conversation than the receipt's own: the payload's, when it is a UUID.
bool isReceiptPath(const QString& path, const QString& id, const QJsonObject& payload) {
  const QJsonValue workID = payload.value(QString::fromUtf8("work_id"));
  const bool answersWork = workID.isString() && parseStrictUuid(workID.toString().toLower()) &&
                           path == QString::fromUtf8("/api/agents/%1/answer").arg(workID.toString());
  return path == QLatin1String("/api/agents") || path == QString::fromUtf8("/api/agents/%1/control").arg(id) ||
         path == QString::fromUtf8("/api/agents/%1/answer").arg(id) || answersWork ||
         path == QLatin1String("/api/native/agents") ||
         path == QString::fromUtf8("/api/native/agents/%1/control").arg(id);
}

}  // namespace

QCoro::Task<> AppState::restore() {
  QPointer<AppState> self(this);
  const QUuid token = identity_;
  std::exception_ptr failure;
  try {
    co_await cloud_->restoreStoredSession();
    if (!self) co_return;
    QJsonObject reply;
    // The session read is a read: a passing fault (no reply, a time-out, a
    // failing or busy service) is asked again within a bound, each attempt
    // given less than the usual minute, while the progress view says what
    // it waits for. What gave out is told in words, not in the service's
    // raw text, and the saved session stays in the keyring for the next try.
    RetryRoad road;
    road.wanted = [self, token] { return self && self->identity_ == token; };
    road.retrying = [self](int, const std::exception_ptr&, Clock::Duration) {
      if (self) self->setLoadingStatus(reachingAgainText());
    };
    try {
      Cloud* cloud = cloud_;
      QCoro::Task<QJsonObject> asking = retryPassingFaults(
          [cloud] {
            return cloud->json(QString::fromUtf8("/api/session"), QString::fromUtf8("GET"), std::nullopt, {},
                               std::chrono::duration<double>(sessionReadTimeout).count());
          },
          clock_, sessionReadBound, std::move(road));
      reply = co_await std::move(asking);
    } catch (...) {
      if (isPassingFault(std::current_exception())) throw SylvarinError::message(serviceNotAnsweringText());
      throw;
    }
    if (!self) co_return;
    if (identity_ != token) {
      // Whoever changed the session during either wait owns the state now;
      // the progress view must still end.
      setLoading(false);
      co_return;
    }
    if (reply.value(QString::fromUtf8("authenticated")) == QJsonValue(true)) co_await accept(reply);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  // Acceptance renews `identity` once it has cleared the previous account, so
  // only its two account checks fail with a text here; a later failure (the
  // workspace reload, the pending message) leaves the restored window signed
  // in without one.
  if (failure && identity_ == token) raiseNotice(NoticeOwner::session(), describe(failure));
  setLoadingStatus(connectingText());
  setLoading(false);
}

QCoro::Task<> AppState::signIn(QString email, QString password) {
  if (busy_ || sessionExpiring_) co_return;
  QPointer<AppState> self(this);
  setBusy(true);
  clearNotice(NoticeOwner::session());
  std::exception_ptr failure;
  try {
    co_await cloud_->json(QString::fromUtf8("/api/session"));
    if (!self) co_return;
    QJsonObject credentials;
    credentials.insert(QString::fromUtf8("email"), email);
    credentials.insert(QString::fromUtf8("password"), password);
    const QJsonObject reply =
        co_await cloud_->json(QString::fromUtf8("/api/login"), QString::fromUtf8("POST"), credentials);
    credentials = QJsonObject();
    password.fill(QLatin1Char('\0'));
    password.clear();
    if (!self) co_return;
    co_await accept(reply);
    if (!self) co_return;
    // The keyring stayed locked or there is none: the owner learns it now,
    // not from a signed-out window at the next start.
    if (!cloud_->sessionRemembered())
      raiseNotice(NoticeOwner::session(),
                  QString::fromUtf8("This sign-in will not be remembered: the keyring is locked or unavailable."));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (failure) raiseNotice(NoticeOwner::session(), describe(failure));
  setBusy(false);
}

QCoro::Task<> AppState::accept(QJsonObject reply) {
  QPointer<AppState> self(this);
  const QJsonValue emailValue = reply.value(QString::fromUtf8("email"));
  const QJsonValue accountValue = reply.value(QString::fromUtf8("account_id"));
  if (!emailValue.isString() || !accountValue.isString())
    throw SylvarinError::message(QString::fromUtf8("Could not verify your account."));
  const Cloud::SessionBinding binding = cloud_->sessionBinding();
  if (binding.account != accountValue.toString())
    throw SylvarinError::message(QString::fromUtf8("Your session expired. Sign in again."));

  clearAccountState();
  // Every wait below may let a sign-out or an expiry end this session; what
  // follows a wait runs only while it is still the current one.
  const QUuid accepted = identity_;
  setEmail(emailValue.toString());
  setAccount(accountValue.toString());
  cloudIdentity_ = binding.id;
  scopedCloud_ = Cloud::scoped(cloud_, binding);
  setAuthenticated(true);

  std::exception_ptr restoreFailure;
  try {
    attachments().configure(account_, binding.id);
    chatDrafts_ = ChatDrafts::load(account_);
    // The composer of a new chat shows this account's "new" draft, so that
    // the next save (which records the composer under "new") cannot drop it.
    if (!selectedChatID_ && chatInput_ != chatDrafts_.value(QStringLiteral("new"))) {
      chatInput_ = chatDrafts_.value(QStringLiteral("new"));
      publish(Field::ChatInput);
    }
    QCoro::Task<> restoring = restoreChatDeletions();
    co_await std::move(restoring);
  } catch (...) {
    restoreFailure = std::current_exception();
  }
  if (!self || identity_ != accepted) co_return;
  draftsWritable_ = !restoreFailure;
  deletionLedgerReady_ = !restoreFailure;
  if (restoreFailure) raiseNotice(NoticeOwner::program(), describe(restoreFailure));

  AgentConfiguration configuration = defaultConfiguration();
  std::optional<QString> directory;
  try {
    directory = AgentRuntime::accountDirectory(account_);
  } catch (...) {
  }
  if (directory) {
    // A file that cannot be read or decoded means no saved configuration.
    PrivateFile file;
    try {
      file = PrivateFile::read(*directory + QString::fromUtf8("/agent.json"), maximumStateFile);
    } catch (...) {
    }
    if (file.status == PrivateFile::Status::Read)
      if (auto decoded = AgentConfiguration::fromJson(file.bytes)) configuration = *decoded;
  }
  setConfig(configuration);

  std::optional<QString> saved;
  if (directory) {
    try {
      saved = WorkspaceVolumeStore(*directory).savedName(config_.workspace);
    } catch (...) {
    }
  }
  if (saved)
    setWorkspaceName(*saved);
  else if (!config_.workspace.isEmpty())
    setWorkspaceName(QFileInfo(config_.workspace).fileName());
  else
    setWorkspaceName(QString::fromUtf8("Workspace"));

  const auto provider = defaults_->stringValue(QString::fromUtf8("model-provider:") + account_);
  setModelProvider(provider == QString::fromUtf8("Custom API") ? sylvarin::ModelProvider::Custom
                                                             : sylvarin::ModelProvider::Vextrel);
  setWorkerEnabledField(defaults_->boolValue(workerPreferenceKey()).value_or(false));

  std::exception_ptr reloadFailure;
  try {
    co_await reload();
  } catch (...) {
    reloadFailure = std::current_exception();
  }
  if (!self) co_return;
  if (identity_ != accepted) {
    if (reloadFailure) std::rethrow_exception(reloadFailure);
    co_return;
  }

  // A first workspace that could not be loaded is the graph page's to say
  // (with its Retry) and to read again by itself; the agent's connection
  // waits for it, as it waits here for a workspace that loaded.
  if (reloadFailure && !workspace_) {
    connectAfterWorkspace_ = automaticallyStartAI_;
    readWorkspaceAgain(std::exchange(reloadFailure, nullptr));
  } else if (!reloadFailure && automaticallyStartAI_) {
    const QUuid token = sessionToken();
    spawn([](QPointer<AppState> state, QUuid token) -> QCoro::Task<> {
      if (state) co_await state->connectAgent(token);
    }(self, token));
  }
  // The pending message is the owner's text: it is recovered whether or not
  // the workspace loaded, or the next send would write a new receipt over
  // the one still unconfirmed. The reload's failure is shown unless the
  // recovery had something of its own to say.
  std::optional<QString> reopen;
  try {
    QCoro::Task<std::optional<QString>> recovering = recoverPendingMessage();
    reopen = co_await std::move(recovering);
  } catch (const SylvarinError& error) {
    // A receipt that could not be trusted is kept for the owner; no other
    // message may be written over it in this session.
    const QString text = error.description();
    if (self && identity_ == accepted &&
        (text == unreadableReceipt().description() || text == reviewDraft().description() ||
         text == reviewReceipt().description()))
      pendingReceiptRefusal_ = text;
    throw;
  }
  if (!self || identity_ != accepted) co_return;
  if (reopen) {
    // An accepted receipt reopens its conversation; the composer still shows
    // the draft of the one it was on, which the opening files under that key.
    co_await openChat(*reopen, std::nullopt, true);
    if (!self || identity_ != accepted) co_return;
  }
  if (reloadFailure && !pendingChat_) std::rethrow_exception(reloadFailure);
}

QCoro::Task<std::optional<QString>> AppState::recoverPendingMessage() {
  QPointer<AppState> self(this);
  const QUuid identity = identity_;
  const QString account = account_;
  const QString directory = AgentRuntime::accountDirectory(account_);
  PrivateFile file;
  try {
    file = PrivateJSONFile::readHeld(directory, PendingMessageFile::fileName, maximumStateFile);
  } catch (...) {
    throw unreadableReceipt();
  }
  // No receipt, no recovery; one that is there but cannot be trusted is kept
  // for the owner to review.
  if (file.status == PrivateFile::Status::Missing) co_return std::nullopt;
  if (file.status != PrivateFile::Status::Read) throw unreadableReceipt();
  QJsonParseError parse{};
  const QJsonDocument document = QJsonDocument::fromJson(file.bytes, &parse);
  if (parse.error != QJsonParseError::NoError || !document.isObject() || document.object().isEmpty())
    throw unreadableReceipt();
  const QJsonObject receipt = document.object();
  const QJsonValue idValue = receipt.value(QString::fromUtf8("id"));
  const QJsonValue pathValue = receipt.value(QString::fromUtf8("path"));
  const QJsonValue payloadValue = receipt.value(QString::fromUtf8("payload"));
  const QJsonValue textValue = receipt.value(QString::fromUtf8("text"));
  if (!idValue.isString() || !parseStrictUuid(idValue.toString().toLower())) throw unreadableReceipt();
  const QString id = idValue.toString();
  if (!pathValue.isString() || !isReceiptPath(pathValue.toString(), id, payloadValue.toObject())) throw unreadableReceipt();
  if (!payloadValue.isObject() || !textValue.isString() || textValue.toString().isEmpty()) throw unreadableReceipt();

  const bool hasKey = receipt.contains(QString::fromUtf8("draft_key"));
  const bool hasText = receipt.contains(QString::fromUtf8("draft_text"));
  const QJsonValue keyValue = receipt.value(QString::fromUtf8("draft_key"));
  const QJsonValue draftValue = receipt.value(QString::fromUtf8("draft_text"));
  const bool draftValid = keyValue.isString() &&
                          (keyValue.toString() == QLatin1String("new") || keyValue.toString() == id) &&
                          draftValue.isString() && graphemeCount(draftValue.toString()) <= ChatDrafts::maximumLength;
  if ((hasKey || hasText) && !draftValid) throw reviewDraft();
  QString phase = QString::fromUtf8("pending");
  if (receipt.contains(QString::fromUtf8("phase"))) {
    const QJsonValue value = receipt.value(QString::fromUtf8("phase"));
    if (!value.isString() || (value.toString() != QLatin1String("pending") && value.toString() != QLatin1String("accepted")))
      throw reviewReceipt();
    phase = value.toString();
  }
  const std::optional<QString> draftKey = keyValue.isString() ? std::optional(keyValue.toString()) : std::nullopt;
  const std::optional<QString> draftText = draftValue.isString() ? std::optional(draftValue.toString()) : std::nullopt;

  if (phase == QLatin1String("accepted")) {
    if (!draftValid) throw reviewDraft();
    QList<QString> fileIDs;
    const QJsonValue files = payloadValue.toObject().value(QString::fromUtf8("file_ids"));
    bool allStrings = files.isArray();
    for (const QJsonValue& v : files.toArray()) allStrings = allStrings && v.isString();
    if (allStrings)
      for (const QJsonValue& v : files.toArray()) fileIDs.append(v.toString());
    // Each step is on the disk before the next begins, as in the send: the
    // receipt goes last.
    QCoro::Task<> forgetting = attachments().sent(id, fileIDs);
    co_await std::move(forgetting);
    if (!self || identity_ != identity) co_return std::nullopt;
    QHash<QString, QString> drafts = chatDrafts_;
    if (drafts.contains(*draftKey) && drafts.value(*draftKey) == *draftText) drafts.insert(*draftKey, QString());
    // A drafts file that could not be read is kept as it is for the session.
    const Promise<void> emptied = saveDrafts(drafts);
    // The composer showed the sent draft: it empties with it, or the next
    // opening would file the sent text as the draft again.
    if (selectedChatID_.value_or(QStringLiteral("new")) == *draftKey && chatInput_ == *draftText)
      setChatInput(QString());
    QCoro::Task<> emptying = emptied.wait();
    co_await std::move(emptying);
    if (!self || identity_ != identity) co_return std::nullopt;
    QCoro::Task<> removing = PendingMessageFile::remove(account).wait();
    co_await std::move(removing);
    if (!self || identity_ != identity) co_return std::nullopt;
    co_return id;
  }

  pendingChat_ = PendingChat{id, pathValue.toString(), payloadValue.toObject(), textValue.toString(), false,
                             draftKey, draftText};
  setSelectedChatID(id);
  setChatInput(textValue.toString());
  navigate(sylvarin::Page::Chat);
  raiseNotice(NoticeOwner::onPage(sylvarin::Page::Chat),
              QString::fromUtf8("Message delivery is unconfirmed. Retry this exact message."));
  co_return std::nullopt;
}

QCoro::Task<> AppState::restoreChatDeletions() {
  QPointer<AppState> self(this);
  const QUuid identity = identity_;
  pendingChatDeletes_ = ChatDeleteReceipts::load(account_);
  for (auto it = pendingChatDeletes_.begin(); it != pendingChatDeletes_.end(); ++it)
    attachments().heldWorkIDs.insert(it.key());
  const auto snapshot = pendingChatDeletes_;
  for (auto it = snapshot.begin(); it != snapshot.end(); ++it) {
    if (!it->accepted) continue;
    QCoro::Task<> finishing = finishChatDeletion(*it);
    co_await std::move(finishing);
    if (!self || identity_ != identity) co_return;
  }
}

QCoro::Task<> AppState::expireSession(QString account, QUuid token) {
  if (!authenticated_ || sessionExpiring_ || account_ != account || cloudIdentity_ != token) co_return;
  QPointer<AppState> self(this);
  setSessionExpiring(true);
  persistDraft();
  setAuthenticated(false);
  identity_ = QUuid::createUuid();
  const QUuid mine = identity_;
  audio_->set(false, zoom_);
  try {
    co_await executor().stopAndSettle();
  } catch (...) {
  }
  if (!self) co_return;
  if (identity_ != mine || account_ != account) {
    setSessionExpiring(false);
    co_return;
  }
  if (const auto connection = mcp().verifiedConnectionID()) {
    co_await desktop().disable(account, *connection);
    if (!self) co_return;
    if (identity_ != mine || account_ != account) {
      setSessionExpiring(false);
      co_return;
    }
  }
  co_await agent_->close();
  if (!self) co_return;
  if (identity_ != mine || account_ != account) {
    setSessionExpiring(false);
    co_return;
  }
  clearAccountState();
  cloud_->reset();
  raiseNotice(NoticeOwner::session(), QString::fromUtf8("Your session expired. Sign in again."));
  setSessionExpiring(false);
}

QCoro::Task<> AppState::signOut(std::optional<QUuid> expectedSession) {
  if (expectedSession && *expectedSession != sessionToken()) co_return;
  if (busy_ || sessionExpiring_) co_return;
  QPointer<AppState> self(this);
  setBusy(true);
  co_await persistArrangement();
  if (!self) co_return;
  identity_ = QUuid::createUuid();
  setAuthenticated(false);
  audio_->set(false, zoom_);
  // Signed out from here on, also for a quit before the logout is answered.
  cloud_->forgetStoredSession();
  try {
    co_await executor().stopAndSettle();
  } catch (...) {
  }
  if (!self) co_return;
  if (const auto connection = mcp().verifiedConnectionID()) {
    co_await desktop().disable(account_, *connection);
    if (!self) co_return;
  }
  cancelDraftSave();
  // Gone from the disk before the session ends: no save still under way
  // brings the signed-out owner's drafts back.
  if (!account_.isEmpty()) {
    try {
      QCoro::Task<> clearing = ChatDrafts::clear(account_).wait();
      co_await std::move(clearing);
    } catch (...) {
    }
    if (!self) co_return;
  }
  clearAccountState();
  setAuthenticated(false);
  co_await agent_->close();
  if (!self) co_return;
  setAgentConnected(false);
  setAgentBusy(false);
  try {
    const QJsonObject empty;
    co_await cloud_->json(QString::fromUtf8("/api/logout"), QString::fromUtf8("POST"), empty);
  } catch (...) {
    if (!self) co_return;
    // The local session ends all the same; the service's copy expires on its own.
    raiseNotice(NoticeOwner::session(), describe(std::current_exception()));
  }
  if (!self) co_return;
  cloud_->reset();
  // The reset's delete leaves a saved session that a locked keyring holds
  // (an older run's, when this run's sign-in was kept in memory): the next
  // start would sign the account back in. The owner's own action may ask the
  // keyring to unlock, once; declined, the owner is told.
  const bool removed = co_await cloud_->removeStoredSessionForOwner();
  if (!self) co_return;
  if (!removed) raiseNotice(NoticeOwner::session(), signOutLeftSessionText());
  setEmail(QString());
  setAccount(QString());
  setBusy(false);
}

QString AppState::signOutLeftSessionText() {
  return QStringLiteral("The saved sign-in could not be removed because the keyring is locked, so the next start "
                        "will sign in with it again. To remove it, unlock the keyring and sign out again, or delete "
                        "the \u201CSylvarin\u201D item in the keyring\u2019s passwords.");
}

void AppState::clearAccountState() {
  skillsLibraryCache_.reset();
  providerKeys_.forget();
  setExpandedChatSections({});
  setReplyPreviews({});
  if (notices_.clearKind(NoticeOwner::Kind::Run)) publish(Field::Notices);
  clearingAccount_ = true;
  cancelDraftSave();
  draftRefusals_.clear();
  draftsWritable_ = true;
  identity_ = QUuid::createUuid();
  clearArrangementState();
  setWorkspace(std::nullopt);
  setTasks({});
  setTaskDetail(std::nullopt);
  setTaskFilter(QString::fromUtf8("next"));
  setTasksLoading(false);
  taskFetch_ = QUuid::createUuid();
  setChats({});
  chatListRead_->stop();
  setChatNavigationBusy({});
  deletedChats_.clear();
  deletingChats_.clear();
  pendingChatDeletes_.clear();
  deletionLedgerReady_ = false;
  submittingChatID_.reset();
  pendingReceiptRefusal_.reset();
  threadID_.reset();
  setChatMessages({});
  setChatInput(QString());
  setChatVarrow(QString::fromUtf8("wendrel"));
  setApiKey(QString());
  setConfig(defaultConfiguration());
  setWorkspaceName(QString());
  setNewEntity(false);
  setNewVarrow(false);
  setManagingGroups(false);
  setFindingEntities(false);
  activeChatID_.reset();
  setSelectedChatID(std::nullopt);
  setConversation(std::nullopt);
  localMessages_.clear();
  shownSends_.clear();
  shownSendIDs_.clear();
  privateExecutions_.clear();
  chatOpening_ = QUuid::createUuid();
  setAgentConnected(false);
  setAgentBusy(false);
  setAgentConnecting(false);
  setAgentStatus(QString());
  setSelectedEntity(std::nullopt);
  setMeetingEntity(std::nullopt);
  setSelectedVarrow(std::nullopt);
  layoutClosing_ = false;
  loadedLogos_.clear();
  undo_.clear();
  redo_.clear();
  pendingCamera_.reset();
  setLayoutConflict(false);
  savedLayout_ = {};
  conflictingRemote_.reset();
  setSearch(QString());
  setSearchVarrow(QString());
  setGroupVarrow(QString());
  setGroupEditorID(std::nullopt);
  setNewGroupFromSelection(false);
  setNotices(Notices{});

  scene_.resetAccount();
  setPage(sylvarin::Page::Graph);
  permissionSheets_.cancelAll();
  agent_->configurationIntent = QUuid::createUuid();
  agent_->configuration.reset();
  agent_->beginRetirement();
  desktop().reset();
  mcp().reset();
  executor().reset();
  attachments().reset();
  pendingChat_.reset();
  setChatSubmitting(false);
  chatDrafts_.clear();
  draftVersions_.clear();
  connectedConfiguration_.reset();
  connectAgain_.cancel();
  connectTicket_ = QUuid::createUuid();
  queueStopped_ = false;
  setWorkerEnabledField(false);
  cloudIdentity_.reset();
  scopedCloud_.reset();
  workerControl_ = QUuid::createUuid();
  clearingAccount_ = false;
}

void AppState::navigate(sylvarin::Page page) {
  // A page's notices tell of that page alone: leaving it ends them.
  if (page != page_) clearNotice(NoticeOwner::onPage(page_));
  setPage(page);
  scene_.setPaused(page != sylvarin::Page::Graph);
  syncAudio();
  if (page == sylvarin::Page::Tasks) spawn(refreshTasks(taskFilter_));
}

QCoro::Task<> AppState::shutdown() {
  QPointer<AppState> self(this);
  // A connect's next try would start what the quit takes down.
  connectAgain_.cancel();
  connectTicket_ = QUuid::createUuid();
  record(QString::fromUtf8("shutdown:persistDraft"));
  persistDraft();
  co_await persistArrangement();
  if (!self) co_return;
  Clock* clock = clock_;
  const Clock::TimePoint deadline = clock->now() + quitServiceBound;
  co_await waitNoLaterThan(clock, deadline, executor().stopAndSettle(quitServiceBound));
  if (!self) co_return;
  if (const auto connection = mcp().verifiedConnectionID()) {
    co_await waitNoLaterThan(clock, deadline, desktop().disable(account_, *connection));
    if (!self) co_return;
  }
  co_await agent_->close();
  if (!self) co_return;
  // Nothing of the program outlives its quit: the volumes it attached are
  // detached lazily, their daemons end by themselves once the images are
  // written back. Bounded, so that a volume that does not answer never
  // holds the quit; the next start detaches what is left.
  {
    auto releasing = [] {
      WorkspaceVolumeStore::releaseAtQuit();
      return true;
    };
    co_await callInBackgroundWithin(std::move(releasing), std::chrono::seconds(5));
    if (!self) co_return;
  }
  audio_->set(false, zoom_);
}

}  // namespace sylvarin
