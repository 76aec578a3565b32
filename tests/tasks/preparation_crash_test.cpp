// A process killed at each boundary of a preparation start, then started
// again: the second run finds the saved request pending and sends it again
// unchanged, and the service holds one execution for it.
#include "task_test_support.h"
#include "support/held_files.h"

#include "cloud/account_directory.h"
#include "platform/strict_uuid.h"
#include "tasks/preparation_receipts.h"

#include <QFile>
#include <QProcess>

namespace sylvarin {
using sylvarin::testing::onDisk;

namespace {

using namespace testing;

class PreparationCrash : public TaskFixture {
 protected:
  void SetUp() override {
    TaskFixture::SetUp();
    caFile = makePrivateDirectory("ca") + "/ca.pem";
    QByteArray pem;
    for (const QSslCertificate& c : service.authority()) pem += c.toPem();
    writeFile(caFile, pem);
    const QJsonObject connection = runSync(state().sessionCloud()->json(
        "/api/native/connection", "POST", QJsonObject{{"installation", randomUuidString()}}));
    connectionID = connection["connection_id"].toString();
    workerID = randomUuidString();
    runSync(state().sessionCloud()->json(
        "/api/native/workers/" + workerID, "PUT",
        QJsonObject{{"request_id", randomUuidString()}, {"connection_id", connectionID}, {"revision", 0}, {"enabled", true}}));
  }

  QProcess* launch(const QString& killAt, int workerRevision) {
    auto* p = new QProcess;
    p->setProgram(QStringLiteral(SYLVARIN_PREPARATION_CRASH_DRIVER));
    p->setArguments({service.origin().toString(), caFile, StandInService::demoEmail, StandInService::demoPassword, taskA,
                     "4", workerID, connectionID, QString::number(workerRevision), killAt});
    p->start();
    return p;
  }
  // Runs the driver to its end; its JSON line, or {} when it was killed.
  QJsonObject run(const QString& killAt, int workerRevision, std::function<void(QProcess*)> meanwhile = {}) {
    std::unique_ptr<QProcess> p(launch(killAt, workerRevision));
    if (meanwhile) meanwhile(p.get());
    EXPECT_TRUE(p->waitForFinished(60000));
    if (p->exitStatus() == QProcess::CrashExit) return {};
    return QJsonDocument::fromJson(p->readAllStandardOutput().trimmed()).object();
  }
  QList<QJsonObject> posts() { return requests("POST", "/api/native/tasks/"); }

  QString caFile, connectionID, workerID;
};

TEST_F(PreparationCrash, EveryBoundaryIsRetriedWithTheSameRequest) {
  struct Row {
    const char* name;
    QString killAt;              // the driver's own step, or "none"
    QJsonArray faults;           // scripted for the first run
    bool killWhilePostHeld;      // the test kills the first run itself
    int firstPosts;              // POSTs the first run made
  };
  const QString path = "/api/native/tasks/" + taskA + "/preparation";
  const std::vector<Row> rows = {
      {"after the receipt's save", "saved", {}, false, 0},
      {"while the request is held", "none",
       {QJsonObject{{"method", "POST"}, {"path", path}, {"action", QJsonObject{{"hold", true}}}}}, true, 1},
      {"after a dropped reply", "none",
       {QJsonObject{{"method", "POST"}, {"path", path}, {"times", 0}, {"action", QJsonObject{{"drop", true}}}}}, false, -1},
      {"between the reply and its settling", "replied", {}, false, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    service.control("POST", "/__control/reset");
    service.control("PUT", "/__control/tasks/day", QJsonObject{{"day", "2026-12-14"}});
    setTasks({taskFixture(taskA, {{"revision", 4}})});
    // The reset forgot the worker: register it again.
    SetUp();
    const QString account = state().account();
    onDisk(PreparationReceipts::save({}, account));
    service.clearLog();
    service.setFaults(row.faults);

    const QJsonObject first = run(row.killAt, 1, [&](QProcess* p) {
      if (!row.killWhilePostHeld) return;
      ASSERT_TRUE(waitUntil([&] { return posts().size() == 1; }));
      p->kill();
    });
    if (row.killAt != "none" || row.killWhilePostHeld) {
      EXPECT_TRUE(first.isEmpty());
    } else {
      EXPECT_EQ(first["still_pending"], true);
    }
    service.control("POST", "/__control/release");
    service.setFaults({});
    const PreparationIntents saved = PreparationReceipts::load(account);
    ASSERT_TRUE(saved.contains(taskA));
    const PreparationIntent intent = saved.value(taskA);
    const int before = posts().size();
    if (row.firstPosts >= 0) {
      EXPECT_EQ(before, row.firstPosts);
    }

    // The second run: the read finds the request pending; the start sends it
    // again with the current worker revision and settles it.
    const QJsonObject second = run("none", 7);
    EXPECT_EQ(second["pending"].toObject()["id"], intent.id);
    EXPECT_EQ(second["confirmed"], true) << second["error"].toString().toStdString();
    EXPECT_FALSE(PreparationReceipts::load(account).contains(taskA));
    const QList<QJsonObject> sent = posts();
    ASSERT_GT(sent.size(), before);
    const QJsonObject body = bodyOf(sent.last());
    EXPECT_EQ(body["id"], intent.id);
    EXPECT_EQ(body["kind"], "email");
    EXPECT_EQ(body["revision"], 4);
    EXPECT_EQ(body["worker_revision"], 7);
    for (const QJsonObject& post : sent) EXPECT_EQ(bodyOf(post)["id"], intent.id);
    int executions = 0;
    for (const QJsonValue& e : service.control("GET", "/__control/executions/all")["executions"].toArray())
      executions += e.toObject()["kind"] == "task_preparation";
    EXPECT_EQ(executions, 1);
  }
}

}  // namespace
}  // namespace sylvarin
