#include "service_fixture.h"

#include "cloud/account_directory.h"
#include "toolconnection/desktop_worker.h"
#include "toolconnection/local_worker_identity.h"
#include "support/setup_writes.h"

#include <QNetworkAccessManager>

using namespace sylvarin;
using namespace sylvarin::testing;
using namespace std::chrono_literals;

namespace {

const QString changed = QStringLiteral("The local worker changed. Reconnect before running more tasks.");
const QString stopped = QStringLiteral("Stopped checking locally. The server connection will expire automatically.");

class Worker : public ServiceTest {
 public:
  void SetUp() override {
    ServiceTest::SetUp();
    // The service only binds workers to connections it minted.
    connectionID = runSync(cloud->json(QStringLiteral("/api/native/connection"), QStringLiteral("POST"),
                                       QJsonObject{{"installation", installation}}))
                       .value("connection_id")
                       .toString();
    workerID =
        SetupWrites::around([&] { return LocalWorkerIdentity::load(AgentRuntime::accountDirectory(account)); });
    workerPath = QStringLiteral("/api/native/workers/") + workerID;
    worker = std::make_unique<DesktopWorker>(cloud.get(), clock);
    worker->unavailable = [this](const QString& text) { reports.append(text); };
    worker->unanswered = [this](const QString& text) { reports.append(QStringLiteral("unanswered: ") + text); };
    worker->answeredAgain = [this] { reports.append(QStringLiteral("answered again")); };
    service->clearLog();
  }
  void TearDown() override {
    worker.reset();
    ServiceTest::TearDown();
  }

  QCoro::Task<QJsonObject> enable(std::optional<QUuid> session = std::nullopt) {
    return worker->enable(account, connectionID, session);
  }
  void setWorker(const QJsonObject& fields) {
    service->control("PUT", QStringLiteral("/__control/native/workers/") + workerID, fields);
  }
  QJsonObject record() {
    for (const QJsonValue& w : service->control("GET", QStringLiteral("/__control/native")).value("workers").toArray()) {
      if (w.toObject().value("id").toString() == workerID) return w.toObject();
    }
    return {};
  }
  QString heartbeatPath() const { return workerPath + QStringLiteral("/heartbeat"); }
  QStringList methodsOn(const QString& path) {
    QStringList out;
    for (const QJsonObject& e : requests(path)) out.append(e.value("method").toString());
    return out;
  }
  // One heartbeat period: the loop wakes, beats, and either sleeps again or
  // reports.
  void beatOnce() {
    const qsizetype reported = reports.size();
    const qsizetype sent = requests(heartbeatPath()).size();
    ASSERT_EQ(clock.sleeperCount(), 1u);
    clock.advance(std::chrono::seconds(30));
    waitUntil([&] {
      return requests(heartbeatPath()).size() > sent &&
             (clock.sleeperCount() == 1 || reports.size() > reported);
    });
  }

  QString connectionID;
  QString workerID;
  QString workerPath;
  std::unique_ptr<DesktopWorker> worker;
  QStringList reports;
};

}  // namespace

TEST_F(Worker, EnableRegistersAndBeats) {
  setWorker({{"sequence", 41}, {"account_id", account}});
  const QJsonObject registration = runSync(enable());
  EXPECT_EQ(registration.value("worker_id").toString(), workerID);
  EXPECT_EQ(registration.value("connection_id").toString(), connectionID);
  EXPECT_EQ(registration.value("worker_revision").toInteger(), 1);
  EXPECT_EQ(registration.keys().size(), 3);
  EXPECT_EQ(methodsOn(workerPath), (QStringList{"GET", "PUT"}));
  const QJsonObject put = bodyOf(requests(workerPath)[1]);
  EXPECT_TRUE(isStrictUuid(put.value("request_id").toString()));
  EXPECT_EQ(put.value("revision").toInteger(), 0);  // a record without a revision
  EXPECT_EQ(put.value("enabled"), QJsonValue(true));
  EXPECT_EQ(record().value("enabled"), QJsonValue(true));

  beatOnce();
  beatOnce();
  const QList<QJsonObject> beats = requests(heartbeatPath());
  ASSERT_EQ(beats.size(), 2);
  EXPECT_EQ(bodyOf(beats[0]).value("sequence").toInteger(), 42);
  EXPECT_EQ(bodyOf(beats[1]).value("sequence").toInteger(), 43);
  EXPECT_EQ(bodyOf(beats[0]).value("worker_revision").toInteger(), 1);
  EXPECT_EQ(bodyOf(beats[0]).value("connection_id").toString(), connectionID);
  EXPECT_TRUE(reports.isEmpty());
  EXPECT_TRUE(worker->current());

  // Held and healthy: no request at all.
  service->clearLog();
  EXPECT_EQ(runSync(enable()), registration);
  EXPECT_TRUE(service->log().isEmpty());
}

