/*
 * Reads the chat list and single conversations from the cloud and turns the replies into records
 * and ordered messages. The list is followed cursor by cursor, either whole or from a newest page
 * read beforehand. A conversation is read page by page into one collection, then its native record
 * is asked for, and building merges both into messages. The collection travels inside the finished
 * conversation, so a later read can resume near its end instead of at the first page. The page
 * loops end in an error when the service repeats itself or the page limit is reached.
 */
#include "chat/conversations.h"

#include "cloud/json_error.h"
#include "cloud/query_path.h"
#include "cloud/sylvarin_error.h"
#include "platform/strict_uuid.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QMultiHash>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace sylvarin {
namespace {

// One page of the chat list, from `cursor` ("" for the newest).
QString historyPagePath(const QString& cursor) {
  return queryPath(QStringLiteral("/api/agents/history"), {{QStringLiteral("before"), cursor},
                                                          {QStringLiteral("limit"), QStringLiteral("100")},
                                                          {QStringLiteral("sidebar"), QStringLiteral("1")}});
}

// One page of the chat list, asked again as `retry` says when it meets a
// passing fault.
QCoro::Task<CloudReply> historyPage(Cloud* cloud, QString cursor, std::optional<QUuid> expectedSession,
                                    Conversations::PageRetry retry) {
  const QString path = historyPagePath(cursor);
  // Everything is captured by value, and each call makes a new request for the same page under the
  // same expected session.
  auto asking = [cloud, path, expectedSession] {
    return cloud->request(path, QStringLiteral("GET"), std::nullopt, QStringLiteral("application/json"), {},
                          Conversations::historyPageTimeout, {}, expectedSession);
  };
  if (!retry.clock) {
    QCoro::Task<CloudReply> asked = asking();
    co_return co_await std::move(asked);
  }
  QCoro::Task<CloudReply> asked = retryPassingFaults(asking, retry.clock, retry.bound, std::move(retry.road));
  co_return co_await std::move(asked);
}

const QString kNative = QStringLiteral("native");
const QString kQuestion = QStringLiteral("question");

// A number that holds a whole value exactly, as the service writes integers.
std::optional<qint64> integerValue(const QJsonValue& value) {
  if (!value.isDouble()) return std::nullopt;
  const double number = value.toDouble();
  if (!std::isfinite(number) || std::floor(number) != number) return std::nullopt;
  if (std::fabs(number) > 9007199254740992.0) return std::nullopt;
  return static_cast<qint64>(number);
}

std::optional<double> numberValue(const QJsonValue& value) {
  if (!value.isDouble()) return std::nullopt;
  return value.toDouble();
}

QList<QJsonObject> objects(const QJsonValue& value) {
  QList<QJsonObject> result;
  if (!value.isArray()) return result;
  for (const QJsonValue& item : value.toArray())
    if (item.isObject()) result.append(item.toObject());
  return result;
}

QString stringValue(const QJsonObject& object, const QString& key) {
  const QJsonValue value = object.value(key);
  return value.isString() ? value.toString() : QString();
}

// Serves to compare queries, not to send them, hence no escaping. The map is sorted by key, so the
// order of insertion does not matter.
QString canonicalQuery(const QMap<QString, QString>& query) {
  QStringList pairs;
  for (auto it = query.begin(); it != query.end(); ++it) pairs.append(it.key() + QLatin1Char('=') + it.value());
  return pairs.join(QLatin1Char('&'));
}

struct Entry {
  double time;
  // The item's place in the conversation's own sequence, when it has one.
  std::optional<qint64> sequence;
  // Set for an answer from the results, clear for an event; it breaks ties and sends an
  // unsequenced answer past its turn's work.
  bool result = false;
  ChatMessage message;
};

// The messages in the order they happened. The conversation's own sequence
// orders whatever carries one, whatever the times say: a reply may carry its
// question's second, or no sequence at all, and sorted by time first it
// would stand above the question it answers. What carries no sequence goes
// in by its time, after everything sequenced at or before that time, an
// event before a result of the same time; and a result without one comes
// after the work of the turn it answers too (the agent's reports after the
// owner's last message before it), since its time may be that message's.
QList<ChatMessage> inOrder(const QList<Entry>& entries) {
  std::vector<qsizetype> sequenced;
  std::vector<qsizetype> loose;
  for (qsizetype i = 0; i < entries.size(); ++i) (entries[i].sequence ? sequenced : loose).push_back(i);
  // An event and a result with the same sequence stand event first; other ties keep the order of
  // `entries`.
  std::stable_sort(sequenced.begin(), sequenced.end(), [&](qsizetype a, qsizetype b) {
    const Entry& x = entries[a];
    const Entry& y = entries[b];
    if (*x.sequence != *y.sequence) return *x.sequence < *y.sequence;
    return !x.result && y.result;
  });
  const size_t count = sequenced.size();
  const auto owners = [&](size_t i) {
    const Entry& e = entries[sequenced[i]];
    return !e.result && e.message.role == QLatin1String("You");
  };
  // The earliest time from each sequenced item on: the items at or before a
  // time are those before the first place whose later items are all later.
  std::vector<double> earliestFrom(count);
  // Filled from the back, the minimum cannot fall from one place to the next, as the binary search
  // below requires. Times 10, 30, 20 give 10, 20, 20: a loose item at 15 goes to place 1, one at
  // 25 to place 3, after all of them.
  for (size_t i = count; i-- > 0;)
    earliestFrom[i] = i + 1 < count ? std::min(entries[sequenced[i]].time, earliestFrom[i + 1]) : entries[sequenced[i]].time;
  // For each place, where the turn it lies in ends its work: a turn runs
  // from the owner's message before the place to the next one, and its
  // work ends after its last item that is no result.
  std::vector<size_t> workEnd(count + 1, 0);
  // Place p lies just before sequenced item p. For owner, activity, result, owner the first turn
  // is [0, 3) and its work ends at 2, so places 1 to 3 get 2; the second turn is [3, 4), and place
  // 4 gets 4.
  for (size_t from = 0; from <= count;) {
    size_t to = from;
    while (to < count && !(to > from && owners(to))) ++to;
    // [from, to) is one turn; `from` holds its owner's message (but for the
    // first, which follows the opening message).
    size_t end = from;
    for (size_t i = from; i < to; ++i)
      if (!entries[sequenced[i]].result) end = i + 1;
    for (size_t i = from; i < to; ++i) workEnd[i + 1] = end;
    // Items ahead of the owner's first collected message answer the opening one, which is not
    // among the entries, so place 0 belongs to their turn as well.
    if (from == 0 && from < to && !owners(0)) workEnd[0] = end;
    // An empty turn arises only at the end of the list, since a turn with items left takes at
    // least one; without this the loop would stand still.
    if (to == from) break;
    from = to;
  }
  std::vector<std::pair<size_t, qsizetype>> placed;  // (sequenced items before it, entry)
  placed.reserve(loose.size());
  for (qsizetype i : loose) {
    const Entry& e = entries[i];
    size_t at = size_t(std::upper_bound(earliestFrom.begin(), earliestFrom.end(), e.time) - earliestFrom.begin());
    // A result can only move later here. In the example above, one carrying the first message's
    // own time gets place 1 by time and moves to 2, past the later activity.
    if (e.result) at = std::max(at, workEnd[at]);
    placed.emplace_back(at, i);
  }
  std::stable_sort(placed.begin(), placed.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    const Entry& x = entries[a.second];
    const Entry& y = entries[b.second];
    if (x.time != y.time) return x.time < y.time;
    return !x.result && y.result;
  });
  QList<ChatMessage> messages;
  messages.reserve(entries.size());
  size_t next = 0;
  // Runs one step past the last sequenced item, as loose items may belong at place `count`.
  for (size_t s = 0; s <= count; ++s) {
    for (; next < placed.size() && placed[next].first == s; ++next) messages.append(entries[placed[next].second].message);
    if (s < count) messages.append(entries[sequenced[s]].message);
  }
  return messages;
}

