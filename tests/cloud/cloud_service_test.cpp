// The cloud client and the record loaders against the stand-in service over
// real TLS on loopback.
#include "cloud/cloud_client.h"
#include "cloud/cloud_records.h"
#include "cloud/json_error.h"
#include "cloud/sylvarin_error.h"
#include "cloud/transport_error.h"
#include "cloud_test_support.h"
#include "memory_credential_store.h"
#include "platform/run_sync.h"
#include "stand_in_service.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace sylvarin {
namespace {

using testing::drainCredentialWorker;
using testing::errorText;
using testing::MemoryCredentialStore;
using testing::StandInService;

QJsonObject credentials() {
  return {{"email", StandInService::demoEmail}, {"password", StandInService::demoPassword}};
}

// The ASSERT inside this helper ends only the helper: a reply that is not authenticated is
// recorded as a failure, and the calling test still goes on to its next line. An error thrown by
// the request itself ends the test.
void signIn(Cloud& cloud) {
  const QJsonObject reply = runSync(cloud.json(QStringLiteral("/api/login"), QStringLiteral("POST"), credentials()));
  ASSERT_EQ(reply.value("authenticated").toBool(), true);
}

// A log entry without a headers object gives an empty object, so a missing header reads as absent.
// The lookups in these tests use lower-case names.
QJsonObject header(const QJsonObject& entry) { return entry.value("headers").toObject(); }

// GoogleTest builds a new fixture for each test, so faults, log entries, sessions and saved items
// never carry over from one test to the next.
class CloudService : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service.started()); }
  StandInService service;
  MemoryCredentialStore keyring;
};

// Two clients in turn share one keyring. The inner block destroys the first one, so only the saved
// item can sign the second one in.
TEST_F(CloudService, SignInThenRestoreFromTheSavedCookie) {
  {
    auto cloud = service.makeCloud(keyring.store());
    // Signed out, this endpoint still answers with a normal reply saying false; it does not throw.
    EXPECT_EQ(runSync(cloud->json(QStringLiteral("/api/session"))).value("authenticated").toBool(), false);
    signIn(*cloud);
    EXPECT_FALSE(cloud->localAccount().isEmpty());
    EXPECT_EQ(cloud->cookies().size(), 1);
  }
  // The save runs on the credential worker, not in the call that caused it. Reading the keyring
  // before the drain would race with that write.
  drainCredentialWorker();
  ASSERT_TRUE(keyring.item(Cloud::sessionItemKey));

  // A new process: the saved cookie brings the session back.
  auto cloud = service.makeCloud(keyring.store());
  runSync(cloud->restoreStoredSession());
  // Checked before any request goes out, so the cookie can only have come from the keyring.
  ASSERT_EQ(cloud->cookies().size(), 1);
  const QJsonObject session = runSync(cloud->json(QStringLiteral("/api/session")));
  EXPECT_EQ(session.value("authenticated").toBool(), true);
  EXPECT_EQ(cloud->localAccount(), session.value("account_id").toString());
  EXPECT_TRUE(runSync(cloud->json(QStringLiteral("/api/clients"))).value("clients").isArray());

  // Sign-out: the service clears the cookie and the client saves the empty list.
  runSync(cloud->request(QStringLiteral("/api/logout"), QStringLiteral("POST")));
  EXPECT_TRUE(cloud->cookies().isEmpty());
  drainCredentialWorker();
  // After a sign-out the item is still there and holds an empty array; after an expired session
  // (ExpiredSessionResetsAndCallsTheHook) there is no item at all.
  EXPECT_EQ(keyring.item(Cloud::sessionItemKey), std::optional<QByteArray>("[]"));
}

