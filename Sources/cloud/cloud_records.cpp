/*
 * Loads a workspace and its tasks through one Cloud client, keeps the graph layout in a local
 * directory for the signed-in account, and sends entity changes to the service. Collections and
 * tasks are read page by page, each reply's cursor asking for the next page, until a reply brings
 * none. The loads share a State whose epoch they copy at the start and compare after waiting, so
 * that invalidate() makes a load under way fail rather than return rows of an earlier account.
 * Both entity writes first go through entityWrite, which checks the id and builds the full body
 * the service takes.
 */
#include "cloud/cloud_records.h"

#include "cloud/account_directory.h"
#include "cloud/background_call.h"
#include "cloud/json_integer.h"
#include "cloud/query_path.h"
#include "cloud/revised_write.h"
#include "cloud/service_rows.h"
#include "cloud/sylvarin_error.h"
#include "graph/local_graph_layout.h"
#include "platform/cancellation_token.h"
#include "platform/strict_uuid.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <exception>
#include <utility>

namespace sylvarin {

// Held by shared_ptr so that a coroutine with its own copy can go on after the CloudRecords that
// started it is gone.
struct CloudRecords::State {
  std::shared_ptr<Cloud> cloud;
  // Compared only for equality. A load whose copy differs from this value began before the last
  // invalidate().
  QUuid epoch;
};

namespace {

using State = CloudRecords::State;
using Items = QList<std::pair<QString, QString>>;

// The query items in the order given (not sorted), encoded as query paths are.
QString pathWithItems(const QString& path, const Items& items) {
  // The path and the items have different encoding sets: a "&" or "=" inside a value must not read
  // as a separator. The "?" is written even for an empty list, so callers pass at least one item.
  // For example, "/api/tasks" with status "open" and limit "200" gives
  // "/api/tasks?status=open&limit=200".
  QString out = percentEncode(path, PercentEncodingSet::path);
  out.append(u'?');
  for (qsizetype i = 0; i < items.size(); ++i) {
    if (i) out.append(u'&');
    out.append(percentEncode(items[i].first, PercentEncodingSet::queryItem));
    out.append(u'=');
    out.append(percentEncode(items[i].second, PercentEncodingSet::queryItem));
  }
  return out;
}

// The cursor of the next page. A missing, non-string or empty "next" all mean that this page was
// the last.
std::optional<QString> cursor(const QJsonObject& reply) {
  const QJsonValue next = reply.value(QStringLiteral("next"));
  if (!next.isString() || next.toString().isEmpty()) return std::nullopt;
  return next.toString();
}

QCoro::Task<QList<CloudRecord>> loadCollection(std::shared_ptr<State> state, QString name, QString key,
                                               CancellationToken cancellation) {
  // Taken before the first wait, so that a change of epoch during any page is noticed.
  const QUuid epoch = state->epoch;
  const SylvarinError couldNotLoad = SylvarinError::message(QStringLiteral("Could not load %1.").arg(name));
  const SylvarinError couldNotFinish =
      SylvarinError::message(QStringLiteral("Could not finish loading %1.").arg(name));
  const QString path = QStringLiteral("/api/") + name;
  QList<CloudRecord> result;
  QSet<QString> seenIds;
  QSet<QString> seenCursors;
  Items items{{QStringLiteral("limit"), QStringLiteral("500")}};
  for (int page = 0;; ++page) {
    // Pages 0 to maximumPages - 1 are requested. A list that still has a cursor after them fails
    // as a whole, since a shortened result would look complete to the caller.
    if (page >= CloudRecords::maximumPages) throw couldNotFinish;
    const QJsonObject reply = co_await state->cloud->json(pathWithItems(path, items));
    // Checked before the reply is used. Cancelling does not abort the request in flight; it only
    // keeps this loop from asking for another page.
    if (state->epoch != epoch || cancellation.isCancelled()) throw couldNotLoad;
    // A row without an id is left out; an id seen before means the list moved
    // between pages, which a reload mends.
    const std::optional<ServiceRows> records = serviceRows(reply.value(key), RowId::present);
    if (!records) throw couldNotLoad;
    for (const CloudRecord& record : records->rows) {
      if (seenIds.contains(record.id()))
        throw SylvarinError::message(QStringLiteral("The collection changed. Reload %1.").arg(name));
      seenIds.insert(record.id());
      result.append(record);
    }
    // Read after the rows are stored, so the last page's rows are in the result too.
    const std::optional<QString> next = cursor(reply);
    if (!next) co_return result;
    // A page that lists nothing yet names a next one, or a cursor already followed, could keep the
    // loop going without progress. It stops here instead of running up to the page limit.
    if (records->listed == 0 || seenCursors.contains(*next)) throw couldNotFinish;
    seenCursors.insert(*next);
    // Built anew rather than appended to, so that the request carries only the latest cursor.
    items = {{QStringLiteral("limit"), QStringLiteral("500")}, {QStringLiteral("after"), *next}};
  }
}

// Not coroutines: GCC 12 miscompiles captures of lambdas made inside one.
QCoro::Task<QJsonObject> loadDocument(std::shared_ptr<State> state) {
  // Asked here, before the work moves to the background, because Cloud belongs to the main thread.
  // The lambda takes only the account's text with it.
  const QString account = state->cloud->localAccount();
  return callInBackground([account] { return LocalGraphLayout::load(AgentRuntime::accountDirectory(account)); });
}

QCoro::Task<qint64> saveDocument(std::shared_ptr<State> state, QJsonObject layout, qint64 revision) {
  const QString account = state->cloud->localAccount();
  return callInBackground([account, layout = std::move(layout), revision] {
    return LocalGraphLayout::save(layout, revision, AgentRuntime::accountDirectory(account));
  });
}

// High is 0, low is 2, and everything else, a missing or unknown priority included, is 1 and so
// sorts between them.
int priorityRank(const QJsonValue& value) {
  if (value.isString()) {
    if (value.toString() == u"high") return 0;
    if (value.toString() == u"low") return 2;
  }
  return 1;
}

}  // namespace

CloudRecords::CloudRecords(std::shared_ptr<Cloud> cloud)
    : state_(std::make_shared<State>(State{std::move(cloud), randomUuid()})) {}

// Stops no request. Loads under way find the new epoch after their next wait and throw; loads
// started from now on copy the new value.
void CloudRecords::invalidate() { state_->epoch = randomUuid(); }

QCoro::Task<WorkspaceSnapshot> CloudRecords::loadWorkspace() {
  std::shared_ptr<State> state = state_;
  const QUuid epoch = state->epoch;
  // Shared by the two paged loads: once a failure is seen here, they end at their next check
  // instead of reading their remaining pages.
  CancellationSource cancellation;

  // All four start at once. Tasks cannot be cancelled, so every one is awaited
  // before an error leaves this frame: a child still running would otherwise
  // outlive the frame it reports into.
  QCoro::Task<QJsonObject> clientsTask = state->cloud->json(QStringLiteral("/api/clients"));
  QCoro::Task<QJsonObject> vezivudTask = state->cloud->json(QStringLiteral("/api/vezivud"));
  QCoro::Task<QList<CloudRecord>> groupsTask =
      loadCollection(state, QStringLiteral("entity-groups"), QStringLiteral("groups"), cancellation.token());
  QCoro::Task<QList<CloudRecord>> connectionsTask = loadCollection(
      state, QStringLiteral("entity-connections"), QStringLiteral("connections"), cancellation.token());

  // Keeps the first failure in the order of the awaits below, not in order of time. The "Could not
  // load" errors that the cancelled collections then throw do not replace it, so the caller sees
  // the cause.
  std::exception_ptr failure;
  QJsonObject clients, vezivud, document;
  QList<CloudRecord> groups, connections;
  try {
    clients = co_await std::move(clientsTask);
  } catch (...) {
    if (!failure) failure = std::current_exception();
    cancellation.cancel();
  }
  try {
    vezivud = co_await std::move(vezivudTask);
  } catch (...) {
    if (!failure) failure = std::current_exception();
    cancellation.cancel();
  }
  // The layout is read only when both replies above came, as nothing would use it otherwise. The
  // two collections are still awaited below in either case.
  if (!failure) {
    try {
      document = co_await loadDocument(state);
    } catch (...) {
      if (!failure) failure = std::current_exception();
      cancellation.cancel();
    }
  }
  try {
    groups = co_await std::move(groupsTask);
  } catch (...) {
    if (!failure) failure = std::current_exception();
    cancellation.cancel();
  }
  try {
    connections = co_await std::move(connectionsTask);
  } catch (...) {
    if (!failure) failure = std::current_exception();
    cancellation.cancel();
  }
  if (failure) std::rethrow_exception(failure);

  // The paged loads check the epoch themselves, but the two plain requests and the layout do not.
  // This check covers them before anything is put into the snapshot.
  if (state->epoch != epoch) throw SylvarinError::message(QStringLiteral("Your account changed. Reload the workspace."));
  const SylvarinError unreadable = SylvarinError::message(QStringLiteral("Could not read the workspace."));
  // One entity or varrow another client wrote wrong costs only its own card.
  const std::optional<ServiceRows> entities = serviceRows(clients.value(QStringLiteral("clients")), RowId::present);
  const std::optional<ServiceRows> varrows = serviceRows(vezivud.value(QStringLiteral("vezivud")), RowId::present);
  const QJsonValue layout = document.value(QStringLiteral("layout"));
  const std::optional<qint64> revision = jsonInteger(document.value(QStringLiteral("revision")));
  // Single bad rows are tolerated, but a reply without a readable list, a layout that is no object
  // or a revision that is no integer fails the whole load.
  if (!entities || !varrows || !layout.isObject() || !revision) throw unreadable;

  WorkspaceSnapshot snapshot;
  const QJsonValue rootName = vezivud.value(QStringLiteral("root_name"));
  // An empty string from the service is kept as the name; the default stands in only when the
  // field is no string.
  snapshot.businessName = rootName.isString() ? rootName.toString() : QStringLiteral("Sylvarin");
  snapshot.vezivud = varrows->rows;
  snapshot.entities = entities->rows;
  snapshot.layout = layout.toObject();
  snapshot.layoutRevision = *revision;
  const QJsonValue rootLogo = vezivud.value(QStringLiteral("root_logo"));
  if (rootLogo.isObject()) snapshot.rootLogo = rootLogo.toObject();
  snapshot.groups = std::move(groups);
  snapshot.connections = std::move(connections);
  co_return snapshot;
}

// Nothing here can cancel the token, so apart from an error only a change of epoch ends this load
// early.
QCoro::Task<QList<CloudRecord>> CloudRecords::collection(QString name, QString key) {
  return loadCollection(state_, std::move(name), std::move(key), CancellationToken());
}

namespace {

QCoro::Task<QList<CloudRecord>> loadTasks(std::shared_ptr<State> state, QString status, std::optional<QString> entity) {
  const QUuid epoch = state->epoch;
  // The filters every page must repeat. Later pages send these same items with "after" added, as
  // in "status=open&limit=200&after=abc".
  Items first{{QStringLiteral("status"), status}, {QStringLiteral("limit"), QStringLiteral("200")}};
  if (entity) first.append({QStringLiteral("client_id"), *entity});
  const SylvarinError paginationChanged =
      SylvarinError::message(QStringLiteral("Task pagination changed. Reload tasks."));
  QList<CloudRecord> result;
  QSet<QString> seenCursors;
  Items items = first;
  for (int page = 0;; ++page) {
    if (page >= CloudRecords::maximumPages) throw paginationChanged;
    const QJsonObject reply = co_await state->cloud->json(pathWithItems(QStringLiteral("/api/tasks"), items));
    if (state->epoch != epoch) throw SylvarinError::message(QStringLiteral("Your account changed."));
    // A task without an id could be neither completed nor snoozed: it is left out.
    const std::optional<ServiceRows> tasks = serviceRows(reply.value(QStringLiteral("tasks")), RowId::present);
    if (!tasks) throw SylvarinError::message(QStringLiteral("Could not read tasks."));
    result.append(tasks->rows);
    const std::optional<QString> next = cursor(reply);
    if (!next) {
      // Sorted once, after the last page, because the order has to hold across pages.
      CloudRecords::sortTasks(result, status);
      co_return result;
    }
    if (tasks->listed == 0 || seenCursors.contains(*next)) throw paginationChanged;
    seenCursors.insert(*next);
    items = first;
    items.append({QStringLiteral("after"), *next});
  }
}

}  // namespace

QCoro::Task<QList<CloudRecord>> CloudRecords::tasks(QString status, std::optional<QString> entity) {
  return loadTasks(state_, std::move(status), std::move(entity));
}

// Tries the statuses in the order given and stops at the first match, so the likeliest status is
// best put first. Each status is loaded to its last page before it is searched. An empty `entity`
// searches the tasks of all entities; nullopt means that no listed status holds the id.
QCoro::Task<std::optional<CloudRecord>> CloudRecords::findTask(QString id, QString entity, QStringList statuses) {
  std::shared_ptr<State> state = state_;
  for (const QString& status : statuses) {
    QCoro::Task<QList<CloudRecord>> listing =
        loadTasks(state, status, entity.isEmpty() ? std::nullopt : std::optional<QString>(entity));
    const QList<CloudRecord> listed = co_await std::move(listing);
    for (const CloudRecord& task : listed)
      if (isItem(task.fields, id)) co_return task;
  }
  co_return std::nullopt;
}

// Orders by date, then priority, then creation time, then id. A low task due "2025-03-01" comes
// before a high one due "2025-03-02"; on the same day the high one (0) comes before the low one
// (2). Snoozed tasks go by the day they return instead of the day they are due.
void CloudRecords::sortTasks(QList<CloudRecord>& tasks, const QString& status) {
  const QString dateKey = status == u"snoozed" ? QStringLiteral("snoozed_until") : QStringLiteral("due_on");
  struct Key {
    QString date;
    int rank;
    double created;
    QString id;
  };
  QList<std::pair<Key, CloudRecord>> keyed;
  keyed.reserve(tasks.size());
  for (CloudRecord& task : tasks) {
    const QJsonValue date = task.fields.value(dateKey);
    const QJsonValue created = task.fields.value(QStringLiteral("created_at"));
    Key key{date.isString() && !date.toString().isEmpty() ? date.toString() : QStringLiteral("9999-99-99"),
            priorityRank(task.fields.value(QStringLiteral("priority"))), created.isDouble() ? created.toDouble() : 0.0,
            task.id()};
    // The key is complete before the task is moved out, as it reads the task's fields. From here
    // until the refill below, `tasks` holds only moved-from records.
    keyed.append({std::move(key), std::move(task)});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    // Unicode order: compare by code points (UTF-16 order differs only above
    // the basic plane, where the surrogates sort below U+E000).
    const auto codePoints = [](const QString& s) { return s.toUcs4(); };
    if (a.first.date != b.first.date) return codePoints(a.first.date) < codePoints(b.first.date);
    if (a.first.rank != b.first.rank) return a.first.rank < b.first.rank;
    if (a.first.created != b.first.created) return a.first.created < b.first.created;
    if (a.first.id != b.first.id) return codePoints(a.first.id) < codePoints(b.first.id);
    return false;
  });
  tasks.clear();
  for (auto& [key, task] : keyed) tasks.append(std::move(task));
}

