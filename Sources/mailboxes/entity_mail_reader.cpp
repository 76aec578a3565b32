/*
 * Loads an entity's mail conversations and the messages of a chosen one page by page, and
 * publishes the messages as rows of a reply tree. `load` fetches the list and opens the first
 * conversation when none is selected; `open` fetches messages, has the tree built on a worker
 * thread and passes the result to `reveal`. Each run that goes ahead takes a fresh epoch and
 * compares it after waiting, so an overtaken run stores nothing. Pages are tied together by a
 * snapshot token, and a conflict while fetching a further page starts again from the first.
 */
#include "mailboxes/entity_mail_reader.h"

#include "cloud/error_description.h"
#include "cloud/query_path.h"
#include "cloud/service_rows.h"
#include "cloud/sylvarin_error.h"
#include "ui/utf8_size.h"

#include <QCoroFuture>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QtConcurrent>

#include <climits>
#include <cmath>

namespace sylvarin {

namespace {

// Thrown with status 409, so a change noticed here takes the same restart path as a conflict
// reported by the service.
const QString historyChanged = QStringLiteral("Mail history changed.");
constexpr int fullMessagePage = 20;

// The next smaller page asked for after one refused for its size: 20, 10,
// 5, 2, 1; none after 1.
std::optional<int> smallerPage(int limit) {
  if (limit <= 1) return std::nullopt;
  return limit == 5 ? 2 : limit / 2;
}

// An exception pointer can be examined only by throwing it again; whatever is not a
// `SylvarinError` counts as no conflict.
bool isConflict(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const SylvarinError& error) {
    return error.isHttp(409);
  } catch (...) {
    return false;
  }
}

// The records of a page: an array of at most `most` items, of which a row
// that is no object or has no id is left out; an id twice in the page or
// among `loaded` means the history moved under the reader.
QList<CloudRecord> records(const QJsonValue& value, int most, const QString& shapeError, const QSet<QString>& loaded) {
  const std::optional<ServiceRows> rows = serviceRows(value, RowId::present);
  if (!rows || rows->listed > most) throw SylvarinError::message(shapeError);
  QSet<QString> ids;
  for (const CloudRecord& row : rows->rows) {
    if (ids.contains(row.id()) || loaded.contains(row.id())) throw SylvarinError::http(409, historyChanged);
    ids.insert(row.id());
  }
  return rows->rows;
}

// Takes a single string or a list of strings. One item of another type empties the whole result:
// ["a", 1] gives nothing rather than a partial list.
QString address(const QJsonValue& value) {
  if (value.isString()) return value.toString();
  if (!value.isArray()) return {};
  QStringList parts;
  for (const QJsonValue& item : value.toArray()) {
    if (!item.isString()) return {};
    parts.append(item.toString());
  }
  return parts.join(QStringLiteral(", "));
}

}  // namespace

// The reply tree and, beside it, the page's bodies: only this page's, the
// earlier pages' are read already. Made outside any coroutine (GCC 12
// miscompiles captures of lambdas made inside one).
QFuture<EntityMailReader::Built> EntityMailReader::buildInBackground(QList<MailThreadHeader> headers,
                                                                    QList<CloudRecord> page,
                                                                    CancellationToken cancel) {
  // The lambda owns its lists and does not capture the reader, so it can finish after the reader
  // is gone. A cancelled build comes back without a tree, which `open` checks for.
  return QtConcurrent::run([headers = std::move(headers), page = std::move(page), cancel]() -> Built {
    Built built;
    try {
      built.tree = MailThreadOrder::build(headers, cancel);
    } catch (const OperationCancelled&) {
      return built;
    }
    built.bodies.reserve(page.size());
    // Bodies keep the page's order, because `open` appends them beside the mails and `reveal`
    // matches the two by position.
    for (const CloudRecord& mail : page) built.bodies.append(std::make_shared<const Body>(body(mail)));
    return built;
  });
}

EntityMailReader::EntityMailReader(std::shared_ptr<Cloud> cloud, QString entity, QObject* parent)
    : QObject(parent), cloud_(std::move(cloud)), entity_(std::move(entity)) {}

EntityMailReader::~EntityMailReader() { cancelBuild(); }

// Accepts exactly 64 digits or lowercase letters a to f; an uppercase letter is refused as well.
QString EntityMailReader::snapshot(const QJsonValue& value) {
  const QString text = value.toString();
  bool ok = value.isString() && text.size() == 64;
  for (const QChar c : text)
    if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) ok = false;
  if (!ok) throw SylvarinError::message(QStringLiteral("Could not verify mail history. Reload it."));
  return text;
}

