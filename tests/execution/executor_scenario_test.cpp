// The executor against the stand-in service over the real cloud tool
// connection, with the execution runtime over stand-in parts and every timer
// on a manual clock.
#include "../toolconnection/service_fixture.h"
#include "execution/runtime_harness.h"

#include "cloud/account_directory.h"
#include "cloud/voza_error.h"
#include "execution/voza_local_executor.h"
#include "toolconnection/local_worker_identity.h"
#include "toolconnection/vezivud_connection.h"

#include <QDir>
#include <QFile>

using namespace sylvarin;
using namespace sylvarin::testing;
using namespace std::chrono_literals;

namespace {

class ExecutorScenario : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    root = AgentRuntime::accountDirectory(account);
    worker = LocalWorkerIdentity::load(root);
    connection = std::make_unique<VezivudConnection>([this] { return makeClient(); });
    runSync(connection->connect(ownerEmail, cloud.get(), worker, false, {}));
    ASSERT_TRUE(connection->verifiedConnectionID());
    service->control("PUT", QStringLiteral("/__control/native/workers/") + worker,
                     {{"enabled", true}, {"account_id", account}});
    harness.runtime->configuration->root = root;
    // The stand-in's "next_claim_at" is real time.
    harness.clock.setWall(std::chrono::system_clock::now());
    executor = std::make_unique<VozaLocalExecutor>(harness.runtime.get(), connection.get(), cloud.get(), 15s,
                                                   &harness.clock);
    executor->began = [this](const QString& id) { events.append(QStringLiteral("began:") + id); };
    executor->ended = [this](const QString& id) { events.append(QStringLiteral("ended:") + id); };
    executor->notice = [this](const QString& text) { notices.append(text); };
    executor->disconnected = [this] { events.append(QStringLiteral("disconnected")); };
    configuration = AgentConfiguration{QStringLiteral("https://models.example/v1"), QStringLiteral("model-x"),
                                       harness.workspace};
  }

  void TearDown() override {
    executor.reset();
    connection.reset();
    ServiceTest::TearDown();
  }

  QString enqueue(const QJsonObject& extra = {}) {
    QJsonObject body{{"account_id", account}};
    for (auto it = extra.begin(); it != extra.end(); ++it) body.insert(it.key(), it.value());
    return service->control("POST", QStringLiteral("/__control/executions/enqueue"), body).value("id").toString();
  }
  QJsonArray calls(const QString& tool) {
    QJsonArray out;
    for (const QJsonValue& call : service->control("GET", QStringLiteral("/__control/executions/calls")).value("calls").toArray())
      if (call.toObject().value("tool").toString() == tool) out.append(call);
    return out;
  }
  QJsonObject record(const QString& id) {
    return service->control("GET", QStringLiteral("/__control/executions/") + id);
  }
  bool exists(const QString& name) const { return QFile::exists(root + u'/' + name); }
  QJsonObject receipt(const QString& name) const { return readJson(root + u'/' + name); }
  bool idle() const { return !executor->claiming() && !executor->run; }
  void startAndSettle() {
    executor->startQueue(account, configuration);
    ASSERT_TRUE(waitUntil([&] { return idle() && (!notices.isEmpty() || executor->nextClaim() > harness.clock.now()); }));
  }

  RuntimeHarness harness;
  QString root;
  QString worker;
  std::unique_ptr<VezivudConnection> connection;
  std::unique_ptr<VozaLocalExecutor> executor;
  AgentConfiguration configuration;
  QStringList events;
  QStringList notices;
};

TEST_F(ExecutorScenario, NoWorkWaitsAtLeast25SecondsAndDropsTheClaimIntent) {
  const auto before = harness.clock.now();
  startAndSettle();
  EXPECT_TRUE(notices.isEmpty()) << notices.join(u'|').toStdString();
  EXPECT_GE(executor->nextClaim(), before + 25s);
  EXPECT_FALSE(executor->serverPause());
  EXPECT_FALSE(exists(QStringLiteral("claim-intent.json")));
  EXPECT_FALSE(executor->claimID());
  EXPECT_EQ(calls(QStringLiteral("vezivud_claim_task")).size(), 1);

  // Nothing more before the deadline; the 5 s waits bring the next claim.
  harness.clock.advance(20s);
  QCoreApplication::processEvents();
  EXPECT_EQ(calls(QStringLiteral("vezivud_claim_task")).size(), 1);
  harness.clock.advance(10s);
  ASSERT_TRUE(waitUntil([&] { return calls(QStringLiteral("vezivud_claim_task")).size() == 2 && idle(); }));
}

