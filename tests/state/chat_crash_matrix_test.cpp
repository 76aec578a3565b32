// The crash matrix of the chat's two receipts, with real processes: a driver
// runs the application state against the stand-in service and kills itself
// with SIGKILL at each step of a send and of a deletion (or is killed while
// its request hangs, or loses the reply of a committed request); a second run
// signs in and retries or deletes again. Each row ends with exactly one
// message per receipt id at the service, nothing staged, no receipt and no
// text lost.
#include "app_state_test_support.h"
#include "cloud/account_directory.h"
#include "chat/chat_delete_receipts.h"
#include "cloud/private_json_file.h"
#include "platform/private_file.h"
#include "platform/strict_uuid.h"
#include "stand_in_service.h"
#include "support/setup_writes.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>

#include <gtest/gtest.h>

#include <functional>

namespace sylvarin {
namespace {

using testing::SetupWrites;
using testing::StandInService;
using testing::waitUntil;

// Both tests take one path. fresh() empties the service and the account's local files, and a first
// drive() runs the driver to its crash. The test then reads what that process left on disk, lifts
// the fault and counts the requests so far, so that a second drive() can be held to what it adds.
// The service lives in the test process and outlasts both runs, so it still holds what a killed
// run had committed. The two processes share nothing else but the files under HOME and the
// certificate file.
class ChatCrashMatrix : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.started());
    folder = testing::makePrivateDirectory(QStringLiteral("chat-crash"));
    authority = folder + QStringLiteral("/ca.pem");
    QFile pem(authority);
    ASSERT_TRUE(pem.open(QIODevice::WriteOnly));
    // The driver is another process and takes the certificates by path. The file has to be closed
    // before a run starts, or the child could read a part of it.
    for (const QSslCertificate& certificate : service.authority()) pem.write(certificate.toPem());
    pem.close();
  }

  struct Run {
    bool killed = false;
    // Stays empty for a killed run, whose output may stop anywhere.
    QJsonObject out;
    QString stderrText;
  };

  // One driver process; `meanwhile` may kill it.
  Run drive(const QString& mode, const QString& step, const QString& argument,
            const std::function<void(QProcess&)>& meanwhile = {}) {
    QProcess child;
    // The driver takes its arguments by position. The tests pass "-" as the step when the driver
    // is not to kill itself, and as the argument when the mode needs none.
    child.start(QStringLiteral(SYLVARIN_CHAT_CRASH_DRIVER),
                {service.origin().toString(), authority, mode, step, argument});
    EXPECT_TRUE(child.waitForStarted());
    // Runs between the start and the wait, so it can watch the service's log and kill the child
    // while its request is still open.
    if (meanwhile) meanwhile(child);
    EXPECT_TRUE(waitUntil([&] { return child.state() == QProcess::NotRunning; }, 90000));
    Run run;
    // SIGKILL gives CrashExit whether the driver raised it itself or `meanwhile` called kill(), so
    // both kinds of row read the same here.
    run.killed = child.exitStatus() == QProcess::CrashExit;
    const QByteArray output = child.readAllStandardOutput();
    run.stderrText = QString::fromUtf8(child.readAllStandardError()).right(2000);
    // The result is the last line printed. split() gives at least one element even for empty
    // output, so last() is valid, and a line that is not JSON yields an empty object.
    const QList<QByteArray> lines = output.trimmed().split('\n');
    if (!run.killed) run.out = QJsonDocument::fromJson(lines.last()).object();
    return run;
  }

  // Keeps the log's order, so first() is the earliest request. The path is matched by prefix, so
  // longer paths below it count too.
  QList<QJsonObject> requests(const QString& method, const QString& prefix) {
    QList<QJsonObject> out;
    for (const QJsonValue& entry : service.log()) {
      const QJsonObject e = entry.toObject();
      if (e.value("method").toString() == method && e.value("path").toString().startsWith(prefix)) out.append(e);
    }
    return out;
  }
  // The log holds the body as text. Parsed, two bodies compare by their values, whatever the order
  // of their keys.
  static QJsonObject body(const QJsonObject& entry) {
    return QJsonDocument::fromJson(entry.value("body").toString().toUtf8()).object();
  }

  void fresh() {
    service.control("POST", QStringLiteral("/__control/reset"));
    service.clearLog();
    QFile::remove(qEnvironmentVariable("HOME") + QStringLiteral("/crash-driver-connection.txt"));
    // The account's id is known only from a driver that has signed in, so the first call in a test
    // makes a run with no crash to learn it. That run leaves its own traces, hence the second
    // removal, reset and clearing of the log.
    if (account.isEmpty()) {
      const Run probe = drive(QStringLiteral("resend"), QStringLiteral("-"), QStringLiteral("-"));
      ASSERT_FALSE(probe.killed);
      account = probe.out.value("account").toString();
      ASSERT_FALSE(account.isEmpty());
      QFile::remove(qEnvironmentVariable("HOME") + QStringLiteral("/crash-driver-connection.txt"));
      service.control("POST", QStringLiteral("/__control/reset"));
      service.clearLog();
    }
    // The child inherits this process's environment, so both work out the same folder from HOME.
    directory = AgentRuntime::accountDirectory(account);
    // A receipt or draft left by the row before would be picked up by this row's first run and
    // change its counts.
    for (const char* name : {"pending-message.json", "chat-drafts.json", "pending-chat-deletes.json"})
      QFile::remove(directory + QLatin1Char('/') + QLatin1String(name));
    QDir(directory + QStringLiteral("/ChatAttachments")).removeRecursively();
  }

  // A folder that does not exist lists as empty, so this is 0 before anything was staged as well
  // as after the clean-up.
  int staged() const {
    return QDir(directory + QStringLiteral("/ChatAttachments")).entryList({QStringLiteral("*.bin")}, QDir::Files).size();
  }
  bool exists(const char* name) const { return QFile::exists(directory + QLatin1Char('/') + QLatin1String(name)); }

  StandInService service;
  QString folder;
  QString authority;
  QString account;
  QString directory;
};