// A missing or null value marks the last page. An offset must be a whole number beyond the current
// one, so paging cannot circle: after 20, the value 40 is taken while 20 and 20.5 throw.
std::optional<int> EntityMailReader::next(const QJsonValue& value, int after) {
  if (value.isUndefined() || value.isNull()) return std::nullopt;
  if (value.isDouble()) {
    const double number = value.toDouble();
    if (std::isfinite(number) && std::floor(number) == number && number > after && number <= INT_MAX)
      return int(number);
  }
  throw SylvarinError::message(QStringLiteral("Could not finish loading mail history."));
}

MailThreadHeader EntityMailReader::header(const CloudRecord& mail) {
  const QJsonValue sent = mail.fields.value(QStringLiteral("sent_at"));
  // A mail whose "sent_at" is not a number gets time 0 and still takes its place in the tree.
  return MailThreadHeader{mail.id(), mail[QStringLiteral("message_id")], mail[QStringLiteral("in_reply_to")],
                          mail[QStringLiteral("references")], sent.isDouble() ? sent.toDouble() : 0.0};
}

EntityMailReader::Body EntityMailReader::body(const CloudRecord& mail) {
  Body read{mail[QStringLiteral("body")]};
  // Measured once when the body is read, which `buildInBackground` does on the worker thread, so
  // long texts do not hold up the caller.
  read.utf8Bytes = LongText::utf8Size(read.text);
  return read;
}

QString EntityMailReader::addresses(const CloudRecord& mail) {
  QString text = QStringLiteral("From: ") + mail[QStringLiteral("sender")] + QStringLiteral("\nTo: ") +
                 address(mail.fields.value(QStringLiteral("to")));
  const QString cc = address(mail.fields.value(QStringLiteral("cc")));
  if (!cc.isEmpty()) text += QStringLiteral("\nCc: ") + cc;
  return text;
}

QString EntityMailReader::requestPath(const QString& leaf, const QMap<QString, QString>& query) const {
  // The id goes in as one encoded segment, so no id can retarget the request.
  const std::optional<QString> segment = pathSegment(entity_);
  if (!segment) throw SylvarinError::message(QStringLiteral("Invalid cloud request."));
  const QString path = QStringLiteral("/api/clients/") + *segment + u'/' + leaf;
  return query.isEmpty() ? path : encodedQueryPath(path, query);
}

// This setter and the three after it signal only a real change, so callers can set a state again
// without extra notifications.
void EntityMailReader::setListLoading(bool value) {
  if (listLoading_ == value) return;
  listLoading_ = value;
  emit listLoadingChanged();
}
void EntityMailReader::setThreadLoading(bool value) {
  if (threadLoading_ == value) return;
  threadLoading_ = value;
  emit threadLoadingChanged();
}
void EntityMailReader::setError(const QString& value) {
  if (error_ == value) return;
  error_ = value;
  emit errorChanged();
}
void EntityMailReader::setThreadError(const QString& value) {
  if (threadError_ == value) return;
  threadError_ = value;
  emit threadErrorChanged();
}

// Only asks the build to stop. The source stays in `treeTask_` until the next build replaces it or
// `close` drops it.
void EntityMailReader::cancelBuild() {
  if (treeTask_) treeTask_->cancel();
}