QList<CloudRecord> sortedById(const QMap<QString, QJsonObject>& items) {
  // A QMap iterates its keys in order, and the key is the "id".
  QList<CloudRecord> result;
  for (const QJsonObject& item : items) result.append(CloudRecord(item));
  return result;
}

QJsonObject nativeRecord(const QJsonObject& projection) {
  const QJsonValue value = projection.value(kNative);
  return value.isObject() ? value.toObject() : QJsonObject();
}

bool preparationIn(const QJsonObject& projection) {
  return projection.value(kNative).isObject() &&
         nativeRecord(projection).value(QStringLiteral("workflow")) == QJsonValue(QStringLiteral("today_preparation"));
}

QString preparationTitle(const QJsonObject& projection) {
  const QJsonValue task = nativeRecord(projection).value(QStringLiteral("preparation_task"));
  if (task.isObject()) {
    const QJsonValue title = task.toObject().value(QStringLiteral("title"));
    if (title.isString()) return title.toString();
  }
  return QStringLiteral("Preparation");
}

}  // namespace

// Gives cursors and sequence numbers one fixed text, used in queries and in event keys. A string
// comes without quotes, so the number 7 and the string 7 look alike; null and undefined both give
// null.
QString textualForm(const QJsonValue& value) {
  switch (value.type()) {
    case QJsonValue::String:
      return value.toString();
    case QJsonValue::Double: {
      // Whole numbers are written in full digits; the general format below could turn a large one
      // into exponent form.
      if (const auto integer = integerValue(value)) return QString::number(*integer);
      return QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
    }
    case QJsonValue::Bool:
      return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Array:
      return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object:
      return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    default:
      return QStringLiteral("null");
  }
}

