#pragma once

#include "agent/voza_permission_sheets.h"
#include "chat/chat_delete_receipts.h"
#include "chat/chat_attachments.h"
#include "chat/chat_types.h"
#include "chat/conversations.h"
#include "settings/skills_library.h"
#include "cloud/agent_configuration.h"
#include "cloud/cloud_client.h"
#include "cloud/cloud_record.h"
#include "cloud/provider_key_store.h"
#include "cloud/read_again.h"
#include "cloud/workspace_snapshot.h"
#include "execution/permission_origin.h"
#include "execution/voza_execution_runtime.h"
#include "execution/voza_local_executor.h"
#include "platform/cancellation_token.h"
#include "platform/clock.h"
#include "platform/file_revealer.h"
#include "platform/promise.h"
#include "platform/shared_task.h"
#include "scene/graph_scene.h"
#include "state/notices.h"
#include "toolconnection/desktop_worker.h"
#include "toolconnection/vezivud_connection.h"

#include <QCoroTask>
#include <QDateTime>
#include <QDesktopServices>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

#define COMMA ,

namespace sylvarin {

class UserDefaults;
class TaskPreparation;
class WorkspaceIsolation;

enum class ModelProvider { Vextrel, Custom };

// The published fields: type, name, Name (for the setter and field id),
// initial value. Plain fields get a generated setter; the three with side
// effects (sidebarWidth, sound, chatInput) are declared in APPSTATE_SPECIAL.
#define APPSTATE_PUBLISHED(X)                                            \
  X(bool, authenticated, Authenticated, false)                           \
  X(bool, loading, Loading, true)                                        \
  X(QString, loadingStatus, LoadingStatus, AppState::connectingText())   \
  X(bool, busy, Busy, false)                                             \
  X(bool, sessionExpiring, SessionExpiring, false)                       \
  X(bool, sidebar, Sidebar, true)                                        \
  X(QSet<QString>, expandedChatSections, ExpandedChatSections, {})       \
  X(QSet<QString>, chatNavigationBusy, ChatNavigationBusy, {})           \
  X(QString, email, Email, {})                                           \
  X(QString, account, Account, {})                                       \
  X(sylvarin::Notices, notices, Notices, {})                             \
  X(sylvarin::Page, page, Page, sylvarin::Page::Graph)                   \
  X(std::optional<WorkspaceSnapshot>, workspace, Workspace, {})          \
  X(sylvarin::ReadNotice, workspaceNotice, WorkspaceNotice, {})          \
  X(bool, layoutConflict, LayoutConflict, false)                         \
  X(QList<CloudRecord>, tasks, Tasks, {})                                \
  X(bool, tasksLoading, TasksLoading, false)                             \
  X(QString, taskFilter, TaskFilter, QStringLiteral("next"))             \
  X(std::optional<CloudRecord>, taskDetail, TaskDetail, {})              \
  X(QList<CloudRecord>, chats, Chats, {})                                \
  X(sylvarin::ReadNotice, chatListNotice, ChatListNotice, {})            \
  X(std::optional<CloudRecord>, selectedEntity, SelectedEntity, {})      \
  X(std::optional<CloudRecord>, meetingEntity, MeetingEntity, {})        \
  X(std::optional<CloudRecord>, selectedVarrow, SelectedVarrow, {})      \
  X(bool, newEntity, NewEntity, false)                                   \
  X(QString, newEntityVarrow, NewEntityVarrow, {})                       \
  X(bool, newVarrow, NewVarrow, false)                                   \
  X(QString, newVarrowParent, NewVarrowParent, QStringLiteral("wendrel")) \
  X(bool, managingGroups, ManagingGroups, false)                         \
  X(QString, groupVarrow, GroupVarrow, {})                               \
  X(std::optional<QString>, groupEditorID, GroupEditorID, {})            \
  X(bool, newGroupFromSelection, NewGroupFromSelection, false)           \
  X(QString, searchVarrow, SearchVarrow, {})                             \
  X(bool, findingEntities, FindingEntities, false)                       \
  X(QString, findVarrow, FindVarrow, {})                                 \
  X(QString, search, Search, {})                                         \
  X(bool, forest, Forest, false)                                         \
  X(bool, motion, Motion, true)                                          \
  X(double, zoom, Zoom, 0.86)                                            \
  X(AgentConfiguration, config, Config, AppState::defaultConfiguration()) \
  X(QString, workspaceName, WorkspaceName, {})                           \
  X(sylvarin::ModelProvider, modelProvider, ModelProvider, sylvarin::ModelProvider::Vextrel) \
  X(QString, apiKey, ApiKey, {})                                         \
  X(bool, agentConnected, AgentConnected, false)                         \
  X(bool, agentConnecting, AgentConnecting, false)                       \
  X(bool, agentBusy, AgentBusy, false)                                   \
  X(QString, agentStatus, AgentStatus, {})                               \
  X(QString, chatVarrow, ChatVarrow, QStringLiteral("wendrel"))          \
  X(QList<ChatMessage>, chatMessages, ChatMessages, {})                  \
  X(QHash<QString COMMA QString>, replyPreviews, ReplyPreviews, {})      \
  X(bool, chatSubmitting, ChatSubmitting, false)                         \
  X(std::optional<QString>, selectedChatID, SelectedChatID, {})          \
  X(std::optional<Conversation>, conversation, Conversation, {})

#define APPSTATE_SPECIAL(X)                      \
  X(double, sidebarWidth, SidebarWidth, 245.0)   \
  X(bool, sound, Sound, true)                    \
  X(QString, chatInput, ChatInput, {})            \
  X(bool, workerEnabled, WorkerEnabled, false)

// How the state makes its long-lived neighbours (AppState::Makers). The
// application passes nothing; tests pass recording fakes and a manual clock.
struct AppStateMakers {
  std::function<std::unique_ptr<VezivudConnection>()> mcp;
  std::function<std::unique_ptr<DesktopWorker>(Cloud*)> desktop;
  std::function<std::unique_ptr<VozaLocalExecutor>(VozaExecutionRuntime*, VezivudConnection*, Cloud*)> executor;
  std::function<std::unique_ptr<ForestAudio>()> audio;
  // The time source of the state's own timers (the draft debounce, the
  // conversation re-read throttle); the system clock when null.
  Clock* clock = nullptr;
  // The credential store of the provider keys; the desktop keyring when none.
  std::optional<CredentialStore> credentials;
  // The resources folder (its ../bin holds the helper programs); the
  // running program's own when empty.
  QString resourcesRoot;
  // Turns a project folder into the account's prepared workspace volume
  // (blocking; called off the main thread); the real volume store when null.
  std::function<std::shared_ptr<WorkspaceIsolation>(const QString& root, const QString& source)> prepareVolume;
  // Called with a step's name between the steps of a chat send ("drafts-saved",
  // "pending-written", "replied", "accepted-written", "attachments-sent",
  // "drafts-emptied", "receipt-removed") and of a chat deletion
  // ("receipt-saved", "delete-replied", "accepted-saved", "retired",
  // "drafts-saved", "receipt-removed"); crash tests stop the process there.
  std::function<void(const QString& step)> chatBoundary;
  // The card logos' decoder, called on a worker thread; decodeCardLogo when
  // null.
  std::function<std::optional<QImage>(const QByteArray& body, QSize box)> decodeLogo;
};

// The one state object of the application: the session, the account's state
// the pages show, the shared interface state and the long-lived services.
// Main thread only.
//
// Views subscribe to `changed` (synchronous, after every assignment, even of
// the same value) or to `settled` (once per event-loop turn, with every field
// assigned since). Setters are the only write path, so side effects (user
// defaults, the draft debounce) cannot be bypassed.
class AppState : public QObject {
  Q_OBJECT