namespace {

// An entity change as the service takes it: the whole record as held, the
// changes written over it, and the record's revision.
struct EntityWrite {
  QString id;
  QJsonObject body;
};

EntityWrite entityWrite(const CloudRecord& record, const QJsonObject& changes) {
  // Anchored at the very end: "$" would also match before a final line feed.
  static const QRegularExpression uuid(QRegularExpression::anchoredPattern(
      QStringLiteral("[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}")));
  EntityWrite write{record.id(), record.fields};
  // The id is joined to the request path without encoding, so only the plain UUID form may pass.
  // This throws before any request is made.
  if (!uuid.match(write.id).hasMatch()) throw SylvarinError::message(QStringLiteral("Invalid entity."));
  for (auto it = changes.constBegin(); it != changes.constEnd(); ++it) write.body.insert(it.key(), it.value());
  const std::optional<qint64> revision = jsonInteger(record.fields.value(QStringLiteral("revision")));
  // Written after the changes, so that a "revision" among them cannot replace the one the record
  // was held with. A record {name: "A", revision: 7} with the change {name: "B"} is sent as {name:
  // "B", revision: 7}; without a readable revision, 0 is sent.
  write.body.insert(QStringLiteral("revision"), revision.value_or(0));
  return write;
}

const QString unverifiedEntity = QStringLiteral("Could not verify the saved entity.");

CloudRecord savedEntity(const QJsonObject& reply, const QString& id) {
  // The reply must be the entity that was saved: a record of another id
  // would take its place in the graph and in every view that holds it.
  const QJsonValue client = reply.value(QStringLiteral("client"));
  if (!client.isObject() || !isItem(client.toObject(), id)) throw SylvarinError::message(unverifiedEntity);
  return CloudRecord(client.toObject());
}

// Made outside any coroutine (GCC 12 miscompiles captures of lambdas made
// inside one).
RevisedWrite entityRevisedWrite(std::shared_ptr<State> state, const EntityWrite& prepared, const QJsonObject& changes) {
  // Carries both the full body and the bare changes, so that writeUnderRevision can tell what the
  // owner changed from what the record merely held.
  RevisedWrite write;
  write.path = QStringLiteral("/api/clients/") + prepared.id;
  write.method = QStringLiteral("PATCH");
  write.body = prepared.body;
  write.key = QStringLiteral("client");
  write.id = prepared.id;
  write.changes = changes;
  // Captures the client and the id by value, because the function is called after this frame has
  // returned.
  write.read = [cloud = state->cloud, id = prepared.id] {
    return readItem(cloud, QStringLiteral("/api/clients/") + id, QStringLiteral("client"), id, unverifiedEntity);
  };
  write.conflictText = CloudRecords::entityChangedText;
  return write;
}

}  // namespace