TEST_F(Worker, ConcurrentEnablesShareOneRegistration) {
  QCoro::Task<QJsonObject> a = enable();
  QCoro::Task<QJsonObject> b = enable();
  const QJsonObject first = runSync(std::move(a));
  EXPECT_EQ(runSync(std::move(b)), first);
  EXPECT_EQ(methodsOn(workerPath), (QStringList{"GET", "PUT"}));
}

TEST_F(Worker, EnableRefusals) {
  EXPECT_EQ(textOf(failureOf(worker->enable(account, QStringLiteral("not-a-connection"), std::nullopt))),
            QStringLiteral("Reconnect the signed-in Sylvarin account."));
  EXPECT_EQ(mcpCase(failureOf(enable(QUuid::createUuid()))), VezivudMCPError::Case::accountChanged);
  EXPECT_EQ(mcpCase(failureOf(worker->enable(QStringLiteral("another-account"), connectionID, std::nullopt))),
            VezivudMCPError::Case::accountChanged);
  EXPECT_TRUE(service->log().isEmpty());
  runSync(enable(cloud->sessionBinding().id));
}

TEST_F(Worker, APutThatDoesNotConfirmThisConnectionIsReported) {
  const struct {
    const char* name;
    QJsonObject reply;
    QString failure;
  } rows[] = {
      {"another connection",
       QJsonObject{{"worker", QJsonObject{{"grant_id", "9d5e1a3c-0000-4000-8000-00000000abcd"}, {"revision", 1}}}}, changed},
      {"no grant id", QJsonObject{{"worker", QJsonObject{{"revision", 1}}}}, changed},
      {"no revision", QJsonObject{{"worker", QJsonObject{{"grant_id", ""}}}}, changed},
      {"worker not an object", QJsonObject{{"worker", "x"}}, QStringLiteral("Invalid cloud response.")},
  };
  for (const auto& row : rows) {
    setFaults({rule(workerPath, QJsonObject{{"status", 200}, {"body", row.reply}}, QJsonObject{{"method", "PUT"}})});
    EXPECT_EQ(textOf(failureOf(enable())), row.failure) << row.name;
    EXPECT_EQ(clock.sleeperCount(), 0u) << row.name;  // no heartbeat
    EXPECT_FALSE(worker->current()) << row.name;
  }
  QJsonObject revisionless{{"worker", QJsonObject{{"grant_id", connectionID}}}};
  setFaults({rule(workerPath, QJsonObject{{"status", 200}, {"body", revisionless}}, QJsonObject{{"method", "PUT"}})});
  EXPECT_EQ(textOf(failureOf(enable())), QStringLiteral("Invalid cloud response."));
}

TEST_F(Worker, HeartbeatReplies) {
  const struct {
    const char* name;
    std::function<void(Worker&)> prepare;
    std::optional<QString> report;
  } rows[] = {
      {"enabled as true", [](Worker&) {}, std::nullopt},
      {"enabled as 1", [](Worker& t) { t.setSettings({{"heartbeat_enabled", "1"}}); }, std::nullopt},
      {"switched off elsewhere", [](Worker& t) { t.setWorker({{"enabled", false}}); }, changed},
      {"another revision", [](Worker& t) { t.setWorker({{"revision", 7}}); }, changed},
      {"no worker",
       [](Worker& t) {
         t.setFaults({rule(t.heartbeatPath(), QJsonObject{{"status", 200}, {"body", QJsonObject()}})});
       },
       changed},
      {"refused in words",
       [](Worker& t) {
         t.setFaults({rule(t.heartbeatPath(), QJsonObject{{"status", 409}, {"body", QJsonObject{{"error", "Busy."}}}})});
       },
       QStringLiteral("Busy.")},
  };
  for (const auto& row : rows) {
    worker->reset();
    reports.clear();
    setSettings({{"heartbeat_enabled", "true"}});
    runSync(enable());
    row.prepare(*this);
    beatOnce();
    if (row.report) {
      EXPECT_EQ(reports, QStringList{*row.report}) << row.name;
      EXPECT_FALSE(worker->current()) << row.name;
      EXPECT_EQ(clock.sleeperCount(), 0u) << row.name;  // stopped, no retry
    } else {
      EXPECT_TRUE(reports.isEmpty()) << row.name << ": " << reports.join(u' ').toStdString();
      EXPECT_EQ(clock.sleeperCount(), 1u) << row.name;
    }
    setFaults({});
    if (row.report) {
      // The next enable registers anew, with a new request id.
      service->clearLog();
      runSync(enable());
      EXPECT_EQ(methodsOn(workerPath), (QStringList{"GET", "PUT"})) << row.name;
    }
  }
}

