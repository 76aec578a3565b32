// The owner-only folder maker and reader, write-once receipts and the
// preferences' writes. This binary replaces fsync(2) with
// a recording pass-through (support/fsync_recorder.h), so it can tell which
// directories were flushed before makePrivateDirectories returned; the files
// and directories themselves are real.
#include "platform/gui_thread_disk.h"
#include "platform/private_directory.h"
#include "platform/private_file.h"
#include "platform/user_defaults.h"
#include "platform/write_once.h"
#include "support/fsync_recorder.h"
#include "support/setup_writes.h"
#include "support/temporary_home.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <system_error>
#include <thread>

using namespace sylvarin;
namespace support = sylvarin::testing;
using support::SetupWrites;
using support::syncedDuring;

namespace {

unsigned modeOf(const QString& path) {
  struct stat st {};
  EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
  return st.st_mode & 07777;
}

// Runs `work` as the GUI thread runs what it does for the user: from an
// event (here the queued call a coroutine is resumed by).
void onGuiThreadEvent(const std::function<void()>& work) {
  QMetaObject::invokeMethod(QCoreApplication::instance(), work, Qt::QueuedConnection);
  QCoreApplication::sendPostedEvents();
}

}  // namespace

TEST(MakePrivateDirectories, EveryNewEntryIsFlushedBeforeItReturns) {
  const SetupWrites writerUnderTest;
  struct Row {
    const char* name;
    QStringList existing;  // made beforehand, under the base
    QString path;          // under the base
    QStringList flushed;   // under the base; "" is the base itself
  };
  const Row rows[] = {
      {"a fresh chain", {}, "a/b/c", {"", "a", "a/b", "a/b/c"}},
      {"one new level", {"a/b"}, "a/b/c", {"a/b", "a/b/c"}},
      // Left unflushed by a crash before, perhaps: flushed again.
      {"nothing new", {"a/b/c"}, "a/b/c", {"a/b", "a/b/c"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const QString base = support::makePrivateDirectory(QStringLiteral("durable"));
    for (const QString& existing : row.existing) ASSERT_TRUE(QDir().mkpath(base + u'/' + existing));
    const QStringList flushed = syncedDuring([&] { makePrivateDirectories(base + u'/' + row.path); });
    QStringList expected;
    for (const QString& relative : row.flushed) expected.append(relative.isEmpty() ? base : base + u'/' + relative);
    for (const QString& directory : expected)
      EXPECT_TRUE(flushed.contains(directory)) << directory.toStdString() << " in " << flushed.join(u' ').toStdString();
    EXPECT_EQ(flushed.size(), expected.size()) << flushed.join(u' ').toStdString();
    EXPECT_TRUE(QFileInfo(base + u'/' + row.path).isDir());
  }
}

// An account's folder is asked for before every draft save: once this
// process has made it durable, asking again flushes nothing, and one removed
// meanwhile is made and flushed again.
TEST(MakePrivateDirectories, AskedForAgainWithNothingToMakeItFlushesNothing) {
  const SetupWrites writerUnderTest;
  const QString base = support::makePrivateDirectory(QStringLiteral("durable-again"));
  const QString path = base + QStringLiteral("/Accounts/account");
  makePrivateDirectories(path);
  const QStringList again = syncedDuring([&] { makePrivateDirectories(path); });
  EXPECT_TRUE(again.isEmpty()) << again.join(u' ').toStdString();
  const QStringList deeper = syncedDuring([&] { makePrivateDirectories(path + QStringLiteral("/drafts")); });
  EXPECT_EQ(deeper, QStringList({path, path + QStringLiteral("/drafts")}));
  ASSERT_TRUE(QDir(path).removeRecursively());
  const QStringList remade = syncedDuring([&] { makePrivateDirectories(path); });
  EXPECT_EQ(remade, QStringList({base + QStringLiteral("/Accounts"), path}));
}

TEST(MakePrivateDirectories, NewDirectoriesAreOwnerOnlyWhateverTheUmask) {
  const SetupWrites writerUnderTest;
  const QString base = support::makePrivateDirectory(QStringLiteral("modes"));
  ASSERT_EQ(::mkdir(QFile::encodeName(base + "/shared").constData(), 0755), 0);
  ASSERT_EQ(::chmod(QFile::encodeName(base + "/shared").constData(), 0755), 0);
  for (const mode_t mask : {mode_t(0), mode_t(0777)}) {
    const mode_t before = ::umask(mask);
    makePrivateDirectories(base + QStringLiteral("/shared/m%1/n").arg(mask));
    ::umask(before);
    EXPECT_EQ(modeOf(base + QStringLiteral("/shared/m%1").arg(mask)), 0700u);
    EXPECT_EQ(modeOf(base + QStringLiteral("/shared/m%1/n").arg(mask)), 0700u);
  }
  EXPECT_EQ(modeOf(base + "/shared"), 0755u);  // existing ones are left alone
}

TEST(MakePrivateDirectories, APathThatIsNotADirectoryThrows) {
  const QString base = support::makePrivateDirectory(QStringLiteral("refused"));
  support::writeFile(base + "/file", "x");
  struct Row {
    const char* name;
    QString path;
    int error;
  };
  const Row rows[] = {
      {"the path is a file", base + "/file", ENOTDIR},
      {"a file on the way", base + "/file/below", ENOTDIR},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      makePrivateDirectories(row.path);
      ADD_FAILURE() << "expected a refusal";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code().value(), row.error);
    }
  }
}

