#include "mailboxes/linkedin_outbox.h"

#include "cloud/account_directory.h"
#include "memory_credential_store.h"
#include "platform/run_sync.h"
#include "stand_in_service.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>

#include <sys/stat.h>

using namespace sylvarin;
using namespace sylvarin::testing;

namespace {

struct Row {
  const char* name;
  QString step;          // where the first run kills itself ("" = killed by the test)
  QJsonArray faults;     // on the send
  bool killWhenPosted;   // the test kills the run once the post has arrived
  int sendsAtService;    // messages the service stored
  QString fileState;     // "", "pending" or "sent"
};

// Counts posts that reached the service, including those left unanswered. The service's list of
// sends holds only stored messages, so the two can differ: a hanging post gives one here and none
// there.
int postsOf(const QJsonArray& log) {
  int posts = 0;
  for (const QJsonValue& e : log)
    if (e.toObject().value("method") == "POST" && e.toObject().value("path") == "/api/linkedin/send") ++posts;
  return posts;
}

class LinkedInCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.started());
    auto cloud = service.makeCloud(keyring.store());
    const QJsonObject credentials{{"email", StandInService::demoEmail}, {"password", StandInService::demoPassword}};
    account = runSync(cloud->json("/api/login", "POST", credentials)).value("account_id").toString();
    ASSERT_FALSE(account.isEmpty());
  }

  QStringList arguments(const QString& conversation, const QStringList& rest) const {
    return QStringList{service.origin().toString(), service.certificatesDirectory() + "/ca.pem", conversation} + rest;
  }

  // Runs the driver to its end; its report line.
  QJsonObject run(const QString& conversation, const QStringList& rest, bool* killed = nullptr) {
    // A helper that was killed before reporting prints nothing, and the returned object is then
    // empty.
    QProcess driver;
    driver.start(QStringLiteral(LINKEDIN_CRASH_DRIVER), arguments(conversation, rest));
    EXPECT_TRUE(driver.waitForStarted());
    EXPECT_TRUE(driver.waitForFinished(120000));
    if (killed) *killed = driver.exitStatus() == QProcess::CrashExit;
    const QByteArray out = driver.readAllStandardOutput();
    return QJsonDocument::fromJson(out.trimmed()).object();
  }

  StandInService service;
  MemoryCredentialStore keyring;
  QString account;
};

