/*
 * Reads the chats of a connected account and the messages of the selected one, and sends replies
 * through the outbox. load confirms the connection, fetches chats and then calls open; a change of
 * selection starts open as well. The coroutines copy the account and the tokens they need before
 * waiting and compare them afterwards, so that a late reply does not land in another selection's
 * state. generation_ changes with the selection or a reset, fetching_ names the newest load, and
 * reading_ marks the message read under way. send records a receipt, posts, then settles it;
 * reviewed settles one that was left pending.
 */
#include "mailboxes/linkedin_reader.h"

#include "cloud/error_description.h"
#include "cloud/query_path.h"
#include "cloud/service_rows.h"
#include "platform/grapheme_count.h"
#include "platform/spawn.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>

#include <algorithm>

namespace sylvarin {

namespace {

// A value that serviceRows turns down counts as an empty page, not as an error.
QList<CloudRecord> objectsOf(const QJsonValue& value) {
  const std::optional<ServiceRows> rows = serviceRows(value, RowId::present);
  return rows ? rows->rows : QList<CloudRecord>();
}

// A missing key and a value of another type both give empty text, so an absent "next" becomes an
// empty cursor.
QString textOf(const QJsonObject& object, const QString& key) {
  const QJsonValue value = object.value(key);
  return value.isString() ? value.toString() : QString();
}

}  // namespace

// Emptiness is judged on the trimmed reply, but length on the reply as typed, surrounding spaces
// included.
bool linkedInCanSend(const QString& connection, bool sending, bool pending, const QString& reply) {
  return !connection.isEmpty() && !sending && !pending && !reply.trimmed().isEmpty() &&
         graphemeCount(reply) <= LinkedInOutbox::maximumCharacters;
}

std::shared_ptr<LinkedInReader> LinkedInReader::make(std::shared_ptr<Cloud> cloud,
                                                     std::function<QString()> currentAccount, StepObserver observer) {
  return std::make_shared<LinkedInReader>(std::move(cloud), std::move(currentAccount), std::move(observer));
}

LinkedInReader::LinkedInReader(std::shared_ptr<Cloud> cloud, std::function<QString()> currentAccount,
                               StepObserver observer)
    : cloud_(std::move(cloud)), currentAccount_(std::move(currentAccount)), observer_(std::move(observer)) {}

void LinkedInReader::observe(const QString& step) const {
  if (observer_) observer_(step);
}

QMap<QString, QString> LinkedInReader::connectionHeader(const QString& connection) const {
  return {{QStringLiteral("X-LinkedIn-Connection"), connection}};
}

// Running reads are not cancelled: their replies still arrive and then fail the token comparison.
// reading_ stays set until such a read returns, so open does nothing until then.
void LinkedInReader::renewTokens() {
  generation_ = QUuid::createUuid();
  fetching_ = QUuid::createUuid();
}

void LinkedInReader::setReply(QString reply) {
  if (reply == reply_) return;
  reply_ = std::move(reply);
  emit changed();
}

void LinkedInReader::setSelected(std::optional<QString> selected) {
  if (selected == selected_) return;
  const std::optional<QString> previous = std::exchange(selected_, std::move(selected));
  selectionChanged(previous);
}

// Expects selected_ to hold the new value already, while reply_ still holds the text typed for the
// previous one. The draft must therefore be stored before reply_ is replaced.
void LinkedInReader::selectionChanged(const std::optional<QString>& previous) {
  if (previous) drafts_.insert(*previous, reply_);
  generation_ = QUuid::createUuid();
  // Lets open start for the new selection even while a read for the old one is still waiting; that
  // read finds its token gone.
  reading_.reset();
  messages_.clear();
  messageCursor_.clear();
  pending_.reset();
  reply_ = selected_ ? drafts_.value(*selected_) : QString();
  // Must follow the draft, because the pending text fills in just an empty reply.
  restoreReceipt();
  emit changed();
  spawn(open(false));
}

// Reads the outbox file again for the current selection. If that throws, pending_ keeps the value
// it had and the error is shown.
void LinkedInReader::restoreReceipt() {
  if (!selected_) return;
  try {
    pending_ = LinkedInOutbox::unresolved(currentAccount_(), connection_, *selected_);
    if (pending_ && reply_.isEmpty()) reply_ = pending_->text;
  } catch (...) {
    error_ = describeError(std::current_exception());
  }
  emit changed();
}

void LinkedInReader::resetReader() {
  generation_ = QUuid::createUuid();
  if (selected_) {
    const std::optional<QString> previous = std::exchange(selected_, std::nullopt);
    // Stores the draft first; the read it starts finds nothing selected.
    selectionChanged(previous);
  }
  chats_.clear();
  messages_.clear();
  cursor_.clear();
  messageCursor_.clear();
  reply_.clear();
  pending_.reset();
  // Cleared after selectionChanged, which has just stored a draft; otherwise text typed under the
  // old connection would survive the reset.
  drafts_.clear();
  emit changed();
}

// Runs in two steps: a fresh load asks for the connection first, while a further page goes
// straight to the chats. The reader is held weakly, so it may be destroyed during a wait; no
// member may be touched after one until weak has been tested.
QCoro::Task<> LinkedInReader::load(bool more) {
  const std::weak_ptr<LinkedInReader> weak = weak_from_this();
  const std::shared_ptr<Cloud> cloud = cloud_;
  const QUuid token = QUuid::createUuid();
  // A newer load replaces this token, which makes the older one drop both its results and its
  // errors.
  fetching_ = token;
  const QString account = currentAccount_();

  if (!more) {
    QJsonObject reply;
    try {
      const QString path = QStringLiteral("/api/linkedin/connection");
      reply = co_await cloud->json(path);
    } catch (...) {
      const std::exception_ptr failure = std::current_exception();
      if (weak.expired()) co_return;
      if (fetching_ == token && currentAccount_() == account) {
        error_ = describeError(failure);
        emit changed();
      }
      co_return;
    }
    if (weak.expired() || fetching_ != token || currentAccount_() != account) co_return;
    const QJsonValue connected = reply.value(QStringLiteral("connected"));
    const QString id = textOf(reply, QStringLiteral("connection"));
    // Connected means the boolean true together with a connection id; a number or the text "true"
    // counts as not connected.
    if (!(connected.isBool() && connected.toBool()) || id.isEmpty()) {
      resetReader();
      connection_.clear();
      account_.clear();
      emit changed();
      co_return;
    }
    // A refresh of the same connection keeps the selection, messages and drafts. Another
    // connection drops them before its id is stored.
    if (id != connection_) {
      resetReader();
      connection_ = id;
    }
    account_ = textOf(reply, QStringLiteral("account"));
    emit changed();
  } else if (connection_.isEmpty()) {
    co_return;
  }

  // Taken after the possible resetReader above, which renews generation_. Taken earlier, this
  // load's own reset would void its page.
  const QUuid generation = generation_;
  const QString connection = connection_;
  const QString path = queryPath(QStringLiteral("/api/linkedin/chats"),
                                 {{QStringLiteral("cursor"), more ? cursor_ : QString()}});
  QJsonObject page;
  try {
    const QString method = QStringLiteral("GET");
    const QMap<QString, QString> headers = connectionHeader(connection);
    page = co_await cloud->json(path, method, std::nullopt, headers);
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    if (weak.expired()) co_return;
    if (fetching_ == token && currentAccount_() == account) {
      error_ = describeError(failure);
      emit changed();
    }
    co_return;
  }
  if (weak.expired()) co_return;
  // A new selection also renews generation_, so it discards this page just as a changed account or
  // connection does.
  if (fetching_ != token || generation_ != generation || currentAccount_() != account || connection_ != connection)
    co_return;
  const QList<CloudRecord> items = objectsOf(page.value(QStringLiteral("items")));
  if (more)
    chats_.append(items);
  else
    chats_ = items;
  cursor_ = textOf(page, QStringLiteral("next"));
  // Cleared before restoreReceipt, so that an outbox error found there stays on show.
  error_.clear();
  restoreReceipt();
  emit changed();
  if (!more) co_await open(false);
}

// Joins a page into the messages by id: a newer record replaces the old one, and the result is
// ordered by "at", then by id. With a at 5 and b at 7, a page holding a changed b at 7 and c at 5
// gives a, c, changed b. Page items that are not objects or have no id are skipped.
QList<CloudRecord> LinkedInReader::merged(const QList<CloudRecord>& current, const QJsonArray& items) {
  QHash<QString, CloudRecord> byId;
  QStringList order;
  auto put = [&](const CloudRecord& record) {
    const QString id = record.id();
    if (!byId.contains(id)) order.append(id);
    byId.insert(id, record);
  };
  for (const CloudRecord& record : current) put(record);
  for (const QJsonValue& item : items) {
    if (!item.isObject()) continue;
    const CloudRecord record(item.toObject());
    if (record.id().isEmpty()) continue;
    put(record);
  }
  QList<CloudRecord> result;
  result.reserve(order.size());
  for (const QString& id : std::as_const(order)) result.append(byId.value(id));
  auto at = [](const CloudRecord& r) {
    const QJsonValue v = r.fields.value(QStringLiteral("at"));
    // A message without a numeric time counts as 0, so it sorts ahead of those with positive
    // times.
    return v.isDouble() ? v.toDouble() : 0.0;
  };
  std::stable_sort(result.begin(), result.end(), [&](const CloudRecord& a, const CloudRecord& b) {
    const double x = at(a), y = at(b);
    if (x != y) return x < y;
    return a.id() < b.id();
  });
  return result;
}

// One read runs at a time: a call made while reading_ is set returns without queueing. load and
// send can therefore call this freely.
QCoro::Task<> LinkedInReader::open(bool more) {
  if (!selected_ || connection_.isEmpty() || reading_) co_return;
  const std::weak_ptr<LinkedInReader> weak = weak_from_this();
  const std::shared_ptr<Cloud> cloud = cloud_;
  const QUuid generation = generation_;
  const QString account = currentAccount_();
  const QString connection = connection_;
  const QString conversation = *selected_;
  const QUuid token = QUuid::createUuid();
  reading_ = token;

  const QString path = queryPath(QStringLiteral("/api/linkedin/messages"),
                                 {{QStringLiteral("conversation"), conversation},
                                  {QStringLiteral("cursor"), more ? messageCursor_ : QString()}});
  std::optional<QJsonObject> page;
  std::exception_ptr failure;
  try {
    const QString method = QStringLiteral("GET");
    const QMap<QString, QString> headers = connectionHeader(connection);
    page = co_await cloud->json(path, method, std::nullopt, headers);
  } catch (...) {
    failure = std::current_exception();
  }
  if (weak.expired()) co_return;
  if (page) {
    if (reading_ == token && generation_ == generation && currentAccount_() == account &&
        connection_ == connection && selected_ == conversation) {
      const bool wasEmpty = messages_.isEmpty();
      messages_ = merged(messages_, page->value(QStringLiteral("items")).toArray());
      // Refreshing a list that already has messages keeps the cursor. If the first page gave "c1"
      // and a further page "c2", a refresh that answers "c1" again must not send the next request
      // back to pages already loaded.
      if (more || wasEmpty) messageCursor_ = textOf(*page, QStringLiteral("next"));
      emit changed();
    }
  } else if (generation_ == generation && currentAccount_() == account) {
    error_ = describeError(failure);
    emit changed();
  }
  // After a change of selection reading_ may belong to a newer read, whose token must stay.
  if (reading_ == token) reading_.reset();
}

// Order matters: the receipt is on the disk before the post, and is settled after a confirmed
// reply. A failure in between leaves it pending, which blocks another message to this conversation
// until reviewed settles it.
QCoro::Task<> LinkedInReader::send() {
  if (!selected_ || connection_.isEmpty() || sending_ || pending_) co_return;
  // Held until the receipt is settled, whatever happens to the page.
  const std::shared_ptr<LinkedInReader> self = shared_from_this();
  const std::shared_ptr<Cloud> cloud = cloud_;
  const QString untrimmed = reply_;
  const QString text = reply_.trimmed();
  const QUuid generation = generation_;
  const QString account = currentAccount_();
  const QString connection = connection_;
  const QString conversation = *selected_;
  sending_ = true;
  emit changed();

  LinkedInOutbox::Receipt receipt;
  try {
    observe(QStringLiteral("begin"));
    const LinkedInOutbox::Begun begun = LinkedInOutbox::begin(account, connection, conversation, text);
    receipt = begun.receipt;
    QCoro::Task<> recording = begun.durable.wait();
    co_await std::move(recording);
  } catch (...) {
    error_ = describeError(std::current_exception());
    // begin may have refused because of a pending receipt this reader had not loaded. Reading the
    // outbox again puts it in pending_, where reviewed can settle it.
    restoreReceipt();
    sending_ = false;
    emit changed();
    co_return;
  }
  observe(QStringLiteral("begun"));
  pending_ = receipt;
  emit changed();

  // Built from the receipt, not from reply_, so the posted text is the recorded one even if the
  // reply was edited during the write.
  const QJsonObject body{{QStringLiteral("id"), receipt.id},
                         {QStringLiteral("conversation"), receipt.conversation},
                         {QStringLiteral("text"), receipt.text},
                         {QStringLiteral("connection"), receipt.connection}};
  std::exception_ptr failure;
  try {
    // Delivered only on a 2xx status with a JSON object; its content is not read.
    const QString path = QStringLiteral("/api/linkedin/send");
    const QString method = QStringLiteral("POST");
    const QJsonObject confirmed = co_await cloud->json(path, method, body);
    (void)confirmed;
  } catch (...) {
    failure = std::current_exception();
  }
  observe(QStringLiteral("replied"));
  // Errors below are shown just when the page still stands where the send began. Leaving the
  // conversation and coming back also counts as moved on, since generation_ has changed.
  const bool here = generation_ == generation && currentAccount_() == account && selected_ == conversation;
  if (failure) {
    // Uncertain: the receipt stays pending and is never sent again.
    if (here) {
      error_ = describeError(failure);
      restoreReceipt();
    }
    sending_ = false;
    emit changed();
    co_return;
  }
  // The post has been confirmed by now. If settling fails, a delivered message may still be
  // pending on file and is shown as such.
  try {
    QCoro::Task<> settling = LinkedInOutbox::settle(receipt, account, false).wait();
    co_await std::move(settling);
  } catch (...) {
    if (here) {
      error_ = describeError(std::current_exception());
      restoreReceipt();
    }
    sending_ = false;
    emit changed();
    co_return;
  }
  observe(QStringLiteral("settled"));
  // The receipt is settled under the account it was sent from, but the drafts and the reply now
  // belong to another account or connection and are left alone.
  if (currentAccount_() != account || connection_ != connection) {
    sending_ = false;
    emit changed();
    co_return;
  }
  // If the selection moved during the send, the sent text was stored as this conversation's draft.
  // Emptying it keeps that text from being offered again on return.
  drafts_.insert(conversation, QString());
  if (selected_ == conversation && pending_ && pending_->id == receipt.id) {
    pending_.reset();
    // Text written during the send is kept. After sending "Hi ", a reply of "Hi " or "Hi" is
    // cleared, while "Hi there" stays.
    if (reply_ == untrimmed || reply_.trimmed() == text) reply_.clear();
    emit changed();
    // sending_ is still true here, so another send has to wait until this refresh returns.
    co_await open(false);
  }
  sending_ = false;
  emit changed();
}

// Settles the pending receipt as reviewed without posting anything, which frees the conversation
// for a new message. It stays out while send runs, because send settles its own receipt.
QCoro::Task<> LinkedInReader::reviewed() {
  if (!pending_ || sending_ || reviewing_) co_return;
  const std::shared_ptr<LinkedInReader> self = shared_from_this();
  // A copy, since a change of selection during the wait resets pending_.
  const LinkedInOutbox::Receipt receipt = *pending_;
  const QString account = currentAccount_();
  std::exception_ptr failure;
  reviewing_ = true;
  try {
    QCoro::Task<> settling = LinkedInOutbox::settle(receipt, account, true).wait();
    co_await std::move(settling);
  } catch (...) {
    failure = std::current_exception();
  }
  // Cleared before the early return below, which would otherwise leave the flag set and block
  // later calls.
  reviewing_ = false;
  // The page may have moved on to another conversation or account meanwhile.
  if (!pending_ || pending_->id != receipt.id || currentAccount_() != account) co_return;
  if (failure) {
    error_ = describeError(failure);
    emit changed();
    co_return;
  }
  pending_.reset();
  // The reply may hold the reviewed message's text, put there by restoreReceipt, so it goes
  // together with the receipt.
  reply_.clear();
  error_.clear();
  emit changed();
}

}  // namespace sylvarin