TEST(PrivateFileRead, TellsAMissingFileFromOneNotToTrust) {
  const QString base = support::makePrivateDirectory(QStringLiteral("reads"));
  const QByteArray path = QFile::encodeName(base + "/file");
  using Status = PrivateFile::Status;
  struct Row {
    const char* name;
    std::function<void()> place;  // makes base/file
    qint64 maximum;
    Status status;
  };
  const auto plain = [&] { support::writeFile(base + "/file", "receipt"); };
  const Row rows[] = {
      {"an owner-only file", plain, 1024, Status::Read},
      {"exactly the maximum", plain, 7, Status::Read},
      {"one byte over", plain, 6, Status::Refused},
      {"nothing there", [] {}, 1024, Status::Missing},
      {"group readable", [&] { support::writeFile(base + "/file", "receipt", 0640); }, 1024, Status::Refused},
      {"a second link",
       [&] {
         plain();
         ASSERT_EQ(::link(path.constData(), (path + ".link").constData()), 0);
       },
       1024, Status::Refused},
      {"a link to a good file",
       [&] {
         support::writeFile(base + "/target", "receipt");
         ASSERT_EQ(::symlink((path.left(path.lastIndexOf('/')) + "/target").constData(), path.constData()), 0);
       },
       1024, Status::Refused},
      {"a dangling link", [&] { ASSERT_EQ(::symlink("/nonexistent", path.constData()), 0); }, 1024, Status::Refused},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.constData(), 0600), 0); }, 1024, Status::Refused},
      {"a directory", [&] { ASSERT_EQ(::mkdir(path.constData(), 0700), 0); }, 1024, Status::Refused},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ::unlink(path.constData());
    ::unlink((path + ".link").constData());
    ::rmdir(path.constData());
    row.place();
    const PrivateFile file = PrivateFile::read(base + "/file", row.maximum);
    EXPECT_EQ(file.status, row.status);
    EXPECT_EQ(file.bytes, row.status == Status::Read ? QByteArray("receipt") : QByteArray());
  }
}