TEST_F(Worker, AHeartbeatMetByAPassingFaultIsSentAgainWithTheNextSequence) {
  // Each row: the fault on the heartbeat, how often it comes (0: for ever),
  // and what the owner is told once the retries are over.
  const struct {
    const char* name;
    QJsonObject action;
    int times;
    std::optional<QString> report;
    qsizetype beats;  // heartbeats sent from the first failing one on
  } rows[] = {
      {"one 500", QJsonObject{{"status", 500}, {"body", QJsonObject{{"error", "Down."}}}}, 1, std::nullopt, 2},
      {"one lost reply", QJsonObject{{"drop", true}}, 1, std::nullopt, 2},
      {"two 503s", QJsonObject{{"status", 503}, {"body", QJsonObject{{"error", "Busy."}}}}, 2, std::nullopt, 3},
      // Sent at 0, 1, 3, 7, 15, 31 and 60 s after the first failure: two
      // heartbeat intervals, then the worker is reported unheard (not the
      // service's words: what the owner can do about it).
      {"500s for ever", QJsonObject{{"status", 500}, {"body", QJsonObject{{"error", "Down."}}}}, 0,
       QStringLiteral("unanswered: ") + DesktopWorker::unansweredText(), 7},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    worker->reset();
    reports.clear();
    runSync(enable());
    service->clearLog();
    QJsonObject failing = rule(heartbeatPath(), row.action);
    failing.insert("times", row.times);
    setFaults({failing});
    beatOnce();
    // Through the retries: each waits on the clock until the next attempt.
    std::vector<std::chrono::milliseconds> waits;
    Clock::TimePoint last = clock.now();
    while (reports.isEmpty() && requests(heartbeatPath()).size() < row.beats) {
      ASSERT_EQ(clock.sleeperCount(), 1u);
      const qsizetype sent = requests(heartbeatPath()).size();
      // The sleeper resumes inside advance() once its deadline is reached.
      std::chrono::milliseconds step(0);
      while (clock.sleeperCount() == 1) {
        clock.advance(500ms);
        step += 500ms;
        ASSERT_LE(step, 30s);
      }
      ASSERT_TRUE(waitUntil([&] {
        return requests(heartbeatPath()).size() > sent && (clock.sleeperCount() == 1 || !reports.isEmpty());
      }));
      waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - last));
      last = clock.now();
    }
    const QList<QJsonObject> beats = requests(heartbeatPath());
    ASSERT_EQ(beats.size(), row.beats);
    // A resent heartbeat takes the next sequence number.
    for (qsizetype i = 1; i < beats.size(); ++i)
      EXPECT_EQ(bodyOf(beats[i]).value("sequence").toInteger(), bodyOf(beats[i - 1]).value("sequence").toInteger() + 1);
    if (row.report) {
      EXPECT_EQ(reports, QStringList{*row.report});
      EXPECT_FALSE(worker->current());
      // It goes on asking, a heartbeat interval later.
      EXPECT_EQ(clock.sleeperCount(), 1u);
      EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s, 16s, 29s}));
    } else {
      EXPECT_TRUE(reports.isEmpty()) << reports.join(u' ').toStdString();
      EXPECT_TRUE(worker->current());
      EXPECT_EQ(record().value("enabled"), QJsonValue(true));
      // Healthy again: the next heartbeat comes a whole interval later.
      setFaults({});
      beatOnce();
      EXPECT_TRUE(reports.isEmpty());
      EXPECT_EQ(requests(heartbeatPath()).size(), row.beats + 1);
    }
  }
}