TEST_F(ChatCrashMatrix, ASendKilledAtEveryStepIsSettledOnceByTheNextRun) {
  struct Row {
    const char* step;  // or the fault on the POST: "hang", "drop"
    bool stagedAfterCrash;
    // POSTs the second run adds, not the total of both runs.
    int postsInRetry;
  };
  // The turn is at "accepted-written". Up to "replied" the disk does not yet say that the service
  // took the message, so the next run must post again, even where the service had committed it.
  // From there on it settles the send with no POST. The staged copy outlives that turn by one step
  // and is gone at "attachments-sent".
  const Row rows[] = {
      {"drafts-saved", true, 1},     {"pending-written", true, 1},   {"hang", true, 1},
      {"drop", true, 1},             {"replied", true, 1},           {"accepted-written", true, 0},
      {"attachments-sent", false, 0}, {"drafts-emptied", false, 0}, {"receipt-removed", false, 0},
  };
  const QString file = folder + QStringLiteral("/figures.csv");
  testing::writeFile(file, "month,total\nmarch,1240\n");
  for (const Row& row : rows) {
    const QString step = QString::fromLatin1(row.step);
    SCOPED_TRACE(row.step);
    fresh();
    const bool hang = step == QLatin1String("hang");
    const bool drop = step == QLatin1String("drop");
    if (hang || drop)
      service.setFaults(QJsonArray{QJsonObject{{"method", "POST"}, {"path", "/api/native/agents"}, {"times", 0},
                                               {"action", QJsonObject{{hang ? "hang" : "drop", true}}}}});
    // For a fault row the driver gets no step: a hanging one is killed from here, and one whose
    // reply is dropped runs to its own end.
    const Run first = drive(QStringLiteral("send"), hang || drop ? QStringLiteral("-") : step, file,
                            [&](QProcess& child) {
                              if (!hang) return;
                              // The kill waits until the service has logged the POST. Sooner, the
                              // row would only repeat a crash before sending.
                              EXPECT_TRUE(waitUntil([&] { return !requests("POST", "/api/native/agents").isEmpty(); }));
                              child.kill();
                            });
    EXPECT_TRUE(first.killed || drop) << first.stderrText.toStdString();
    EXPECT_EQ(staged(), row.stagedAfterCrash ? 1 : 0) << first.stderrText.toStdString();
    // Lifted before the retry, which is to meet a service that answers.
    service.setFaults({});
    // Taken after the first run, so however many POSTs that run made, only the retry's are counted
    // below.
    const int before = requests("POST", "/api/native/agents").size();
    // Read only to explain a failure; nothing is checked on it.
    QFile draftsFile(directory + QStringLiteral("/chat-drafts.json"));
    draftsFile.open(QIODevice::ReadOnly);
    SCOPED_TRACE("drafts after the crash: " + draftsFile.readAll().toStdString());

    const Run second = drive(QStringLiteral("resend"), QStringLiteral("-"), QStringLiteral("-"));
    ASSERT_FALSE(second.killed);
    SCOPED_TRACE(QJsonDocument(first.out).toJson(QJsonDocument::Compact).toStdString() + " then " +
                 QJsonDocument(second.out).toJson(QJsonDocument::Compact).toStdString());
    // A finished send leaves no text in either place it could be sent from again, neither the open
    // input nor the new draft.
    EXPECT_EQ(second.out.value("error").toString(), QString());
    EXPECT_FALSE(second.out.value("pending").toBool());
    EXPECT_EQ(second.out.value("input").toString(), QString());
    EXPECT_EQ(second.out.value("new_draft").toString(), QString());
    // Holds the POSTs of both runs, so the loop compares the retry with what the killed run sent.
    const QList<QJsonObject> posts = requests("POST", "/api/native/agents");
    EXPECT_EQ(posts.size() - before, row.postsInRetry);
    // Every POST is the one message, with the worker's revision refreshed.
    for (const QJsonObject& post : posts) {
      QJsonObject a = body(post);
      QJsonObject b = body(posts.first());
      a.remove("worker_revision");
      b.remove("worker_revision");
      EXPECT_EQ(a, b);
    }
    // One conversation, with the text and the file.
    const QJsonArray conversations = service.control("GET", QStringLiteral("/__control/chat")).value("conversations").toArray();
    int mine = 0;
    for (const QJsonValue& id : conversations) {
      const QJsonObject chat =
          service.control("GET", QStringLiteral("/__control/chat/conversations/") + id.toString()).value("chat").toObject();
      // The service may list other conversations; the task text picks out this test's own.
      if (chat.value("task").toString() != QLatin1String("Crash test message.")) continue;
      ++mine;
      EXPECT_EQ(chat.value("files").toArray().size(), 1);
    }
    // Two would mean that the retry was taken for a new message, none that the message was lost.
    EXPECT_EQ(mine, 1);
    EXPECT_FALSE(exists("pending-message.json"));
    EXPECT_EQ(staged(), 0);
  }
}

