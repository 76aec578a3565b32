// The operations of AppState that belong to neighbouring subsystems
// (organisation, chat, agent, tasks). Where that subsystem is not
// part of this build the operation is a placeholder that does only what the
// shell can do honestly: it changes the fields the shell owns and records the
// call, and never claims work it did not do.
#include "app/app_state.h"

#include "chat/chat_drafts.h"
#include "cloud/cloud_records.h"
#include "cloud/sylvarin_error.h"
#include "platform/spawn.h"
#include "platform/user_defaults.h"

#include <QGuiApplication>

namespace sylvarin {

void AppState::showGroups(const QString& varrow, std::optional<QString> editing, bool fromSelection) {
  setGroupVarrow(varrow);
  setGroupEditorID(std::move(editing));
  setNewGroupFromSelection(fromSelection);
  setManagingGroups(true);
}

void AppState::persistDraft() {
  cancelDraftSave();
  if (!authenticated_ || account_.isEmpty() || !draftsWritable_) return;
  chatDrafts_.insert(selectedChatID_.value_or(QString::fromUtf8("new")), chatInput_);
  try {
    ChatDrafts::save(chatDrafts_, account_);
  } catch (...) {
    setError(describe(std::current_exception()));
  }
}

// Placeholder of the chat subsystem's opening: selects the conversation,
// switches to the chat page and restores its draft; reading the conversation
// from the service is not part of this build.
QCoro::Task<> AppState::openChat(QString id, std::optional<QUuid> expectedSession, bool prepare) {
  if (expectedSession && *expectedSession != sessionToken()) co_return;
  record(QString::fromUtf8("openChat:") + id);
  chatOpening_ = QUuid::createUuid();
  setSelectedChatID(id);
  navigate(sylvarin::Page::Chat);
  if (!pendingChat_ || pendingChat_->id != id) setChatInput(chatDrafts_.value(id));
  if (prepare) executor().prepare(account_);
  co_return;
}

void AppState::newChat(const QString& varrow) {
  record(QString::fromUtf8("newChat:") + varrow);
  if (pendingChat_) {
    setError(QString::fromUtf8("Retry the pending message before starting another conversation."));
    return;
  }
  persistDraft();
  setChatVarrow(varrow);
  setSelectedChatID(std::nullopt);
  setConversation(std::nullopt);
  setChatMessages({});
  setChatInput(chatDrafts_.value(QString::fromUtf8("new")));
  navigate(sylvarin::Page::Chat);
  executor().prepare(account_);
}

// Placeholder: the conversation list is loaded by the chat subsystem.
QCoro::Task<> AppState::refreshChats() {
  record(QString::fromUtf8("refreshChats"));
  co_return;
}

void AppState::finishChatDeletion(const QString& id) { record(QString::fromUtf8("finishChatDeletion:") + id); }

QCoro::Task<> AppState::refreshTasks(QString filter) {
  QPointer<AppState> self(this);
  record(QString::fromUtf8("refreshTasks:") + filter);
  std::shared_ptr<Cloud> client = scopedCloud_;
  if (!client) co_return;
  const QUuid fetch = QUuid::createUuid();
  taskFetch_ = fetch;
  const QUuid identity = identity_;
  setTasksLoading(true);
  QList<CloudRecord> loaded;
  bool ok = false;
  try {
    CloudRecords records(client);
    loaded = co_await records.tasks(filter);
    ok = true;
  } catch (...) {
    if (self && taskFetch_ == fetch && identity_ == identity) setError(describe(std::current_exception()));
  }
  if (!self || taskFetch_ != fetch || identity_ != identity) co_return;
  if (ok) setTasks(loaded);
  setTasksLoading(false);
}

}  // namespace sylvarin