Conversations::HistoryPage Conversations::readHistoryPage(const QByteArray& body) {
  return readHistoryPage(readReplyJson(body));
}

Conversations::HistoryPage Conversations::readHistoryPage(const QJsonDocument& document) {
  if (!document.isObject()) throw SylvarinError::message(QStringLiteral("Invalid cloud response."));
  const QJsonObject object = document.object();
  const QJsonValue jobs = object.value(QStringLiteral("jobs"));
  if (!jobs.isArray()) throw SylvarinError::message(QStringLiteral("Could not read conversations."));
  HistoryPage page;
  // Counts the jobs left out below as well, so the reader can tell an empty page from one whose
  // rows were all dropped.
  page.listed = jobs.toArray().size();
  for (const QJsonValue& job : jobs.toArray()) {
    if (!job.isObject()) continue;
    const QJsonValue id = job.toObject().value(QStringLiteral("id"));
    // Lowered for the check alone: an id in capitals passes, and its row keeps the spelling it
    // came with.
    if (!id.isString() || !parseStrictUuid(id.toString().toLower())) continue;
    page.rows.append(job.toObject());
  }
  page.next = stringValue(object, QStringLiteral("next"));
  return page;
}

// With `start`, goes on behind that newest page instead of asking for it again; its rows stay
// first and win over later copies. Without it, the empty cursor asks for the newest page.
QCoro::Task<QList<CloudRecord>> Conversations::history(std::optional<QUuid> expectedSession,
                                                       std::optional<Recent> start, PageRetry retry) {
  // Taken into the coroutine's frame, so the pages asked for after a suspension do not go through
  // `this` for it; the Cloud itself has to outlive the read.
  Cloud* cloud = cloud_;
  QString cursor;
  QList<CloudRecord> rows;
  QSet<QString> seenIDs;
  QSet<QString> seenCursors;
  int first = 0;
  if (start) {
    rows = start->rows;
    for (const CloudRecord& row : std::as_const(rows)) seenIDs.insert(row.id());
    if (start->complete) co_return rows;
    if (rows.isEmpty()) throw SylvarinError::message(QStringLiteral("Conversation history changed. Reload it."));
    cursor = start->next;
    seenCursors.insert(cursor);
    first = 1;
  }
  for (int page = first;; ++page) {
    if (page >= maximumPages) throw SylvarinError::message(QStringLiteral("Conversation history changed. Reload it."));
    QCoro::Task<CloudReply> asking = historyPage(cloud, cursor, expectedSession, retry);
    const CloudReply reply = co_await std::move(asking);
    QCoro::Task<QJsonDocument> parsing = Cloud::replyJson(reply.body);
    const HistoryPage read = readHistoryPage(co_await std::move(parsing));
    for (const QJsonObject& job : read.rows) {
      const QString id = stringValue(job, QStringLiteral("id"));
      // The list can shift between two requests and show a conversation on both pages; the copy
      // read first stays.
      if (seenIDs.contains(id)) continue;
      seenIDs.insert(id);
      rows.append(CloudRecord(job));
    }
    const QString next = read.next;
    if (next.isEmpty()) co_return rows;
    // Either case could go on without end: a cursor already followed leads back into pages that
    // were read, and an empty page that still names a next one makes no progress.
    if (seenCursors.contains(next) || read.listed == 0)
      throw SylvarinError::message(QStringLiteral("Conversation history changed. Reload it."));
    seenCursors.insert(next);
    cursor = next;
  }
}