TEST_F(LinkedInCrash, KilledAtEveryStepOfASendNothingUncertainIsSentAgain) {
  const QString text = QStringLiteral("Crash-safe hello");
  // The rows follow the send from start to end. Once the receipt is written it stays pending until
  // the send is settled, even where the service already stored the message, because the killed
  // process could not record that outcome.
  const Row rows[] = {
      {"before the receipt is written", "begin", {}, false, 0, ""},
      {"after the receipt is written", "begun", {}, false, 0, "pending"},
      {"post held unanswered", "", QJsonArray{QJsonObject{{"method", "POST"}, {"path", "/api/linkedin/send"}, {"action", QJsonObject{{"hang", true}}}}}, true, 0, "pending"},
      {"post committed, reply lost", "replied", QJsonArray{QJsonObject{{"method", "POST"}, {"path", "/api/linkedin/send"}, {"action", QJsonObject{{"drop", true}}}}}, false, 1, "pending"},
      {"reply read, before settling", "replied", {}, false, 1, "pending"},
      {"after settling", "settled", {}, false, 1, "sent"},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Receipts of earlier rows stay in the account's file, so a conversation of its own lets each
    // row find its receipt.
    const QString conversation = QStringLiteral("li-chat-%1").arg(++index);
    service.control("POST", "/__control/reset");
    service.setFaults(row.faults);
    service.clearLog();

    // First run, killed.
    QProcess driver;
    // "never" matches none of the step names, so in that row the helper runs on until the test
    // kills it.
    driver.start(QStringLiteral(LINKEDIN_CRASH_DRIVER),
                 arguments(conversation, {"send", row.killWhenPosted ? "never" : row.step, text}));
    ASSERT_TRUE(driver.waitForStarted());
    if (row.killWhenPosted) {
      QElapsedTimer timer;
      timer.start();
      while (postsOf(service.log()) == 0 && timer.elapsed() < 30000) QThread::msleep(50);
      // The post has arrived but is held without an answer, so the kill falls while the outcome is
      // open.
      ASSERT_EQ(postsOf(service.log()), 1);
      driver.kill();
    }
    ASSERT_TRUE(driver.waitForFinished(60000));
    EXPECT_EQ(driver.exitStatus(), QProcess::CrashExit);

    const QJsonArray sends = service.control("GET", "/__control/linkedin/sends").value("sends").toArray();
    EXPECT_EQ(sends.size(), row.sendsAtService);
    const QList<LinkedInOutbox::Receipt> receipts = LinkedInOutbox::load(account);
    std::optional<LinkedInOutbox::Receipt> mine;
    for (const auto& r : receipts)
      if (r.conversation == conversation) mine = r;
    if (row.fileState.isEmpty()) {
      EXPECT_FALSE(mine);
    } else {
      ASSERT_TRUE(mine);
      EXPECT_EQ(mine->state, row.fileState);
      // A pending receipt keeps the text so that the composer can show it again; a settled one has
      // dropped it.
      EXPECT_EQ(mine->text, row.fileState == "pending" ? text : QString());
      for (const QJsonValue& s : sends) EXPECT_EQ(s.toObject().value("id").toString(), mine->id);
    }
    // Taken after the first run, so any increase belongs to the second.
    const int postsBefore = postsOf(service.log());

    // Second run: nothing is sent at start or on selecting; a pending receipt
    // locks the composer with its text; checking LinkedIn settles it.
    service.setFaults({});
    const bool pending = row.fileState == "pending";
    // Even in this mode the helper calls send() once, so an unchanged post count also shows that
    // the call did nothing.
    const QJsonObject look = run(conversation, pending ? QStringList{"look", "review"} : QStringList{"look"});
    EXPECT_EQ(look.value("outcome"), "looked");
    EXPECT_EQ(postsOf(service.log()), postsBefore);
    for (const QJsonValue& s : service.control("GET", "/__control/linkedin/sends").value("sends").toArray())
      EXPECT_EQ(s.toObject().value("posts").toInt(), 1);
    if (pending) {
      // Reviewed in the same run: pending gone, composer empty.
      EXPECT_FALSE(look.value("pending").toBool());
      EXPECT_EQ(look.value("reply").toString(), "");
      // Reviewing keeps the receipt under its id and changes its state, but removes the text.
      const auto after = LinkedInOutbox::load(account);
      bool reviewed = false;
      for (const auto& r : after)
        if (r.id == mine->id) reviewed = r.state == "reviewed" && r.text.isEmpty();
      EXPECT_TRUE(reviewed);
    } else {
      EXPECT_FALSE(look.value("pending").toBool());
      EXPECT_EQ(look.value("reply").toString(), "");
    }
  }

  // The mask 07777 also covers the set-id and sticky bits, so the modes must match exactly: only
  // the owner may read or write the file, or enter its directory.
  struct stat file {}, dir {};
  ASSERT_EQ(::stat(QFile::encodeName(LinkedInOutbox::filePath(account)).constData(), &file), 0);
  ASSERT_EQ(::stat(QFile::encodeName(AgentRuntime::accountDirectory(account)).constData(), &dir), 0);
  EXPECT_EQ(file.st_mode & 07777, 0600u);
  EXPECT_EQ(dir.st_mode & 07777, 0700u);
}

// The kill at "begun" comes after the receipt is written and before anything is posted. This
// second run does not review, so the lock and the restored text remain visible in its report.
TEST_F(LinkedInCrash, AfterACrashThePendingReceiptLocksTheComposerWithItsText) {
  service.control("POST", "/__control/reset");
  bool killed = false;
  run("li-chat-7", {"send", "begun", "Locked text"}, &killed);
  EXPECT_TRUE(killed);
  const QJsonObject look = run("li-chat-7", {"look"});
  EXPECT_TRUE(look.value("pending").toBool());
  EXPECT_EQ(look.value("reply").toString(), "Locked text");
  EXPECT_EQ(look.value("pendingText").toString(), "Locked text");
  EXPECT_FALSE(look.value("sending").toBool());
  EXPECT_EQ(postsOf(service.log()), 0);
}

}  // namespace
