// The crash matrix of the Mail request and approval receipts, with real
// processes: a program that runs one request is killed at a boundary (by
// itself, or while the stand-in holds the request or its committed reply),
// or loses the reply; a second run on the same home retries. Every row: one
// request id for all sends, the service applied it once, nothing left.
#include "mail_service_fixture.h"

#include "platform/sha256.h"
#include "support/temporary_home.h"

#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <sys/stat.h>

using namespace sylvarin;
using namespace sylvarin::testing;

namespace {

// The first run ends in one of four ways. With self the child ends at its own kill point, with
// hang and hold the parent kills it while the service withholds something, and with drop the child
// survives and reports an error. none marks the undisturbed retry.
enum class Stop { none, self, hang, hold, drop };

struct Row {
  const char* name;
  Stop stop;
  const char* at;  // the child's own kill point, for Stop::self
};

// Each run is a new process, so the files under home are all that can carry a request id from the
// first run to the second. The service's log and executions are the evidence the tests read
// afterwards.
class MailCrash : public MailServiceTest {
 protected:
  // The framework calls this once and the matrix tests call it again for each row, so everything
  // here has to bear being repeated on one fixture object.
  void SetUp() override {
    MailServiceTest::SetUp();
    home = makePrivateDirectory(QStringLiteral("crash-home"));
    ca = home + QStringLiteral("/ca.pem");
    QFile f(ca);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    for (const QSslCertificate& c : service->authority()) f.write(c.toPem());
    f.close();
    // This path has to match what the child derives from XDG_DATA_HOME, which run() sets to
    // home/data. If the two drift apart, childFile() reads "(missing)" and a damaged file written
    // here goes unnoticed by the child.
    childDirectory = home + QStringLiteral("/data/Sylvarin/Accounts/") + sha256Hex(account.toUtf8());
    ASSERT_TRUE(QDir().mkpath(childDirectory));
    ::chmod(QFile::encodeName(childDirectory).constData(), 0700);
  }
  void TearDown() override {
    // A failed assertion can end a test with a fault still set or a request still held, so both
    // are undone here.
    service->setFaults({});
    release();
  }
  void release() { service->control("POST", QStringLiteral("/__control/release")); }

  // Runs the child once; `path` is the POST the row's fault or wait is about.
  QString run(const QString& scenario, const Row& row, const QString& path, const QJsonObject& draft = {}) {
    // HOME and the XDG directories lie inside the test's home, which keeps the child's files
    // between two runs and away from the user's own. The offscreen platform lets it run without a
    // display.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home);
    env.insert("XDG_DATA_HOME", home + "/data");
    env.insert("XDG_CONFIG_HOME", home + "/config");
    env.insert("XDG_CACHE_HOME", home + "/cache");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    const QJsonObject fault{{"method", "POST"}, {"path", path}};
    // Stop::self and Stop::none install no fault, so for them the service answers normally.
    if (row.stop == Stop::hang || row.stop == Stop::hold || row.stop == Stop::drop) {
      QJsonObject f = fault;
      f.insert("action", QJsonObject{{row.stop == Stop::hang ? "hang" : row.stop == Stop::hold ? "hold" : "drop", true}});
      // The network layer may repeat a POST whose connection closed without a reply. With times 0
      // the fault stays until it is cleared, so such a repeat loses its reply too.
      if (row.stop == Stop::drop) f.insert("times", 0);
      service->setFaults(QJsonArray{f});
    }
    QProcess child;
    child.setProcessEnvironment(env);
    // The arguments are positional: origin, authority file, scenario, kill point and the draft as
    // compact JSON. A scenario without a draft passes "{}".
    child.start(QStringLiteral(SYLVARIN_MAIL_CRASH_CHILD),
                {service->origin().toString(), ca, scenario, row.stop == Stop::self ? row.at : "none",
                 QString::fromUtf8(QJsonDocument(draft).toJson(QJsonDocument::Compact))});
    EXPECT_TRUE(child.waitForStarted(10000));
    // The kill has to wait until the service has logged the POST, or the row would test an earlier
    // boundary than its name says. The wait is at most 300 times 50 ms, which is 15 seconds. A
    // matching POST left in the log would end it at once, so callers clear the log first.
    if (row.stop == Stop::hang || row.stop == Stop::hold) {
      for (int i = 0; i < 300 && posts(path).isEmpty(); ++i) QThread::msleep(50);
      EXPECT_FALSE(posts(path).isEmpty()) << row.name;
      // On Unix this is SIGKILL, so no handler or destructor in the child gets to tidy up.
      child.kill();
    }
    EXPECT_TRUE(child.waitForFinished(60000));
    // Faults go only after the child has ended. Cleared earlier, a repeated POST could get its
    // reply and the row would no longer lose it.
    service->setFaults({});
    release();
    const QString out = QString::fromUtf8(child.readAllStandardOutput()).trimmed();
    // QProcess reports death by a signal as CrashExit, whether the child or the parent sent it.
    // Otherwise the result is the child's own word, "ok" or "error: " with a text.
    if (child.exitStatus() == QProcess::CrashExit) return QStringLiteral("(killed)");
    return out;
  }
  // Repeats collapse, so sends with ids A, A, A give a size of 1 and A, B give 2. No POST at all
  // gives 0, which also fails a check for exactly one.
  QStringList requestIds(const QString& path) {
    QStringList ids;
    for (const QJsonObject& p : posts(path)) ids.append(bodyOf(p).value("request_id").toString());
    ids.removeDuplicates();
    return ids;
  }
  // Counts what the service carried out, as opposed to how often it was asked.
  int executions(const QString& kind) {
    int n = 0;
    for (const QJsonValue& e : service->control("GET", "/__control/executions/all").value("executions").toArray())
      if (e.toObject().value("kind").toString() == kind) ++n;
    return n;
  }
  // The "(missing)" text keeps an absent file apart from an empty one. A check for "{}" therefore
  // also proves that the file was written.
  QByteArray childFile(const QString& name) {
    QFile f(childDirectory + u'/' + name);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
  }
  // The stored draft is also what is returned, so the child approves or revises exactly the id,
  // revision and content hash that the service knows.
  QJsonObject draft() {
    const QJsonObject d{{"id", "0d0d0d0d-2222-4222-8333-444444444444"},
                        {"revision", 1},
                        {"content_hash", QString(64, u'c')},
                        {"state", "awaiting_approval"},
                        {"sender_ready", true},
                        {"message", QJsonObject{{"from", "owner@sylvarin.test"}, {"to", QJsonArray{"a@mail.test"}},
                                                {"subject", "Terms"}, {"body", "Hello."}}}};
    service->control("PUT", "/__control/mail/drafts", {{"mailbox", "gmail"}, {"drafts", QJsonArray{d}}});
    return d;
  }