// Reads one page, as the start that history can continue from. Rows repeated within the page are
// kept once, as there.
QCoro::Task<Conversations::Recent> Conversations::recentHistory(std::optional<QUuid> expectedSession,
                                                                PageRetry retry) {
  QCoro::Task<CloudReply> asking = historyPage(cloud_, QString(), expectedSession, std::move(retry));
  const CloudReply reply = co_await std::move(asking);
  QCoro::Task<QJsonDocument> parsing = Cloud::replyJson(reply.body);
  const HistoryPage read = readHistoryPage(co_await std::move(parsing));
  Recent recent;
  // An empty cursor means that this page is the whole list, and history then returns these rows
  // without a request.
  recent.complete = read.next.isEmpty();
  recent.next = read.next;
  QSet<QString> seenIDs;
  for (const QJsonObject& job : read.rows) {
    const QString id = stringValue(job, QStringLiteral("id"));
    if (seenIDs.contains(id)) continue;
    seenIDs.insert(id);
    recent.rows.append(CloudRecord(job));
  }
  co_return recent;
}

namespace {

// Step 6 of a read: the query of the page after `reply`, and whether the
// reply asked for it.
bool nextQuery(const QJsonObject& reply, const QJsonObject& job, QMap<QString, QString>& query) {
  // Either flag alone calls for another page, while the query below is filled in both cases, as it
  // may become the place to resume.
  const bool more = reply.value(QStringLiteral("reports_more")).toBool(false) ||
                    reply.value(QStringLiteral("history_more")).toBool(false);
  const QJsonValue reportsCursor = reply.value(QStringLiteral("reports_cursor"));
  query.insert(QStringLiteral("reports_after"), reportsCursor.isUndefined() || reportsCursor.isNull()
                                                    ? QStringLiteral("0")
                                                    : textualForm(reportsCursor));
  const QJsonValue schedule = job.value(QStringLiteral("schedule"));
  query.insert(QStringLiteral("reports_plan"),
               schedule.isObject() ? stringValue(schedule.toObject(), QStringLiteral("plan_id")) : QString());
  // Without cursors in this reply, the history_after of the query before stays in force.
  const QJsonValue cursors = reply.value(QStringLiteral("history_cursors"));
  // Only a container encodes as JSON text on its own; QJsonObject keeps
  // its keys sorted at every level, so equal cursors give equal text.
  if (cursors.isObject() || cursors.isArray()) query.insert(QStringLiteral("history_after"), textualForm(cursors));
  query.insert(QStringLiteral("conversation"), QStringLiteral("1"));
  return more;
}

// Collects one page into `pages` (step 5); a later page wins by key.
void collect(ConversationPages& pages, const QJsonObject& reply, const QString& id) {
  // Both are replaced whole, so after the last page they are that page's, while the lists below
  // add up.
  pages.job = reply.value(QStringLiteral("job")).toObject();
  pages.projection = reply;
  for (const QJsonObject& draft : objects(reply.value(QStringLiteral("mail_drafts"))))
    pages.drafts.insert(stringValue(draft, QStringLiteral("id")), draft);
  if (reply.value(QStringLiteral("mail_sending")).isObject())
    pages.mailSending = reply.value(QStringLiteral("mail_sending")).toObject();
  for (const QJsonObject& event : objects(reply.value(QStringLiteral("events")))) {
    const QJsonValue workID = event.value(QStringLiteral("work_id"));
    // An event is known by its work and its sequence, such as w1:7, with the conversation's id
    // where no work is named. The event id stands in when there is no whole sequence.
    QString key = (workID.isString() ? workID.toString() : id) + QLatin1Char(':');
    const QJsonValue seq = event.value(QStringLiteral("seq"));
    const QJsonValue eventID = event.value(QStringLiteral("event_id"));
    if (integerValue(seq))
      key += textualForm(seq);
    else if (!eventID.isUndefined())
      key += textualForm(eventID);
    // A page read again replaces an event but leaves it at the place where it was first seen.
    if (!pages.events.contains(key)) pages.eventOrder.append(key);
    pages.events.insert(key, event);
  }
  for (const QJsonObject& result : objects(reply.value(QStringLiteral("results")))) {
    const QJsonValue resultID = result.value(QStringLiteral("id"));
    if (!resultID.isString()) continue;
    if (!pages.results.contains(resultID.toString())) pages.resultOrder.append(resultID.toString());
    pages.results.insert(resultID.toString(), result);
  }
  for (const QJsonObject& file : objects(reply.value(QStringLiteral("files"))))
    pages.files.insert(stringValue(file, QStringLiteral("id")), file);
}

// Reads pages from `query` on into `pages` (steps 3 to 6), to the end or,
// with `firstPageOnly`, the one page.
QCoro::Task<ConversationPages> readPages(Cloud* cloud, QString id, std::optional<QUuid> expectedSession,
                                         ConversationPages pages, QMap<QString, QString> query, bool firstPageOnly) {
  // Holds the queries made for following pages; meeting one again would mean reading the same
  // pages in a circle.
  QSet<QString> seenQueries;
  for (int page = 0;; ++page) {
    if (page >= Conversations::maximumPages)
      throw SylvarinError::message(QStringLiteral("Could not finish reading this conversation."));
    const QString path = queryPath(QStringLiteral("/api/agents/") + id, query);
    const QJsonObject reply = co_await cloud->json(path, QStringLiteral("GET"), std::nullopt, {}, std::nullopt, {},
                                                   expectedSession);
    if (!reply.value(QStringLiteral("job")).isObject())
      throw SylvarinError::message(QStringLiteral("Could not read this conversation."));
    collect(pages, reply, id);
    const QJsonValue eventsValue = reply.value(QStringLiteral("events"));
    const qsizetype listed = eventsValue.isArray() ? eventsValue.toArray().size() : 0;
    QMap<QString, QString> next = query;
    const bool more = nextQuery(reply, pages.job, next);
    if (more && !firstPageOnly) {
      // The largest number of events on a page with another after it, taken as the size of a full
      // page; it is carried over when a read resumes.
      pages.fullPage = std::max(pages.fullPage, listed);
      const QString canonical = canonicalQuery(next);
      if (seenQueries.contains(canonical))
        throw SylvarinError::message(QStringLiteral("Could not finish reading this conversation."));
      seenQueries.insert(canonical);
      query = std::move(next);
      continue;
    }
    // Reading the first page alone leaves this false if more was waiting, and readNewest then
    // reads the whole conversation. As for where to resume: after full pages of 50 events, a last
    // page of 50 resumes behind itself, one of 20 is asked for again, and so is a page that was
    // the only one.
    pages.complete = !more;
    // A last page as full as the pages before it ends where the next event
    // will go; one with room left is read again, as it may still grow.
    pages.restart = pages.fullPage > 0 && listed >= pages.fullPage ? next : query;
    co_return pages;
  }
}

// Steps 7 to 10: the native record's receipts and the messages.
Conversation built(const ConversationPages& pages, const std::optional<QJsonObject>& native) {
  const QString& id = pages.id;
  // Copies, since the receipts and the job's own result are added to them; `pages` is stored
  // unchanged below and must not keep what came from a native record that is asked for anew on
  // each read.
  QMap<QString, QJsonObject> results = pages.results;
  QList<QString> resultOrder = pages.resultOrder;
  QJsonObject projection = pages.projection;
  const QJsonObject& job = pages.job;
  // A native record of another protocol is ignored altogether: neither its receipts nor the record
  // itself enter the conversation.
  if (native && integerValue(native->value(QStringLiteral("protocol"))) == 1) {
    projection.insert(kNative, *native);
    for (const QJsonObject& receipt : objects(native->value(QStringLiteral("receipts")))) {
      const QJsonValue claim = receipt.value(QStringLiteral("claim_id"));
      if (!claim.isString()) continue;
      const QString key = id + QLatin1Char(':') + claim.toString();
      QString text = stringValue(receipt, QStringLiteral("result"));
      // A receipt without a result shows its error instead; if both are empty, the entry is
      // dropped further down.
      if (text.isEmpty()) text = stringValue(receipt, QStringLiteral("error"));
      const QJsonValue completed = receipt.value(QStringLiteral("completed_at"));
      const auto eventSeq = integerValue(receipt.value(QStringLiteral("event_seq")));
      QJsonObject result{{QStringLiteral("id"), key},
                         {QStringLiteral("text"), text},
                         {QStringLiteral("created_at"), completed.isUndefined() ? QJsonValue(0) : completed},
                         {QStringLiteral("result_seq"), eventSeq ? QJsonValue(double(*eventSeq)) : QJsonValue(0)}};
      if (!results.contains(key)) resultOrder.append(key);
      results.insert(key, result);
    }
  }

  QList<Entry> entries;
  entries.reserve(pages.eventOrder.size() + resultOrder.size() + 1);
  // Asked only now, as the native record merged above can be what makes this a preparation.
  const bool preparation = preparationIn(projection);
  const ChatMessage opening{id + QStringLiteral(":initial"),
                            preparation ? QStringLiteral("Preparation") : QStringLiteral("You"),
                            preparation ? preparationTitle(projection) : stringValue(job, QStringLiteral("task"))};
  for (const QString& key : pages.eventOrder) {
    const QJsonObject event = pages.events.value(key);
    const QString kind = stringValue(event, QStringLiteral("kind"));
    const QString source = stringValue(event, QStringLiteral("source"));
    const QString text = stringValue(event, QStringLiteral("text"));
    // The owner's messages and progress pass from any source, other kinds from one source alone;
    // those then speak as the agent.
    if (kind != QLatin1String("user") && kind != QLatin1String("progress") && source != QLatin1String("codex"))
      continue;
    if (text.isEmpty()) continue;
    const QString role = kind == QLatin1String("user")       ? QStringLiteral("You")
                         : kind == QLatin1String("progress") ? QStringLiteral("Activity")
                                                             : QStringLiteral("Sylvarin");
    entries.append({numberValue(event.value(QStringLiteral("created_at"))).value_or(0),
                    integerValue(event.value(QStringLiteral("seq"))), false, {key, role, text}});
  }
  const QString jobResult = stringValue(job, QStringLiteral("result"));
  if (!jobResult.isEmpty()) {
    const std::optional<double> updated = numberValue(job.value(QStringLiteral("updated_at")));
    // The job's own result may already be among those collected, so it is added only if none has
    // the same text and the same time; two missing times count as the same.
    bool known = false;
    for (const QJsonObject& result : std::as_const(results))
      if (stringValue(result, QStringLiteral("text")) == jobResult &&
          numberValue(result.value(QStringLiteral("created_at"))) == updated)
        known = true;
    if (!known) {
      const QJsonValue resultSeq = projection.value(QStringLiteral("result_seq"));
      // Stored under the bare conversation id, which cannot collide with the receipts' keys, as
      // those have a colon and a claim behind it.
      if (!results.contains(id)) resultOrder.append(id);
      results.insert(id, QJsonObject{{QStringLiteral("id"), id},
                                     {QStringLiteral("text"), jobResult},
                                     {QStringLiteral("created_at"), updated ? QJsonValue(*updated) : QJsonValue(0)},
                                     {QStringLiteral("result_seq"), resultSeq.isUndefined() ? QJsonValue(0) : resultSeq}});
    }
  }
  // The texts of the collected events by sequence, so that a result repeating
  // an event is found without a scan of every event per result.
  QMultiHash<qint64, QString> eventTexts;
  for (const QJsonObject& event : pages.events)
    if (const auto seq = integerValue(event.value(QStringLiteral("seq"))))
      eventTexts.insert(*seq, stringValue(event, QStringLiteral("text")));
  for (const QString& key : std::as_const(resultOrder)) {
    const QJsonObject result = results.value(key);
    const QJsonValue textValue = result.value(QStringLiteral("text"));
    if (!textValue.isString() || textValue.toString().isEmpty()) continue;
    const QString text = textValue.toString();
    const auto resultSeq = integerValue(result.value(QStringLiteral("result_seq")));
    // A result with result_seq 7 is left out when an event of sequence 7 has exactly its text;
    // with a different text it stays and sorts behind that event.
    if (resultSeq && *resultSeq >= 1 && eventTexts.contains(*resultSeq, text)) continue;
    // A result_seq of 0 is the service's "none".
    entries.append({numberValue(result.value(QStringLiteral("created_at"))).value_or(0),
                    resultSeq && *resultSeq >= 1 ? resultSeq : std::nullopt, true,
                    {key + QStringLiteral(":result"), QStringLiteral("Sylvarin"), text}});
  }

  Conversation conversation;
  conversation.job = CloudRecord(job);
  // The opening message comes first, whatever the others carry.
  conversation.messages.reserve(entries.size() + 1);
  conversation.messages.append(opening);
  conversation.messages.append(inOrder(entries));
  conversation.files = sortedById(pages.files);
  conversation.projection = projection;
  conversation.mailDrafts = sortedById(pages.drafts);
  conversation.mailSending = pages.mailSending;
  // Lets readNewest resume. The pages are immutable and shared, so copies of the conversation do
  // not copy them.
  conversation.pages = std::make_shared<const ConversationPages>(pages);
  return conversation;
}

// The native record (step 7), none when the service has none.
QCoro::Task<std::optional<QJsonObject>> nativeOf(Cloud* cloud, QString id, std::optional<QUuid> expectedSession) {
  // Awaited inside the try, so that the request's error surfaces here and a 404 can become an
  // empty answer.
  try {
    co_return co_await cloud->json(QStringLiteral("/api/native/agents/") + id, QStringLiteral("GET"), std::nullopt,
                                   {}, std::nullopt, {}, expectedSession);
  } catch (const SylvarinError& error) {
    // Any other failure fails the whole read rather than passing as a conversation without a
    // native record.
    if (!error.isHttp(404)) throw;
  }
  co_return std::nullopt;
}

}  // namespace

