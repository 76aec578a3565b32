#include "state/app_state.h"

#include "chat/chat_drafts.h"
#include "cloud/account_directory.h"
#include "cloud/cloud_records.h"
#include "cloud/error_description.h"
#include "cloud/json_error.h"
#include "cloud/sylvarin_error.h"
#include "cloud/transport_error.h"
#include "cloud/voza_error.h"
#include "platform/sha256.h"
#include "platform/spawn.h"
#include "platform/user_defaults.h"

#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>

namespace sylvarin {

namespace {

const QStringList fieldNames = {
#define APPSTATE_FIELD_NAME(type, name, Name, init) QStringLiteral(#name),
    APPSTATE_PUBLISHED(APPSTATE_FIELD_NAME) APPSTATE_SPECIAL(APPSTATE_FIELD_NAME)
#undef APPSTATE_FIELD_NAME
};

}  // namespace

QString AppState::fieldName(Field field) { return fieldNames.value(static_cast<int>(field)); }

AgentConfiguration AppState::defaultConfiguration() {
  return AgentConfiguration{QStringLiteral("https://api.openai.com/v1"), QStringLiteral("gpt-6.1-sol"), QString()};
}

QString AppState::pageTitle(sylvarin::Page page) {
  switch (page) {
    case sylvarin::Page::Graph: return QStringLiteral("Graph");
    case sylvarin::Page::Tasks: return QStringLiteral("Tasks");
    case sylvarin::Page::Mail: return QStringLiteral("Mail");
    case sylvarin::Page::Calendar: return QStringLiteral("Calendar");
    case sylvarin::Page::LinkedIn: return QStringLiteral("LinkedIn");
    case sylvarin::Page::Settings: return QStringLiteral("Settings");
    case sylvarin::Page::Chat: return QStringLiteral("Chat");
  }
  return {};
}

std::optional<sylvarin::Page> AppState::pageFromRaw(const QString& raw) {
  for (int i = 0; i <= static_cast<int>(sylvarin::Page::Chat); ++i)
    if (pageTitle(static_cast<sylvarin::Page>(i)) == raw) return static_cast<sylvarin::Page>(i);
  return std::nullopt;
}

QString AppState::providerRaw(sylvarin::ModelProvider provider) {
  return provider == sylvarin::ModelProvider::Custom ? QStringLiteral("Custom API") : QStringLiteral("Vextrel");
}

double AppState::storedSidebarWidth(const QJsonValue& stored) {
  if (!stored.isDouble()) return 245;
  const double value = stored.toDouble();
  if (!std::isfinite(value)) return 245;
  return std::clamp(value, 220.0, 420.0);
}

QString AppState::describe(const std::exception_ptr& error) { return describeError(error); }

AppState::AppState(Cloud* cloud, std::unique_ptr<VozaExecutionRuntime> agent, bool automaticallyStartAI,
                   UserDefaults* defaults, Makers makers, QObject* parent)
    : QObject(parent),
      defaults_(defaults ? defaults : &UserDefaults::standard()),
      makers_(std::move(makers)),
      clock_(makers_.clock ? makers_.clock : &Clock::system()),
      cloud_(cloud),
      automaticallyStartAI_(automaticallyStartAI) {
  audio_ = makers_.audio ? makers_.audio() : std::make_unique<ForestAudio>();
  sidebarWidth_ = storedSidebarWidth(defaults_->value(QStringLiteral("chat-sidebar-width")));
  forest_ = defaults_->boolValue(QStringLiteral("forest")).value_or(false);
  motion_ = defaults_->boolValue(QStringLiteral("motion")).value_or(true);
  sound_ = defaults_->boolValue(QStringLiteral("forestSound")).value_or(true);
  // The empty graph shown while the first workspace loads is already the
  // forest's ground, not the plain grid it turns into a moment later.
  scene_.setForest(forest_);
  agent_ = agent ? std::move(agent) : std::make_unique<VozaExecutionRuntime>();
  fileRevealer = FileRevealer::desktop();
  workspaceRead_ = std::make_unique<ReadAgain>(QStringLiteral("the workspace"), clock_);
  workspaceRead_->onNotice([this](const ReadNotice& notice) { setWorkspaceNotice(notice); });
  chatListRead_ = std::make_unique<ReadAgain>(QStringLiteral("the conversations"), clock_,
                                              ReadAgain::Bound{chatListRetry});
  chatListRead_->onNotice([this](const ReadNotice& notice) { setChatListNotice(notice); });

  installHooks();
}

AppState::~AppState() {
  // Work that waits on a clock ends with the state instead of staying
  // suspended behind a timer nobody will fire (a test's clock, or the
  // application's last turn of the event loop).
  cancelDraftSave();
  layoutSave_.cancel();
  connectAgain_.cancel();
  if (logoTask_) logoTask_->cancel();
  // The list read waiting to ask again ends while the state is whole.
  chatListRead_.reset();
  chatReadsEnd_.cancel();
  logoLaterWait_.cancel();
}

void AppState::installHooks() {
  QPointer<AppState> self(this);
  // The cloud reports expiry from inside its own reply handling; the expiry is
  // run from the event loop so that it never re-enters the client.
  cloud_->onSessionExpired([self](const QString& account, const QUuid& generation) {
    QTimer::singleShot(0, qApp, [self, account, generation] {
      if (self) spawn(self->expireSession(account, generation));
    });
  });

  scene_.systemReducesMotion = [self] { return self && self->systemReducesMotion && self->systemReducesMotion(); };
  scene_.open = [self](const QString& id) {
    if (self) self->openRecord(id);
  };
  scene_.contextMenuBuilder = [self](const QString& id) { return self ? self->graphMenu(id) : ActionMenu{}; };
  scene_.groupSelection = [self](const QSet<QString>& ids) {
    if (!self) return;
    QList<CloudRecord> taken;
    if (self->workspace_)
      for (const CloudRecord& entity : self->workspace_->entities)
        if (ids.contains(entity.id())) taken.append(entity);
    QSet<QString> varrows;
    for (const CloudRecord& entity : taken) {
      const QJsonValue v = entity.fields.value(QStringLiteral("varrow"));
      varrows.insert(v.isString() ? v.toString() : QString());
    }
    if (!taken.isEmpty() && varrows.size() == 1) {
      self->setGroupVarrow(*varrows.begin());
      self->setGroupEditorID(std::nullopt);
      self->setNewGroupFromSelection(true);
      self->setManagingGroups(true);
    } else {
      self->raiseNotice(NoticeOwner::onPage(sylvarin::Page::Graph), QStringLiteral("Select entities from one varrow."));
    }
  };
  scene_.undo = [self] {
    if (self) self->undoArrangement();
  };
  scene_.redo = [self] {
    if (self) self->redoArrangement();
  };
  scene_.membershipDrop = [self](const QString& entity, const QString& varrow, QPointF point) {
    if (self) spawn(self->attachEntity(entity, varrow, point, self->sessionToken()));
  };
  scene_.groupDrop = [self](const QString& group, const QSet<QString>& members) {
    if (self) spawn(self->addToGroup(group, members, self->sessionToken()));
  };
  scene_.groupMenuBuilder = [self](const GraphGroup& group) {
    return self ? self->graphGroupMenu(group) : ActionMenu{};
  };
  scene_.moved = [self](const QList<GraphItem>& items, const Camera& camera) {
    if (self) self->savePositions(items, camera);
  };
  scene_.visible = [self](const QList<QString>& ids) {
    if (self) self->loadLogos(ids);
  };
  scene_.logoEvicted = [self](const QString& id) {
    if (self) self->loadedLogos_.remove(id);
  };
  scene_.reframedFirstView = [self](const Camera& camera) {
    if (!self || camera.zoom == self->zoom_) return;
    self->setZoom(camera.zoom);
    self->syncAudio();
  };
  scene_.changedCamera = [self](const Camera& camera) {
    if (!self) return;
    if (camera.zoom != self->zoom_) {
      self->setZoom(camera.zoom);
      self->syncAudio();
    }
    if (!self->layoutClosing_ && !self->measuringGraph_ && self->workspace_) {
      self->pendingCamera_ = camera;
      self->queueLayoutSave();
    }
  };

  agent_->permission = [self](const QJsonObject& params, PermissionOrigin origin, PermissionReply reply) {
    if (self && self->authenticated_ && (!self->executor().run || !self->executor().run->stopped)) {
      self->permissionSheets_.request(params, origin, reply);
      return;
    }
    if (reply) reply(VozaPermissionSheets::cancelled());
  };
  agent_->permissionsEnded = [self] {
    if (self) self->permissionSheets_.cancelAll();
  };

  mcp().status = [self](const QString& text, bool connected) {
    if (!self) return;
    self->setAgentStatus(text);
    if (!connected) self->setAgentConnected(false);
  };
  desktop().unavailable = [self](const QString& message) {
    if (!self) return;
    self->executor().cancelQueue();
    self->showAgentNotice(NoticeOwner::worker(), unavailableCause, message);
    // The switch shows the worker as the service now has it: off. The saved
    // choice stays; switching it on again is the retry.
    self->setWorkerEnabledField(false);
  };
  desktop().unanswered = [self](const QString& message) {
    if (!self) return;
    // Nothing is claimed while the service cannot be heard; the switch keeps
    // showing the worker as the service last listed it, and the heartbeat
    // goes on asking.
    self->executor().cancelQueue();
    self->showAgentNotice(NoticeOwner::worker(), unansweredCause, message);
  };
  desktop().answeredAgain = [self] {
    if (!self) return;
    // The service answers again and still lists the worker enabled: its
    // notice no longer holds, and the queue goes on as the switch shows.
    self->endAgentNotice(NoticeOwner::worker(), unansweredCause);
    if (self->workerEnabled_) spawn(self->prepareLocalQueue());
  };

  VozaLocalExecutor& queue = executor();
  queue.began = [self](const QString& id) {
    if (!self) return;
    // A later execution runs: what stopped an earlier pass no longer holds.
    self->endAgentNotice(NoticeOwner::queue(), passCause);
    self->setAgentBusy(true);
    self->forgetRunFailure(id);
    auto previews = self->replyPreviews_;
    previews.remove(id);
    self->setReplyPreviews(previews);
    const auto& run = self->executor().run;
    if (run && run->kind.startsWith(QStringLiteral("mail_review:"))) {
      self->privateExecutions_.insert(id);
      return;
    }
    self->activeChatID_ = id;
    self->localMessages_.insert(id, self->selectedChatID_ == id ? self->chatMessages_ : QList<ChatMessage>{});
    if (self->selectedChatID_ == id && self->conversation_) {
      Conversation running = *self->conversation_;
      running.job.fields.insert(QStringLiteral("state"), QStringLiteral("running"));
      self->setConversation(running);
    }
  };
  queue.preview = [self](const QString& id, const QString& text) {
    if (!self || !self->authenticated_ || self->privateExecutions_.contains(id)) return;
    auto previews = self->replyPreviews_;
    if (text.isEmpty())
      previews.remove(id);
    else
      previews.insert(id, text);
    self->setReplyPreviews(previews);
  };
  queue.output = [self](const QString& id, const QString&) {
    if (!self || self->privateExecutions_.contains(id) || self->selectedChatID_ != id) return;
    // Monotonic: a change of the wall clock can neither stall nor hurry it.
    const Clock::TimePoint now = self->clock_->now();
    if (self->lastChatProgressRefresh_ && now - *self->lastChatProgressRefresh_ < std::chrono::seconds(3)) return;
    self->lastChatProgressRefresh_ = now;
    // One read at a time (a read slower than the reports would otherwise
    // overlap the next, and an older one could land after a newer), of what
    // came since; a failed one is tried again by the next report.
    spawn(self->rereadOpenChat(id));
  };
  queue.runFailed = [self](const QString& id, const QString& text) {
    if (!self || !self->authenticated_ || self->privateExecutions_.contains(id)) return;
    self->noteRunFailure(id, text);
  };
  queue.ended = [self](const QString& id) {
    if (!self) return;
    self->setAgentBusy(false);
    if (self->privateExecutions_.remove(id)) return;
    self->activeChatID_.reset();
    spawn([](QPointer<AppState> state, QString id, QUuid identity) -> QCoro::Task<> {
      // The conversation as shown stays; only what came since its last page
      // is read (a whole read of a long one costs a request per page).
      if (state && state->selectedChatID_ == id) {
        try {
          QCoro::Task<> rereading = state->rereadOpenChat(id);
          co_await std::move(rereading);
        } catch (...) {
          if (state && state->identity_ == identity)
            state->raiseNotice(NoticeOwner::onPage(sylvarin::Page::Chat), describe(std::current_exception()),
                               AppState::readFailedCause);
        }
      }
      if (!state || state->identity_ != identity) co_return;
      auto previews = state->replyPreviews_;
      previews.remove(id);
      state->setReplyPreviews(previews);
      co_await state->refreshChats(id);
    }(self, id, self->identity_));
  };
  // The claim loop ended on a refusal while the agent stays connected: the
  // service still lists the worker enabled, and the switch shows it so;
  // Retry connects again and claims. (A run held for review is looked at
  // again by itself, and its settling switches the worker on again.)
  const auto queueStopped = [](AppState& state) {
    if (state.agentConnected_ && state.workerEnabled_ && !state.executor().hasQueue() && !state.executor().held()) {
      state.queueStopped_ = true;
      state.publish(Field::AgentStatus);
    }
  };
  queue.claimNotice = [self, queueStopped](const QString& message) {
    if (!self) return;
    self->showAgentNotice(NoticeOwner::queue(), claimCause, message);
    queueStopped(*self);
  };
  // The service answered a claim: the leftover it waited on is settled, the
  // refusal it met is over.
  queue.claimed = [self] {
    if (self) self->endAgentNotice(NoticeOwner::queue(), claimCause);
  };
  // A pass that could not go on, or a run held for review (its notice goes
  // when it is settled, `resumed`).
  queue.notice = [self, queueStopped](const QString& message) {
    if (!self) return;
    self->showAgentNotice(NoticeOwner::queue(), self->executor().held() ? heldCause : passCause, message);
    queueStopped(*self);
  };
  queue.quarantined = [self] {
    if (!self) return;
    self->setAgentBusy(false);
    // The held run's outcome is unknown, so the service has this machine's
    // worker switched off until a look at its record settles it; the agent
    // stays connected for those looks. The owner's saved choice stays, and
    // the switch shows the worker as the service then has it: off.
    self->setWorkerEnabledField(false);
    const std::optional<QString> connection = self->mcp().verifiedConnectionID();
    if (connection) spawn(self->desktop().disable(self->account_, *connection));
  };
  queue.resumed = [self] {
    if (!self) return;
    // The held run is settled: its notice no longer holds, and the worker is
    // switched on again as the owner had it, claiming the next execution.
    self->endAgentNotice(NoticeOwner::queue());
    if (self->account_.isEmpty() || !self->defaults_->boolValue(self->workerPreferenceKey()).value_or(false)) return;
    self->setWorkerEnabledField(true);
    spawn(self->prepareLocalQueue());
  };
}

const QString AppState::readFailedCause = QStringLiteral("read");
const QString AppState::claimCause = QStringLiteral("claim");
const QString AppState::heldCause = QStringLiteral("held");
const QString AppState::passCause = QStringLiteral("pass");
const QString AppState::unansweredCause = QStringLiteral("unanswered");
const QString AppState::unavailableCause = QStringLiteral("unavailable");

void AppState::raiseNotice(const NoticeOwner& owner, const QString& text, const QString& cause) {
  notices_.raise(owner, text, cause);
  publish(Field::Notices);
}

void AppState::clearNotice(const NoticeOwner& owner) {
  if (notices_.clear(owner)) publish(Field::Notices);
}

void AppState::clearNotice(const NoticeOwner& owner, const QString& cause) {
  if (notices_.clear(owner, cause)) publish(Field::Notices);
}

void AppState::dismissNotices(const QList<Notice>& shown) {
  if (notices_.dismiss(shown)) publish(Field::Notices);
}

void AppState::showAgentNotice(const NoticeOwner& owner, const QString& cause, const QString& text) {
  setAgentStatus(text);
  raiseNotice(owner, text, cause);
}

void AppState::endAgentNotice(const NoticeOwner& owner, const std::optional<QString>& cause) {
  const QString text = cause ? notices_.text(owner, *cause) : notices_.text(owner);
  if (text.isEmpty()) return;
  if (cause)
    clearNotice(owner, *cause);
  else
    clearNotice(owner);
  // The status gives back what the agent is, unless another of its notices
  // still stands.
  if (agentStatus_ != text) return;
  QString standing;
  for (const NoticeOwner& other : {NoticeOwner::queue(), NoticeOwner::worker()})
    if (const QString t = notices_.text(other); !t.isEmpty()) standing = t;
  setAgentStatus(!standing.isEmpty() ? standing : agentConnected_ ? QStringLiteral("Ready") : QString());
}

void AppState::endAgentNotices() {
  endAgentNotice(NoticeOwner::queue());
  endAgentNotice(NoticeOwner::worker());
}

VezivudConnection& AppState::mcp() {
  if (!mcp_) {
    mcp_ = makers_.mcp ? makers_.mcp() : std::make_unique<VezivudConnection>();
    mcp_->useClock(*clock_);
  }
  return *mcp_;
}

DesktopWorker& AppState::desktop() {
  if (!desktop_) desktop_ = makers_.desktop ? makers_.desktop(cloud_) : std::make_unique<DesktopWorker>(cloud_, Clock::system());
  return *desktop_;
}

VozaLocalExecutor& AppState::executor() {
  if (!executor_) {
    VezivudConnection* connection = &mcp();
    // The executor installs the runtime's update callback itself.
    executor_ = makers_.executor ? makers_.executor(agent_.get(), connection, cloud_)
                                 : std::make_unique<VozaLocalExecutor>(agent_.get(), connection, cloud_,
                                                                       std::chrono::seconds(15), clock_);
  }
  return *executor_;
}

bool AppState::agentHeldForReview() const { return executor_ && executor_->held().has_value(); }

ChatAttachments& AppState::attachments() {
  if (!attachments_) attachments_ = std::make_unique<ChatAttachments>(cloud_);
  return *attachments_;
}

Conversations& AppState::conversations() {
  if (!conversations_) conversations_ = std::make_unique<Conversations>(cloud_);
  return *conversations_;
}

std::shared_ptr<SkillsLibrary> AppState::skillsLibrary() {
  const QUuid token = sessionToken();
  if (skillsLibraryCache_) {
    const auto& bound = skillsLibraryCache_->cloud() ? skillsLibraryCache_->cloud()->boundSession() : std::nullopt;
    if (bound && *bound == token) return skillsLibraryCache_;
  }
  std::shared_ptr<Cloud> client = scopedCloud_ ? scopedCloud_ : Cloud::scoped(cloud_, {identity_, account_});
  skillsLibraryCache_ = std::make_shared<SkillsLibrary>(client, clock_);
  return skillsLibraryCache_;
}

void AppState::publish(Field field) {
  if (field == Field::Config || field == Field::ModelProvider || field == Field::ApiKey ||
      field == Field::AgentConnected || field == Field::AgentConnecting)
    agentSettingsEdited(field);
  emit changed(field);
  dirty_.insert(field);
  if (settlePosted_) return;
  settlePosted_ = true;
  QTimer::singleShot(0, this, [this] {
    settlePosted_ = false;
    const QSet<Field> fields = std::exchange(dirty_, {});
    if (!fields.isEmpty()) emit settled(fields);
  });
}

void AppState::setSidebarWidth(double width) {
  sidebarWidth_ = width;
  publish(Field::SidebarWidth);
  defaults_->set(QStringLiteral("chat-sidebar-width"), width);
}

void AppState::setSound(bool sound) {
  sound_ = sound;
  publish(Field::Sound);
  defaults_->set(QStringLiteral("forestSound"), sound);
}

void AppState::setChatInput(QString text) {
  chatInput_ = std::move(text);
  publish(Field::ChatInput);
  queueDraftSave();
  if (agentConnected_ && page_ == sylvarin::Page::Chat && !chatInput_.isEmpty()) executor().prepare(account_);
}

void AppState::mutateWorkspace(const std::function<void(WorkspaceSnapshot&)>& edit) {
  if (!workspace_) return;
  edit(*workspace_);
  publish(Field::Workspace);
}

void AppState::queueDraftSave() {
  if (clearingAccount_ || !authenticated_ || account_.isEmpty()) return;
  // The drafts in memory follow the composer even when their file cannot be
  // written this session: a send compares them to tell whether the owner
  // typed after sending, and only the save is what the file's state stops.
  const QString key = selectedChatID_.value_or(QStringLiteral("new"));
  if (!(chatDrafts_.contains(key) && chatDrafts_.value(key) == chatInput_ && draftVersions_.contains(key)))
    draftVersions_.insert(key, QUuid::createUuid());
  chatDrafts_.insert(key, chatInput_);
  if (!draftsWritable_) return;
  cancelDraftSave();
  draftSave_.emplace();
  spawn(saveDraftAfterPause(QPointer<AppState>(this), draftSave_->token(), identity_));
}

void AppState::cancelDraftSave() {
  if (draftSave_) draftSave_->cancel();
  draftSave_.reset();
}

// The drafts file is written once typing has paused for 450 ms; a newer
// keystroke cancels the wait, and so does any session end (whose new
// `identity` the check after the wait also catches).
QCoro::Task<> AppState::saveDraftAfterPause(QPointer<AppState> state, CancellationToken cancelled, QUuid identity) {
  Clock& clock = *state->clock_;
  co_await clock.sleepFor(std::chrono::milliseconds(450), cancelled);
  if (!state || cancelled.isCancelled() || state->identity_ != identity) co_return;
  state->persistDraft();
}

QList<ChatMessage> AppState::displayedChatMessages() const {
  if (!selectedChatID_) return chatMessages_;
  const QString preview = replyPreviews_.value(*selectedChatID_);
  if (preview.isEmpty()) return chatMessages_;
  if (conversation_) {
    const QJsonValue state = conversation_->job.fields.value(QStringLiteral("state"));
    if (state.isString()) {
      const QString s = state.toString();
      if (s == QLatin1String("completed") || s == QLatin1String("failed") || s == QLatin1String("terminated"))
        return chatMessages_;
    }
  }
  QList<ChatMessage> result = chatMessages_;
  result.append({*selectedChatID_ + QStringLiteral(":live-reply"), QStringLiteral("Sylvarin"), preview});
  return result;
}

QString AppState::workerPreferenceKey() const {
  return QStringLiteral("local-worker-enabled:") + sha256Hex(account_.toUtf8());
}

}  // namespace sylvarin