 public:
#define APPSTATE_FIELD_ID(type, name, Name, init) Name,
  enum class Field : quint8 { APPSTATE_PUBLISHED(APPSTATE_FIELD_ID) APPSTATE_SPECIAL(APPSTATE_FIELD_ID) Count };
#undef APPSTATE_FIELD_ID
  static QString fieldName(Field field);

  struct PendingChat {
    QString id;
    QString path;
    QJsonObject payload;
    QString text;
    bool accepted = false;
    std::optional<QString> draftKey;
    std::optional<QString> draftText;
  };

  struct MailTarget {
    QJsonObject payload;
    QUuid owner;
    QUuid control;
    QUuid session;
  };

  using Makers = AppStateMakers;

  AppState(Cloud* cloud, std::unique_ptr<VozaExecutionRuntime> agent, bool automaticallyStartAI,
           UserDefaults* defaults = nullptr, Makers makers = {}, QObject* parent = nullptr);
  ~AppState() override;

  static AgentConfiguration defaultConfiguration();
  // What the progress view at launch waits for, until it is told otherwise.
  static QString connectingText() { return QStringLiteral("Connecting to the Sylvarin service…"); }
  // A sign-out whose saved sign-in stays in a keyring the owner kept locked.
  static QString signOutLeftSessionText();
  static QString pageTitle(sylvarin::Page page);
  static std::optional<sylvarin::Page> pageFromRaw(const QString& raw);
  static QString providerRaw(sylvarin::ModelProvider provider);
  static double storedSidebarWidth(const QJsonValue& stored);

#define APPSTATE_GETTER(type, name, Name, init) \
  const type& name() const { return name##_; }
  APPSTATE_PUBLISHED(APPSTATE_GETTER)
  APPSTATE_SPECIAL(APPSTATE_GETTER)
#undef APPSTATE_GETTER

#define APPSTATE_SETTER(type, name, Name, init) \
  void set##Name(type value) {                  \
    name##_ = std::move(value);                 \
    publish(Field::Name);                       \
  }
  APPSTATE_PUBLISHED(APPSTATE_SETTER)
#undef APPSTATE_SETTER
  void setSidebarWidth(double width);
  void setSound(bool sound);
  void setChatInput(QString text);