TEST_F(CloudService, HeadersOnTheWire) {
  auto cloud = service.makeCloud(keyring.store());
  signIn(*cloud);
  const QString account = cloud->localAccount();
  // Drops the sign-in from the log, so that index 0 is the first request below and the size is
  // exactly 4.
  service.clearLog();
  runSync(cloud->json(QStringLiteral("/api/session")));
  runSync(cloud->json(QStringLiteral("/api/clients")));
  runSync(cloud->request(QStringLiteral("/api/session?x=1")));
  runSync(cloud->request(QStringLiteral("/api/logout"), QStringLiteral("POST")));
  const QJsonArray log = service.log();
  ASSERT_EQ(log.size(), 4);
  // Entries stand in request order: 0 the plain session read, 1 the clients, 2 the session read
  // with a query, 3 the sign-out POST.
  const QJsonObject session = header(log[0].toObject());
  // The plain session read goes without the account header, yet the same path with "?x=1" carries
  // it (log[2] below). The exemption is for the bare path alone.
  EXPECT_FALSE(session.contains("x-vezivud-account"));
  EXPECT_FALSE(session.contains("x-csrf-token"));
  EXPECT_EQ(session.value("origin").toString(), service.origin().toString());
  EXPECT_EQ(session.value("accept").toString(), QStringLiteral("application/json"));
  EXPECT_TRUE(session.value("user-agent").toString().startsWith("Sylvarin/"));
  EXPECT_TRUE(session.value("cookie").toString().startsWith("__Host-vezivud_session="));
  EXPECT_EQ(header(log[1].toObject()).value("x-vezivud-account").toString(), account);
  EXPECT_EQ(header(log[2].toObject()).value("x-vezivud-account").toString(), account);
  // The token goes with the POST and not with the session GET above. Its value is the service's
  // own, so the test only asks that it is not empty.
  EXPECT_FALSE(header(log[3].toObject()).value("x-csrf-token").toString().isEmpty());

  // Before any session a POST carries an empty token.
  auto fresh = service.makeCloud(MemoryCredentialStore().store());
  service.clearLog();
  signIn(*fresh);
  const QJsonObject login = header(service.log()[0].toObject());
  // Presence is asserted first because a missing header would also read as an empty string in the
  // next check.
  ASSERT_TRUE(login.contains("x-csrf-token"));
  EXPECT_EQ(login.value("x-csrf-token").toString(), QString());
  EXPECT_EQ(login.value("content-type").toString(), QStringLiteral("application/json"));
}

TEST_F(CloudService, RedirectIsTheReply) {
  auto cloud = service.makeCloud(keyring.store());
  signIn(*cloud);
  // The target is on the service's own origin, so a client that followed redirects would reach it
  // and show up in the log.
  QUrl target = service.origin();
  target.setPath(QStringLiteral("/api/vezivud"));
  service.setFaults(QJsonArray{QJsonObject{{"path", "/api/clients"},
                                           {"action", QJsonObject{{"redirect", target.toString()}}}}});
  service.clearLog();
  try {
    runSync(cloud->request(QStringLiteral("/api/clients")));
    ADD_FAILURE() << "a redirect was followed";
  } catch (const SylvarinError& error) {
    EXPECT_EQ(error.status(), 302);
    EXPECT_EQ(error.description(), QStringLiteral("Cloud request failed (302)."));
  }
  // One entry means the target was never requested. A followed redirect would have logged a second
  // one.
  EXPECT_EQ(service.log().size(), 1);
}

TEST_F(CloudService, StalledReplyTimesOut) {
  auto cloud = service.makeCloud(keyring.store());
  service.setFaults(QJsonArray{QJsonObject{{"path", "/api/session"}, {"action", QJsonObject{{"stall_ms", 3000}}}}});
  try {
    // The last argument, 0.2, is the request's own time limit. It lies far below the scripted
    // stall of 3000 ms, so the limit ends the request and not the late reply.
    runSync(cloud->request(QStringLiteral("/api/session"), QStringLiteral("GET"), std::nullopt,
                           QStringLiteral("application/json"), {}, 0.2));
    ADD_FAILURE() << "the stalled request succeeded";
  } catch (const TransportError& error) {
    EXPECT_TRUE(error.isTimeout());
    EXPECT_EQ(error.description(), QStringLiteral("The request timed out."));
  }
}