TEST_F(Worker, AResetDuringAHeartbeatIgnoresItsReply) {
  auto* network = new QNetworkAccessManager;
  int heartbeatsAnswered = 0;
  QObject::connect(network, &QNetworkAccessManager::finished, [&](QNetworkReply* reply) {
    if (reply->url().path().endsWith(QStringLiteral("/heartbeat"))) ++heartbeatsAnswered;
  });
  CloudConnection direct;
  direct.origin = service->origin();
  direct.trustedCertificates = service->authority();
  direct.network = network;
  auto own = std::make_shared<Cloud>(cloudKeyring.store(), direct);
  runSync(own->json(QStringLiteral("/api/login"), QStringLiteral("POST"),
                    QJsonObject{{"email", ownerEmail}, {"password", StandInService::demoPassword}}));
  worker = std::make_unique<DesktopWorker>(own.get(), clock);
  worker->unavailable = [this](const QString& text) { reports.append(text); };
  runSync(enable());

  // A reply that would report a change, held until the reset has run.
  setFaults({rule(heartbeatPath(), QJsonObject{{"stall_ms", 1000}, {"status", 200}, {"body", QJsonObject()}})});
  clock.advance(std::chrono::seconds(30));
  waitUntil([&] { return !requests(heartbeatPath()).isEmpty(); });
  worker->reset();
  waitUntil([&] { return heartbeatsAnswered == 1; });
  QCoreApplication::processEvents();
  EXPECT_TRUE(reports.isEmpty());
  EXPECT_EQ(clock.sleeperCount(), 0u);
}

TEST_F(Worker, DisableSwitchesOffOnlyItsOwnRecord) {
  runSync(enable());
  service->clearLog();
  runSync(worker->disable(account, connectionID));
  EXPECT_EQ(methodsOn(workerPath), (QStringList{"GET", "PUT"}));
  EXPECT_EQ(bodyOf(requests(workerPath)[1]).value("enabled"), QJsonValue(false));
  EXPECT_EQ(record().value("enabled"), QJsonValue(false));
  EXPECT_EQ(clock.sleeperCount(), 0u);
  EXPECT_FALSE(worker->current());

  runSync(enable());
  setWorker({{"grant_id", "9d5e1a3c-0000-4000-8000-00000000abcd"}});
  service->clearLog();
  runSync(worker->disable(account, connectionID));
  EXPECT_EQ(methodsOn(workerPath), QStringList{"GET"});
  EXPECT_TRUE(reports.isEmpty());

  // Another account signed in: nothing is sent.
  service->clearLog();
  runSync(worker->disable(QStringLiteral("another-account"), connectionID));
  EXPECT_TRUE(service->log().isEmpty());
}

TEST_F(Worker, DisableWaitsForARegistrationInFlight) {
  setFaults({rule(workerPath, QJsonObject{{"stall_ms", 1000}}, QJsonObject{{"method", "PUT"}})});
  QCoro::Task<QJsonObject> registering = enable();
  waitUntil([&] { return methodsOn(workerPath).size() == 2; });
  QCoro::Task<> disabling = worker->disable(account, connectionID);
  runSync(std::move(disabling));
  EXPECT_THROW(runSync(std::move(registering)), OperationCancelled);
  EXPECT_EQ(methodsOn(workerPath), (QStringList{"GET", "PUT", "GET", "PUT"}));
  EXPECT_EQ(record().value("enabled"), QJsonValue(false));
  EXPECT_EQ(clock.sleeperCount(), 0u);
}