  // The workspace is edited in place; one change notice per edit.
  void mutateWorkspace(const std::function<void(WorkspaceSnapshot&)>& edit);

  // The session token: the accepted session's generation, else `identity`.
  QUuid sessionToken() const { return cloudIdentity_ ? *cloudIdentity_ : identity_; }
  const QUuid& identity() const { return identity_; }
  const std::optional<QUuid>& cloudIdentity() const { return cloudIdentity_; }

  // Services.
  Cloud* cloud() const { return cloud_; }
  std::shared_ptr<Cloud> scopedCloud() const { return scopedCloud_; }
  GraphScene& scene() { return scene_; }
  VozaExecutionRuntime& agent() { return *agent_; }
  VezivudConnection& mcp();
  VozaPermissionSheets& permissionSheets() { return permissionSheets_; }
  DesktopWorker& desktop();
  VozaLocalExecutor& executor();
  // A run is held for review: the worker waits for a look at it to settle it.
  bool agentHeldForReview() const;
  // The claim loop ended on a refusal while the agent stays connected and
  // the switch (as the service lists the worker) is on: Retry connects again
  // and claims.
  bool agentQueueStopped() const { return queueStopped_; }
  ForestAudio& audio() { return *audio_; }
  ChatAttachments& attachments();
  Conversations& conversations();
  // The skills library of the current session, made anew once the session
  // token changed.
  std::shared_ptr<SkillsLibrary> skillsLibrary();
  UserDefaults& defaults() { return *defaults_; }
  // The injected clock, for views that read the time or wait on it.
  Clock& clock() const { return *clock_; }

  // Bookkeeping that other subsystems read.
  const std::optional<PendingChat>& pendingChat() const { return pendingChat_; }
  const QHash<QString, QString>& chatDrafts() const { return chatDrafts_; }
  // Why the composer's draft is not saved (too long, or one too many), shown
  // where the owner types; empty while it is saved.
  QString draftRefusal() const;
  const QHash<QString, QUuid>& draftVersions() const { return draftVersions_; }
  bool draftsWritable() const { return draftsWritable_; }
  bool deletionLedgerReady() const { return deletionLedgerReady_; }
  const QHash<QString, ChatDeleteReceipt>& pendingChatDeletes() const { return pendingChatDeletes_; }
  const std::optional<QJsonObject>& conflictingRemote() const { return conflictingRemote_; }
  bool layoutClosing() const { return layoutClosing_; }
  const std::optional<Camera>& pendingCamera() const { return pendingCamera_; }
  const QSet<QString>& loadedLogos() const { return loadedLogos_; }
  const QHash<QString, QString>& logoVersions() const { return logoVersions_; }
  const QHash<QString, QString>& logoPaths() const { return logoPaths_; }
  const QJsonObject& savedLayout() const { return savedLayout_; }
  const QList<QJsonObject>& undoLayouts() const { return undo_; }
  const QList<QJsonObject>& redoLayouts() const { return redo_; }
  const std::optional<QString>& activeChatID() const { return activeChatID_; }
  const QSet<QString>& privateExecutions() const { return privateExecutions_; }
  const QUuid& workerControl() const { return workerControl_; }
  bool automaticallyStartAI() const { return automaticallyStartAI_; }
  QList<ChatMessage> displayedChatMessages() const;
  // Why the selected conversation's last run failed, while the conversation
  // as read does not say so itself; empty otherwise.
  QString shownRunFailure() const;

  // Session start.
  QCoro::Task<> restore();
  QCoro::Task<> signIn(QString email, QString password);
  QString workerPreferenceKey() const;

  // Session end and navigation.
  QCoro::Task<> expireSession(QString account, QUuid token);
  QCoro::Task<> signOut(std::optional<QUuid> expectedSession);
  void navigate(sylvarin::Page page);
  QCoro::Task<> shutdown();