TEST_F(CloudService, ExpiredSessionResetsAndCallsTheHook) {
  auto cloud = service.makeCloud(keyring.store());
  signIn(*cloud);
  // Taken while the session is still valid, because the hook has to name the session that ended,
  // by account and by id.
  const auto binding = cloud->sessionBinding();
  QString hookAccount;
  QUuid hookGeneration;
  // The hook writes to locals, which are read right after the catch with no further waiting. It
  // must therefore have run by the time the error reaches the caller.
  cloud->onSessionExpired([&](const QString& account, const QUuid& generation) {
    hookAccount = account;
    hookGeneration = generation;
  });
  service.expireSessions();
  try {
    runSync(cloud->json(QStringLiteral("/api/clients")));
    ADD_FAILURE() << "an expired session was accepted";
  } catch (const SylvarinError& error) {
    EXPECT_EQ(error.status(), 401);
    EXPECT_EQ(error.description(), QStringLiteral("Sign in again."));
  }
  EXPECT_EQ(hookAccount, binding.account);
  EXPECT_EQ(hookGeneration, binding.id);
  EXPECT_TRUE(cloud->cookies().isEmpty());
  drainCredentialWorker();
  // The drain comes first because the delete is queued like a save. The item must be gone, not
  // replaced by an empty list.
  EXPECT_FALSE(keyring.item(Cloud::sessionItemKey));
}

TEST_F(CloudService, ScriptedFaults) {
  auto cloud = service.makeCloud(keyring.store());
  signIn(*cloud);
  // Each fault waits for its own path, so the two requests below meet one each: a body that does
  // not parse becomes a JsonError, and a 500 with an "error" field shows that field's text.
  service.setFaults(QJsonArray{
      QJsonObject{{"path", "/api/vezivud"}, {"action", QJsonObject{{"malformed", true}}}},
      QJsonObject{{"path", "/api/tasks"}, {"action", QJsonObject{{"status", 500}, {"body", QJsonObject{{"error", "Down for a moment."}}}}}},
  });
  EXPECT_THROW(runSync(cloud->json(QStringLiteral("/api/vezivud"))), JsonError);
  EXPECT_EQ(errorText([&] { runSync(cloud->json(QStringLiteral("/api/tasks"))); }), QStringLiteral("Down for a moment."));
  // Faults apply once.
  EXPECT_TRUE(runSync(cloud->json(QStringLiteral("/api/vezivud"))).value("vezivud").isArray());
}

// Builds the fault for one page. An undefined `next` leaves the key out, while Null is sent as an
// explicit null, so both ways to end a collection can be tested. For example, {"a"} with "c1"
// gives {"groups":[{"id":"a"}],"next":"c1"}.
QJsonObject scriptedPage(const QStringList& ids, const QJsonValue& next) {
  QJsonArray groups;
  for (const QString& id : ids) groups.append(QJsonObject{{"id", id}});
  QJsonObject body{{"groups", groups}};
  if (!next.isUndefined()) body.insert("next", next);
  return QJsonObject{{"path", "/api/entity-groups"}, {"action", QJsonObject{{"status", 200}, {"body", body}}}};
}

// Each row scripts its pages in order, and each is used up by one request. A `next` that is
// missing, null or not a string ends the load; an empty page with a cursor, a cursor seen before
// or a repeated id makes it fail.
TEST_F(CloudService, PagingScriptsFromTheService) {
  struct Row {
    const char* name;
    QJsonArray pages;
    QString error;
    int records;
  };
  // Shared by the two rows whose cursor makes no progress. In "repeated cursor" the second page
  // names c1 again, so following it would ask for the same page without end.
  const QString finish = QStringLiteral("Could not finish loading entity-groups.");
  const Row rows[] = {
      {"cursor then end", {scriptedPage({"a"}, "c1"), scriptedPage({"b"}, QJsonValue::Undefined)}, "", 2},
      {"next null", {scriptedPage({"a"}, QJsonValue::Null)}, "", 1},
      {"next a number", {scriptedPage({"a"}, 2)}, "", 1},
      {"empty page with a cursor", {scriptedPage({}, "c1")}, finish, 0},
      {"repeated cursor", {scriptedPage({"a"}, "c1"), scriptedPage({"b"}, "c1")}, finish, 0},
      {"duplicate id", {scriptedPage({"a"}, "c1"), scriptedPage({"a"}, QJsonValue::Undefined)},
       QStringLiteral("The collection changed. Reload entity-groups."), 0},
  };
  auto cloud = service.makeCloud(keyring.store());
  signIn(*cloud);
  for (const Row& row : rows) {
    service.setFaults(row.pages);
    service.clearLog();
    CloudRecords records(cloud);
    // Assigned only when the load succeeds. In the failing rows it stays empty even though a first
    // page with "a" may have arrived, hence their record count of 0.
    QList<CloudRecord> result;
    EXPECT_EQ(errorText([&] {
                result = runSync(records.collection(QStringLiteral("entity-groups"), QStringLiteral("groups")));
              }),
              row.error)
        << row.name;
    EXPECT_EQ(result.size(), row.records) << row.name;
    const QJsonArray log = service.log();
    // As many requests as scripted pages: nothing is asked after the last page or after a refusal.
    // Being an ASSERT, it also guards the index below.
    ASSERT_EQ(log.size(), row.pages.size()) << row.name;
    EXPECT_EQ(log[0].toObject().value("path").toString(), QStringLiteral("/api/entity-groups?limit=500"));
    if (log.size() > 1) {
      EXPECT_EQ(log[1].toObject().value("path").toString(), QStringLiteral("/api/entity-groups?limit=500&after=c1"));
    }
  }
}