QCoro::Task<Conversation> Conversations::read(QString id, std::optional<QUuid> expectedSession, bool firstPageOnly) {
  Cloud* cloud = cloud_;
  // The id becomes part of the request path, so a malformed one is refused before anything is
  // asked.
  if (!parseStrictUuid(id.toLower())) throw SylvarinError::message(QStringLiteral("Invalid conversation."));
  ConversationPages start;
  start.id = id;
  QCoro::Task<ConversationPages> reading =
      readPages(cloud, id, expectedSession, std::move(start), {{QStringLiteral("conversation"), QStringLiteral("1")}},
                firstPageOnly);
  const ConversationPages pages = co_await std::move(reading);
  QCoro::Task<std::optional<QJsonObject>> native = nativeOf(cloud, id, expectedSession);
  const std::optional<QJsonObject> record = co_await std::move(native);
  co_return built(pages, record);
}

// Reads on from where `held` stopped. The collected pages go in as the base, and pages read now
// replace by key or add to them; an item the service no longer lists stays.
QCoro::Task<Conversation> Conversations::readNewest(QString id, Conversation held,
                                                    std::optional<QUuid> expectedSession) {
  // Pages of another conversation, an unfinished read or none at all cannot be continued, so
  // everything is read.
  if (!held.pages || !held.pages->complete || held.pages->id != id) {
    QCoro::Task<Conversation> whole = read(id, expectedSession);
    co_return co_await std::move(whole);
  }
  Cloud* cloud = cloud_;
  ConversationPages pages = *held.pages;
  // Dropped as soon as its pages are copied, so this copy of the old lists is not kept through the
  // requests.
  held = Conversation();
  // Copied out first: the call below moves `pages`, and the order in which its arguments are
  // evaluated is not fixed.
  const QMap<QString, QString> restart = pages.restart;
  QCoro::Task<ConversationPages> reading = readPages(cloud, id, expectedSession, std::move(pages), restart, false);
  const ConversationPages read = co_await std::move(reading);
  QCoro::Task<std::optional<QJsonObject>> native = nativeOf(cloud, id, expectedSession);
  const std::optional<QJsonObject> record = co_await std::move(native);
  co_return built(read, record);
}