  // Graph model and arrangement (app_state_arrangement.cpp).
  QCoro::Task<> reload();
  // The graph page's Retry beside workspaceNotice: the workspace that could
  // not be loaded is read again now.
  void retryWorkspace();
  QCoro::Task<> persistArrangement();
  void remember();
  void queueLayoutSave();
  QCoro::Task<> flushLayout();
  void applyFilter();
  void foldAll(bool fold);
  void arrangeGraph();
  void undoArrangement();
  void redoArrangement();
  void syncAudio(std::optional<bool> active = std::nullopt);
  void openRecord(const QString& id);
  void savePositions(const QList<GraphItem>& items, const Camera& camera);
  void loadLogos(const QList<QString>& ids);
  void resolveLayoutConflict(bool keepLocal);
  void showGroups(const QString& varrow, std::optional<QString> editing, bool fromSelection);
  ActionMenu graphMenu(const QString& id);
  ActionMenu graphGroupMenu(const GraphGroup& group);
  QCoro::Task<> attachEntity(QString entity, QString varrow, QPointF point, QUuid expectedSession);
  QCoro::Task<> addToGroup(QString group, QSet<QString> members, QUuid expectedSession);
  // Workspace organisation (app_state_organisation.cpp).
  void focusVarrow(const QString& id);
  void setVarrowGrouping(const QString& varrow, std::optional<QString> group);
  void selectGroupMembers(const QSet<QString>& ids);
  QCoro::Task<> moveEntity(QString entity, QString varrow, std::optional<QUuid> expectedSession);
  // Where a card moved under a varrow with frame `target` goes: centred 40
  // points below it, pushed down past every card in the way.
  static Point freeEntitySlot(const Rect& target, const QList<GraphItem>& items);
  // The client of this session's requests: the scoped one, else one scoped
  // to the current session of the root.
  std::shared_ptr<Cloud> sessionCloud() const { return recordsCloud(); }

  // Chat (app_state_chat.cpp). Every operation takes the session its caller
  // was built under and does nothing when that is no longer the current one;
  // failures are the Chat page's notices, never the caller's.
  void persistDraft();
  // With `touched`, the conversation a message or a run just changed: only the
  // newest page is read when it holds that conversation and the list held is
  // the whole one, and the rows past it are kept as they are; otherwise the
  // rest of the list is read on from that page.
  //
  // A page that meets a passing fault is asked again by itself (that page
  // alone, within chatListRetry), while `chatListNotice` says so; the call
  // returns once the list is read or its read is being asked again, so that
  // no caller waits through the retries. A read that failed for good leaves
  // the notice (failed, or incomplete while a part of the list is shown)
  // until a read succeeds; retryChatList is its Retry.
  QCoro::Task<> refreshChats(std::optional<QString> touched = std::nullopt);
  void retryChatList();
  // Whether `chats` is the whole list as the service last gave it.
  bool chatsWhole() const { return chatsWholeFor_ == identity_; }
  static const RetryBound chatListRetry;
  // With `retrying`, the read meets a passing fault by asking again by
  // itself (chatReadRetry) while the Chat page's notice says so (the read after a send).
  QCoro::Task<> openChat(QString id, std::optional<QUuid> expectedSession, bool prepare, bool retrying = false);
  static const QString chatReadRetryingText;
  static const RetryBound chatReadRetry;
  QCoro::Task<> pinChat(QString id, std::optional<QUuid> expectedSession);
  void newChat(const QString& varrow);
  QCoro::Task<> sendChat(std::optional<QUuid> expectedSession);
  // The selected conversation is busy (sending to it, running here, or
  // running at the service and not waiting for the owner's answer).
  bool chatIsWorking() const;
  // The selected conversation runs here or is queued or running at the service.
  bool canStopConversation() const;
  QCoro::Task<> deleteChat(QString id, std::optional<QUuid> expectedSession);
  // A deletion of the conversation is in flight, saved or finished; false
  // for no id.
  bool chatDeletionPending(const std::optional<QString>& id) const;
  // Whether a chat-list row's delete button is enabled.
  bool canDeleteChat(const CloudRecord& record) const;
  QCoro::Task<> runConversationLocally(std::optional<QUuid> expectedSession);
  const std::optional<QString>& submittingChatID() const { return submittingChatID_; }
  const QSet<QString>& deletedChats() const { return deletedChats_; }
  const QSet<QString>& deletingChats() const { return deletingChats_; }
  const QHash<QString, QList<ChatMessage>>& localMessages() const { return localMessages_; }
  const QUuid& chatOpening() const { return chatOpening_; }
  const std::optional<QString>& threadID() const { return threadID_; }
  // A saved message receipt was refused at acceptance; it is kept for review
  // and no other message may replace it this session.
  const std::optional<QString>& pendingReceiptRefusal() const { return pendingReceiptRefusal_; }

  // Mail access (app_state_mail.cpp).
  QCoro::Task<MailTarget> nativeMailTarget(std::optional<QUuid> expectedSession);
  bool nativeMailTargetIsCurrent(const MailTarget& target) const;
  QCoro::Task<> authorizeMailAccess(QString mailbox, std::optional<QUuid> expectedSession);
  // The time source of the Mail pages' periodic reads.
  Clock& mailClock() const { return *clock_; }