// The switch-off's write is on its way (the stall stands for a slower
// connection) when the owner switches back on. Had the registration read the
// record meanwhile, its write would carry the revision from before the
// switch-off and be refused: the worker would stay off.
TEST_F(Worker, ASwitchOnDuringASwitchOffWaitsForItsWrite) {
  runSync(enable());
  service->clearLog();
  setFaults({rule(workerPath, QJsonObject{{"stall_ms", 1500}}, QJsonObject{{"method", "PUT"}})});
  QCoro::Task<> disabling = worker->disable(account, connectionID);
  ASSERT_TRUE(waitUntil([&] { return methodsOn(workerPath) == QStringList({"GET", "PUT"}); }));
  setFaults({rule(workerPath, QJsonObject{{"hold", true}}, QJsonObject{{"method", "GET"}})});
  QCoro::Task<QJsonObject> registering = enable();
  // The registration's read is held until the switch-off's write has landed.
  ASSERT_TRUE(waitUntil(
      [&] { return methodsOn(workerPath).size() == 3 && record().value("enabled") == QJsonValue(false); }));
  service->control("POST", QStringLiteral("/__control/release"));
  runSync(std::move(disabling));
  const QJsonObject registration = runSync(std::move(registering));
  EXPECT_EQ(registration.value("worker_id").toString(), workerID);
  EXPECT_EQ(methodsOn(workerPath), (QStringList{"GET", "PUT", "GET", "PUT"}));
  EXPECT_EQ(record().value("enabled"), QJsonValue(true));
  EXPECT_TRUE(reports.isEmpty());
}

TEST_F(Worker, AFailedDisableIsReported) {
  runSync(enable());
  setFaults({rule(workerPath, QJsonObject{{"status", 500}, {"body", QJsonObject()}}, QJsonObject{{"method", "GET"}})});
  runSync(worker->disable(account, connectionID));
  EXPECT_EQ(reports, QStringList{stopped});
  reports.clear();
  setFaults({rule(workerPath, QJsonObject{{"status", 200}, {"body", "[]"}}, QJsonObject{{"method", "PUT"}})});
  runSync(worker->disable(account, connectionID));
  EXPECT_EQ(reports, QStringList{stopped});
}

// After two intervals of passing faults the worker takes nothing, but its
// heartbeat goes on every interval (the claim loop's pace), each with the
// next sequence number, and once the service answers the worker is held
// again by itself, as the service lists it; a record switched off meanwhile
// ends it instead.
TEST_F(Worker, AHeartbeatThatGaveUpGoesOnAskingAndResumesOnceTheServiceAnswers) {
  const struct {
    const char* name;
    std::function<void(Worker&)> meanwhile;  // at the service, before it answers again
    QStringList reportsAfter;
    bool held;
  } rows[] = {
      {"the service lists it enabled", [](Worker&) {}, {QStringLiteral("answered again")}, true},
      {"switched off meanwhile", [](Worker& t) { t.setWorker({{"enabled", false}}); }, {changed}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    worker->reset();
    reports.clear();
    const QJsonObject registration = runSync(enable());
    service->clearLog();
    setFaults({rule(heartbeatPath(), QJsonObject{{"status", 503}, {"body", QJsonObject{{"error", "Busy."}}}},
                    QJsonObject{{"times", 0}})});
    // Through the first heartbeat and its retries to the give-up at 60 s.
    beatOnce();
    ASSERT_TRUE(waitUntil([&] {
      if (clock.sleeperCount() == 1) clock.advance(500ms);
      return !reports.isEmpty();
    }));
    ASSERT_EQ(reports, QStringList{QStringLiteral("unanswered: ") + DesktopWorker::unansweredText()});
    EXPECT_FALSE(worker->current());
    const qsizetype sentBeforeGivingUp = requests(heartbeatPath()).size();
    // Still unanswered: one heartbeat each interval, nothing more told.
    beatOnce();
    beatOnce();
    EXPECT_EQ(requests(heartbeatPath()).size(), sentBeforeGivingUp + 2);
    EXPECT_EQ(reports.size(), 1);
    // The service answers again.
    setFaults({});
    row.meanwhile(*this);
    beatOnce();
    EXPECT_EQ(reports.mid(1), row.reportsAfter);
    EXPECT_EQ(worker->current().has_value(), row.held);
    // A resent heartbeat takes the next sequence number, also while unheard.
    const QList<QJsonObject> beats = requests(heartbeatPath());
    for (qsizetype i = 1; i < beats.size(); ++i)
      EXPECT_EQ(bodyOf(beats[i]).value("sequence").toInteger(), bodyOf(beats[i - 1]).value("sequence").toInteger() + 1);
    if (row.held) {
      EXPECT_EQ(*worker->current(), registration);
      // Held again, it beats on as before, and is returned without a request.
      beatOnce();
      EXPECT_EQ(reports.size(), 2);
      service->clearLog();
      EXPECT_EQ(runSync(enable()), registration);
      EXPECT_TRUE(service->log().isEmpty());
    } else {
      EXPECT_EQ(clock.sleeperCount(), 0u);
    }
  }
}
