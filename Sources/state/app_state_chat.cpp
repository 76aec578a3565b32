// The chat operations of the application state: the conversation list and
// opening, pinning, the new-chat composer, sending behind the pending message
// receipt, deletion behind its receipts and handing a conversation over to
// this computer's worker.
#include "state/app_state.h"

#include "chat/chat_attachments.h"
#include "chat/chat_drafts.h"
#include "chat/chat_sidebar_model.h"
#include "chat/pending_message_file.h"
#include "cloud/account_directory.h"
#include "cloud/json_error.h"
#include "cloud/sylvarin_error.h"
#include "platform/grapheme_count.h"
#include "platform/promise.h"
#include "platform/spawn.h"
#include "platform/strict_uuid.h"
#include "toolconnection/vezivud_mcp_result.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>

namespace sylvarin {

namespace {

// A draft over the length limit, while it is the composer's; the chat list's
// read that failed, until one succeeds.
const QString draftRefusalCause = QStringLiteral("draft");
const QString chatListCause = QStringLiteral("chat-list");

const QString newDraftKey = QStringLiteral("new");
// The longest message, in user-perceived characters; a longer one is not sent.
constexpr int maximumMessageLength = 2000;

bool isFinal(const QString& state) {
  return state == QLatin1String("completed") || state == QLatin1String("failed") ||
         state == QLatin1String("terminated");
}

bool startsConversation(const QString& path) {
  return path == QLatin1String("/api/native/agents") || path == QLatin1String("/api/agents");
}

// The service said no for good: the same request would get the same answer.
// An expired session (401), a timeout (408) and a throttle (429) may pass, and
// a 5xx or a lost connection leaves it unknown whether the message arrived.
bool refusedForGood(const SylvarinError& error) {
  const int status = error.status();
  return error.isHttp() && status >= 400 && status < 500 && status != 401 && status != 408 && status != 429;
}

QString jobState(const std::optional<Conversation>& conversation) {
  if (!conversation) return {};
  const QJsonValue state = conversation->job.fields.value(QStringLiteral("state"));
  return state.isString() ? state.toString() : QString();
}

QString jobID(const Conversation& conversation) {
  const QJsonValue id = conversation.job.fields.value(QStringLiteral("id"));
  return id.isString() ? id.toString() : QString();
}

QJsonObject parseObject(const QByteArray& body) {
  const QJsonDocument document = readReplyJson(body);
  if (!document.isObject()) throw SylvarinError::message(QStringLiteral("Invalid cloud response."));
  return document.object();
}

}  // namespace

Promise<void> AppState::saveDrafts(const QHash<QString, QString>& drafts) {
  Promise<void> durable;
  QHash<QString, QString> refused;
  if (draftsWritable_)
    durable = ChatDrafts::save(drafts, account_, &refused);
  else
    durable.resolve();
  chatDrafts_ = drafts;
  showDraftRefusal(refused);
  return durable;
}

QString AppState::draftRefusal() const { return draftRefusals_.value(selectedChatID_.value_or(newDraftKey)); }

// The refusal of a draft (over-long, or one past the most there may be)
// belongs to that draft: shown while its conversation is in the composer,
// gone once the composer holds another or the draft is saved.
void AppState::showDraftRefusal(const QHash<QString, QString>& refused) {
  const QString before = draftRefusal();
  draftRefusals_ = refused;
  const QString refusal = draftRefusal();
  if (!refusal.isEmpty())
    raiseNotice(NoticeOwner::onPage(sylvarin::Page::Chat), refusal, draftRefusalCause);
  else
    clearNotice(NoticeOwner::onPage(sylvarin::Page::Chat), draftRefusalCause);
  // The line beside the composer follows the composer's draft.
  if (refusal != before) publish(Field::ChatInput);
}

void AppState::persistDraft() {
  cancelDraftSave();
  if (!authenticated_ || account_.isEmpty() || !draftsWritable_) return;
  chatDrafts_.insert(selectedChatID_.value_or(newDraftKey), chatInput_);
  Promise<void> durable;
  QHash<QString, QString> refused;
  try {
    durable = ChatDrafts::save(chatDrafts_, account_, &refused);
  } catch (...) {
    raiseNotice(NoticeOwner::onPage(sylvarin::Page::Chat), describe(std::current_exception()));
    return;
  }
  showDraftRefusal(refused);
  // Nothing waits for a keystroke's save but its failure, which the owner
  // learns as from a save made in place.
  spawn([](QPointer<AppState> state, Promise<void> durable, QUuid identity) -> QCoro::Task<> {
    try {
      QCoro::Task<> writing = durable.wait();
      co_await std::move(writing);
    } catch (...) {
      if (state && state->identity_ == identity) state->raiseNotice(NoticeOwner::onPage(sylvarin::Page::Chat), describe(std::current_exception()));
    }
  }(QPointer<AppState>(this), durable, identity_));
}

// --- The list, opening and pinning -----------------------------------------

namespace {

// Whether `row` sorts, in the service's order of the list (newest first, then
// descending ids), at or before `last`: a row the first page would hold.
bool withinPage(const CloudRecord& row, const CloudRecord& last) {
  const double created = row.fields.value(QStringLiteral("created_at")).toDouble(0);
  const double lastCreated = last.fields.value(QStringLiteral("created_at")).toDouble(0);
  if (created != lastCreated) return created > lastCreated;
  return row.id() >= last.id();
}

}  // namespace

// Long enough for a restarting service, short enough that a page which
// will not come is said so with its Retry.
const RetryBound AppState::chatListRetry = RetryBound::within(std::chrono::minutes(2));

QCoro::Task<> AppState::refreshChats(std::optional<QString> touched) {
  record(QStringLiteral("refreshChats"));
  Promise<void> answered;
  spawn(readChatList(this, std::move(touched), answered));
  QCoro::Task<> waiting = answered.wait();
  co_await std::move(waiting);
}

void AppState::retryChatList() {
  if (!authenticated_ || !cloudIdentity_) return;
  // The newest read is the one that counts: the one waiting ends.
  spawn(refreshChats());
}

QCoro::Task<> AppState::readChatList(QPointer<AppState> state, std::optional<QString> touched, Promise<void> answered) {
  const QUuid identity = state->identity_;
  const std::optional<QUuid> session = state->cloudIdentity_;
  // A newer read supersedes this one: it alone says how the list stands.
  const ReadAgain::Round round =
      state->chatListRead_->begin([state, identity] { return state && state->identity_ == identity; });
  Conversations::PageRetry retry{state->clock_, state->chatListRead_->bound().round, round.road()};
  retry.road.retrying = [says = retry.road.retrying, answered](int attempt, const std::exception_ptr& fault,
                                                               Clock::Duration wait) mutable {
    says(attempt, fault, wait);
    // The caller goes on; the list follows once a page answers.
    answered.resolve();
  };
  const bool heldWhole = state->chatsWhole();
  QList<CloudRecord> fetched;
  // Past the newest page, the rows held are what the service still has,
  // unless the change was elsewhere or the rows held are not the whole
  // list: then the rest of the list is read on from that page.
  bool partial = false;
  bool whole = true;
  std::exception_ptr failure;
  try {
    if (touched) {
      QCoro::Task<Conversations::Recent> asking = state->conversations().recentHistory(session, retry);
      Conversations::Recent recent = co_await std::move(asking);
      if (!state || state->identity_ != identity) {
        answered.resolve();
        co_return;
      }
      const bool holdsTouched = std::any_of(recent.rows.cbegin(), recent.rows.cend(),
                                            [&](const CloudRecord& row) { return row.id() == *touched; });
      if (recent.complete || (holdsTouched && heldWhole)) {
        partial = !recent.complete && !recent.rows.isEmpty();
        fetched = std::move(recent.rows);
      } else {
        const QList<CloudRecord> newest = recent.rows;
        try {
          QCoro::Task<QList<CloudRecord>> reading = state->conversations().history(session, std::move(recent), retry);
          fetched = co_await std::move(reading);
        } catch (...) {
          // The newest page is shown, said to be only that.
          failure = std::current_exception();
          fetched = newest;
          partial = !newest.isEmpty();
          whole = false;
        }
      }
    } else {
      QCoro::Task<QList<CloudRecord>> reading = state->conversations().history(session, std::nullopt, retry);
      fetched = co_await std::move(reading);
    }
  } catch (...) {
    failure = std::current_exception();
    fetched.clear();
    whole = false;
  }
  answered.resolve();
  if (!state || state->identity_ != identity) co_return;
  if (failure && !partial) {
    // A read overtaken by a newer one is not news.
    if (!round.current()) co_return;
    // The list as shown stays; the notice says what it lacks.
    if (state->chatsWhole())
      round.succeeded();
    else if (state->chats_.isEmpty())
      round.failed(failure);
    else
      round.incomplete();
    state->raiseNotice(NoticeOwner::program(), describe(failure), chatListCause);
    co_return;
  }
  const QList<CloudRecord>& chats = state->chats_;
  // The rows held, by id: a year's list has thousands.
  QHash<QString, qsizetype> held;
  held.reserve(chats.size());
  // From the end, so that the first row of an id is the one kept.
  for (qsizetype i = chats.size() - 1; i >= 0; --i) held.insert(chats[i].id(), i);
  QList<CloudRecord> rows;
  rows.reserve(fetched.size() + (partial ? chats.size() : 0));
  QSet<QString> ids;
  for (const CloudRecord& row : std::as_const(fetched)) {
    const QString id = row.id();
    if (state->deletedChats_.contains(id)) continue;
    std::optional<CloudRecord> current;
    if (const auto it = held.constFind(id); it != held.cend()) current = chats[*it];
    rows.append(ChatSidebarModel::merged(row, current));
    ids.insert(id);
  }
  if (partial) {
    const CloudRecord last = fetched.last();
    for (const CloudRecord& row : chats) {
      const QString id = row.id();
      // Within the page's span, a row the page left out is gone.
      if (ids.contains(id) || state->deletedChats_.contains(id) || withinPage(row, last)) continue;
      rows.append(row);
      ids.insert(id);
    }
  }
  for (auto it = state->pendingChatDeletes_.cbegin(); it != state->pendingChatDeletes_.cend(); ++it) {
    if (ids.contains(it.key()) || state->deletedChats_.contains(it.key())) continue;
    rows.append(it->row());
    ids.insert(it.key());
  }
  if (whole) {
    state->chatsWholeFor_ = identity;
    round.succeeded();
  } else {
    state->chatsWholeFor_.reset();
  }
  state->setChats(rows);
  if (failure && round.current()) {
    round.incomplete();
    state->raiseNotice(NoticeOwner::program(), describe(failure), chatListCause);
  } else if (!failure) {
    state->clearNotice(NoticeOwner::program(), chatListCause);
  }
}

const QString AppState::chatReadRetryingText =
    QStringLiteral("Could not load the newest messages of this conversation — retrying.");
const RetryBound AppState::chatReadRetry = RetryBound::within(std::chrono::minutes(2));

namespace {

// A read of a conversation by `attempt`; with `retrying`, a passing fault is
// asked again by itself while `wanted` holds (the read still applies), and
// the banner says so meanwhile.
QCoro::Task<Conversation> readConversation(QPointer<AppState> state,
                                           std::function<QCoro::Task<Conversation>()> attempt,
                                           std::function<bool()> wanted, bool retrying, CancellationToken ended) {
  if (!retrying) {
    QCoro::Task<Conversation> reading = attempt();
    co_return co_await std::move(reading);
  }
  RetryRoad road;
  road.wanted = wanted;
  road.token = ended;
  road.retrying = [state, wanted](int, const std::exception_ptr&, Clock::Duration) {
    if (state && wanted())
      state->raiseNotice(NoticeOwner::onPage(sylvarin::Page::Chat), AppState::chatReadRetryingText,
                         AppState::readFailedCause);
  };
  QCoro::Task<Conversation> reading =
      retryPassingFaults(std::move(attempt), &state->clock(), AppState::chatReadRetry, std::move(road));
  Conversation read = co_await std::move(reading);
  const NoticeOwner chat = NoticeOwner::onPage(sylvarin::Page::Chat);
  if (state && state->notices().text(chat, AppState::readFailedCause) == AppState::chatReadRetryingText)
    state->clearNotice(chat, AppState::readFailedCause);
  co_return read;
}

}  // namespace

QCoro::Task<> AppState::openChat(QString id, std::optional<QUuid> expectedSession, bool prepare, bool retrying) {
  QPointer<AppState> self(this);
  record(QStringLiteral("openChat:") + id);
  if (expectedSession && *expectedSession != sessionToken()) co_return;
  if (!authenticated_ || !cloudIdentity_ || deletedChats_.contains(id)) co_return;
  const std::optional<QUuid> session = cloudIdentity_;
  if (prepare && agentConnected_) executor().prepare(account_);
  navigate(sylvarin::Page::Chat);
  const QUuid opening = QUuid::createUuid();
  chatOpening_ = opening;
  const QUuid identity = identity_;
  chatDrafts_.insert(selectedChatID_.value_or(newDraftKey), chatInput_);
  setSelectedChatID(id);
  setConversation(std::nullopt);
  showChatMessages(id, localMessages_.value(id));
  setChatInput(chatDrafts_.value(id));
  const quint64 begun = sendsAccepted_;
  Conversation read;
  try {
    QCoro::Task<Conversation> reading = readConversation(
        self, [self, id, session] { return self->conversations().read(id, session); },
        [self, opening, identity, id] {
          return self && self->chatOpening_ == opening && self->identity_ == identity && self->selectedChatID_ == id;
        },
        retrying, chatReadsEnd_.token());
    read = co_await std::move(reading);
  } catch (...) {
    if (self && chatOpening_ == opening && identity_ == identity)
      raiseNotice(NoticeOwner::onPage(sylvarin::Page::Chat), describe(std::current_exception()), readFailedCause);
    co_return;
  }
  if (!self || chatOpening_ != opening || identity_ != identity || selectedChatID_ != id) co_return;
  pageReadSucceeded(sylvarin::Page::Chat);
  localMessages_.insert(id, read.messages);
  const bool finished = isFinal(jobState(read));
  settleRunFailure(id, read.messages);
  setConversation(read);
  showChatMessages(id, read.messages, true, begun);
  if (finished && replyPreviews_.contains(id)) {
    auto previews = replyPreviews_;
    previews.remove(id);
    setReplyPreviews(previews);
  }
}

QCoro::Task<> AppState::rereadOpenChat(QString id, bool retrying) {
  // A read begun before another conversation was opened can no longer
  // apply: the new one does not wait for it (it may hang).
  if (chatRereading_ && chatRereadOpening_ == chatOpening_) {
    if (!chatRereadNext_) chatRereadNext_.emplace();
    chatRereadNextID_ = id;
    chatRereadNextRetries_ = chatRereadNextRetries_ || retrying;
    QCoro::Task<> waiting = chatRereadNext_->wait();
    co_await std::move(waiting);
    co_return;
  }
  Promise<void> done;
  startChatReread(id, done, retrying);
  QCoro::Task<> waiting = done.wait();
  co_await std::move(waiting);
}

void AppState::startChatReread(const QString& id, Promise<void> done, bool retrying) {
  chatRereading_ = true;
  chatRereadOpening_ = chatOpening_;
  const quint64 generation = ++chatRereads_;
  record(QStringLiteral("rereadConversation:") + id);
  // The conversation as shown is the base: its events stay and the pages
  // since its last are merged into it by key.
  std::optional<Conversation> held;
  if (selectedChatID_ == id && conversation_ && conversation_->pages && conversation_->pages->complete &&
      conversation_->pages->id == id)
    held = conversation_;
  spawn([](QPointer<AppState> state, QString id, QUuid identity, QUuid opening, std::optional<QUuid> session,
           std::optional<Conversation> held, quint64 begun, Promise<void> done, bool retrying,
           CancellationToken ended, quint64 generation) -> QCoro::Task<> {
    const bool whole = !held;
    Conversation read;
    std::exception_ptr failure;
    try {
      // Each attempt from the conversation as it was held (its lists are
      // shared, not copied).
      QCoro::Task<Conversation> reading = readConversation(
          state,
          [state, id, held, session] {
            Conversations& reader = state->conversations();
            return held ? reader.readNewest(id, *held, session) : reader.read(id, session);
          },
          [state, identity, opening, id] {
            return state && state->identity_ == identity && state->chatOpening_ == opening &&
                   state->selectedChatID_ == id;
          },
          retrying, ended);
      held.reset();
      read = co_await std::move(reading);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!state) {
      done.resolve();
      co_return;
    }
    // Only the latest read hands on to the one asked for meanwhile.
    const bool latest = state->chatRereads_ == generation;
    if (latest) state->chatRereading_ = false;
    const bool current = state->identity_ == identity && state->chatOpening_ == opening && state->selectedChatID_ == id;
    if (!failure && current) {
      state->localMessages_.insert(id, read.messages);
      const bool finished = isFinal(jobState(read));
      state->settleRunFailure(id, read.messages);
      state->setConversation(read);
      state->showChatMessages(id, read.messages, whole, begun);
      if (finished && state->replyPreviews_.contains(id)) {
        auto previews = state->replyPreviews_;
        previews.remove(id);
        state->setReplyPreviews(previews);
      }
    }
    if (std::optional<Promise<void>> next =
            latest ? std::exchange(state->chatRereadNext_, std::nullopt) : std::nullopt) {
      const bool nextRetries = std::exchange(state->chatRereadNextRetries_, false);
      if (state->identity_ == identity && state->selectedChatID_ == state->chatRereadNextID_)
        state->startChatReread(state->chatRereadNextID_, *next, nextRetries);
      else
        next->resolve();
    }
    if (failure && current)
      done.reject(failure);
    else
      done.resolve();
  }(this, id, identity_, chatOpening_, cloudIdentity_, std::move(held), sendsAccepted_, std::move(done), retrying,
    chatReadsEnd_.token(), generation));
}

void AppState::showChatMessages(const QString& id, QList<ChatMessage> messages, bool whole, quint64 begun) {
  // What was held may carry a message shown while it went out; only the
  // list below decides which of them still show.
  messages.removeIf([&](const ChatMessage& m) { return shownSendIDs_.contains(m.id); });
  const auto owned = [&](const QString& text) {
    qsizetype n = 0;
    for (const ChatMessage& m : std::as_const(messages))
      if (m.role == QLatin1String("You") && m.text == text) ++n;
    return n;
  };
  // In order: of two messages of the same text, the first is the one a read
  // holds first.
  QHash<QString, qsizetype> taken;
  QList<ChatMessage> waiting;
  for (auto it = shownSends_.begin(); it != shownSends_.end();) {
    if (it->chatID != id) {
      ++it;
      continue;
    }
    qsizetype& earlier = taken[it->message.text];
    const bool held = owned(it->message.text) > it->baseline + earlier ||
                      (whole && it->accepted != 0 && it->accepted <= begun);
    if (held) {
      ++earlier;
      it = shownSends_.erase(it);
      continue;
    }
    waiting.append(it->message);
    ++it;
  }
  if (selectedChatID_ != id) return;
  messages.append(waiting);
  setChatMessages(std::move(messages));
}

void AppState::noteRunFailure(const QString& id, const QString& text) {
  if (!text.isEmpty()) raiseNotice(NoticeOwner::ofRun(id), text);
}

void AppState::forgetRunFailure(const QString& id) { clearNotice(NoticeOwner::ofRun(id)); }

void AppState::settleRunFailure(const QString& id, const QList<ChatMessage>& read) {
  const QString kept = notices_.text(NoticeOwner::ofRun(id));
  if (kept.isEmpty()) return;
  // A service that keeps the run's reason shows it among the messages; the
  // line under them would say it twice.
  for (const ChatMessage& message : read)
    if (message.role != QLatin1String("You") && message.text == kept) return forgetRunFailure(id);
}

QString AppState::shownRunFailure() const {
  if (!selectedChatID_) return QString();
  return notices_.text(NoticeOwner::ofRun(*selectedChatID_));
}

void AppState::showSend(ChatSend& send) {
  if (!send.selected) return;
  send.shownID = *send.selected + QStringLiteral(":sending:") + randomUuidString();
  qsizetype baseline = 0;
  for (const ChatMessage& m : std::as_const(chatMessages_))
    if (!shownSendIDs_.contains(m.id) && m.role == QLatin1String("You") && m.text == send.text) ++baseline;
  shownSendIDs_.insert(send.shownID);
  shownSends_.append({*send.selected, {send.shownID, QStringLiteral("You"), send.text}, baseline, 0});
  showChatMessages(*send.selected, chatMessages_);
}

void AppState::acceptShownSend(const QString& shownID) {
  for (ShownSend& shown : shownSends_)
    if (shown.message.id == shownID && shown.accepted == 0) shown.accepted = ++sendsAccepted_;
}

void AppState::forgetUnacceptedSend(const QString& shownID) {
  for (qsizetype i = 0; i < shownSends_.size(); ++i) {
    if (shownSends_[i].message.id != shownID) continue;
    if (shownSends_[i].accepted != 0) return;
    const QString chat = shownSends_[i].chatID;
    shownSends_.removeAt(i);
    if (selectedChatID_ == chat) showChatMessages(chat, chatMessages_);
    return;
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
  if (!row || chatNavigationBusy_.contains(id) || deletedChats_.contains(id)) co_return;
  const QUuid identity = identity_;
  // Only a service id in its one canonical form goes into a path: anything
  // else could name another resource once the path is resolved.
  if (!isStrictUuid(id)) {
    raiseNotice(NoticeOwner::onPage(page_), QStringLiteral("Invalid conversation."));
    co_return;
  }
  auto busy = chatNavigationBusy_;
  busy.insert(id);
  setChatNavigationBusy(busy);
  const QJsonValue pinned = row->fields.value(QStringLiteral("pinned"));
  const QJsonValue revision = row->fields.value(QStringLiteral("navigation_revision"));
  QJsonObject body;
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
    failed = true;
    if (self && identity_ == identity) raiseNotice(NoticeOwner::onPage(page_), describe(std::current_exception()));
  }
  if (failed && self && identity_ == identity) co_await refreshChats();
  if (!self || identity_ != identity) co_return;
  busy = chatNavigationBusy_;
  busy.remove(id);
  setChatNavigationBusy(busy);
}

// --- Composing and sending -------------------------------------------------

void AppState::newChat(const QString& varrow) {
  record(QStringLiteral("newChat:") + varrow);
  // A failed first message has no row in the list: New chat is the way back
  // to it, with its text in the composer for the retry.
  const bool pendingNew = pendingChat_ && startsConversation(pendingChat_->path);
  if (pendingChat_ && !pendingNew) {
    raiseNotice(NoticeOwner::onPage(page_), QStringLiteral("Retry the pending message before starting another conversation."));
    return;
  }
  chatDrafts_.insert(selectedChatID_.value_or(newDraftKey), chatInput_);
  if (!pendingNew) draftVersions_.insert(newDraftKey, QUuid::createUuid());
  navigate(sylvarin::Page::Chat);
  chatOpening_ = QUuid::createUuid();
  setSelectedChatID(std::nullopt);
  setConversation(std::nullopt);
  threadID_.reset();
  setChatMessages({});
  if (pendingNew) {
    const QJsonValue pendingVarrow = pendingChat_->payload.value(QStringLiteral("varrow_id"));
    setChatInput(pendingChat_->draftText.value_or(pendingChat_->text));
    setChatVarrow(pendingVarrow.isString() ? pendingVarrow.toString() : varrow);
  } else {
    setChatInput(chatDrafts_.value(newDraftKey));
    setChatVarrow(varrow);
  }
  if (agentConnected_) executor().prepare(account_);
}

namespace {

QStringList fileIDsIn(const QJsonObject& payload) {
  const QJsonValue files = payload.value(QStringLiteral("file_ids"));
  QStringList ids;
  if (!files.isArray()) return ids;
  for (const QJsonValue& v : files.toArray()) {
    if (!v.isString()) return {};
    ids.append(v.toString());
  }
  return ids;
}

// Two optional JSON strings name the same thing: both absent, or equal strings.
bool sameOptionalString(const QJsonValue& a, const QJsonValue& b) {
  if (a.isUndefined() && b.isUndefined()) return true;
  return a.isString() && b.isString() && a.toString() == b.toString();
}

// The composer's text as the receipt keeps it, to put back for a retry: a
// short message's blanks past the draft limit are not the owner's words.
QString draftTextOf(const QString& composer) {
  if (graphemeCount(composer) <= ChatDrafts::maximumLength) return composer;
  qsizetype end = composer.size();
  while (end > 0 && composer.at(end - 1).isSpace()) --end;
  const QString kept = composer.left(end);
  return graphemeCount(kept) <= ChatDrafts::maximumLength ? kept : composer.trimmed();
}

SylvarinError retryPending() {
  return SylvarinError::message(QStringLiteral("Retry the pending message before sending another."));
}

SylvarinError reconnect() { return SylvarinError::message(QStringLiteral("Reconnect the signed-in Sylvarin account.")); }

std::optional<qint64> integerIn(const QJsonObject& object, const QString& key) {
  const auto value = vezivudInteger(object.value(key));
  return value ? std::optional<qint64>(*value) : std::nullopt;
}

}  // namespace

QCoro::Task<> AppState::sendChat(std::optional<QUuid> expectedSession) {
  QPointer<AppState> self(this);
  if (expectedSession && *expectedSession != sessionToken()) co_return;
  if (chatSubmitting_ || agentConnecting_) co_return;
  if (chatDeletionPending(selectedChatID_)) {
    raiseNotice(NoticeOwner::onPage(sylvarin::Page::Chat), QStringLiteral("Finish the current chat change before sending."));
    co_return;
  }
  if (conversation_ && conversation_->isPreparation()) {
    raiseNotice(NoticeOwner::onPage(sylvarin::Page::Chat), QStringLiteral("Open the original task to review or refresh its preparation."));
    co_return;
  }
  // A saved receipt that could not be trusted stays for review: writing the
  // next message's receipt would replace it.
  if (pendingReceiptRefusal_ && !pendingChat_) {
    raiseNotice(NoticeOwner::onPage(sylvarin::Page::Chat), *pendingReceiptRefusal_);
    co_return;
  }
  QString text = chatInput_.trimmed();
  if (text.isEmpty() && !attachments().files(selectedChatID_).isEmpty())
    text = QStringLiteral("Please read the attached files.");
  if (text.isEmpty()) co_return;
  // The composer keeps the text; the owner learns why nothing went.
  if (graphemeCount(text) > maximumMessageLength) {
    raiseNotice(NoticeOwner::onPage(sylvarin::Page::Chat), QStringLiteral("Reduce the message to 2,000 characters before sending it."));
    co_return;
  }
  if (!agentConnected_ && !(pendingChat_ && pendingChat_->accepted)) {
    navigate(sylvarin::Page::Settings);
    setAgentStatus(QStringLiteral("AI is unavailable. Retry in Settings."));
    co_return;
  }
  if (!cloudIdentity_) co_return;
  executor().prepare(account_);

  ChatSend send;
  send.identity = identity_;
  send.account = account_;
  send.selected = selectedChatID_;
  send.varrow = chatVarrow_;
  send.opening = chatOpening_;
  send.control = workerControl_;
  send.session = cloudIdentity_;
  send.composer = chatInput_;
  send.text = text;
  send.draftKey = selectedChatID_.value_or(newDraftKey);
  if (!draftVersions_.contains(send.draftKey)) draftVersions_.insert(send.draftKey, QUuid::createUuid());
  send.draftVersion = draftVersions_.value(send.draftKey);

  if (pendingChat_) {
    const bool owns = send.selected ? pendingChat_->id == *send.selected
                                    : (pendingChat_->path == QLatin1String("/api/native/agents") ||
                                       pendingChat_->path == QLatin1String("/api/agents"));
    if (!owns) {
      raiseNotice(NoticeOwner::onPage(sylvarin::Page::Chat), QStringLiteral("Return to the pending conversation before retrying its message."));
      co_return;
    }
  }

  setChatSubmitting(true);
  submittingChatID_ = send.selected;
  // The owner sees their message among the others at once; the service's
  // copy replaces it once a read holds it.
  showSend(send);
  std::exception_ptr failure;
  try {
    QCoro::Task<> submitting = submitChat(send);
    co_await std::move(submitting);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  // A message the service has not taken is not part of the conversation:
  // it is pending (with its retry) or back in the composer.
  forgetUnacceptedSend(send.shownID);
  if (identity_ != send.identity) co_return;
  if (failure) raiseNotice(NoticeOwner::onPage(sylvarin::Page::Chat), describe(failure));
  // Preparing the upload gave the composer a draft even without files; once
  // the send has settled, one left empty would only hold a place among the
  // store's limited drafts.
  attachments().dropIfEmpty(send.selected);
  setChatSubmitting(false);
  submittingChatID_.reset();
  // The send has ended once the service has the message: the reads that
  // show it run on by themselves, while the owner writes and sends the next.
  QCoro::Task<> following = followSend(std::move(send));
  co_await std::move(following);
}

QCoro::Task<> AppState::submitChat(ChatSend send) {
  QPointer<AppState> self(this);
  if (conversation_ && conversation_->projection.contains(QStringLiteral("question")) &&
      !attachments().files(send.selected).isEmpty())
    throw SylvarinError::message(QStringLiteral("Answer the question without attachments."));
  if (pendingChat_ && pendingChat_->accepted) {
    send.workID = pendingChat_->id;
    send.fileIDs = fileIDsIn(pendingChat_->payload);
  } else {
    QCoro::Task<ChatAttachments::Prepared> preparing = attachments().ready(send.selected);
    const ChatAttachments::Prepared prepared = co_await std::move(preparing);
    if (!self) co_return;
    send.workID = prepared.workID;
    send.fileIDs = prepared.ids;
  }
  if (identity_ != send.identity) co_return;

  // The message is pending (in memory) only once its receipt is on the disk:
  // until then it is composed here, and a failure on the way leaves nothing
  // that would hold back the next message. A retry starts from the record
  // whose receipt is already there, which stays as it is until the new one
  // is written.
  const bool retrying = pendingChat_.has_value();
  PendingChat composed;
  bool native = false;
  // The road was chosen from the conversation as shown, which may be older
  // than the service's: a refusal reads it again for the retry.
  bool choseFromHeld = false;
  if (retrying) {
    composed = *pendingChat_;
    PendingChat& pending = composed;
    if (fileIDsIn(pending.payload) != send.fileIDs)
      throw SylvarinError::message(QStringLiteral("Retry the pending message with its original attachments."));
    if (!pending.draftKey) pending.draftKey = send.draftKey;
    if (!pending.draftText) pending.draftText = draftTextOf(send.composer);
    // The message belongs to the conversation its receipt names, whatever
    // work id the composer's store holds now.
    send.workID = pending.id;
    native = !pending.accepted && pending.path.startsWith(QLatin1String("/api/native/"));
  } else {
    const std::optional<QString> connection = mcp().verifiedConnectionID();
    if (!connection) throw reconnect();
    QCoro::Task<QJsonObject> enabling = desktop().enable(send.account, *connection, send.session);
    const QJsonObject target = co_await std::move(enabling);
    if (!self || identity_ != send.identity) co_return;
    QString path;
    QJsonObject body;
    if (!send.selected) {
      path = QStringLiteral("/api/native/agents");
      body = target;
      body.insert(QStringLiteral("id"), send.workID);
      body.insert(QStringLiteral("varrow_id"), send.varrow);
      body.insert(QStringLiteral("task"), send.text);
      body.insert(QStringLiteral("file_ids"), QJsonArray::fromStringList(send.fileIDs));
      composed = PendingChat{send.workID, path, body, send.text, false, newDraftKey, draftTextOf(send.composer)};
      native = true;
    } else {
      const QString id = *send.selected;
      const QString messageID = randomUuidString();
      // The state, the question and the native record of the conversation
      // as shown decide the road: a follow-up goes out before any read. One
      // not read yet needs only its first page for them.
      Conversation read;
      if (conversation_ && conversation_->pages && conversation_->pages->id == id) {
        read = *conversation_;
        choseFromHeld = true;
      } else {
        QCoro::Task<Conversation> reading = conversations().read(id, send.session, true);
        read = co_await std::move(reading);
        if (!self || identity_ != send.identity) co_return;
      }
      const QJsonValue nativeValue = read.projection.value(QStringLiteral("native"));
      const QJsonObject record = nativeValue.toObject();
      if (!nativeValue.isObject() || record.value(QStringLiteral("legacy")) == QJsonValue(true))
        throw SylvarinError::message(QStringLiteral("Start a new local conversation to continue this saved task."));
      const bool owned = record.value(QStringLiteral("connection_id")) == QJsonValue(*connection) &&
                         sameOptionalString(record.value(QStringLiteral("native_worker_id")),
                                            target.value(QStringLiteral("worker_id")));
      const QString state = jobState(read);
      // A finished run takes no follow-up in any final state: the message
      // resumes the conversation on this computer.
      if (isFinal(state)) {
        if (record.value(QStringLiteral("can_transfer")) != QJsonValue(true) ||
            !record.value(QStringLiteral("revision")).isString())
          throw SylvarinError::message(QStringLiteral("Open the original workflow for this conversation."));
        path = QStringLiteral("/api/native/agents/") + id + QStringLiteral("/control");
        body = target;
        body.insert(QStringLiteral("request_id"), messageID);
        body.insert(QStringLiteral("revision"), record.value(QStringLiteral("revision")));
        body.insert(QStringLiteral("action"), QStringLiteral("message"));
        body.insert(QStringLiteral("message"), send.text);
        body.insert(QStringLiteral("file_ids"), QJsonArray::fromStringList(send.fileIDs));
        native = true;
      } else {
        if (!owned)
          throw SylvarinError::message(QStringLiteral(
              "Run this queued conversation locally before replying, or wait for its current agent to finish."));
        const QJsonValue questionValue = read.projection.value(QStringLiteral("question"));
        const QJsonObject question = questionValue.toObject();
        if (questionValue.isObject() && question.value(QStringLiteral("id")).isString() &&
            question.value(QStringLiteral("work_id")).isString()) {
          if (!send.fileIDs.isEmpty())
            throw SylvarinError::message(QStringLiteral("Answer the question without attachments."));
          const QString workID = question.value(QStringLiteral("work_id")).toString();
          // The question's work id becomes a path segment: only a UUID may.
          if (!parseStrictUuid(workID.toLower())) throw SylvarinError::message(QStringLiteral("Invalid conversation."));
          path = QStringLiteral("/api/agents/") + workID + QStringLiteral("/answer");
          body.insert(QStringLiteral("question_id"), question.value(QStringLiteral("id")));
          body.insert(QStringLiteral("work_id"), workID);
          body.insert(QStringLiteral("message"), send.text);
          body.insert(QStringLiteral("message_id"), messageID);
        } else {
          path = QStringLiteral("/api/agents/") + id + QStringLiteral("/control");
          body.insert(QStringLiteral("action"), QStringLiteral("message"));
          body.insert(QStringLiteral("message"), send.text);
          body.insert(QStringLiteral("message_id"), messageID);
          body.insert(QStringLiteral("file_ids"), QJsonArray::fromStringList(send.fileIDs));
        }
      }
      composed = PendingChat{id, path, body, send.text, false, id, draftTextOf(send.composer)};
    }
  }

  // A retry whose record went meanwhile (the account's state was cleared)
  // has nothing left to send.
  const auto alive = [&] { return self && identity_ == send.identity && (!retrying || pendingChat_); };
  if (native) {
    if (composed.text != send.text) throw retryPending();
    if (!mcp().verifiedConnectionID()) throw reconnect();
    // The service needs the worker's current revision; the message itself
    // stays the one first recorded.
    const QString connection = *mcp().verifiedConnectionID();
    QCoro::Task<QJsonObject> enabling = desktop().enable(send.account, connection, send.session);
    const QJsonObject target = co_await std::move(enabling);
    if (!alive()) co_return;
    QJsonObject& payload = composed.payload;
    if (payload.value(QStringLiteral("connection_id")) == QJsonValue(connection) &&
        sameOptionalString(payload.value(QStringLiteral("worker_id")), target.value(QStringLiteral("worker_id")))) {
      if (target.contains(QStringLiteral("worker_revision")))
        payload.insert(QStringLiteral("worker_revision"), target.value(QStringLiteral("worker_revision")));
      else
        payload.remove(QStringLiteral("worker_revision"));
    }
  }

  {
    const PendingChat& pending = composed;
    if (pending.text != send.text) throw retryPending();
    if (!pending.draftKey || !pending.draftText ||
        (*pending.draftKey != newDraftKey && *pending.draftKey != pending.id) ||
        graphemeCount(*pending.draftText) > ChatDrafts::maximumLength)
      throw retryPending();
  }
  AgentRuntime::accountDirectory(send.account);
  const auto contents = [](const PendingChat& pending, const QString& phase) {
    return PendingMessageFile::Contents{pending.id,   pending.path,    pending.payload,   pending.text,
                                        phase,        *pending.draftKey, *pending.draftText};
  };
  // Each step's file is on the disk before the next step begins, so that a
  // crash at any point leaves the ones before it.
  const auto current = [&] { return self && identity_ == send.identity && pendingChat_; };
  if (composed.accepted) {
    pendingChat_ = composed;
    acceptShownSend(send.shownID);
  } else {
    QCoro::Task<> drafting = saveDrafts(chatDrafts_).wait();
    co_await std::move(drafting);
    if (!alive()) co_return;
    chatBoundary(QStringLiteral("drafts-saved"));
    QCoro::Task<> recording =
        PendingMessageFile::write(contents(composed, QStringLiteral("pending")), send.account).wait();
    co_await std::move(recording);
    if (!alive()) co_return;
    pendingChat_ = composed;
    chatBoundary(QStringLiteral("pending-written"));
    const QString path = pendingChat_->path;
    const std::optional<QJsonObject> payload = pendingChat_->payload;
    QCoro::Task<QJsonObject> posting =
        cloud_->json(path, QStringLiteral("POST"), payload, {}, std::nullopt, {}, send.session);
    std::exception_ptr refusal;
    try {
      co_await std::move(posting);
    } catch (const SylvarinError& error) {
      if (!refusedForGood(error)) throw;
      refusal = std::current_exception();
    }
    // The state may have gone while the request was out; its observer went
    // with it.
    if (!self) co_return;
    if (refusal) {
      // Certain: the service has not got the message. It is settled as
      // refused and the service's reason is shown.
      if (identity_ == send.identity && pendingChat_) {
        QCoro::Task<> settling = settleRefusedChat(send.account);
        co_await std::move(settling);
        if (!self) co_return;
      }
      if (choseFromHeld && identity_ == send.identity && send.selected && selectedChatID_ == send.selected)
        spawn(rereadOpenChat(*send.selected));
      std::rethrow_exception(refusal);
    }
    acceptShownSend(send.shownID);
    chatBoundary(QStringLiteral("replied"));
    if (identity_ != send.identity || !pendingChat_) co_return;
    QCoro::Task<> accepting =
        PendingMessageFile::write(contents(*pendingChat_, QStringLiteral("accepted")), send.account).wait();
    co_await std::move(accepting);
    if (!current()) co_return;
    pendingChat_->accepted = true;
    chatBoundary(QStringLiteral("accepted-written"));
  }
  QCoro::Task<> settling = settleChat(std::move(send));
  co_await std::move(settling);
}

QCoro::Task<> AppState::settleChat(ChatSend send) {
  QPointer<AppState> self(this);
  const PendingChat pending = *pendingChat_;
  const QString receipt = PendingMessageFile::receiptID(pending.payload, pending.id);
  // Each step is on the disk before the next begins: the receipt goes last,
  // once nothing of the sent message is left to send again.
  const auto current = [&] { return self && identity_ == send.identity && pendingChat_; };
  QCoro::Task<> forgetting = attachments().sent(send.workID, send.fileIDs);
  co_await std::move(forgetting);
  if (!current()) co_return;
  chatBoundary(QStringLiteral("attachments-sent"));
  bool draftUnchanged = draftVersions_.value(send.draftKey) == send.draftVersion &&
                        chatDrafts_.contains(send.draftKey) && chatDrafts_.value(send.draftKey) == send.composer;
  QHash<QString, QString> drafts = chatDrafts_;
  if (drafts.contains(*pending.draftKey) && drafts.value(*pending.draftKey) == *pending.draftText)
    drafts.insert(*pending.draftKey, QString());
  QCoro::Task<> emptying = saveDrafts(drafts).wait();
  co_await std::move(emptying);
  if (!current()) co_return;
  chatBoundary(QStringLiteral("drafts-emptied"));
  if (const std::optional<Promise<void>> removal = PendingMessageFile::removeIfReceipt(receipt, send.account)) {
    QCoro::Task<> removing = removal->wait();
    co_await std::move(removing);
    if (!current()) co_return;
  }
  chatBoundary(QStringLiteral("receipt-removed"));
  // What the owner typed while the files were written is theirs to keep.
  draftUnchanged = draftUnchanged && draftVersions_.value(send.draftKey) == send.draftVersion;
  pendingChat_.reset();
  executor().ownerMessageAccepted(send.workID);
  if (workerControl_ == send.control) setWorkerEnabled(true);
  if (draftUnchanged) {
    chatDrafts_.insert(send.draftKey, QString());
    draftVersions_.insert(send.draftKey, QUuid::createUuid());
    if (selectedChatID_ == send.selected && chatOpening_ == send.opening) setChatInput(QString());
  }
  if (selectedChatID_ == send.selected && chatOpening_ == send.opening && page_ == sylvarin::Page::Chat) {
    const QString remaining = draftUnchanged ? QString() : chatInput_;
    if (!send.selected) chatDrafts_.insert(newDraftKey, QString());
    chatDrafts_.insert(send.workID, remaining);
    setSelectedChatID(send.workID);
    setChatInput(remaining);
    if (send.selected && conversation_ && conversation_->pages && conversation_->pages->id == send.workID) {
      // The conversation stays as shown, the owner's message with it; only
      // what came since its last page is read.
      if (agentConnected_) executor().prepare(account_);
      send.then->read = ChatSend::Then::Read::Newest;
    } else {
      send.then->read = ChatSend::Then::Read::Open;
    }
  }
  persistDraft();
  send.then->id = send.workID;
  send.then->list = true;
}

QCoro::Task<> AppState::followSend(ChatSend send) {
  using Read = ChatSend::Then::Read;
  const ChatSend::Then then = *send.then;
  std::optional<QCoro::Task<>> reading;
  if (then.read == Read::Newest) {
    reading.emplace([](QPointer<AppState> state, QString id, QUuid identity) -> QCoro::Task<> {
      try {
        QCoro::Task<> rereading = state->rereadOpenChat(id, true);
        co_await std::move(rereading);
      } catch (...) {
        if (state && state->identity_ == identity) state->raiseNotice(NoticeOwner::onPage(sylvarin::Page::Chat), describe(std::current_exception()));
      }
    }(this, then.id, send.identity));
  } else if (then.read == Read::Open) {
    reading.emplace(openChat(then.id, std::nullopt, true, true));
  }
  // Beside the conversation's read: one that hangs holds the list back no
  // more than it holds the next message.
  std::optional<QCoro::Task<>> listing;
  if (then.list) listing.emplace(refreshChats(then.id));
  if (reading) co_await std::move(*reading);
  if (listing) co_await std::move(*listing);
}

QCoro::Task<> AppState::settleRefusedChat(QString account) {
  QPointer<AppState> self(this);
  const QUuid identity = identity_;
  const PendingChat pending = *pendingChat_;
  const bool fresh = startsConversation(pending.path);
  const QString key = pending.draftKey.value_or(fresh ? newDraftKey : pending.id);
  // What the owner typed goes back where it was typed, saved before the
  // receipt goes, so that a crash between the two loses nothing.
  const QString text = pending.draftText.value_or(pending.text);
  chatDrafts_.insert(key, text);
  draftVersions_.insert(key, QUuid::createUuid());
  QCoro::Task<> restoring = saveDrafts(chatDrafts_).wait();
  co_await std::move(restoring);
  if (!self || identity_ != identity || !pendingChat_) co_return;
  if (const std::optional<Promise<void>> removal =
          PendingMessageFile::removeIfReceipt(PendingMessageFile::receiptID(pending.payload, pending.id), account)) {
    QCoro::Task<> removing = removal->wait();
    co_await std::move(removing);
    if (!self || identity_ != identity || !pendingChat_) co_return;
  }
  pendingChat_.reset();
  const bool showing = fresh ? (!selectedChatID_ || *selectedChatID_ == pending.id) : selectedChatID_ == pending.id;
  if (showing) {
    // A new conversation the service refused does not exist: its composer
    // is the new-chat one again.
    if (fresh && selectedChatID_) {
      chatOpening_ = QUuid::createUuid();
      setSelectedChatID(std::nullopt);
      setConversation(std::nullopt);
      setChatMessages({});
    }
    setChatInput(text);
  }
  // The queue waited for the pending message.
  if (workerEnabled_) spawn(prepareLocalQueue());
}

bool AppState::chatIsWorking() const {
  if (conversation_ && conversation_->projection.value(QStringLiteral("question")).isObject()) return false;
  if (chatSubmitting_ && submittingChatID_ == selectedChatID_) return true;
  if (!selectedChatID_) return false;
  if (executor_ && executor_->run && executor_->run->id == *selectedChatID_) return true;
  if (!conversation_ || jobID(*conversation_) != *selectedChatID_) return false;
  const QString state = jobState(conversation_);
  return state == QLatin1String("running") || state == QLatin1String("stopping");
}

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

bool AppState::canDeleteChat(const CloudRecord& record) const {
  const QString id = record.id();
  return deletionLedgerReady_ && !hasPendingSend(id) && !(attachments_ && attachments_->busy()) &&
         !chatNavigationBusy_.contains(id) &&
         isFinal(record[QStringLiteral("state")]);
}

QCoro::Task<> AppState::deleteChat(QString id, std::optional<QUuid> expectedSession) {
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
  if (!row || deletedChats_.contains(id) || !canDeleteChat(*row)) co_return;
  const QUuid owner = identity_;
  auto busy = chatNavigationBusy_;
  busy.insert(id);
  setChatNavigationBusy(busy);
  deletingChats_.insert(id);
  attachments().heldWorkIDs.insert(id);

  const QString path = QStringLiteral("/api/agents/") + id;
  const QString waitText = QStringLiteral("Wait for the current message to finish before deleting this chat.");
  std::exception_ptr failure;
  try {
    std::optional<ChatDeleteReceipt> receipt;
    if (pendingChatDeletes_.contains(id)) {
      receipt = pendingChatDeletes_.value(id);
      if (hasPendingSend(id) || attachments().busy()) throw SylvarinError::message(waitText);
      if (receipt->accepted) {
        QCoro::Task<> finishing = finishChatDeletion(*receipt);
        co_await std::move(finishing);
        if (!self) co_return;
        receipt.reset();
      }
    } else {
      // Only a lowercase UUID can become a receipt, and only a UUID may
      // become a path segment: nothing is asked of the service otherwise.
      if (!isStrictUuid(id))
        throw SylvarinError::message(QStringLiteral("Review the saved chat deletion receipts before continuing."));
      QCoro::Task<CloudReply> reading = cloud_->request(path, QStringLiteral("GET"), std::nullopt,
                                                        QStringLiteral("application/json"), {}, std::nullopt, {},
                                                        session);
      const CloudReply reply = co_await std::move(reading);
      const QJsonObject object = parseObject(reply.body);
      if (!self) co_return;
      if (identity_ == owner) {
        const QJsonValue jobValue = object.value(QStringLiteral("job"));
        const QJsonObject job = jobValue.toObject();
        const QJsonValue state = job.value(QStringLiteral("state"));
        if (hasPendingSend(id) || attachments().busy() || !jobValue.isObject() || !state.isString() ||
            !isFinal(state.toString()))
          throw SylvarinError::message(QStringLiteral("Stop the task and wait for it to end before deleting this chat."));
        ChatDeleteReceipt made;
        made.id = id;
        const QJsonValue title = job.value(QStringLiteral("title"));
        made.title = title.isString() ? title.toString() : row->name();
        made.state = state.toString();
        made.revision = integerIn(job, QStringLiteral("navigation_revision")).value_or(0);
        made.titleRevision = integerIn(job, QStringLiteral("title_revision")).value_or(0);
        for (const ChatAttachment& file : attachments().files(id)) made.fileIDs.append(file.id);
        made.accepted = false;
        auto saved = pendingChatDeletes_;
        saved.insert(id, made);
        QCoro::Task<> recording = savePendingChatDeletes(saved);
        co_await std::move(recording);
        if (!self) co_return;
        if (identity_ == owner) {
          chatBoundary(QStringLiteral("receipt-saved"));
          if (hasPendingSend(id) || attachments().busy()) throw SylvarinError::message(waitText);
          receipt = made;
        }
      }
    }
    if (receipt && identity_ == owner) {
      const QJsonObject body{{QStringLiteral("confirm"), receipt->id},
                             {QStringLiteral("revision"), double(receipt->revision)},
                             {QStringLiteral("title_revision"), double(receipt->titleRevision)}};
      const QByteArray encoded = QJsonDocument(body).toJson(QJsonDocument::Compact);
      QCoro::Task<CloudReply> deleting = cloud_->request(path, QStringLiteral("DELETE"), encoded,
                                                         QStringLiteral("application/json"), {}, std::nullopt, {},
                                                         session);
      const CloudReply reply = co_await std::move(deleting);
      const QJsonObject object = parseObject(reply.body);
      if (!self) co_return;
      chatBoundary(QStringLiteral("delete-replied"));
      if (identity_ == owner) {
        if (object.value(QStringLiteral("deleted")) != QJsonValue(true))
          throw SylvarinError::message(QStringLiteral("Could not verify chat deletion. Retry this chat."));
        ChatDeleteReceipt accepted = *receipt;
        accepted.accepted = true;
        auto saved = pendingChatDeletes_;
        saved.insert(id, accepted);
        QCoro::Task<> accepting = savePendingChatDeletes(saved);
        co_await std::move(accepting);
        if (!self) co_return;
        if (identity_ == owner) {
          chatBoundary(QStringLiteral("accepted-saved"));
          QCoro::Task<> finishing = finishChatDeletion(accepted);
          co_await std::move(finishing);
          if (!self) co_return;
        }
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self || identity_ != owner) co_return;
  if (failure) {
    raiseNotice(NoticeOwner::onPage(page_), describe(failure));
    bool refused = false;
    try {
      std::rethrow_exception(failure);
    } catch (const SylvarinError& error) {
      refused = error.isHttp(409);
    } catch (...) {
    }
    if (refused && pendingChatDeletes_.contains(id)) {
      auto saved = pendingChatDeletes_;
      saved.remove(id);
      try {
        QCoro::Task<> dropping = savePendingChatDeletes(saved);
        co_await std::move(dropping);
      } catch (...) {
      }
      if (!self || identity_ != owner) co_return;
    }
    QCoro::Task<> refreshing = refreshChats();
    co_await std::move(refreshing);
    if (!self || identity_ != owner) co_return;
  }
  busy = chatNavigationBusy_;
  busy.remove(id);
  setChatNavigationBusy(busy);
  deletingChats_.remove(id);
  if (!pendingChatDeletes_.contains(id) && !deletedChats_.contains(id)) attachments().heldWorkIDs.remove(id);
}

QCoro::Task<> AppState::savePendingChatDeletes(QHash<QString, ChatDeleteReceipt> receipts) {
  QPointer<AppState> self(this);
  const QUuid identity = identity_;
  const Promise<void> durable = ChatDeleteReceipts::save(receipts, account_);
  // Every later change starts from this one, as the file's held content does.
  pendingChatDeletes_ = std::move(receipts);
  std::exception_ptr failed;
  try {
    QCoro::Task<> writing = durable.wait();
    co_await std::move(writing);
  } catch (...) {
    failed = std::current_exception();
  }
  if (!failed) co_return;
  // The write and the changes made on top of it were dropped: memory goes
  // back to what the disk holds, so that no request goes out on a receipt
  // that is not there.
  if (self && identity_ == identity) {
    try {
      pendingChatDeletes_ = ChatDeleteReceipts::load(account_);
    } catch (...) {
    }
  }
  std::rethrow_exception(failed);
}

QCoro::Task<> AppState::finishChatDeletion(ChatDeleteReceipt receipt) {
  record(QStringLiteral("finishChatDeletion:") + receipt.id);
  QPointer<AppState> self(this);
  const QUuid identity = identity_;
  const QString id = receipt.id;
  // Each step is on the disk before the next begins: the receipt goes last,
  // once nothing of the chat is left here.
  QCoro::Task<> retiring = attachments().retire(id, receipt.fileIDs);
  co_await std::move(retiring);
  if (!self || identity_ != identity) co_return;
  chatBoundary(QStringLiteral("retired"));
  QHash<QString, QString> drafts = chatDrafts_;
  drafts.remove(id);
  QCoro::Task<> forgetting = saveDrafts(drafts).wait();
  co_await std::move(forgetting);
  if (!self || identity_ != identity) co_return;
  chatBoundary(QStringLiteral("drafts-saved"));
  localMessages_.remove(id);
  draftVersions_.remove(id);
  auto receipts = pendingChatDeletes_;
  receipts.remove(id);
  QCoro::Task<> removing = savePendingChatDeletes(receipts);
  co_await std::move(removing);
  if (!self || identity_ != identity) co_return;
  chatBoundary(QStringLiteral("receipt-removed"));
  deletedChats_.insert(id);
  QList<CloudRecord> rows;
  for (const CloudRecord& held : std::as_const(chats_))
    if (held.id() != id) rows.append(held);
  if (rows.size() != chats_.size()) setChats(rows);
  if (selectedChatID_ == id) {
    chatOpening_ = QUuid::createUuid();
    setChatInput(QString());
    setSelectedChatID(std::nullopt);
    setConversation(std::nullopt);
    setChatMessages({});
    navigate(sylvarin::Page::Graph);
  }
}

// --- Running a conversation here ------------------------------------------

QCoro::Task<> AppState::runConversationLocally(std::optional<QUuid> expectedSession) {
  QPointer<AppState> self(this);
  if (expectedSession && *expectedSession != sessionToken()) co_return;
  const std::optional<QString> connection = mcp().verifiedConnectionID();
  if (!selectedChatID_ || !agentConnected_ || !connection) {
    navigate(sylvarin::Page::Settings);
    co_return;
  }
  const QString id = *selectedChatID_;
  const QUuid owner = identity_;
  const QUuid control = workerControl_;
  const QUuid opening = chatOpening_;
  const QString account = account_;
  const std::shared_ptr<Cloud> client = scopedCloud_ ? scopedCloud_ : Cloud::scoped(cloud_, {identity_, account_});
  try {
    // The id becomes a path segment: only a UUID may.
    if (!parseStrictUuid(id.toLower())) throw SylvarinError::message(QStringLiteral("Invalid conversation."));
    QCoro::Task<QJsonObject> enabling = desktop().enable(account, *connection, std::nullopt);
    const QJsonObject worker = co_await std::move(enabling);
    if (!self) co_return;
    const QString path = QStringLiteral("/api/native/agents/") + id;
    QCoro::Task<CloudReply> reading =
        client->request(path, QStringLiteral("GET"), std::nullopt, QStringLiteral("application/json"));
    const CloudReply read = co_await std::move(reading);
    const QJsonObject record = parseObject(read.body);
    if (!self || identity_ != owner || workerControl_ != control) co_return;
    if (!record.isEmpty() && record.value(QStringLiteral("connection_id")) == QJsonValue(*connection) &&
        sameOptionalString(record.value(QStringLiteral("native_worker_id")), worker.value(QStringLiteral("worker_id")))) {
      setWorkerEnabled(true);
      co_return;
    }
    if (record.value(QStringLiteral("can_transfer")) != QJsonValue(true) ||
        !record.value(QStringLiteral("revision")).isString())
      throw SylvarinError::message(QStringLiteral("Review this conversation before continuing locally."));
    QJsonObject body = worker;
    body.insert(QStringLiteral("request_id"), randomUuidString());
    body.insert(QStringLiteral("revision"), record.value(QStringLiteral("revision")));
    body.insert(QStringLiteral("action"), QStringLiteral("adopt"));
    const QByteArray encoded = QJsonDocument(body).toJson(QJsonDocument::Compact);
    QCoro::Task<CloudReply> adopting = client->request(path + QStringLiteral("/control"), QStringLiteral("POST"),
                                                       encoded, QStringLiteral("application/json"));
    const CloudReply adopted = co_await std::move(adopting);
    parseObject(adopted.body);
    if (!self || identity_ != owner) co_return;
    if (selectedChatID_ == id && chatOpening_ == opening) {
      QCoro::Task<> reopening = openChat(id, std::nullopt, true);
      co_await std::move(reopening);
      if (!self) co_return;
    }
    if (identity_ == owner && workerControl_ == control) setWorkerEnabled(true);
  } catch (...) {
    if (self && identity_ == owner) raiseNotice(NoticeOwner::onPage(sylvarin::Page::Chat), describe(std::current_exception()));
  }
}

}  // namespace sylvarin