  // Agent controls (app_state_agent.cpp).
  void chooseWorkspace();
  void revealWorkspace();
  // The run folder of an execution in the account directory, or none.
  std::optional<QString> localArtifacts(const QString& id) const;
  // Shows the run folder selected in the file manager; when the desktop has
  // none that takes it, a notice of the page it was asked from says so (revealFailedText).
  void revealLocalArtifacts(const QString& id);
  static const QString revealFailedText;
  QCoro::Task<> connectAgent(std::optional<QUuid> expectedSession);
  QString providerKey() const;
  void setWorkerEnabled(bool enabled);
  QCoro::Task<> stopAgent(std::optional<QString> id, std::optional<QUuid> expectedSession);
  QCoro::Task<> stopExecution(QString id, std::optional<QUuid> expectedSession);
  QCoro::Task<> stopPrivateExecution(QJsonObject target, std::optional<QUuid> expectedSession);
  const std::optional<AgentConfiguration>& connectedConfiguration() const { return connectedConfiguration_; }
  // Whether the connected agent runs with other settings than the fields now
  // hold (provider, service URL, model, a newly typed key, workspace): until
  // they are applied nothing is claimed with the earlier ones.
  bool agentSettingsPending() const;
  // Whether the owner has set the AI up: connected to a custom server, or
  // applied the agent settings in Settings at least once (remembered per
  // account). The connection made at sign-in with the defaults alone is not.
  bool agentSetUp() const;
  void markAgentSetUp();
  static const QString agentNotSetUpText;
  // What the agent's status says while a connect waits to run again by
  // itself: for the volume's reattach, for the service's answer.
  static const QString reattachingText;
  static const QString serviceUnreachableText;
  QCoro::Task<> refreshTasks(QString filter);
  // Why the last read of the task list failed, as the list says it (what
  // failed and what to do, never the service's own reply), until a read
  // succeeds; empty otherwise.
  const QString& tasksFailure() const { return tasksFailure_; }
  static const QString tasksNotAnsweredText;
  // The task as the service now holds it, in place of the list's record and
  // the detail pane's with its id (someone else changed it): the page shows
  // how it stands and its next change goes under the service's revision.
  void replaceTask(const CloudRecord& task);
  // Tasks and preparation (app_state_tasks.cpp).
  QCoro::Task<> prepareTask(CloudRecord task, QString kind, std::shared_ptr<TaskPreparation> model,
                            std::optional<QMap<QString, QString>> reviewed);

  // Notices (app_state.cpp): each under its owner, until the owner reports
  // the state gone. A page's notices go when the page is left.
  void raiseNotice(const NoticeOwner& owner, const QString& text, const QString& cause = {});
  void clearNotice(const NoticeOwner& owner);
  void clearNotice(const NoticeOwner& owner, const QString& cause);
  // The banner's Dismiss: the notices it showed end.
  void dismissNotices(const QList<Notice>& shown);
  // A page's read succeeded: what its failed read said no longer holds.
  void pageReadSucceeded(sylvarin::Page page) { clearNotice(NoticeOwner::onPage(page), readFailedCause); }
  // The cause of a page's notice that tells of a read that failed.
  static const QString readFailedCause;
  // The causes of the queue's and the worker's notices.
  static const QString claimCause;
  static const QString heldCause;
  static const QString passCause;
  static const QString unansweredCause;
  static const QString unavailableCause;

  // Which operations ran, where their effect shows nowhere else (a layout
  // save queued, a filter applied). Tests read it.
  const QStringList& calls() const { return calls_; }

  static QString describe(const std::exception_ptr& error);

  // Whether the desktop asks for reduced motion; the application points it at
  // the desktop setting, tests set it.
  std::function<bool()> systemReducesMotion = [] { return false; };
  // Where links from the service are opened (already checked by the view
  // that shows them); tests record them instead.
  std::function<void(const QUrl&)> openLink = [](const QUrl& url) { QDesktopServices::openUrl(url); };
  // Whether the application is the active one (for the forest sounds).
  std::function<bool()> applicationActive = [] { return true; };
  // The folder panel of the workspace choice: the chosen folder, or none when
  // cancelled. The application points it at the desktop's panel.
  std::function<std::optional<QString>()> chooseFolder = [] { return std::optional<QString>(); };
  // Where folders are shown to the owner.
  std::shared_ptr<FileRevealer> fileRevealer;

 signals:
  void changed(sylvarin::AppState::Field field);
  void settled(QSet<sylvarin::AppState::Field> fields);