TEST_F(ChatCrashMatrix, ADeletionKilledAtEveryStepFinishesWithoutAskingTwice) {
  struct Row {
    const char* step;  // or the fault on the DELETE: "hang", "drop"
    bool acceptedAfterCrash;
    int deletesInRetry;
  };
  // The turn is at "accepted-saved". At "delete-replied" the service has answered but the receipt
  // does not say so, so the retry sends one more DELETE; one step later it sends none.
  const Row rows[] = {
      {"receipt-saved", false, 1},  {"hang", false, 1},    {"drop", false, 1},
      {"delete-replied", false, 1}, {"accepted-saved", true, 0}, {"retired", true, 0},
      {"drafts-saved", true, 0},    {"receipt-removed", true, 0},
  };
  for (const Row& row : rows) {
    const QString step = QString::fromLatin1(row.step);
    SCOPED_TRACE(row.step);
    fresh();
    // A new id for every row, so a tombstone found at the end cannot come from an earlier one.
    const QString id = randomUuidString();
    service.control("PUT", QStringLiteral("/__control/chat/conversations/") + id,
                    QJsonObject{{"state", "completed"}, {"task", "Old question."}, {"navigation_revision", 2}});
    // Gives the conversation a local draft, keyed by its id, so that the check at the end has
    // something that must be gone.
    SetupWrites::around([&] {
      PrivateJSONFile::write(QJsonDocument(QJsonObject{{id, "a draft of a reply"}}).toJson(QJsonDocument::Compact),
                             directory, QStringLiteral("chat-drafts.json"));
    });
    const bool hang = step == QLatin1String("hang");
    const bool drop = step == QLatin1String("drop");
    if (hang || drop)
      service.setFaults(QJsonArray{QJsonObject{{"method", "DELETE"}, {"path", "/api/agents/" + id}, {"times", 0},
                                               {"action", QJsonObject{{hang ? "hang" : "drop", true}}}}});
    const Run first = drive(QStringLiteral("delete"), hang || drop ? QStringLiteral("-") : step, id,
                            [&](QProcess& child) {
                              if (!hang) return;
                              EXPECT_TRUE(waitUntil([&] { return !requests("DELETE", "/api/agents/").isEmpty(); }));
                              child.kill();
                            });
    EXPECT_TRUE(first.killed || drop);
    // At "receipt-removed" the receipt is already gone when the process dies, so there is none to
    // load.
    if (step != QLatin1String("receipt-removed")) {
      const auto receipts = ChatDeleteReceipts::load(account);
      ASSERT_TRUE(receipts.contains(id));
      EXPECT_EQ(receipts.value(id).accepted, row.acceptedAfterCrash);
    }
    service.setFaults({});
    const int before = requests("DELETE", "/api/agents/").size();
    // Counted before the retry; the same count afterwards shows that the retry did not read the
    // conversation.
    const int gets = requests("GET", "/api/agents/" + id).size();

    const Run second = drive(QStringLiteral("delete"), QStringLiteral("-"), id);
    ASSERT_FALSE(second.killed);
    SCOPED_TRACE(QJsonDocument(first.out).toJson(QJsonDocument::Compact).toStdString() + " then " +
                 QJsonDocument(second.out).toJson(QJsonDocument::Compact).toStdString());
    EXPECT_EQ(second.out.value("error").toString(), QString());
    EXPECT_EQ(second.out.value("receipts").toInt(), 0);
    // After "receipt-removed" the first run had nothing left to do, so what the second reports as
    // deleted is left open; its error, receipts and requests are still checked.
    if (step != QLatin1String("receipt-removed")) {
      EXPECT_TRUE(second.out.value("deleted").toBool());
    }
    const QList<QJsonObject> deletes = requests("DELETE", "/api/agents/");
    EXPECT_EQ(deletes.size() - before, row.deletesInRetry);
    // A repeated deletion carries the stored body and reads nothing first.
    for (const QJsonObject& d : deletes) EXPECT_EQ(body(d), body(deletes.first()));
    EXPECT_EQ(requests("GET", "/api/agents/" + id).size(), gets);
    // Unlike the receipt of a send, whose file must be gone, this file stays and must hold an
    // empty object, so no receipt is left for any id.
    EXPECT_EQ(PrivateFile::read(directory + QStringLiteral("/pending-chat-deletes.json"), 1 << 20).bytes,
              QByteArray("{}"));
    const QJsonObject drafts =
        QJsonDocument::fromJson(PrivateFile::read(directory + QStringLiteral("/chat-drafts.json"), 1 << 20).bytes).object();
    EXPECT_FALSE(drafts.contains(id));
    // The service's own record confirms the deletion, apart from what the driver reports.
    EXPECT_TRUE(service.control("GET", QStringLiteral("/__control/chat")).value("tombstones").toArray().contains(id));
  }
}

}  // namespace
}  // namespace sylvarin