bool Conversation::isPreparation() const { return preparationIn(projection); }

bool Conversation::canRunLocally() const {
  return job.fields.value(QStringLiteral("state")) == QJsonValue(QStringLiteral("queued")) &&
         !projection.value(kQuestion).isObject();
}

// An open question hides the state. Otherwise each word is capitalised, so that "in progress"
// becomes "In Progress"; double spaces survive, as empty words are joined back.
QString Conversation::statusTitle() const {
  if (projection.value(kQuestion).isObject()) return QStringLiteral("Waiting for reply");
  const QString state = job[QStringLiteral("state")];
  QStringList words = state.split(QLatin1Char(' '));
  for (QString& word : words)
    if (!word.isEmpty()) word = word.left(1).toUpper() + word.mid(1).toLower();
  return words.join(QLatin1Char(' '));
}

QString Conversation::displayTitle() const {
  if (isPreparation()) return preparationTitle(projection);
  return job[QStringLiteral("title")];
}

bool Conversation::questionIsVisible(const QList<ChatMessage>& shown) const {
  const QJsonValue question = projection.value(kQuestion);
  if (!question.isObject()) return false;
  QString message = stringValue(question.toObject(), QStringLiteral("message"));
  if (message.isEmpty()) return false;
  message = message.trimmed();
  qsizetype start = 0;
  // Only what follows the owner's last message counts: the same question posted before it belongs
  // to an earlier turn. Without a message of the owner the whole list is searched.
  for (qsizetype i = shown.size() - 1; i >= 0; --i)
    if (shown[i].role == QLatin1String("You")) {
      start = i + 1;
      break;
    }
  for (qsizetype i = start; i < shown.size(); ++i)
    if (shown[i].role == QLatin1String("Sylvarin") && shown[i].text.trimmed() == message) return true;
  return false;
}

}  // namespace sylvarin