 private:
  void publish(Field field);
  void clearAccountState();
  QCoro::Task<> accept(QJsonObject reply);
  QCoro::Task<> restoreChatDeletions();
  // The conversation to reopen when the saved message was already accepted.
  QCoro::Task<std::optional<QString>> recoverPendingMessage();
  // Chat internals (app_state_chat.cpp). Each step of a send or a deletion
  // that a crash must find done before the next one begins awaits its
  // file's write.
  QCoro::Task<> finishChatDeletion(ChatDeleteReceipt receipt);
  bool hasPendingSend(const QString& id) const;
  // Makes `drafts` memory's and, unless their file could not be read this
  // session (it is then kept as it is), the file's; the promise settles once
  // they are on the disk. A refused set throws and changes nothing. A draft
  // over the length limit is refused alone: the others are saved, and its
  // refusal shows while it is the composer's.
  [[nodiscard]] Promise<void> saveDrafts(const QHash<QString, QString>& drafts);
  void showDraftRefusal(const QHash<QString, QString>& refused);
  // Makes `receipts` the deletions in progress, in memory and in their file,
  // and waits for the disk; a failed write reads them back from the disk.
  QCoro::Task<> savePendingChatDeletes(QHash<QString, ChatDeleteReceipt> receipts);
  void chatBoundary(const QString& step) const {
    if (makers_.chatBoundary) makers_.chatBoundary(step);
  }
  // What a send captured before its first wait.
  struct ChatSend {
    QUuid identity;
    QString account;
    std::optional<QString> selected;
    QString varrow;
    QUuid opening;
    QUuid control;
    std::optional<QUuid> session;
    QString composer;
    QString text;
    QString draftKey;
    QUuid draftVersion;
    QString workID;
    QStringList fileIDs;
    // The owner's message as shown while it goes out (empty for a new
    // conversation, which has no messages to show it among).
    QString shownID;
    // What the settlement leaves to run after the send has ended: the
    // conversation read again (or opened, for a new one) and the list.
    struct Then {
      QString id;  // the conversation the message went to
      enum class Read { None, Newest, Open } read = Read::None;
      bool list = false;
    };
    std::shared_ptr<Then> then = std::make_shared<Then>();
  };
  // The reads after an accepted message, once the send has ended: they
  // hold back no other message.
  QCoro::Task<> followSend(ChatSend send);
  QCoro::Task<> submitChat(ChatSend send);
  QCoro::Task<> settleChat(ChatSend send);
  QCoro::Task<> settleRefusedChat(QString account);
  void queueDraftSave();
  void cancelDraftSave();
  static QCoro::Task<> saveDraftAfterPause(QPointer<AppState> state, CancellationToken cancelled, QUuid identity);
  void installHooks();
  QCoro::Task<> prepareLocalQueue();
  // One connect pass; `again` when it is the pass's own next try after
  // something passing blocked it (the volume's reattach, the service's
  // answer), which is run again by itself within a bound.
  QCoro::Task<> connectPass(std::optional<QUuid> expectedSession, bool again);
  void connectAgainAfter(Clock::Duration wait);
  bool mayConnectNow();
  static QCoro::Task<> connectAgainLater(CancellationToken token, QPointer<AppState> self, QUuid ticket,
                                         QUuid session, Clock::Duration wait);
  // What the local agent reports (a refusal, a pass's failure, the worker not
  // heard), in the status and the banner until its owner reports it gone.
  void showAgentNotice(const NoticeOwner& owner, const QString& cause, const QString& text);
  void endAgentNotice(const NoticeOwner& owner, const std::optional<QString>& cause = std::nullopt);
  // The connection is made: what the agent reported before no longer holds.
  void endAgentNotices();
  void agentSettingsEdited(Field field);
  QString resourcesRoot() const;
  QString helperDirectory() const;
  CredentialStore credentials() const;
  std::function<std::shared_ptr<WorkspaceIsolation>()> volumePreparation(QString root, QString source) const;
  static void requireObjectReply(const QByteArray& body);
  void setWorkerEnabledField(bool enabled) {
    workerEnabled_ = enabled;
    publish(Field::WorkerEnabled);
  }
  void record(const QString& call) { calls_.append(call); }

  void toggleCollapsed(const QString& id, bool wasCollapsed);
  void applyGrouping(const std::optional<QString>& varrow, const std::function<void(QJsonObject&)>& change);