const QString CloudRecords::entityChangedText = QStringLiteral(
    "This entity was changed elsewhere. It now shows how it stands; change it again if you still want to.");

// Sends the change once, with no handling of a conflict: a refused request reaches the caller as
// the error json() throws. changeEntity is the way that goes through writeUnderRevision.
QCoro::Task<CloudRecord> CloudRecords::updateEntity(CloudRecord record, QJsonObject changes) {
  const EntityWrite prepared = entityWrite(record, changes);
  std::shared_ptr<State> state = state_;
  const QJsonObject reply =
      co_await state->cloud->json(QStringLiteral("/api/clients/") + prepared.id, QStringLiteral("PATCH"), prepared.body);
  co_return savedEntity(reply, prepared.id);
}

QCoro::Task<CloudRecord> CloudRecords::changeEntity(CloudRecord record, QJsonObject changes, Clock* clock,
                                                    RetryRoad road) {
  const EntityWrite prepared = entityWrite(record, changes);
  std::shared_ptr<State> state = state_;
  QCoro::Task<WrittenItem> writing = writeUnderRevision(state->cloud, entityRevisedWrite(state, prepared, changes),
                                                        clock, ownerWriteBound(), std::move(road));
  const WrittenItem written = co_await std::move(writing);
  // With a reply, the write is checked like a plain update, so a record of another id is refused.
  // Without one, the item that writeUnderRevision settled on is returned as the entity.
  if (written.reply) co_return savedEntity(*written.reply, prepared.id);
  co_return CloudRecord(written.item);
}

// Not a coroutine: when no account can be confirmed, the error is thrown by the call itself, not
// when the task is awaited. loadLayout() behaves the same way.
QCoro::Task<qint64> CloudRecords::saveLayout(QJsonObject layout, qint64 revision) {
  return saveDocument(state_, std::move(layout), revision);
}

QCoro::Task<QJsonObject> CloudRecords::loadLayout() { return loadDocument(state_); }

}  // namespace sylvarin