TEST_F(ExecutorScenario, AWorkerPauseKeepsItsScheduleAcrossQueueStarts) {
  const qint64 wall = std::chrono::duration_cast<std::chrono::seconds>(harness.clock.wallNow().time_since_epoch()).count();
  service->control("PUT", QStringLiteral("/__control/executions/script"),
                   {{"answers", QJsonArray{QJsonObject{{"work", QJsonValue::Null}, {"reason", "worker_pause"},
                                                       {"next_claim_at", wall + 100}}}}});
  const auto before = harness.clock.now();
  startAndSettle();
  EXPECT_TRUE(executor->serverPause());
  const auto scheduled = executor->nextClaim();
  EXPECT_GT(scheduled, before + 98s);  // the service's time, read against the wall clock once
  EXPECT_LE(scheduled, before + 100s);
  executor->startQueue(account, configuration);
  EXPECT_EQ(executor->nextClaim(), scheduled);
  EXPECT_EQ(calls(QStringLiteral("vezivud_claim_task")).size(), 1);
}

TEST_F(ExecutorScenario, UnusableClaimsKeepTheClaimIdForTheNextAttempt) {
  struct Row {
    const char* name;
    QJsonObject answer;
    QString notice;
  };
  const QString id = QStringLiteral("5a5a5a5a-0000-4000-8000-000000000001");
  const std::vector<Row> rows = {
      {"short lease", {{"work", QJsonObject{{"id", id}}}, {"lease", QString(63, u'a')}},
       QStringLiteral("Could not verify the assigned execution.")},
      {"unknown reason", {{"work", QJsonValue::Null}, {"reason", "later"}},
       QStringLiteral("Could not verify the Sylvarin response.")},
      {"missing work", {{"reason", "empty"}}, QStringLiteral("Could not verify the Sylvarin response.")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    executor->reset();
    QFile::remove(root + QStringLiteral("/claim-intent.json"));
    service->control("PUT", QStringLiteral("/__control/executions/script"), {{"answers", QJsonArray{row.answer}}});
    const int before = calls(QStringLiteral("vezivud_claim_task")).size();
    QString claim;
    for (int attempt = 0; attempt < 2; ++attempt) {
      notices.clear();
      startAndSettle();
      ASSERT_EQ(notices.size(), 1);
      EXPECT_EQ(notices.first(), row.notice);
      EXPECT_FALSE(executor->hasQueue());
      const QString kept = receipt(QStringLiteral("claim-intent.json")).value("claim_id").toString();
      EXPECT_FALSE(kept.isEmpty());
      if (attempt == 0) claim = kept;
      EXPECT_EQ(kept, claim);
    }
    const QJsonArray sent = calls(QStringLiteral("vezivud_claim_task"));
    ASSERT_EQ(sent.size(), before + 2);
    EXPECT_EQ(sent[before].toObject().value("claim_id").toString(), claim);
    EXPECT_EQ(sent[before + 1].toObject().value("claim_id").toString(), claim);
  }
}

TEST_F(ExecutorScenario, ALostClaimReplyIsAskedAgainWithTheSameClaimId) {
  const QString id = enqueue();
  service->setFaults(QJsonArray{QJsonObject{{"path", "/mcp"}, {"tool_name", "vezivud_claim_task"},
                                            {"action", QJsonObject{{"drop", true}}}}});
  harness.onMake = [](FakeAgent& agent, FakeBridge&) { agent.connectError = std::make_exception_ptr(VozaError::invalidConnection()); };
  startAndSettle();
  ASSERT_EQ(notices.size(), 1);
  const QString claim = receipt(QStringLiteral("claim-intent.json")).value("claim_id").toString();
  ASSERT_FALSE(claim.isEmpty());
  EXPECT_EQ(record(id).value("state").toString(), QStringLiteral("running"));
  const QString lease = record(id).value("lease").toString();

  // A reset forgets the claim id in memory; the receipt brings it back.
  executor->reset();
  notices.clear();
  startAndSettle();
  const QJsonArray sent = calls(QStringLiteral("vezivud_claim_task"));
  ASSERT_EQ(sent.size(), 2);
  EXPECT_EQ(sent[1].toObject().value("claim_id").toString(), claim);
  EXPECT_EQ(record(id).value("lease").toString(), lease);  // one claim, one lease
  EXPECT_FALSE(exists(QStringLiteral("claim-intent.json")));
  EXPECT_TRUE(events.contains(QStringLiteral("began:") + id));
}

TEST_F(ExecutorScenario, AFailedStartIsRecordedForReviewSettledAsFailedAndQuarantined) {
  const QString id = enqueue();
  harness.onMake = [](FakeAgent& agent, FakeBridge&) { agent.connectError = std::make_exception_ptr(VozaError::invalidConnection()); };
  startAndSettle();
  ASSERT_EQ(notices.size(), 1);
  EXPECT_EQ(notices.first(), QStringLiteral("Reconnect the local agent."));
  EXPECT_EQ(record(id).value("state").toString(), QStringLiteral("failed"));
  const QJsonArray completions = calls(QStringLiteral("vezivud_complete_task"));
  ASSERT_EQ(completions.size(), 1);
  EXPECT_EQ(completions[0].toObject().value("error").toString(),
            QStringLiteral("The AI task ended without a confirmed result. Review this conversation before retrying."));
  // The service shows it final, so settling removed the receipt; the
  // completion intent stays as the record of the report.
  EXPECT_FALSE(exists(QStringLiteral("unfinished-execution.json")));
  const QStringList intents = QDir(root).entryList({QStringLiteral("completion-intent-") + id + QStringLiteral("-*.json")});
  EXPECT_EQ(intents.size(), 1);
  // Settling let go of the run; the quarantine that follows every failure
  // still disconnects.
  EXPECT_EQ(events, (QStringList{QStringLiteral("began:") + id, QStringLiteral("ended:") + id,
                                 QStringLiteral("disconnected")}));
  EXPECT_FALSE(executor->hasQueue());
}

TEST_F(ExecutorScenario, LeftoverReceipts) {
  struct Row {
    const char* name;
    const char* state;
    bool question;
    const char* kind;
    QString notice;  // empty: removed and claimed on
  };
  const std::vector<Row> rows = {
      {"completed is removed", "completed", false, "task", {}},
      {"queued with a question is removed", "queued", true, "task", {}},
      {"queued without a question stays", "queued", false, "task",
       QStringLiteral("The previous local execution needs review. Open its conversation before continuing.")},
      {"running stays", "running", false, "task",
       QStringLiteral("The previous local execution needs review. Open its conversation before continuing.")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    notices.clear();
    service->clearLog();
    const int claimsBefore = calls(QStringLiteral("vezivud_claim_task")).size();
    const QString id = enqueue({{"kind", row.kind}});
    QJsonObject force{{"state", row.state}};
    if (row.question) force.insert("question", QJsonObject{{"text", "Which one?"}});
    service->control("POST", QStringLiteral("/__control/executions/") + id + QStringLiteral("/force"), force);
    const QByteArray leftover = QStringLiteral(R"({"id":"%1","kind":"%2","phase":"running","lease":"%3","worker_id":"%4"})")
                                    .arg(id, QString::fromLatin1(row.kind), QString(64, u'b'), worker)
                                    .toUtf8();
    writeFile(root + QStringLiteral("/unfinished-execution.json"), leftover);
    startAndSettle();
    if (row.notice.isEmpty()) {
      EXPECT_TRUE(notices.isEmpty()) << notices.join(u'|').toStdString();
      EXPECT_FALSE(exists(QStringLiteral("unfinished-execution.json")));
      EXPECT_EQ(calls(QStringLiteral("vezivud_claim_task")).size(), claimsBefore + 1);
    } else {
      ASSERT_EQ(notices.size(), 1);
      EXPECT_EQ(notices.first(), row.notice);
      QFile file(root + QStringLiteral("/unfinished-execution.json"));
      ASSERT_TRUE(file.open(QIODevice::ReadOnly));
      EXPECT_EQ(file.readAll(), leftover);
      EXPECT_EQ(calls(QStringLiteral("vezivud_claim_task")).size(), claimsBefore);
    }
    QFile::remove(root + QStringLiteral("/unfinished-execution.json"));
    executor->reset();
  }
}

TEST_F(ExecutorScenario, AClaimIntentOfAnotherWorkerBlocksClaiming) {
  const QByteArray other = R"({"claim_id":"6b6b6b6b-0000-4000-8000-000000000002","worker_id":"someone-else"})";
  writeFile(root + QStringLiteral("/claim-intent.json"), other);
  startAndSettle();
  ASSERT_EQ(notices.size(), 1);
  EXPECT_EQ(notices.first(), QStringLiteral("Review the pending claim receipt before continuing."));
  QFile file(root + QStringLiteral("/claim-intent.json"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), other);
  EXPECT_EQ(calls(QStringLiteral("vezivud_claim_task")).size(), 0);
}

}  // namespace