  // Arrangement internals (app_state_arrangement.cpp).
  void clearArrangementState();
  void commitPendingCamera();
  void restoreCamera(const QJsonObject& layout);
  void stepArrangement(QList<QJsonObject>& source, QList<QJsonObject>& target);
  bool logoStillCurrent(const QString& id, const std::optional<QString>& version);
  void takeLogo(const QString& id, const std::optional<QString>& version, const std::optional<QImage>& image);
  std::shared_ptr<Cloud> recordsCloud() const;
  Clock& arrangementClock() const { return *clock_; }
  // Reads the workspace that failed to load again by itself (the first
  // fault, when given, was met already) and says so in workspaceNotice.
  void readWorkspaceAgain(std::exception_ptr firstFault);
  static QCoro::Task<> workspaceReadRoad(QPointer<AppState> self, QUuid identity, std::exception_ptr firstFault);
  static QCoro::Task<> debouncedSave(CancellationToken token, QPointer<AppState> self, QUuid identity);
  static QCoro::Task<> logoWorker(CancellationToken token, QPointer<AppState> self, QUuid identity, QString account);
  static QCoro::Task<> fetchLogo(CancellationToken token, QPointer<AppState> self, QUuid identity, QString id,
                                 QString path, std::optional<QString> version, QString account,
                                 CancellationToken worker);
  void queueLogos(const QList<QString>& ids);
  void askLogoLater(const QString& id, bool failed);
  static QCoro::Task<> logoLaterRound(QPointer<AppState> self, QUuid identity, CancellationToken token);

#define APPSTATE_MEMBER(type, name, Name, init) type name##_ = init;
  APPSTATE_PUBLISHED(APPSTATE_MEMBER)
  APPSTATE_SPECIAL(APPSTATE_MEMBER)
#undef APPSTATE_MEMBER

  UserDefaults* defaults_;
  Makers makers_;
  Clock* clock_;
  Cloud* cloud_;
  std::shared_ptr<Cloud> scopedCloud_;
  GraphScene scene_{QSizeF(1100, 800)};
  std::unique_ptr<VozaExecutionRuntime> agent_;
  std::unique_ptr<VezivudConnection> mcp_;
  VozaPermissionSheets permissionSheets_;
  std::unique_ptr<DesktopWorker> desktop_;
  std::unique_ptr<VozaLocalExecutor> executor_;
  std::unique_ptr<ForestAudio> audio_;
  std::unique_ptr<ChatAttachments> attachments_;
  std::unique_ptr<Conversations> conversations_;
  std::shared_ptr<SkillsLibrary> skillsLibraryCache_;

