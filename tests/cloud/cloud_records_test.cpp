/*
 * Drives CloudRecords against a fake network and checks what it sends, what it returns and which
 * error text it raises. Script or a hand-written handler supplies the replies, runSync waits for
 * the asynchronous result, and errorText turns a failure into text that can be compared. The cases
 * cover paged collections, task lists and their sort order, the workspace load with its saved
 * arrangement, and entity updates. Many tests are tables of rows, where each row gets a fresh
 * FakeCloud, so request counts and cursors do not leak from one row to the next. Replies must be
 * installed before a load is started.
 */
#include "cloud/cloud_records.h"

#include "cloud/account_directory.h"
#include "cloud/sylvarin_error.h"
#include "cloud_test_support.h"
#include "graph/local_graph_layout.h"
#include "platform/run_sync.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QUrlQuery>

#include <gtest/gtest.h>

namespace sylvarin {
namespace {

using testing::errorText;
using testing::FakeCloud;
using testing::FakeResponse;
using testing::SeenRequest;

// Replies by path (without the query), in order; the last one repeats.
struct Script {
  // Keyed by URL path alone, so one list serves successive pages of the same endpoint whatever
  // their query strings. A path with no entry gets a 404.
  QMap<QString, QList<FakeResponse>> replies;
  // Number of requests seen so far per path; it selects the next reply.
  QMap<QString, int> served;
  // The handler captures this, not a copy. The Script must stay in place and alive for as long as
  // the fake network may call it, so install it only on its final object, not on one about to be
  // copied or returned.
  void install(FakeCloud& f) {
    f.network->handler = [this](const SeenRequest& r) {
      const QString path = r.url().path();
      const QList<FakeResponse>& list = replies[path];
      if (list.isEmpty()) return FakeResponse::json(404, "{}");
      // The index is clamped to the last reply. With two pages, requests one, two and three get
      // indexes 0, 1 and 1.
      const int i = std::min<int>(served[path]++, int(list.size()) - 1);
      return list[i];
    };
  }
};

// Builds a 200 reply holding one minimal record per id under the given key. An undefined next
// leaves the member out altogether, while a null next is written as JSON null, so both endings can
// be tested.
FakeResponse page(const char* key, const QStringList& ids, const QJsonValue& next = QJsonValue::Undefined) {
  QJsonArray records;
  for (const QString& id : ids) records.append(QJsonObject{{"id", id}});
  QJsonObject body{{QString::fromLatin1(key), records}};
  if (!next.isUndefined()) body.insert("next", next);
  return FakeResponse::json(200, QJsonDocument(body).toJson());
}

// Paging goes on only while next is a non-empty string: null, a number and "" all end the load
// normally. Rows that are no object or lack a usable id are skipped without failing the page.
TEST(CloudRecordsCollection, Paging) {
  struct Row {
    const char* name;
    QList<FakeResponse> pages;
    QString error;
    // Records expected in the result. Failing rows expect 0 even when an earlier page held good
    // records, because a failed load yields no partial list.
    int records;
    // Shows where paging stopped. A repeated cursor takes two requests to notice, since "c1" is a
    // normal cursor until page two hands it out again. An empty page with a cursor stops after
    // one.
    int requests;
  };
  // Three failures are told apart: cursors that make no progress, an id seen on an earlier page,
  // and a reply without the expected array. A refusal by the server instead passes on the server's
  // own text.
  const QString finish = QStringLiteral("Could not finish loading entity-groups.");
  const QString changed = QStringLiteral("The collection changed. Reload entity-groups.");
  const QString load = QStringLiteral("Could not load entity-groups.");
  const Row rows[] = {
      {"one page", {page("groups", {"a", "b"})}, "", 2, 1},
      {"empty without next", {page("groups", {})}, "", 0, 1},
      {"two pages", {page("groups", {"a"}, "c1"), page("groups", {"b"})}, "", 2, 2},
      {"next null", {page("groups", {"a"}, QJsonValue::Null)}, "", 1, 1},
      {"next number", {page("groups", {"a"}, 7)}, "", 1, 1},
      {"next empty", {page("groups", {"a"}, "")}, "", 1, 1},
      {"empty page with cursor", {page("groups", {}, "c1")}, finish, 0, 1},
      {"repeated cursor", {page("groups", {"a"}, "c1"), page("groups", {"b"}, "c1")}, finish, 0, 2},
      {"duplicate id on page two", {page("groups", {"a"}, "c1"), page("groups", {"a"})}, changed, 0, 2},
      {"empty id: left out", {page("groups", {"", "a"})}, "", 1, 1},
      {"a row that is no object: left out", {FakeResponse::json(200, R"({"groups":[1,{"id":"a"},"b"]})")}, "", 1, 1},
      {"a page of bad rows only, then more",
       {FakeResponse::json(200, R"({"groups":[1,{"name":"x"}],"next":"c1"})"), page("groups", {"a"})}, "", 1, 2},
      {"missing key", {FakeResponse::json(200, R"({"items":[]})")}, load, 0, 1},
      {"not an array", {FakeResponse::json(200, R"({"groups":{"a":{"id":"a"}}})")}, load, 0, 1},
      {"refused", {FakeResponse::json(500, R"({"error":"Down."})")}, "Down.", 0, 1},
  };
  for (const Row& row : rows) {
    FakeCloud f;
    Script script;
    script.replies["/api/entity-groups"] = row.pages;
    script.install(f);
    CloudRecords records(f.cloud);
    // Assigned only if runSync returns, so it stays empty when the load throws.
    QList<CloudRecord> result;
    const QString error = errorText([&] {
      result = runSync(records.collection(QStringLiteral("entity-groups"), QStringLiteral("groups")));
    });
    EXPECT_EQ(error, row.error) << row.name;
    EXPECT_EQ(result.size(), row.records) << row.name;
    EXPECT_EQ(f.network->requests.size(), row.requests) << row.name;
  }
}

// The cursor is opaque text and has to be percent-encoded. "c 1&x" must go out as c%201%26x,
// because a bare & would end the after parameter and start another one.
TEST(CloudRecordsCollection, QueryOfEachPage) {
  FakeCloud f;
  Script script;
  script.replies["/api/entity-connections"] = {page("connections", {"a"}, "c 1&x"), page("connections", {"b"})};
  script.install(f);
  CloudRecords records(f.cloud);
  runSync(records.collection(QStringLiteral("entity-connections"), QStringLiteral("connections")));
  ASSERT_EQ(f.network->requests.size(), 2);
  EXPECT_EQ(f.network->requests[0].url().toString(QUrl::FullyEncoded),
            QStringLiteral("https://cloud.test/api/entity-connections?limit=500"));
  EXPECT_EQ(f.network->requests[1].url().toString(QUrl::FullyEncoded),
            QStringLiteral("https://cloud.test/api/entity-connections?limit=500&after=c%201%26x"));
}

// Every page carries a new id and a new cursor, so neither the duplicate check nor the
// repeated-cursor check can fire. Only the page cap can end this load, after exactly maximumPages
// requests.
TEST(CloudRecordsCollection, EndlessCursorsStopAtThePageCap) {
  FakeCloud f;
  int n = 0;
  f.network->handler = [&](const SeenRequest&) {
    ++n;
    return page("groups", {QString::number(n)}, QString::number(n));
  };
  CloudRecords records(f.cloud);
  // The longer limit passed to runSync leaves room for the full number of pages.
  EXPECT_EQ(errorText([&] { runSync(records.collection(QStringLiteral("entity-groups"), QStringLiteral("groups")), std::chrono::minutes(5)); }),
            QStringLiteral("Could not finish loading entity-groups."));
  EXPECT_EQ(n, CloudRecords::maximumPages);
}

// The replies themselves are valid, so the failures can come only from invalidate. It has to run
// after both loads have started and before their held replies are released.
TEST(CloudRecordsCollection, InvalidatedLoadFails) {
  FakeCloud f;
  f.network->handler = [](const SeenRequest&) {
    FakeResponse r = page("groups", {"a"});
    r.hold = true;
    return r;
  };
  CloudRecords records(f.cloud);
  auto load = records.collection(QStringLiteral("entity-groups"), QStringLiteral("groups"));
  auto tasks = records.tasks(QStringLiteral("next"));
  records.invalidate();
  // Released in the order the loads were started, groups first and tasks second, so that each load
  // gets a page with its own key.
  f.network->releaseHeld(page("groups", {"a"}));
  f.network->releaseHeld(page("tasks", {"t"}));
  // The same invalidation is worded differently by each load: a collection reports its general
  // load error, tasks report the account change.
  EXPECT_EQ(errorText([&] { runSync(std::move(load)); }), QStringLiteral("Could not load entity-groups."));
  EXPECT_EQ(errorText([&] { runSync(std::move(tasks)); }), QStringLiteral("Your account changed."));
}

// The filters must be repeated on every page, with the cursor added last; otherwise page two would
// belong to a different list.
TEST(CloudRecordsTasks, QueryStrings) {
  struct Row {
    // No value leaves client_id out of the query, while an empty string still sends an empty
    // client_id. The two are different requests and must not be merged.
    std::optional<QString> entity;
    QString first;
    QString second;
  };
  const Row rows[] = {
      {std::nullopt, "status=next&limit=200", "status=next&limit=200&after=k1"},
      {QStringLiteral("e1"), "status=next&limit=200&client_id=e1", "status=next&limit=200&client_id=e1&after=k1"},
      {QStringLiteral(""), "status=next&limit=200&client_id=", "status=next&limit=200&client_id=&after=k1"},
  };
  for (const Row& row : rows) {
    FakeCloud f;
    Script script;
    script.replies["/api/tasks"] = {page("tasks", {"t1"}, "k1"), page("tasks", {"t2"})};
    script.install(f);
    CloudRecords records(f.cloud);
    EXPECT_EQ(runSync(records.tasks(QStringLiteral("next"), row.entity)).size(), 2);
    ASSERT_EQ(f.network->requests.size(), 2);
    EXPECT_EQ(f.network->requests[0].url().query(QUrl::FullyEncoded), row.first);
    EXPECT_EQ(f.network->requests[1].url().query(QUrl::FullyEncoded), row.second);
  }
}

// Tasks follow the same cursor rules as collections, with one difference: an id that turns up
// again on a later page is kept, not treated as a change. The error wording is also their own.
TEST(CloudRecordsTasks, PagingFaults) {
  struct Row {
    const char* name;
    QList<FakeResponse> pages;
    QString error;
  };
  const QString changed = QStringLiteral("Task pagination changed. Reload tasks.");
  const Row rows[] = {
      {"empty page with cursor", {page("tasks", {}, "k")}, changed},
      {"repeated cursor", {page("tasks", {"a"}, "k"), page("tasks", {"b"}, "k")}, changed},
      {"duplicates are kept", {page("tasks", {"a"}, "k"), page("tasks", {"a"})}, ""},
      {"no tasks array", {FakeResponse::json(200, R"({"tasks":{}})")}, QStringLiteral("Could not read tasks.")},
  };
  for (const Row& row : rows) {
    FakeCloud f;
    Script script;
    script.replies["/api/tasks"] = row.pages;
    script.install(f);
    CloudRecords records(f.cloud);
    EXPECT_EQ(errorText([&] { runSync(records.tasks(QStringLiteral("next"))); }), row.error) << row.name;
  }
}

// Page one keeps only "a": the others are a number, a row without an id and one whose id is a
// number. A numeric priority does not cost "a" its place. Page two has no usable row but is not an
// empty page, so its cursor is still followed. Page three's title is a lone surrogate, and "c" is
// kept all the same.
TEST(CloudRecordsTasks, AHostileRowCostsOnlyItself) {
  FakeCloud f;
  Script script;
  script.replies["/api/tasks"] = {
      FakeResponse::json(200, R"({"tasks":[7,{"title":"no id"},{"id":3},{"id":"a","priority":9}],"next":"k"})"),
      FakeResponse::json(200, R"({"tasks":[null,"b"],"next":"l"})"),
      FakeResponse::json(200, R"({"tasks":[{"id":"c","title":"\udc00"}]})")};
  script.install(f);
  CloudRecords records(f.cloud);
  const QList<CloudRecord> tasks = runSync(records.tasks(QStringLiteral("next")));
  QStringList ids;
  for (const CloudRecord& task : tasks) ids << task.id();
  EXPECT_EQ(ids, (QStringList{"a", "c"}));
  EXPECT_EQ(f.network->requests.size(), 3);
}

// For "next" the due date comes first, then priority, then created_at, then id. On 2025-01-01
// "high" leads and "low" ends; "urgent" gets no place ahead of "high" and lands after
// "normal-old", whose created_at is 1 against 5. "a-same" and "b-same" differ only in id. Rows
// without a due date go last, and an empty date counts as none; the early snoozed_until of
// "empty-date" does not move it forward.
TEST(CloudRecordsTasks, SortOrder) {
  const auto task = [](const char* id, QJsonObject fields) {
    fields.insert("id", QString::fromLatin1(id));
    return CloudRecord(fields);
  };
  QList<CloudRecord> tasks = {
      task("undated", {}),
      task("late", {{"due_on", "2025-03-01"}}),
      task("early", {{"due_on", "2025-02-28"}}),
      task("low", {{"due_on", "2025-01-01"}, {"priority", "low"}}),
      task("urgent", {{"due_on", "2025-01-01"}, {"priority", "urgent"}, {"created_at", 5}}),
      task("high", {{"due_on", "2025-01-01"}, {"priority", "high"}}),
      task("normal-old", {{"due_on", "2025-01-01"}, {"priority", "normal"}, {"created_at", 1}}),
      task("b-same", {{"due_on", "2025-01-02"}, {"created_at", 3}}),
      task("a-same", {{"due_on", "2025-01-02"}, {"created_at", 3}}),
      task("empty-date", {{"due_on", ""}, {"snoozed_until", "2024-01-01"}}),
  };
  CloudRecords::sortTasks(tasks, QStringLiteral("next"));
  QStringList order;
  for (const CloudRecord& t : tasks) order << t.id();
  EXPECT_EQ(order, (QStringList{"high", "normal-old", "urgent", "low", "a-same", "b-same", "early", "late",
                                "empty-date", "undated"}));

  QList<CloudRecord> snoozed = {
      task("s2", {{"snoozed_until", "2025-05-02"}, {"due_on", "2025-01-01"}}),
      task("s1", {{"snoozed_until", "2025-05-01"}, {"due_on", "2025-09-01"}}),
  };
  // Copied before the first sort, which reorders its list in place.
  QList<CloudRecord> capitalised = snoozed;
  // Under "snoozed" the snoozed_until date decides, so "s1" leads with 2025-05-01 although it is
  // due later.
  CloudRecords::sortTasks(snoozed, QStringLiteral("snoozed"));
  EXPECT_EQ(snoozed[0].id(), QStringLiteral("s1"));
  // The status is matched with case. "Snoozed" falls back to the due date order, where "s2" leads
  // with 2025-01-01.
  CloudRecords::sortTasks(capitalised, QStringLiteral("Snoozed"));
  EXPECT_EQ(capitalised[0].id(), QStringLiteral("s2"));

  // Equal keys keep their order.
  QList<CloudRecord> same = {task("x", {{"n", 1}}), task("x", {{"n", 2}})};
  CloudRecords::sortTasks(same, QStringLiteral("next"));
  EXPECT_EQ(same[0].fields.value("n").toInt(), 1);
}

// A healthy workspace that tests alter one path at a time. It is returned uninstalled, because the
// handler would otherwise point at this local object. The arrangement is not scripted here.
Script workspaceScript() {
  Script script;
  script.replies["/api/clients"] = {FakeResponse::json(200, R"({"clients":[{"id":"e1","name":"One"}]})")};
  script.replies["/api/vezivud"] = {
      FakeResponse::json(200, R"({"vezivud":[{"id":"v1","name":"V"}],"root_name":"","root_logo":{"version":"3"}})")};
  script.replies["/api/entity-groups"] = {page("groups", {"g1"})};
  script.replies["/api/entity-connections"] = {page("connections", {"c1", "c2"})};
  return script;
}

TEST(CloudRecordsWorkspace, LoadsAndAssembles) {
  FakeCloud f;
  f.signIn();
  Script script = workspaceScript();
  script.install(f);
  CloudRecords records(f.cloud);
  const WorkspaceSnapshot snapshot = runSync(records.loadWorkspace());
  EXPECT_EQ(snapshot.businessName, QString());
  EXPECT_EQ(snapshot.entities.size(), 1);
  EXPECT_EQ(snapshot.vezivud.size(), 1);
  EXPECT_EQ(snapshot.groups.size(), 1);
  EXPECT_EQ(snapshot.connections.size(), 2);
  ASSERT_TRUE(snapshot.rootLogo);
  EXPECT_EQ(snapshot.rootLogo->value("version").toString(), QStringLiteral("3"));
  EXPECT_TRUE(snapshot.layout.isEmpty());
  EXPECT_EQ(snapshot.layoutRevision, 0);
  // All four went out before any reply came back.
  EXPECT_EQ(f.network->requests.size(), 5);

  // A saved arrangement comes back with its revision.
  EXPECT_EQ(runSync(records.saveLayout(QJsonObject{{"collapsed", QJsonArray{"v1"}}}, 0)), 1);
  // Saving against revision 0 made the stored revision 1, which the next load must report so that
  // a later save can name it.
  const WorkspaceSnapshot again = runSync(records.loadWorkspace());
  EXPECT_EQ(again.layoutRevision, 1);
  EXPECT_EQ(again.layout.value("collapsed").toArray().size(), 1);
  // Revision 0 is out of date by now, so this save must be refused with a conflict instead of
  // overwriting the newer arrangement. A try block is used because the status is checked as well
  // as the text.
  try {
    runSync(records.saveLayout(QJsonObject{}, 0));
    ADD_FAILURE() << "a stale arrangement was saved";
  } catch (const SylvarinError& error) {
    EXPECT_EQ(error.status(), 409);
    EXPECT_EQ(error.description(), QStringLiteral("The arrangement changed. Reload it."));
  }
}

// Other clients write entities and varrows: a row one of them wrote wrong
// costs only its own card, never the workspace.
TEST(CloudRecordsWorkspace, AHostileRowCostsOnlyItsCard) {
  // Eight rows without a usable id, the last one having a lone surrogate as its id. The array is
  // left open so that each use can append one good row and close it.
  const char* hostile = R"([7, "e", null, [], {"name":"no id"}, {"id":""}, {"id":12}, {"id":"\ud83d"},)";
  FakeCloud f;
  f.signIn();
  Script script = workspaceScript();
  script.replies["/api/clients"] = {FakeResponse::json(
      200, QByteArray(R"({"clients":)") + hostile + R"({"id":"e1","name":"One \ud83d","revision":"x"}]})")};
  script.replies["/api/vezivud"] = {
      FakeResponse::json(200, QByteArray(R"({"vezivud":)") + hostile + R"({"id":"v1","name":"V"}],"root_name":""})")};
  script.install(f);
  CloudRecords records(f.cloud);
  const WorkspaceSnapshot snapshot = runSync(records.loadWorkspace());
  ASSERT_EQ(snapshot.entities.size(), 1);
  EXPECT_EQ(snapshot.entities[0].id(), QStringLiteral("e1"));
  // A lone surrogate in a name is replaced by U+FFFD and the row is kept, whereas in an id it
  // costs the row. The non-numeric revision does not cost the row either.
  EXPECT_EQ(snapshot.entities[0].name(), QStringLiteral("One ") + QChar(0xfffd));
  ASSERT_EQ(snapshot.vezivud.size(), 1);
  EXPECT_EQ(snapshot.vezivud[0].id(), QStringLiteral("v1"));
  EXPECT_EQ(snapshot.graphItems().size(), 3);
}

// When several parts fail, a fixed order decides which error is shown: clients and vezivud come
// ahead of groups and connections, and the arrangement comes ahead of groups. The letters in the
// names stand for clients (a), vezivud (b), groups (c) and connections (d).
TEST(CloudRecordsWorkspace, ErrorPrecedenceAndShape) {
  struct Row {
    const char* name;
    std::function<void(Script&)> change;
    // Without a sign-in the arrangement cannot be read, which is how a row makes that part fail.
    bool signedIn;
    QString error;
  };
  const Row rows[] = {
      {"(b) and (c) fail: (b)", [](Script& s) {
         s.replies["/api/vezivud"] = {FakeResponse::json(500, R"({"error":"b failed"})")};
         s.replies["/api/entity-groups"] = {FakeResponse::json(500, R"({"error":"c failed"})")};
       }, true, "b failed"},
      {"(a) and (d) fail: (a)", [](Script& s) {
         s.replies["/api/clients"] = {FakeResponse::json(500, R"({"error":"a failed"})")};
         s.replies["/api/entity-connections"] = {FakeResponse::json(500, R"({"error":"d failed"})")};
       }, true, "a failed"},
      {"(d) fails alone", [](Script& s) {
         s.replies["/api/entity-connections"] = {page("connections", {}, "k")};
       }, true, "Could not finish loading entity-connections."},
      {"layout before (c)", [](Script& s) {
         s.replies["/api/entity-groups"] = {FakeResponse::json(500, R"({"error":"c failed"})")};
       }, false, "Sign in again."},
      {"clients as a dictionary", [](Script& s) {
         s.replies["/api/clients"] = {FakeResponse::json(200, R"({"clients":{"e1":{}}})")};
       }, true, "Could not read the workspace."},
      {"vezivud missing", [](Script& s) {
         s.replies["/api/vezivud"] = {FakeResponse::json(200, R"({})")};
       }, true, "Could not read the workspace."},
  };
  for (const Row& row : rows) {
    FakeCloud f;
    if (row.signedIn) f.signIn();
    Script script = workspaceScript();
    row.change(script);
    script.install(f);
    CloudRecords records(f.cloud);
    EXPECT_EQ(errorText([&] { runSync(records.loadWorkspace()); }), row.error) << row.name;
  }
}

// The replies are not held here; it is enough that invalidate runs before runSync waits for the
// load. The error that surfaces is the one the groups collection gives when it is invalidated.
TEST(CloudRecordsWorkspace, InvalidatedDuringTheLoad) {
  FakeCloud f;
  f.signIn();
  Script script = workspaceScript();
  script.install(f);
  CloudRecords records(f.cloud);
  auto load = records.loadWorkspace();
  records.invalidate();
  EXPECT_EQ(errorText([&] { runSync(std::move(load)); }),
            QStringLiteral("Could not load entity-groups."));
}

// An id must be a bare UUID, as it becomes part of the request path. The line feed rows matter
// because a regular expression ending in $ can also match just before a final line feed.
TEST(CloudRecordsEntity, Update) {
  FakeCloud f;
  CloudRecords records(f.cloud);
  struct Refused {
    const char* name;
    const char* id;
  };
  const Refused refused[] = {
      {"not a UUID", "e1"},
      {"braced", "{6f1c2a34-0b7e-4d1a-9c3e-5a6b7c8d9e0f}"},
      {"trailing line feed", "6f1c2a34-0b7e-4d1a-9c3e-5a6b7c8d9e0f\n"},
      {"leading line feed", "\n6f1c2a34-0b7e-4d1a-9c3e-5a6b7c8d9e0f"},
      {"trailing path", "6f1c2a34-0b7e-4d1a-9c3e-5a6b7c8d9e0f/../x"},
      {"empty", ""},
  };
  for (const Refused& row : refused) {
    EXPECT_EQ(errorText([&] { runSync(records.updateEntity(CloudRecord(QJsonObject{{"id", row.id}}), {})); }),
              QStringLiteral("Invalid entity."))
        << row.name;
  }
  // The ids above were refused before anything was sent.
  EXPECT_TRUE(f.network->requests.isEmpty());

  // Upper case on purpose: the path and body keep the caller's spelling, while the comparison with
  // the reply's id ignores case.
  const QString id = QStringLiteral("6F1C2A34-0B7E-4D1A-9C3E-5A6B7C8D9E0F");
  // The service writes ids in lower case; the reply is the same entity.
  f.network->handler = [](const SeenRequest&) {
    return FakeResponse::json(200, R"({"client":{"id":"6f1c2a34-0b7e-4d1a-9c3e-5a6b7c8d9e0f","revision":2}})");
  };
  const CloudRecord saved = runSync(records.updateEntity(
      CloudRecord(QJsonObject{{"id", id}, {"name", "A"}, {"varrow", "v1"}}),
      QJsonObject{{"varrow", "v2"}, {"revision", 99}}));
  EXPECT_EQ(saved.fields.value("revision").toInt(), 2);
  ASSERT_EQ(f.network->requests.size(), 1);
  EXPECT_EQ(f.network->requests[0].verb, "PATCH");
  EXPECT_EQ(f.network->requests[0].url().path(), QStringLiteral("/api/clients/") + id);
  // The changes are laid over the whole record, so varrow becomes "v2" and the untouched name is
  // sent too. The revision is taken from the record, never from the changes: 99 is dropped, and a
  // record without one sends 0.
  EXPECT_EQ(QJsonDocument::fromJson(f.network->requests[0].body).object(),
            (QJsonObject{{"id", id}, {"name", "A"}, {"varrow", "v2"}, {"revision", 0}}));

  // A reply that is no record, or a record of another entity or of none,
  // is not taken.
  for (const char* reply : {R"({"client":[]})", R"({"client":{"id":"x","revision":2}})",
                            R"({"client":{"id":"7f1c2a34-0b7e-4d1a-9c3e-5a6b7c8d9e0f","revision":2}})",
                            R"({"client":{"revision":2}})"}) {
    f.network->handler = [reply](const SeenRequest&) { return FakeResponse::json(200, reply); };
    // The request has already gone out when the reply is rejected, so this error does not mean
    // that nothing was saved.
    EXPECT_EQ(errorText([&] { runSync(records.updateEntity(CloudRecord(QJsonObject{{"id", id}, {"revision", 4}}), {})); }),
              QStringLiteral("Could not verify the saved entity."))
        << reply;
  }
  // A revision present in the record is sent unchanged as the base of the update.
  EXPECT_EQ(QJsonDocument::fromJson(f.network->requests.last().body).object().value("revision").toInt(), 4);
}

}  // namespace
}  // namespace sylvarin