QCoro::Task<> EntityMailReader::load(bool more) {
  // A further page is refused while the list is loading; a restart is not, and overtakes the
  // running load through the new epoch.
  if (more && (listLoading_ || !listNext_)) co_return;
  // The reader can be destroyed while this waits, so `self` is tested before any member is
  // touched. The local `cloud` keeps the service alive for the length of the call.
  QPointer<EntityMailReader> self(this);
  const std::shared_ptr<Cloud> cloud = cloud_;
  const QUuid epoch = QUuid::createUuid();
  listEpoch_ = epoch;
  const int offset = more ? *listNext_ : 0;
  if (!more) {
    conversations_.clear();
    listNext_.reset();
    listSnapshot_.clear();
    messageSnapshot_.clear();
    selected_.reset();
    originals_.clear();
    bodies_.clear();
    headers_.clear();
    tree_.reset();
    messages_.clear();
    messageNext_.reset();
    expanded_.clear();
    // The list restart also drops the open conversation; the new thread epoch makes an `open`
    // still under way stop at its next check.
    threadEpoch_ = QUuid::createUuid();
    cancelBuild();
    emit conversationsChanged();
    emit listNextChanged();
    emit selectedChanged();
    emit messagesChanged();
    emit messageNextChanged();
    emit expandedChanged();
    setThreadLoading(false);
    setThreadError({});
  }
  setListLoading(true);
  setError({});

  std::exception_ptr failure;
  try {
    QMap<QString, QString> query;
    // The first page names no snapshot and takes the one in the reply; later pages send that token
    // back.
    if (more) query = {{QStringLiteral("offset"), QString::number(offset)}, {QStringLiteral("snapshot"), listSnapshot_}};
    const QString path = requestPath(QStringLiteral("mail-conversations"), query);
    const QJsonObject reply = co_await cloud->json(path);
    if (!self || listEpoch_ != epoch) co_return;
    const QString token = snapshot(reply.value(QStringLiteral("snapshot")));
    if (more && token != listSnapshot_) throw SylvarinError::http(409, historyChanged);
    QSet<QString> loaded;
    for (const CloudRecord& c : std::as_const(conversations_)) loaded.insert(c.id());
    const QList<CloudRecord> page = records(reply.value(QStringLiteral("conversations")), 50,
                                            QStringLiteral("Could not read mail conversations."), loaded);
    const std::optional<int> following = next(reply.value(QStringLiteral("next")), offset);
    // An empty page that still promises another would let loading go on without progress.
    if (following && page.isEmpty()) throw SylvarinError::message(QStringLiteral("Could not finish loading conversations."));
    // The checks that can throw come before this point, so a bad page leaves the loaded list as it
    // was.
    conversations_.append(page);
    listNext_ = following;
    listSnapshot_ = token;
    const QJsonValue isConnected = reply.value(QStringLiteral("connected"));
    const QJsonValue isComplete = reply.value(QStringLiteral("complete"));
    connected_ = isConnected.isBool() && isConnected.toBool();
    complete_ = isComplete.isBool() && isComplete.toBool();
    emit conversationsChanged();
    emit listNextChanged();
    emit connectedChanged();
    emit completeChanged();
    // Cleared before the first conversation is opened, since the list is complete by then and the
    // messages have a loading state of their own.
    setListLoading(false);
    if (!selected_ && !conversations_.isEmpty()) {
      const QString first = conversations_.first().id();
      co_await open(first, false);
      if (!self) co_return;
    }
  } catch (...) {
    // A handler may not contain co_await, so the failure is kept and dealt with after the block.
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (failure) {
    // Only a further page restarts. A conflict on the first page is shown as an error, which keeps
    // a history that keeps changing from causing endless reloads.
    if (more && isConflict(failure)) {
      if (listEpoch_ == epoch) {
        setListLoading(false);
        co_await load(false);
      }
      co_return;
    }
    if (listEpoch_ == epoch) setError(describeError(failure));
  }
  if (listEpoch_ == epoch) setListLoading(false);
}

// The id is taken by value because the coroutine needs it after suspending, when the caller's
// string may be gone.
QCoro::Task<> EntityMailReader::open(QString id, bool more) {
  bool known = false;
  for (const CloudRecord& c : std::as_const(conversations_))
    if (c.id() == id) known = true;
  if (!known) co_return;
  // A further page needs this conversation to be the selected one, with nothing loading and a next
  // offset known.
  if (more && !(selected_ == id && !threadLoading_ && messageNext_)) co_return;
  QPointer<EntityMailReader> self(this);
  const std::shared_ptr<Cloud> cloud = cloud_;
  const QUuid epoch = QUuid::createUuid();
  threadEpoch_ = epoch;
  const int offset = more ? *messageNext_ : 0;
  selected_ = id;
  emit selectedChanged();
  setThreadLoading(true);
  setThreadError({});
  if (!more) {
    originals_.clear();
    bodies_.clear();
    messages_.clear();
    headers_.clear();
    tree_.reset();
    messageNext_.reset();
    // The page size found for one conversation does not carry over to the next, which starts at
    // the full page again.
    messageLimit_ = fullMessagePage;
    expanded_.clear();
    cancelBuild();
    emit messagesChanged();
    emit messageNextChanged();
    emit expandedChanged();
  }
  // Tests `self` first, as the other two conditions read members of the reader.
  auto current = [&] { return self && threadEpoch_ == epoch && selected_ == id; };

  std::exception_ptr failure;
  try {
    QMap<QString, QString> query{{QStringLiteral("conversation"), id}};
    if (more) {
      query.insert(QStringLiteral("offset"), QString::number(offset));
      query.insert(QStringLiteral("snapshot"), messageSnapshot_);
    }
    // Each mail is within the service's bounds, but a page of the largest
    // can be over the reply's: such a page is asked for again, smaller,
    // until it fits or a single mail is refused.
    int limit = messageLimit_;
    QJsonObject reply;
    while (true) {
      // The full page is asked for without a limit. If 20 and 10 are refused for size and 5 fits,
      // 5 is kept in `messageLimit_` and the next page starts there.
      if (limit < fullMessagePage) query.insert(QStringLiteral("limit"), QString::number(limit));
      const QString path = requestPath(QStringLiteral("mails"), query);
      std::exception_ptr refused;
      try {
        QCoro::Task<QJsonObject> reading = cloud->json(path);
        reply = co_await std::move(reading);
      } catch (...) {
        refused = std::current_exception();
      }
      // Checked before a retry as well, so an overtaken call sends no more requests.
      if (!current()) co_return;
      if (!refused) break;
      const std::optional<int> smaller = Cloud::isReplyTooLarge(refused) ? smallerPage(limit) : std::nullopt;
      // A failure other than size, or a refusal at one mail, goes to the outer handler.
      if (!smaller) std::rethrow_exception(refused);
      limit = *smaller;
    }
    messageLimit_ = limit;
    const QString token = snapshot(reply.value(QStringLiteral("snapshot")));
    if (more && token != messageSnapshot_) throw SylvarinError::http(409, historyChanged);
    QSet<QString> loaded;
    for (const CloudRecord& m : std::as_const(originals_)) loaded.insert(m.id());
    const QList<CloudRecord> page = records(reply.value(QStringLiteral("mails")), limit,
                                            QStringLiteral("Could not read this conversation."), loaded);
    const std::optional<int> following = next(reply.value(QStringLiteral("next")), offset);
    if (following && page.isEmpty())
      throw SylvarinError::message(QStringLiteral("Could not finish loading this conversation."));

    // The tree is built over all mails so far, since a new mail may belong among earlier ones. The
    // members stay untouched until the build has succeeded.
    QList<CloudRecord> combined = originals_ + page;
    QList<MailThreadHeader> headers;
    headers.reserve(combined.size());
    for (const CloudRecord& mail : std::as_const(combined)) headers.append(header(mail));
    cancelBuild();
    // The local pointer lets this call ask about its own build even after `treeTask_` has been
    // given another source.
    auto source = std::make_shared<CancellationSource>();
    treeTask_ = source;
    const CancellationToken cancel = source->token();
    QFuture<Built> build = buildInBackground(headers, page, cancel);
    Built built = co_await build;
    if (!current() || source->isCancelled()) co_return;
    if (!built.tree) throw OperationCancelled();
    // No wait comes between these assignments, so mails, bodies, headers and tree change together
    // and pass the size check in `reveal`.
    originals_ = std::move(combined);
    bodies_.append(std::move(built.bodies));
    headers_ = std::move(headers);
    tree_ = std::move(built.tree);
    messageNext_ = following;
    messageSnapshot_ = token;
    emit messageNextChanged();
    reveal();
    setThreadLoading(false);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (failure) {
    if (more && isConflict(failure)) {
      if (threadEpoch_ == epoch) {
        // `open` refuses nothing for a first page, but the flag is cleared so the restart
        // announces its own loading state.
        setThreadLoading(false);
        co_await open(id, false);
      }
      co_return;
    }
    if (threadEpoch_ == epoch) setThreadError(describeError(failure));
  }
  if (threadEpoch_ == epoch) setThreadLoading(false);
}

void EntityMailReader::reveal() {
  // A tree over another message list (none after a reset) shows nothing.
  if (!tree_ || tree_->children.size() != originals_.size() || headers_.size() != originals_.size() ||
      bodies_.size() != originals_.size())
    return;
  QList<VisibleMessage> rows;
  // The tree speaks in positions within `originals_`, and the same position finds the mail's body
  // and its direct replies, whose number goes into the row.
  for (const auto& [index, depth] : tree_->visible(expanded_, headers_))
    rows.append(VisibleMessage{originals_[index], depth, int(tree_->children[index].size()), bodies_[index]});
  messages_ = std::move(rows);
  emit messagesChanged();
}

void EntityMailReader::toggle(const QString& id) {
  // Removing reports whether the id was there, so one call both tests and collapses; an id that
  // was absent is expanded instead.
  if (!expanded_.remove(id)) expanded_.insert(id);
  emit expandedChanged();
  reveal();
}

void EntityMailReader::close() {
  // Fresh epochs make waiting calls end at their next check, without storing results or errors.
  // What was already loaded stays in place.
  listEpoch_ = QUuid::createUuid();
  threadEpoch_ = QUuid::createUuid();
  cancelBuild();
  treeTask_.reset();
  setListLoading(false);
  setThreadLoading(false);
}

}  // namespace sylvarin
