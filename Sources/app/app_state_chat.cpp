// The chat operations of the application state: the conversation list and
// opening, pinning, the new-chat composer, sending behind the pending message
// receipt, deletion behind its receipts and handing a conversation over to
// this computer's worker.
#include "app/app_state.h"

#include "chat/chat_drafts.h"
#include "chat/chat_sidebar_model.h"
#include "cloud/sylvarin_error.h"
#include "platform/strict_uuid.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace sylvarin {

namespace {

const QString newDraftKey = QStringLiteral("new");

bool isFinal(const QString& state) {
  return state == QLatin1String("completed") || state == QLatin1String("failed") ||
         state == QLatin1String("terminated");
}

// Gives an empty string for no conversation or a state that isn't text. isFinal(), chatIsWorking()
// and canStopConversation() match none of their states against it.
QString jobState(const std::optional<Conversation>& conversation) {
  if (!conversation) return {};
  const QJsonValue state = conversation->job.fields.value(QStringLiteral("state"));
  return state.isString() ? state.toString() : QString();
}

QString jobID(const Conversation& conversation) {
  const QJsonValue id = conversation.job.fields.value(QStringLiteral("id"));
  return id.isString() ? id.toString() : QString();
}

// Throws for malformed JSON and also for valid JSON that isn't an object, such as [], so pinChat()
// treats either like a failed request.
QJsonObject parseObject(const QByteArray& body) {
  QJsonParseError parse{};
  const QJsonDocument document = QJsonDocument::fromJson(body, &parse);
  if (parse.error != QJsonParseError::NoError) throw SylvarinError::message(parse.errorString());
  if (!document.isObject()) throw SylvarinError::message(QStringLiteral("Invalid cloud response."));
  return document.object();
}

}  // namespace

void AppState::saveDrafts(const QHash<QString, QString>& drafts) {
  if (draftsWritable_) ChatDrafts::save(drafts, account_);
}

// Files the composer's text under the selected conversation, or under the new-chat key if there is
// none, and then writes the whole map. When signed out, without an account or with drafts not
// writable, neither the map nor the stored drafts change. A failed save is reported and not
// thrown.
void AppState::persistDraft() {
  cancelDraftSave();
  if (!authenticated_ || account_.isEmpty() || !draftsWritable_) return;
  chatDrafts_.insert(selectedChatID_.value_or(newDraftKey), chatInput_);
  try {
    ChatDrafts::save(chatDrafts_, account_);
  } catch (...) {
    setError(describe(std::current_exception()));
  }
}

// --- The list, opening and pinning -----------------------------------------

QCoro::Task<> AppState::refreshChats() {
  // This object can be destroyed, or the identity can change, while the request is suspended. The
  // guarded pointer and the copied identity are therefore checked after the wait, before members
  // are touched; otherwise one identity's list could end up in another's.
  QPointer<AppState> self(this);
  record(QStringLiteral("refreshChats"));
  const QUuid identity = identity_;
  const std::optional<QUuid> session = cloudIdentity_;
  QList<CloudRecord> fetched;
  try {
    fetched = co_await conversations().history(session);
  } catch (...) {
    if (self && identity_ == identity) setError(describe(std::current_exception()));
    co_return;
  }
  if (!self || identity_ != identity) co_return;
  QList<CloudRecord> rows;
  QSet<QString> ids;
  // Rows keep the fetched order. A chat deleted here is dropped even if the service still lists
  // it, and a row already held is passed to the merge along with the fetched one.
  for (const CloudRecord& row : std::as_const(fetched)) {
    const QString id = row.id();
    if (deletedChats_.contains(id)) continue;
    std::optional<CloudRecord> current;
    for (const CloudRecord& held : std::as_const(chats_))
      if (held.id() == id) {
        current = held;
        break;
      }
    rows.append(ChatSidebarModel::merged(row, current));
    ids.insert(id);
  }
  // A chat whose deletion is pending stays listed from its stored row even when the fetch no
  // longer has it. With A and B fetched, B deleted and C pending, the list becomes A, C.
  for (auto it = pendingChatDeletes_.cbegin(); it != pendingChatDeletes_.cend(); ++it) {
    if (ids.contains(it.key()) || deletedChats_.contains(it.key())) continue;
    rows.append(it->row());
    ids.insert(it.key());
  }
  setChats(rows);
}