TEST_F(CloudService, UntrustedCertificateIsATransportFailure) {
  CloudConnection connection;
  connection.origin = service.origin();
  auto cloud = std::make_shared<Cloud>(keyring.store(), connection);
  EXPECT_THROW(runSync(cloud->request(QStringLiteral("/api/session"))), TransportError);
}

// A bounded request takes a body of exactly the bound, and refuses one byte
// more whether the reply declares its length or streams it.
TEST_F(CloudService, ABoundedReplyIsTakenUpToItsBoundAndRefusedPastIt) {
  auto cloud = service.makeCloud(keyring.store());
  signIn(*cloud);
  const QJsonArray clients = runSync(cloud->json(QStringLiteral("/api/clients"))).value("clients").toArray();
  // The last client with a logo wins; which one does not matter. An empty path would mean that the
  // demo data has no logo, and the test stops there.
  QString path;
  for (const QJsonValue& client : clients)
    if (client.toObject().value("logo").toBool())
      path = "/api/clients/" + client.toObject().value("id").toString() + "/logo";
  ASSERT_FALSE(path.isEmpty());
  // 300 * 1024 is 307200 bytes, so the refused rows send 307201.
  constexpr qint64 bound = 300 * 1024;
  const QString tooLarge = QStringLiteral("The cloud's reply is too large.");
  // Here `error` only marks whether a refusal is expected: its first character is tested below,
  // and "" means none. The full sentence is in `tooLarge`.
  struct Row {
    const char* name;
    qint64 bytes;
    bool declare;
    const char* error;
  };
  for (const Row& row : {Row{"declared, at the bound", bound, true, ""}, Row{"chunked, at the bound", bound, false, ""},
                         Row{"declared, one past", bound + 1, true, "too large"},
                         Row{"chunked, one past", bound + 1, false, "too large"}}) {
    SCOPED_TRACE(row.name);
    service.control("PUT", "/__control/logos",
                    QJsonObject{{"flood", QJsonObject{{"bytes", row.bytes}, {"declare", row.declare}}}});
    // New for each row, so a refused request leaves an empty body and the size check of 0 shows
    // that no partial data is handed out.
    CloudReply reply;
    const QString error = errorText([&] {
      reply = runSync(cloud->request(path, QStringLiteral("GET"), std::nullopt, QStringLiteral("application/json"), {},
                                     std::nullopt, {}, std::nullopt, bound));
    });
    EXPECT_EQ(error, *row.error ? tooLarge : QString());
    EXPECT_EQ(reply.body.size(), *row.error ? 0 : row.bytes);
  }
  // Unbounded, the same reply is taken whole.
  service.control("PUT", "/__control/logos",
                  QJsonObject{{"flood", QJsonObject{{"bytes", bound + 1}, {"declare", false}}}});
  EXPECT_EQ(runSync(cloud->request(path)).body.size(), bound + 1);
}

class CloudServiceRecords : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service.started()); }
  // Enough records for several pages of connections (500) and tasks (200).
  StandInService service{QStringLiteral("bench:1300:1000")};
  MemoryCredentialStore keyring;
};

