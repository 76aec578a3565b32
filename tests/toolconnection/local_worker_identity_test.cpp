/*
 * Checks how a worker's id is created in a folder, read back, and refused when its file or lock is
 * not as expected. The tests work on real files in private folders, because permissions, links and
 * exact bytes all decide the outcome. Refusals are compared by message and must leave the stored
 * content alone, and two child processes show that a simultaneous first load settles on one id.
 */
#include "cloud/sylvarin_error.h"
#include "platform/strict_uuid.h"
#include "support/temporary_home.h"
#include "toolconnection/local_worker_identity.h"
#include "support/setup_writes.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace sylvarin;
using sylvarin::testing::SetupWrites;
using sylvarin::testing::makePrivateDirectory;
using sylvarin::testing::writeFile;

namespace {

// Success returns a marker that equals no expected message, so a row that loads by mistake fails
// with a readable difference. Other exception types pass through to the test.
QString loadFailure(const QString& directory) {
  try {
    LocalWorkerIdentity::load(directory);
  } catch (const SylvarinError& e) {
    return e.description();
  }
  return QStringLiteral("(loaded)");
}

QByteArray path(const QString& directory, const char* name) {
  return QFile::encodeName(directory + u'/' + QLatin1String(name));
}

const QString review = QStringLiteral("This local worker's saved identity needs review.");

}  // namespace

TEST(LocalWorkerIdentity, MadeOnceThenReadBack) {
  const SetupWrites writerUnderTest;
  const QString directory = makePrivateDirectory();
  const QString id = LocalWorkerIdentity::load(directory);
  EXPECT_TRUE(isStrictUuid(id)) << id.toStdString();
  EXPECT_EQ(LocalWorkerIdentity::load(directory), id);
  for (const char* name : {"worker-id", "worker-id.lock"}) {
    struct stat st {};
    ASSERT_EQ(::stat(path(directory, name).constData(), &st), 0) << name;
    // The mask drops the file type bits, leaving the permissions: owner read and write, nothing
    // for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  QFile file(directory + QStringLiteral("/worker-id"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  // The file is the bare id with no line end, which is why a 37-byte file is refused below.
  EXPECT_EQ(file.readAll(), id.toLatin1());
}

TEST(LocalWorkerIdentity, RefusesAndNeverRepairs) {
  // A valid id, so rows that store it unchanged can fail only because of the link or the mode.
  const QString canonical = QStringLiteral("1b4e28ba-2fa1-41d2-883f-0016d3cca427");
  const struct {
    const char* name;
    std::function<void(const QString&)> prepare;
    QString failure;
  } rows[] = {
      {"upper case", [&](const QString& d) { writeFile(d + "/worker-id", canonical.toUpper().toLatin1()); }, review},
      {"a line end (37 bytes)", [&](const QString& d) { writeFile(d + "/worker-id", canonical.toLatin1() + '\n'); },
       review},
      {"empty, as a failed save leaves it", [](const QString& d) { writeFile(d + "/worker-id", QByteArray()); },
       review},
      {"braces", [](const QString& d) { writeFile(d + "/worker-id", QByteArray("{1b4e28ba-2fa1-41d2-883f-0016d3cc}")); },
       review},
      {"36 bytes that are not UTF-8",
       [](const QString& d) { writeFile(d + "/worker-id", QByteArray(36, char(0xff))); }, review},
      {"identity as a link",
       [&](const QString& d) {
         // The target holds a valid id, so the refusal comes from the link and not from the
         // content.
         writeFile(d + "/target", canonical.toLatin1());
         ::symlink(path(d, "target").constData(), path(d, "worker-id").constData());
       },
       QStringLiteral("Could not read this local worker's identity.")},
      {"lock as a link",
       [&](const QString& d) {
         writeFile(d + "/target", QByteArray());
         ::symlink(path(d, "target").constData(), path(d, "worker-id.lock").constData());
       },
       QStringLiteral("Could not lock this local worker's identity.")},
      {"identity readable by the group",
       [&](const QString& d) { writeFile(d + "/worker-id", canonical.toLatin1(), 0640); },
       QStringLiteral("Could not verify this local worker's identity.")},
      {"identity with a second link",
       [&](const QString& d) {
         // Both names share one inode, so its link count is 2 although the content and path look
         // normal.
         writeFile(d + "/worker-id", canonical.toLatin1());
         ::link(path(d, "worker-id").constData(), path(d, "copy").constData());
       },
       QStringLiteral("Could not verify this local worker's identity.")},
      {"lock readable by others", [](const QString& d) { writeFile(d + "/worker-id.lock", QByteArray(), 0604); },
       QStringLiteral("Could not verify this local worker's identity lock.")},
  };
  for (const auto& row : rows) {
    const QString directory = makePrivateDirectory();
    row.prepare(directory);
    QFile before(directory + QStringLiteral("/worker-id"));
    // "(none)" stands for a file that cannot be opened. In the lock rows no identity exists
    // beforehand, so the same value afterwards shows that the refused load did not create one.
    const QByteArray kept = before.open(QIODevice::ReadOnly) ? before.readAll() : QByteArray("(none)");
    before.close();
    EXPECT_EQ(loadFailure(directory), row.failure) << row.name;
    // The second load must fail alike: had the first one replaced the bad file, this one would
    // return "(loaded)".
    EXPECT_EQ(loadFailure(directory), row.failure) << row.name << " (again)";
    QFile after(directory + QStringLiteral("/worker-id"));
    EXPECT_EQ(after.open(QIODevice::ReadOnly) ? after.readAll() : QByteArray("(none)"), kept) << row.name;
  }
  // The counterpart to the rows: the same id, written with the default mode, loads.
  const QString valid = makePrivateDirectory();
  writeFile(valid + "/worker-id", canonical.toLatin1());
  EXPECT_EQ(LocalWorkerIdentity::load(valid), canonical);
}

TEST(LocalWorkerIdentity, TwoProcessesRacingInAFreshFolderAgree) {
  for (int round = 0; round < 5; ++round) {
    // Each round needs a new folder, since only the first load in a folder has an id to create.
    const QString directory = makePrivateDirectory();
    QProcess a;
    QProcess b;
    a.start(QStringLiteral(SYLVARIN_TOOLCONNECTION_CHILD), {QStringLiteral("worker-id"), directory});
    // Both children are started before either is waited for, so that their loads can overlap.
    b.start(QStringLiteral(SYLVARIN_TOOLCONNECTION_CHILD), {QStringLiteral("worker-id"), directory});
    ASSERT_TRUE(a.waitForFinished(30'000));
    ASSERT_TRUE(b.waitForFinished(30'000));
    const QString first = QString::fromUtf8(a.readAllStandardOutput()).trimmed();
    const QString second = QString::fromUtf8(b.readAllStandardOutput()).trimmed();
    // Two children that failed with no output would still compare equal; this check rules that
    // out.
    EXPECT_TRUE(isStrictUuid(first)) << first.toStdString();
    EXPECT_EQ(first, second);
    // Loading once more here shows that the id both printed is also the one saved.
    EXPECT_EQ(LocalWorkerIdentity::load(directory), first);
  }
}