namespace {

QStringList entriesOf(const QString& folder) {
  return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

}  // namespace

TEST(WriteOnce, CreatesTheWholeFileDurablyOrLeavesATakenNameAlone) {
  const SetupWrites writerUnderTest;
  using Publish = WriteOnce::Outcome (*)(const QString&, const QString&, const QByteArray&);
  struct Row {
    const char* name;
    Publish publish;
  };
  const Row rows[] = {
      {"moved without replacing", &WriteOnce::publish},
      {"linked where the file system cannot", &WriteOnce::detail::publishByLink},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const QString base = support::makePrivateDirectory("write-once");
    const QString path = base + "/receipt.json";
    QStringList flushed;
    WriteOnce::Outcome outcome{};
    flushed = syncedDuring([&] { outcome = row.publish(base, "receipt.json", "first"); });
    EXPECT_EQ(outcome, WriteOnce::Outcome::created);
    const PrivateFile file = PrivateFile::read(path, 1024);
    EXPECT_EQ(file.status, PrivateFile::Status::Read);  // 0600, one link, ours
    EXPECT_EQ(file.bytes, QByteArray("first"));
    // The bytes were synced (under their temporary name), then the folder.
    ASSERT_EQ(flushed.size(), 2);
    EXPECT_TRUE(flushed[0].startsWith(base + "/.write-once-")) << flushed[0].toStdString();
    EXPECT_EQ(flushed[1], base);
    EXPECT_EQ(entriesOf(base), QStringList{"receipt.json"});

    EXPECT_EQ(row.publish(base, "receipt.json", "second"), WriteOnce::Outcome::exists);
    EXPECT_EQ(PrivateFile::read(path, 1024).bytes, QByteArray("first"));
    EXPECT_EQ(entriesOf(base), QStringList{"receipt.json"});
  }
}

TEST(WriteOnce, AnythingUnderTheNameCountsAsTaken) {
  const QString base = support::makePrivateDirectory("write-once-taken");
  const QByteArray link = QFile::encodeName(base + "/link.json");
  ASSERT_EQ(::symlink("/nonexistent-target", link.constData()), 0);
  EXPECT_EQ(WriteOnce::publish(base, "link.json", "x"), WriteOnce::Outcome::exists);
  EXPECT_FALSE(QFileInfo::exists("/nonexistent-target"));  // never followed
  ASSERT_EQ(::mkdir(QFile::encodeName(base + "/folder.json").constData(), 0700), 0);
  EXPECT_EQ(WriteOnce::publish(base, "folder.json", "x"), WriteOnce::Outcome::exists);
  EXPECT_EQ(entriesOf(base).size(), 2);
}

TEST(WriteOnce, RefusesBadNamesAndFoldersWithoutLeavingAnything) {
  const QString base = support::makePrivateDirectory("write-once-bad");
  for (const QString& name : {QString(), QStringLiteral("."), QStringLiteral(".."), QStringLiteral("a/b"),
                              QStringLiteral("nul") + QChar(0)}) {
    EXPECT_THROW(WriteOnce::publish(base, name, "x"), std::system_error);
  }
  EXPECT_THROW(WriteOnce::publish(base + "/missing", "r.json", "x"), std::system_error);
  const QString target = support::makePrivateDirectory("write-once-target");
  ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(base + "/linked").constData()), 0);
  EXPECT_THROW(WriteOnce::publish(base + "/linked", "r.json", "x"), std::system_error);
  EXPECT_EQ(entriesOf(base), QStringList{"linked"});
  EXPECT_TRUE(entriesOf(target).isEmpty());
}

// The preferences are set per keystroke and per mouse move: in memory at
// once, on the disk from the store's own thread, and not at all when nothing
// changed.
TEST(UserDefaultsWrites, NoChangeIsSyncedOnTheThreadThatMadeIt) {
  const QString path = support::makePrivateDirectory("preferences") + "/preferences.json";
  UserDefaults defaults(path);
  const QStringList here = support::syncedHereDuring([&] {
    for (int i = 0; i < 10; ++i) {
      defaults.set("chat-sidebar-width", 245.0 + i);
      defaults.set("forest", i % 2 == 0);
    }
  });
  EXPECT_TRUE(here.isEmpty()) << here.join(u' ').toStdString();
  EXPECT_EQ(defaults.doubleValue("chat-sidebar-width"), 254.0);
  defaults.flush();
  const UserDefaults reopened(path);
  EXPECT_EQ(reopened.doubleValue("chat-sidebar-width"), 254.0);
  EXPECT_EQ(reopened.boolValue("forest"), false);
}

TEST(UserDefaultsWrites, AValueSetToWhatItIsWritesNothing) {
  const QString path = support::makePrivateDirectory("preferences-same") + "/preferences.json";
  UserDefaults defaults(path);
  defaults.set("forest", true);
  defaults.set("chat-sidebar-width", 300.0);
  defaults.set("model-provider:a", QStringLiteral("Custom API"));
  defaults.flush();
  const QStringList flushed = support::syncedDuring([&] {
    defaults.set("forest", true);
    defaults.set("chat-sidebar-width", 300);  // the same number
    defaults.set("model-provider:a", QStringLiteral("Custom API"));
    defaults.remove("never-set");
    defaults.flush();
  });
  EXPECT_TRUE(flushed.isEmpty()) << flushed.join(u' ').toStdString();
  // A changed type is a change.
  const QStringList retyped = support::syncedDuring([&] {
    defaults.set("chat-sidebar-width", QStringLiteral("300"));
    defaults.flush();
  });
  EXPECT_FALSE(retyped.isEmpty());
  EXPECT_EQ(UserDefaults(path).stringValue("chat-sidebar-width"), QStringLiteral("300"));
}