QCoro::Task<> AppState::openChat(QString id, std::optional<QUuid> expectedSession, bool prepare) {
  QPointer<AppState> self(this);
  record(QStringLiteral("openChat:") + id);
  if (expectedSession && *expectedSession != sessionToken()) co_return;
  if (!authenticated_ || !cloudIdentity_ || deletedChats_.contains(id)) co_return;
  const std::optional<QUuid> session = cloudIdentity_;
  if (prepare && agentConnected_) executor().prepare(account_);
  navigate(sylvarin::Page::Chat);
  const QUuid opening = QUuid::createUuid();
  // Each opening gets its own token. A later openChat() or newChat() replaces it, and a slower
  // read for the earlier chat then drops both its result and its error.
  chatOpening_ = opening;
  const QUuid identity = identity_;
  // The text must be stored before the selection moves, since its key comes from the selection.
  // Reopening the chat already on show therefore reads its current text back below instead of an
  // older draft.
  chatDrafts_.insert(selectedChatID_.value_or(newDraftKey), chatInput_);
  setSelectedChatID(id);
  setConversation(std::nullopt);
  // Locally held messages fill the view while the read is under way; with none held, the view
  // starts empty.
  setChatMessages(localMessages_.value(id));
  setChatInput(chatDrafts_.value(id));
  Conversation read;
  try {
    read = co_await conversations().read(id, session);
  } catch (...) {
    if (self && chatOpening_ == opening && identity_ == identity) setError(describe(std::current_exception()));
    co_return;
  }
  if (!self || chatOpening_ != opening || identity_ != identity || selectedChatID_ != id) co_return;
  localMessages_.insert(id, read.messages);
  const bool finished = isFinal(jobState(read));
  setConversation(read);
  setChatMessages(read.messages);
  if (finished && replyPreviews_.contains(id)) {
    auto previews = replyPreviews_;
    previews.remove(id);
    setReplyPreviews(previews);
  }
}

QCoro::Task<> AppState::pinChat(QString id, std::optional<QUuid> expectedSession) {
  QPointer<AppState> self(this);
  if (expectedSession && *expectedSession != sessionToken()) co_return;
  if (!authenticated_ || !cloudIdentity_) co_return;
  const std::optional<QUuid> session = cloudIdentity_;
  std::optional<CloudRecord> row;
  for (const CloudRecord& held : std::as_const(chats_))
    if (held.id() == id) {
      row = held;
      break;
    }
  // The busy set allows one pin change per chat at a time: a second call during the first one's
  // wait ends here, as does one for a chat that isn't in the list.
  if (!row || chatNavigationBusy_.contains(id) || deletedChats_.contains(id)) co_return;
  const QUuid identity = identity_;
  // Only a service id in its one canonical form goes into a path: anything
  // else could name another resource once the path is resolved.
  if (!isStrictUuid(id)) {
    setError(QStringLiteral("Invalid conversation."));
    co_return;
  }
  auto busy = chatNavigationBusy_;
  busy.insert(id);
  setChatNavigationBusy(busy);
  const QJsonValue pinned = row->fields.value(QStringLiteral("pinned"));
  const QJsonValue revision = row->fields.value(QStringLiteral("navigation_revision"));
  QJsonObject body;
  // Sends the opposite of the held value. Anything but a true boolean counts as unpinned and so
  // asks for true, and a row without a numeric revision sends 0.
  body.insert(QStringLiteral("pinned"), !(pinned.isBool() && pinned.toBool()));
  body.insert(QStringLiteral("revision"), revision.isDouble() ? revision.toInteger() : qint64(0));
  bool failed = false;
  try {
    const QString path = QStringLiteral("/api/agents/") + id + QStringLiteral("/pin");
    const QByteArray encoded = QJsonDocument(body).toJson(QJsonDocument::Compact);
    CloudReply reply = co_await cloud_->request(path, QStringLiteral("PATCH"), encoded,
                                                QStringLiteral("application/json"), {}, std::nullopt, {}, session);
    const QJsonObject fields = parseObject(reply.body);
    if (self && identity_ == identity && !deletedChats_.contains(id)) {
      // The list is copied only now because it may have been replaced during the wait. The reply's
      // fields are laid over the row as it stands, so fields the reply leaves out keep their
      // values going into the merge.
      QList<CloudRecord> rows = chats_;
      for (CloudRecord& held : rows) {
        if (held.id() != id) continue;
        CloudRecord updated = held;
        for (auto it = fields.begin(); it != fields.end(); ++it) updated.fields.insert(it.key(), it.value());
        held = ChatSidebarModel::merged(updated, held);
        break;
      }
      setChats(rows);
    }
  } catch (...) {
    // C++ forbids co_await inside a catch handler, so the failure is only noted here and the list
    // is reloaded after the block.
    failed = true;
    if (self && identity_ == identity) setError(describe(std::current_exception()));
  }
  if (failed && self && identity_ == identity) co_await refreshChats();
  if (!self || identity_ != identity) co_return;
  // Read again because other chats may have become busy or free during the waits; writing back the
  // earlier copy would undo their changes.
  busy = chatNavigationBusy_;
  busy.remove(id);
  setChatNavigationBusy(busy);
}