  QSet<QString> deletedChats_;
  QSet<QString> deletingChats_;
  QHash<QString, ChatDeleteReceipt> pendingChatDeletes_;
  bool deletionLedgerReady_ = false;
  std::optional<QString> submittingChatID_;
  std::optional<QString> threadID_;
  std::optional<QString> pendingReceiptRefusal_;
  QJsonObject savedLayout_;
  std::optional<QJsonObject> conflictingRemote_;
  std::optional<PendingChat> pendingChat_;
  QHash<QString, QString> chatDrafts_;
  // The drafts the last save refused, by key, with the refusal's words.
  QHash<QString, QString> draftRefusals_;
  QHash<QString, QUuid> draftVersions_;
  // The waiting debounced draft save; cancelled when replaced or no longer wanted.
  std::optional<CancellationSource> draftSave_;
  bool clearingAccount_ = false;
  bool draftsWritable_ = true;
  std::optional<QString> activeChatID_;
  QSet<QString> privateExecutions_;
  QHash<QString, QList<ChatMessage>> localMessages_;
  std::optional<Clock::TimePoint> lastChatProgressRefresh_;  // none: never
  // The re-read of the open conversation after a send or a local run's
  // output: only what came since it was read, one read at a time. A request
  // while one runs asks for one more when it ends, which is then the newest
  // to land; the requests made meanwhile share it. Fails as the read failed,
  // when its result still applied.
  // With `retrying`, a passing fault is asked again as openChat's is.
  QCoro::Task<> rereadOpenChat(QString id, bool retrying = false);
  void startChatReread(const QString& id, Promise<void> done, bool retrying);
  bool chatRereading_ = false;
  QUuid chatRereadOpening_;  // the opening the running read was begun under
  quint64 chatRereads_ = 0;
  std::optional<Promise<void>> chatRereadNext_;
  QString chatRereadNextID_;
  bool chatRereadNextRetries_ = false;
  // The list reads: the latest alone says how the list stands, and a newer
  // one or Retry ends the wait of the one before; the session whose whole
  // list `chats` holds.
  static QCoro::Task<> readChatList(QPointer<AppState> state, std::optional<QString> touched, Promise<void> answered);
  std::unique_ptr<ReadAgain> chatListRead_;
  std::optional<QUuid> chatsWholeFor_;
  // Ends the waits of the conversation reads asked again with the state.
  CancellationSource chatReadsEnd_;
  // The owner's messages shown at once on send, until a read of their
  // conversation holds them. `baseline` counts the owner's messages of the
  // same text the conversation showed before; `accepted` numbers the
  // service's acceptance (0 while the message is out).
  struct ShownSend {
    QString chatID;
    ChatMessage message;
    qsizetype baseline = 0;
    quint64 accepted = 0;
  };
  QList<ShownSend> shownSends_;
  QSet<QString> shownSendIDs_;
  quint64 sendsAccepted_ = 0;
  // Shows `messages` (a read of conversation `id`, or what was held of it)
  // with the owner's messages still on their way; a whole read begun after
  // a message was accepted (numbered up to `begun`) holds it.
  void showChatMessages(const QString& id, QList<ChatMessage> messages, bool whole = false, quint64 begun = 0);
  // A run's failure, its notice (owned by the run) shown with its own
  // conversation alone: noted
  // when the executor reports it, forgotten when a later run of that
  // conversation begins or a read of it carries the words itself.
  void noteRunFailure(const QString& id, const QString& text);
  void forgetRunFailure(const QString& id);
  void settleRunFailure(const QString& id, const QList<ChatMessage>& read);
  void showSend(ChatSend& send);
  void acceptShownSend(const QString& shownID);
  void forgetUnacceptedSend(const QString& shownID);
  QUuid chatOpening_ = QUuid::createUuid();
  QUuid taskFetch_ = QUuid::createUuid();
  QUuid identity_ = QUuid::createUuid();
  QSet<QString> loadedLogos_;
  QHash<QString, QString> logoVersions_;
  QHash<QString, QString> logoPaths_;
  QList<QString> logoPending_;
  QSet<QString> queuedLogos_;
  std::optional<SharedTask<void>> logoTask_;
  // The cards last reported in view, the logos to ask for again after the
  // later wait, and how many later rounds each failed logo has had.
  QList<QString> logosInView_;
  QSet<QString> logosAskedLater_;
  QHash<QString, int> logoLaterRounds_;
  CancellationSource logoLaterWait_;
  bool logoLaterArmed_ = false;
  qsizetype logoBatchFaults_ = 0;
  // The first workspace of a session that could not be loaded, read again.
  std::unique_ptr<ReadAgain> workspaceRead_;
  // The acceptance left the agent's connection for the workspace's load.
  bool connectAfterWorkspace_ = false;
  SharedTask<void> layoutSave_;
  bool layoutSaving_ = false;
  bool layoutPending_ = false;
  QHash<QUuid, QList<Promise<void>>> layoutDrains_;
  // Reloads apply only in the order they began: a result older than the last
  // one applied would put back an older workspace and revision.
  quint64 reloadsBegun_ = 0;
  quint64 reloadApplied_ = 0;
  // Counts the times a save of ours, or the re-read after a refused one,
  // replaced savedLayout_ with a newer document.
  quint64 savedLayoutRenewals_ = 0;
  bool layoutClosing_ = false;
  std::optional<Camera> pendingCamera_;
  // What the last filter made of the workspace (every item, those shown and
  // their groups) with the inputs it read, shared: a filter that meets the
  // same inputs (a change of theme or of motion) takes them as they are.
  struct ShownGraph {
    WorkspaceSnapshot from;
    QString search;
    QString searchVarrow;
    QList<GraphItem> items;
    QList<GraphItem> shown;
    QList<GraphGroup> groups;
  };
  std::optional<ShownGraph> shownGraph_;
  // Those shown before it, newest first, for Undo and Redo.
  QList<ShownGraph> earlierGraphs_;
  static constexpr qsizetype undoDepth = 5;
  // What the workspace as it is shows of `items`: the items, the cards shown
  // and their groups; and one made the one shown, the one before it kept for
  // Undo and Redo.
  ShownGraph graphOf(QList<GraphItem> items) const;
  void showGraph(ShownGraph made);
  bool measuringGraph_ = false;
  QList<QJsonObject> undo_;
  QList<QJsonObject> redo_;
  std::optional<AgentConfiguration> connectedConfiguration_;
  QString tasksFailure_;
  std::optional<sylvarin::ModelProvider> connectedProvider_;
  bool agentSettingsWerePending_ = false;
  bool queueStopped_ = false;
  // The latest connect pass; a pass's next try runs only while no newer
  // pass began. Its waiting next try, and how many tries in a row the
  // volume's reattach has asked for.
  QUuid connectTicket_ = QUuid::createUuid();
  SharedTask<void> connectAgain_;
  int volumeReruns_ = 0;
  // The refusal of the last folder import while it stands (in the status and
  // the banner), and the status it replaced: a later import that succeeds
  // clears the one and gives back the other, never the refusal.
  QString importRefusal_;
  QString beforeImportRefusal_;
  // The custom provider's keys the keyring did not take, for this run.
  ProviderKeyStore providerKeys_;
  std::optional<QUuid> cloudIdentity_;
  QUuid workerControl_ = QUuid::createUuid();
  bool automaticallyStartAI_;

  QSet<Field> dirty_;
  bool settlePosted_ = false;
  QStringList calls_;
};

}  // namespace sylvarin