  QString home, ca, childDirectory;
};

// The rows follow a request in time, from before the POST to after the reply. The approval test
// has its own list because its first kill point is called "recorded" instead of "saved".
const QList<Row> requestRows = {
    {"intent saved before the POST", Stop::self, "saved"},
    {"request held", Stop::hang, ""},
    {"committed, reply held", Stop::hold, ""},
    {"committed, reply lost", Stop::drop, ""},
    {"reply in hand before the settling write", Stop::self, "replied"},
};

// In the "saved" row the first run leaves an intent and no POST, and the retry sends it. In the
// "drop" row the service has already applied the request, so the retry must repeat the same id and
// the scan count must stay at 1.
TEST_F(MailCrash, AStartIsAppliedOnceWhereverItStops) {
  const QString path = QStringLiteral("/api/native/mail/review");
  for (const Row& row : requestRows) {
    SCOPED_TRACE(row.name);
    SetUp();
    service->clearLog();
    const QString first = run("start", row, path);
    // Killed, or (reply lost) failed with the transport's error.
    EXPECT_TRUE(first == "(killed)" || first.startsWith("error: ")) << first.toStdString();
    // Losing the reply is the one row in which the child lives on to report an error.
    if (row.stop != Stop::drop) {
      EXPECT_EQ(first, "(killed)");
    }
    EXPECT_EQ(run("start", {"retry", Stop::none, ""}, path), "ok");
    EXPECT_EQ(requestIds(path).size(), 1);
    EXPECT_EQ(executions("mail_review:scan"), 1);
    // An empty object means that the retry settled the saved request and took it out of the file.
    EXPECT_EQ(childFile("native-mail-requests.json"), QByteArray("{}"));
    // Executions and log entries would otherwise add up from row to row and spoil the counts of
    // one.
    service->control("POST", "/__control/reset");
    service->clearLog();
  }
}

TEST_F(MailCrash, AStopIsAppliedOnceWhereverItStops) {
  const QString path = QStringLiteral("/api/native/mail/review");
  for (const Row& row : requestRows) {
    SCOPED_TRACE(row.name);
    SetUp();
    // The run id is chosen here so that the checks below can tell whether a retry still names the
    // run the first attempt meant to stop.
    const QString reviewRun = QUuid::createUuid().toString(QUuid::WithoutBraces);
    service->control("PUT", "/__control/mail/review", {{"mailbox", "gmail"}, {"enabled", true}, {"run", reviewRun}});
    service->clearLog();
    const QString first = run("stop", row, path);
    EXPECT_TRUE(first == "(killed)" || first.startsWith("error: ")) << first.toStdString();
    EXPECT_EQ(run("stop", {"retry", Stop::none, ""}, path), "ok");
    const QStringList ids = requestIds(path);
    EXPECT_EQ(ids.size(), 1);
    // Goes through the sends of both runs, since a retry with the right request id but another run
    // or value would be a different request.
    for (const QJsonObject& post : posts(path)) {
      EXPECT_EQ(bodyOf(post).value("enabled"), QJsonValue(false));
      EXPECT_EQ(bodyOf(post).value("run").toString(), reviewRun);
    }
    EXPECT_EQ(childFile("native-mail-requests.json"), QByteArray("{}"));
    service->control("POST", "/__control/reset");
  }
}

TEST_F(MailCrash, ARevisionIsAppliedOnceWhereverItStops) {
  for (const Row& row : requestRows) {
    SCOPED_TRACE(row.name);
    SetUp();
    const QJsonObject d = draft();
    const QString path = "/api/native/mail/review/drafts/" + d.value("id").toString() + "/regenerate";
    service->clearLog();
    // Not "ok" covers both outcomes of a first run, killed or failed with an error.
    EXPECT_NE(run("revise", row, path, d), "ok");
    EXPECT_EQ(run("revise", {"retry", Stop::none, ""}, path, d), "ok");
    EXPECT_EQ(requestIds(path).size(), 1);
    EXPECT_EQ(executions("mail_review:revision"), 1);
    EXPECT_EQ(childFile("native-mail-requests.json"), QByteArray("{}"));
    service->control("POST", "/__control/reset");
  }
}

TEST_F(MailCrash, AnApprovalSendsOneMailWhereverItStops) {
  const QList<Row> rows = {
      {"receipt recorded before the POST", Stop::self, "recorded"},
      {"request held", Stop::hang, ""},
      {"committed, reply held", Stop::hold, ""},
      {"committed, reply lost", Stop::drop, ""},
      {"reply in hand before the settle", Stop::self, "replied"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    service->control("PUT", "/__control/mail/settings", {{"keep_awaiting", true}});
    const QJsonObject d = draft();
    const QString path = "/api/mail-drafts/" + d.value("id").toString() + "/approve";
    service->clearLog();
    EXPECT_NE(run("approve", row, path, d), "ok");
    EXPECT_EQ(run("approve", {"retry", Stop::none, ""}, path, d), "ok");
    EXPECT_EQ(requestIds(path).size(), 1);
    // The mails are counted at the service, because the child's "ok" says nothing about a second
    // one.
    EXPECT_EQ(service->control("GET", "/__control/mail").value("mails").toArray().size(), 1);
    EXPECT_EQ(childFile("mail-action-receipts.json"), QByteArray("{}"));
    service->control("POST", "/__control/reset");
  }
}

// A file that cannot be read may still hold the id of an unfinished request. The child must
// therefore refuse to send and leave the bytes as they are, since starting afresh could apply that
// request twice.
TEST_F(MailCrash, ADamagedFileStaysAndNothingIsPosted) {
  // The text breaks off after the colon, so it does not parse as JSON.
  const QByteArray damaged = "{\"review:gmail\": ";
  writeFile(childDirectory + "/native-mail-requests.json", damaged);
  service->clearLog();
  EXPECT_TRUE(run("start", {"damaged", Stop::none, ""}, "/api/native/mail/review").startsWith("error: "));
  EXPECT_TRUE(posts("/api/native/mail/review").isEmpty());
  EXPECT_EQ(childFile("native-mail-requests.json"), damaged);

  const QJsonObject d = draft();
  // This one is valid JSON, but an array where the receipts are kept as an object, so the shape
  // has to be checked as well as the syntax.
  const QByteArray receipts = "[]";
  writeFile(childDirectory + "/mail-action-receipts.json", receipts);
  const QString path = "/api/mail-drafts/" + d.value("id").toString() + "/approve";
  EXPECT_EQ(run("approve", {"damaged", Stop::none, ""}, path, d),
            "error: Saved mail approval receipts could not be read. Their file has been preserved.");
  EXPECT_TRUE(posts(path).isEmpty());
  EXPECT_EQ(childFile("mail-action-receipts.json"), receipts);
}

}  // namespace