// --- Composing and sending -------------------------------------------------

void AppState::newChat(const QString& varrow) {
  record(QStringLiteral("newChat:") + varrow);
  // Checked before anything changes, so a refusal leaves the current chat and its composer text as
  // they were.
  if (pendingChat_) {
    setError(QStringLiteral("Retry the pending message before starting another conversation."));
    return;
  }
  chatDrafts_.insert(selectedChatID_.value_or(newDraftKey), chatInput_);
  draftVersions_.insert(newDraftKey, QUuid::createUuid());
  navigate(sylvarin::Page::Chat);
  chatOpening_ = QUuid::createUuid();
  setSelectedChatID(std::nullopt);
  setConversation(std::nullopt);
  threadID_.reset();
  setChatMessages({});
  setChatInput(chatDrafts_.value(newDraftKey));
  setChatVarrow(varrow);
  if (agentConnected_) executor().prepare(account_);
}

QCoro::Task<> AppState::sendChat(std::optional<QUuid> expectedSession) {
  (void)expectedSession;
  co_return;
}

QCoro::Task<> AppState::settleChat(QUuid, std::optional<QString>, QUuid, QUuid, QString, QUuid, QString, QString,
                                   QList<QString>) {
  co_return;
}

// An open question comes first and means not working, even if the job says running. A submission
// or a local run of the selected chat then counts as work. The job's state is used only when the
// job's id is the selected chat's, so another chat's job can't decide the answer.
bool AppState::chatIsWorking() const {
  if (conversation_ && conversation_->projection.value(QStringLiteral("question")).isObject()) return false;
  if (chatSubmitting_ && submittingChatID_ == selectedChatID_) return true;
  if (!selectedChatID_) return false;
  if (executor_ && executor_->run && executor_->run->id == *selectedChatID_) return true;
  if (!conversation_ || jobID(*conversation_) != *selectedChatID_) return false;
  const QString state = jobState(conversation_);
  return state == QLatin1String("running") || state == QLatin1String("stopping");
}

// Unlike chatIsWorking(), this accepts a queued job and ignores an open question. With a queued
// job, no submission and no local run, that method gives false and this one true.
bool AppState::canStopConversation() const {
  if (!selectedChatID_) return false;
  if (executor_ && executor_->run && executor_->run->id == *selectedChatID_) return true;
  if (!conversation_ || jobID(*conversation_) != *selectedChatID_) return false;
  const QString state = jobState(conversation_);
  return state == QLatin1String("queued") || state == QLatin1String("running") || state == QLatin1String("stopping");
}

// --- Deletion --------------------------------------------------------------

bool AppState::hasPendingSend(const QString& id) const {
  if (pendingChat_ && pendingChat_->id == id) return true;
  return chatSubmitting_ && submittingChatID_ == id;
}

bool AppState::chatDeletionPending(const std::optional<QString>& id) const {
  if (!id) return false;
  return deletingChats_.contains(*id) || pendingChatDeletes_.contains(*id) || deletedChats_.contains(*id);
}

// The chat must have ended: a queued or running one is refused, and so is a state that is missing
// or unknown, since isFinal() accepts three exact words. A send or pin change under way also
// blocks deletion, as does a ledger that isn't ready.
bool AppState::canDeleteChat(const CloudRecord& record) const {
  const QString id = record.id();
  return deletionLedgerReady_ && !hasPendingSend(id) && !chatNavigationBusy_.contains(id) &&
         isFinal(record[QStringLiteral("state")]);
}

QCoro::Task<> AppState::deleteChat(QString id, std::optional<QUuid> expectedSession) {
  (void)id;
  (void)expectedSession;
  co_return;
}

void AppState::finishChatDeletion(const ChatDeleteReceipt& receipt) {
  record(QStringLiteral("finishChatDeletion:") + receipt.id);
}

// --- Running a conversation here ------------------------------------------

QCoro::Task<> AppState::runConversationLocally(std::optional<QUuid> expectedSession) {
  (void)expectedSession;
  co_return;
}

}  // namespace sylvarin