TEST_F(CloudServiceRecords, LoadsTheWholeWorkspaceThroughPages) {
  auto cloud = service.makeCloud(keyring.store());
  signIn(*cloud);
  // The binding is taken after the sign-in, so the scoped client belongs to the session that was
  // just made.
  CloudRecords records(Cloud::scoped(cloud.get(), cloud->sessionBinding()));
  const WorkspaceSnapshot snapshot = runSync(records.loadWorkspace());
  EXPECT_EQ(snapshot.businessName, QStringLiteral("Sylvarin Benchmark Co."));
  EXPECT_EQ(snapshot.entities.size(), 1300);
  EXPECT_EQ(snapshot.vezivud.size(), 4);
  EXPECT_EQ(snapshot.connections.size(), 650);
  EXPECT_EQ(snapshot.groups.size(), 4);
  EXPECT_EQ(snapshot.layoutRevision, 0);
  EXPECT_TRUE(snapshot.layout.isEmpty());
  int connectionPages = 0;
  for (const QJsonValue& entry : service.log()) {
    connectionPages += entry.toObject().value("path").toString().startsWith("/api/entity-connections") ? 1 : 0;
  }
  // 650 connections at 500 a page make 500 + 150, so two requests. The sign-in is also in the log,
  // but the path prefix leaves it out.
  EXPECT_EQ(connectionPages, 2);

  const QList<CloudRecord> tasks = runSync(records.tasks(QStringLiteral("next")));
  // At 200 a page this takes three pages: 200, 200 and 100.
  EXPECT_EQ(tasks.size(), 500);
  for (qsizetype i = 1; i < tasks.size(); ++i) {
    // A task without a due date counts as "9999-99-99", which as text sorts after dates such as
    // "2030-01-31", so undated tasks must come last. Equal dates may follow each other.
    const auto date = [](const CloudRecord& t) { return t["due_on"].isEmpty() ? QStringLiteral("9999-99-99") : t["due_on"]; };
    EXPECT_LE(date(tasks[i - 1]), date(tasks[i]));
  }
}

TEST_F(CloudServiceRecords, EntityUpdateConflictAndDroppedReply) {
  auto cloud = service.makeCloud(keyring.store());
  signIn(*cloud);
  CloudRecords records(Cloud::scoped(cloud.get(), cloud->sessionBinding()));
  const CloudRecord original(runSync(cloud->json(QStringLiteral("/api/clients"))).value("clients").toArray()[0].toObject());
  // `original` keeps its old revision r while the returned record has r + 1. The next step depends
  // on that difference.
  const CloudRecord saved = runSync(records.updateEntity(original, QJsonObject{{"goal", "Renew in May"}}));
  EXPECT_EQ(saved["goal"], QStringLiteral("Renew in May"));
  EXPECT_EQ(saved.fields.value("revision").toInt(), original.fields.value("revision").toInt() + 1);

  // The same stale record again: the service refuses it.
  try {
    runSync(records.updateEntity(original, QJsonObject{{"goal", "Other"}}));
    ADD_FAILURE() << "a stale revision was accepted";
  } catch (const SylvarinError& error) {
    EXPECT_EQ(error.status(), 409);
    EXPECT_EQ(error.description(), QStringLiteral("This entity changed. Reload it."));
  }

  // Dropped after commit: no reply, but the change is in. Qt sends a request
  // again when a reused connection closes before any reply byte (the second
  // attempt meets the new revision), so every attempt is dropped here.
  service.setFaults(QJsonArray{QJsonObject{
      {"method", "PATCH"}, {"path", "/api/clients/*"}, {"times", 0}, {"action", QJsonObject{{"drop", true}}}}});
  // Starts from `saved`, whose revision is current, so a conflict cannot be the cause and the lost
  // reply alone explains the error.
  EXPECT_THROW(runSync(records.updateEntity(saved, QJsonObject{{"goal", "Dropped"}})), TransportError);
  service.setFaults({});
  const QJsonArray clients = runSync(cloud->json(QStringLiteral("/api/clients"))).value("clients").toArray();
  // Relies on the service keeping its order, so that index 0 is still the entity that was changed.
  EXPECT_EQ(CloudRecord(clients[0].toObject())["goal"], QStringLiteral("Dropped"));
}

}  // namespace
}  // namespace sylvarin
