// The meeting request receipt across a crash: a real process sends a proposal
// and dies at each boundary (receipt saved, request held, connection dropped
// after the service committed, reply received but not settled); a second
// process then sends the same request id and body, with the current worker
// revision, and the service holds exactly one execution.
#include "calendar/native_meeting_requests.h"

#include "platform/strict_uuid.h"
#include "stand_in_service.h"
#include "support/temporary_home.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>

namespace sylvarin {
namespace {

using testing::StandInService;

const QString entity = QStringLiteral("58bd5d91-565d-4cb5-8d35-2d409b944bd8");
const QString worker = QStringLiteral("11111111-2222-4333-8444-555555555555");
const QString connection = QStringLiteral("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");

class MeetingRequestCrash : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service = new StandInService; }
  static void TearDownTestSuite() {
    delete service;
    service = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(service->started());
    service->control("POST", "/__control/reset");
    caFile = testing::makePrivateDirectory(QStringLiteral("ca")) + QStringLiteral("/ca.pem");
    QByteArray pem;
    for (const QSslCertificate& c : service->authority()) pem += c.toPem();
    testing::writeFile(caFile, pem);
  }

  QProcess* start(int revision, const QString& step) {
    auto* process = new QProcess;
    process->setProgram(QStringLiteral(SYLVARIN_MEETING_DRIVER));
    process->setArguments({service->origin().toString(), caFile, entity, worker, connection, QString::number(revision), step});
    process->setProcessChannelMode(QProcess::SeparateChannels);
    process->start();
    EXPECT_TRUE(process->waitForStarted(10000));
    return process;
  }

  // Runs a driver to its end: exit code (or -SIGKILL) and its output.
  std::pair<int, QString> run(int revision, const QString& step) {
    std::unique_ptr<QProcess> process(start(revision, step));
    EXPECT_TRUE(process->waitForFinished(30000));
    const QString out = QString::fromUtf8(process->readAllStandardOutput()).trimmed();
    const int code = process->exitStatus() == QProcess::CrashExit ? -SIGKILL : process->exitCode();
    return {code, out};
  }

  QList<QJsonObject> proposals() {
    QList<QJsonObject> out;
    for (const QJsonValue& e : service->log()) {
      const QJsonObject entry = e.toObject();
      if (entry["method"].toString() == "POST" && entry["path"].toString() == "/api/native/meetings/proposals") {
        out << QJsonDocument::fromJson(entry["body"].toString().toUtf8()).object();
      }
    }
    return out;
  }

  int executionsHeld() {
    int n = 0;
    for (const QJsonValue& e : service->control("GET", "/__control/executions/all")["executions"].toArray()) {
      n += e.toObject()["kind"].toString() == "meeting_proposal";
    }
    return n;
  }

  QString receiptFile() {
    // The driver's account is the demo account; its directory is under our home.
    const QDir accounts(QDir::homePath() + "/.local/share/Sylvarin/Accounts");
    for (const QString& dir : accounts.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
      const QString path = accounts.filePath(dir + "/" + NativeMeetingRequests::fileName);
      if (QFile::exists(path)) return path;
    }
    return QString();
  }

  QJsonObject receipts() {
    QFile file(receiptFile());
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(file.readAll()).object();
  }

  void clearReceipts() {
    const QString path = receiptFile();
    if (!path.isEmpty()) QFile::remove(path);
  }

  static inline StandInService* service = nullptr;
  QString caFile;
};

TEST_F(MeetingRequestCrash, EveryBoundaryRetriesTheSameRequestOnce) {
  struct Row {
    const char* name;
    QString step;          // where the first run dies
    QJsonArray faults;     // on the first run's POST
    bool parentKills;      // the test kills the first run while its POST is held
    int sentByFirstRun;    // POSTs the first run made
  };
  const QJsonObject held{{"method", "POST"}, {"path", "/api/native/meetings/proposals"}, {"action", QJsonObject{{"hold", true}}}};
  // Every attempt of the first run is dropped after the service committed it
  // (the client's own retries included).
  const QJsonObject dropped{{"method", "POST"}, {"path", "/api/native/meetings/proposals"}, {"times", 0},
                            {"action", QJsonObject{{"drop", true}}}};
  const Row rows[] = {
      {"after the receipt is saved", "receipt", {}, false, 0},
      {"with the request held", "none", {held}, true, 1},
      {"after a dropped connection", "none", {dropped}, false, 1},
      {"between reply and settling", "reply", {}, false, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    service->control("POST", "/__control/reset");
    service->clearLog();
    clearReceipts();
    service->setFaults(row.faults);
    if (row.parentKills) {
      std::unique_ptr<QProcess> first(start(3, row.step));
      ASSERT_TRUE(QTest::qWaitFor([&] { return proposals().size() == 1; }, 20000));
      ::kill(pid_t(first->processId()), SIGKILL);
      first->waitForFinished(10000);
      service->control("POST", "/__control/release");
    } else {
      const auto [code, out] = run(3, row.step);
      if (row.step != "none") {
        EXPECT_EQ(code, -SIGKILL) << out.toStdString();
      } else {
        EXPECT_EQ(code, 1) << out.toStdString();
      }
    }
    const qsizetype firstRun = proposals().size();
    if (row.sentByFirstRun == 0) {
      ASSERT_EQ(firstRun, 0) << "nothing is sent before the receipt is durable";
    } else {
      ASSERT_GE(firstRun, 1);
    }
    const QJsonObject left = receipts();
    ASSERT_TRUE(left.contains(entity)) << "the receipt outlives the crash";
    const QString id = left[entity].toObject()["id"].toString();
    EXPECT_TRUE(isStrictUuid(id));

    // The second run: same id and body, the current revision, one execution.
    service->setFaults({});
    const auto [code, out] = run(7, "none");
    EXPECT_EQ(code, 0) << out.toStdString();
    EXPECT_EQ(out, id);
    const QList<QJsonObject> sent = proposals();
    ASSERT_EQ(sent.size(), firstRun + 1);
    QJsonObject last = sent.last();
    EXPECT_EQ(last["id"].toString(), id);
    EXPECT_EQ(last["worker_revision"].toInt(), 7);
    for (qsizetype i = 0; i < firstRun; ++i) {
      QJsonObject first = sent[i];
      EXPECT_EQ(first["worker_revision"].toInt(), 3);
      first["worker_revision"] = 7;
      EXPECT_EQ(first, last) << "the same request but for the revision";
    }
    EXPECT_EQ(executionsHeld(), 1);
    EXPECT_FALSE(receipts().contains(entity)) << "settled";
  }
}

}  // namespace
}  // namespace sylvarin