// Past the application object no thread of ours may still write with Qt:
// stopping the writer writes what it holds, and later changes (late in the
// ordered shutdown) reach the disk before `set` returns, with the folder
// synced after the rename.
TEST(UserDefaultsWrites, AStoppedWriterLeavesLaterChangesWrittenWhereTheyAreMade) {
  const QString folder = support::makePrivateDirectory("preferences-stopped");
  const QString path = folder + "/preferences.json";
  UserDefaults defaults(path);
  defaults.set("forest", true);
  defaults.stopWriter();
  EXPECT_EQ(UserDefaults(path).boolValue("forest"), true);
  const QStringList here = support::syncedHereDuring([&] { defaults.set("motion", false); });
  EXPECT_EQ(UserDefaults(path).boolValue("motion"), false);
  EXPECT_TRUE(here.contains(QFileInfo(folder).canonicalFilePath())) << here.join(u' ').toStdString();
}

// Every test program reports a syncing writer that runs on the GUI thread as
// a failure of the running case; a worker's flush and one the caller allowed
// are not reported.
TEST(GuiThreadDisk, ASyncingWriterOnTheGuiThreadFailsTheRunningCase) {
  const QString base = support::makePrivateDirectory("gui-thread");
  // Each write is made three times (on the GUI thread, on a worker, allowed),
  // each time one that syncs.
  const struct Row {
    const char* writer;
    std::function<void(int)> write;
  } rows[] = {
      {"makePrivateDirectories", [&](int n) { makePrivateDirectories(base + "/new-" + QString::number(n) + "/deeper"); }},
      {"removeDurably", [&](int n) { removeDurably(base + "/gone-" + QString::number(n)); }},
      {"WriteOnce::publish", [&](int n) { WriteOnce::publish(base, "receipt-" + QString::number(n), "{}"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.writer);
    EXPECT_NONFATAL_FAILURE(onGuiThreadEvent([&] { row.write(0); }),
                            std::string(row.writer) + " synced to the disk on the GUI thread");
    onGuiThreadEvent([&] { std::thread(row.write, 1).join(); });
    onGuiThreadEvent([&] {
      const GuiThreadDisk::Allowance allowed("the test asks for it");
      row.write(2);
    });
    // A test's own setup files, written straight from its body, are not.
    SetupWrites::around([&] { row.write(3); });
  }
  for (const int n : {0, 1, 2, 3}) {
    EXPECT_TRUE(QFileInfo(base + "/new-" + QString::number(n) + "/deeper").isDir());
    EXPECT_TRUE(QFileInfo(base + "/receipt-" + QString::number(n)).isFile());
  }
}

// A call a test makes straight into the program (a state object's method
// that writes before its first wait, a constructor that writes) runs on the
// GUI thread as it does for the user, outside any event: its sync is reported
// all the same. A test's own setup writes say so, and only they are covered.
TEST(GuiThreadDisk, ASyncMadeFromATestBodysDirectCallIsReported) {
  const QString base = support::makePrivateDirectory("gui-thread-direct");
  EXPECT_NONFATAL_FAILURE(makePrivateDirectories(base + "/direct/deeper"),
                          "makePrivateDirectories synced to the disk on the GUI thread");
  EXPECT_NONFATAL_FAILURE(WriteOnce::publish(base, "receipt", "{}"),
                          "WriteOnce::publish synced to the disk on the GUI thread");
  {
    const SetupWrites setup;
    WriteOnce::publish(base, "setup", "{}");
    // What an event runs meanwhile is the program at work.
    EXPECT_NONFATAL_FAILURE(onGuiThreadEvent([&] { WriteOnce::publish(base, "evented", "{}"); }),
                            "WriteOnce::publish synced to the disk on the GUI thread");
  }
  EXPECT_NONFATAL_FAILURE(removeDurably(base + "/setup"), "removeDurably synced to the disk on the GUI thread");
  EXPECT_TRUE(QFileInfo(base + "/direct/deeper").isDir());
  EXPECT_TRUE(QFileInfo(base + "/receipt").isFile());
  EXPECT_FALSE(QFileInfo::exists(base + "/setup"));
}

// Preferences are set on the GUI thread and written from their own thread.
TEST(GuiThreadDisk, PreferencesSetOnTheGuiThreadAreNotReported) {
  const QString path = support::makePrivateDirectory("gui-thread-preferences") + "/preferences.json";
  UserDefaults defaults(path);
  onGuiThreadEvent([&] {
    defaults.set("forest", true);
    defaults.flush();
  });
  EXPECT_TRUE(UserDefaults(path).boolValue("forest"));
}
