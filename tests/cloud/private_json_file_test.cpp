/*
 * Exercises the writer of small private files against a real file system. Each test makes a folder
 * with mode 0700, spoils at most a few conditions, writes or cleans up, and then compares the
 * exact folder listing and file bytes. Refusals are recognised by one particular error, and the
 * listing shows whether anything was left behind. One test lowers a limit of the whole process and
 * must restore it before it goes on.
 */
#include "cloud/private_json_file.h"

#include "cloud/voza_error.h"
#include "support/setup_writes.h"
#include "support/temporary_home.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

using namespace sylvarin;
using sylvarin::testing::SetupWrites;

namespace {

// A file that cannot be opened gives a marker instead of empty bytes, so a missing file and an
// empty one compare differently.
QByteArray readAll(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return "<missing>";
  return file.readAll();
}

// Hidden entries must be listed because temporaries start with a dot, and `System` adds such
// things as dangling links. Sorting by name lets tests compare whole lists. A folder that does not
// exist gives an empty list.
QStringList entries(const QString& dir) {
  return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System, QDir::Name);
}

// The mode is set explicitly, so the tests start from exactly 0700 whatever the umask, and each
// changes only the condition it is about.
QString privateRoot() {
  const QString root = sylvarin::testing::makePrivateDirectory(QStringLiteral("private"));
  ::chmod(QFile::encodeName(root).constData(), 0700);
  return root;
}

// True only for the one expected error. No exception or another `VozaError` gives false, and an
// exception of any other type passes through and fails the test.
bool throwsInvalidResponse(const std::function<void()>& f) {
  try {
    f();
  } catch (const VozaError& error) {
    return error == VozaError::invalidResponse();
  }
  return false;
}

}  // namespace

TEST(PrivateJSONFile, RefusalsCreateNothing) {
  struct Row {
    const char* name;
    std::function<QString()> makeRoot;  // returns the root to write into
    QString fileName;
    qsizetype size;
  };
  const auto plain = [] { return privateRoot(); };
  // The size row is one byte past the limit; the limit itself is accepted in a later test. The NUL
  // name is built with an explicit length of 3, since otherwise the string would end at the NUL
  // and become a plain "a".
  const Row rows[] = {
      {"one byte over 1 MiB", plain, "state.json", PrivateJSONFile::maximumSize + 1},
      {"empty name", plain, "", 10},
      {"name with a slash", plain, "a/b", 10},
      {"name with NUL", plain, QString::fromUtf16(u"a\0b", 3), 10},
      {"group-readable root",
       [] {
         // Mode 0750 gives the group read and search but no write, so being readable by others is
         // enough for a refusal.
         const QString root = privateRoot();
         ::chmod(QFile::encodeName(root).constData(), 0750);
         return root;
       },
       "state.json", 10},
      {"other-writable root",
       [] {
         const QString root = privateRoot();
         ::chmod(QFile::encodeName(root).constData(), 0702);
         return root;
       },
       "state.json", 10},
      {"missing root", [] { return privateRoot() + "/missing"; }, "state.json", 10},
      {"root is a file",
       [] {
         const QString root = privateRoot() + "/file";
         QFile f(root);
         f.open(QIODevice::WriteOnly);
         return root;
       },
       "state.json", 10},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const QString root = row.makeRoot();
    const QString parent = QFileInfo(root).absolutePath();
    // Taken after the root is made and compared after the write, so a temporary file left by a
    // refused write would show up.
    const QStringList before = entries(root);
    EXPECT_TRUE(throwsInvalidResponse(
        [&] { PrivateJSONFile::write(QByteArray(row.size, 'x'), root, row.fileName); }));
    EXPECT_EQ(entries(root), before);
    (void)parent;
  }
}

TEST(PrivateJSONFile, SymlinkedRootIsRefused) {
  const QString target = privateRoot();
  const QString link = sylvarin::testing::TemporaryHome::path() + "/link-to-private";
  // `QFile::link` does not replace an existing entry, so a link left at this path would make the
  // next line fail.
  QFile::remove(link);
  ASSERT_TRUE(QFile::link(target, link));
  // The target is a valid private folder, so the link itself is the only reason for the refusal.
  EXPECT_TRUE(throwsInvalidResponse([&] { PrivateJSONFile::write("{}", link, QStringLiteral("state.json")); }));
  EXPECT_TRUE(entries(target).isEmpty());
}

TEST(PrivateJSONFile, ForeignOwnedRootIsRefused) {
  if (::getuid() != 0) GTEST_SKIP() << "changing a folder's owner needs root";
  const QString root = privateRoot();
  ASSERT_EQ(::chown(QFile::encodeName(root).constData(), 65534, 65534), 0);
  // As root the kernel would allow this write, so the refusal has to come from the ownership
  // check.
  EXPECT_TRUE(throwsInvalidResponse([&] { PrivateJSONFile::write("{}", root, QStringLiteral("state.json")); }));
  EXPECT_TRUE(entries(root).isEmpty());
}

TEST(PrivateJSONFile, WritesExactBytesPrivatelyAndLeavesNoTemporaryFile) {
  const SetupWrites writerUnderTest;
  const QString root = privateRoot();
  // Exactly the maximum size must pass. The bytes are not JSON either: the writer stores what it
  // is given without parsing it.
  const QByteArray max(PrivateJSONFile::maximumSize, 'm');
  PrivateJSONFile::write(max, root, QStringLiteral("state.json"));
  EXPECT_EQ(readAll(root + "/state.json"), max);

  PrivateJSONFile::write("{\"v\":2}", root, QStringLiteral("state.json"));
  // A short content over a 1 MiB one must leave no tail of the old file.
  EXPECT_EQ(readAll(root + "/state.json"), QByteArray("{\"v\":2}"));

  PrivateJSONFile::write(QByteArray(), root, QStringLiteral("empty.json"));
  // Empty data still creates a file; without one, `readAll` would return its marker.
  EXPECT_EQ(readAll(root + "/empty.json"), QByteArray());

  EXPECT_EQ(entries(root), (QStringList{"empty.json", "state.json"}));
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(root + "/state.json").constData(), &st), 0);
  // The mask includes the set-id and sticky bits, so the mode must be 0600 with nothing added. The
  // link count of 1 below shows that no second name for the file remains.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_nlink, 1u);
}

TEST(PrivateJSONFile, AFailedWriteKeepsTheOldContentAndRemovesTheTemporaryFile) {
  const SetupWrites writerUnderTest;
  const QString root = privateRoot();
  PrivateJSONFile::write("old", root, QStringLiteral("state.json"));

  // A file-size limit makes the write itself fail part-way (EFBIG).
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process; ignored, it lets the write return EFBIG, which the writer
  // can report.
  const auto previous = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered, so it can be raised again without privileges. At 4096 bytes,
  // the 64 KiB write has room to start but not to finish.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is kept in a variable so that the limit and the signal handler are restored before
  // any expectation can fail or print.
  const bool refused =
      throwsInvalidResponse([&] { PrivateJSONFile::write(QByteArray(64 * 1024, 'n'), root, "state.json"); });
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);

  EXPECT_TRUE(refused);
  EXPECT_EQ(readAll(root + "/state.json"), QByteArray("old"));
  EXPECT_EQ(entries(root), QStringList{"state.json"});
}

TEST(PrivateJSONFile, AConcurrentReaderSeesTheWholeOldOrTheWholeNewContent) {
  const SetupWrites writerUnderTest;
  const QString root = privateRoot();
  // The two contents differ in letter and in length, so a mixture or a cut-off copy equals
  // neither.
  const QByteArray a(64 * 1024, 'a');
  const QByteArray b(200 * 1024, 'b');
  PrivateJSONFile::write(a, root, QStringLiteral("state.json"));

  std::atomic_bool stop = false;
  std::atomic_int torn = 0;
  std::atomic_int reads = 0;
  std::thread reader([&] {
    while (!stop) {
      const QByteArray seen = readAll(root + "/state.json");
      // The file exists before the reader starts, so the "<missing>" marker counts as torn too:
      // the name must never vanish during a replacement.
      if (seen != a && seen != b) ++torn;
      ++reads;
    }
  });
  // Even rounds write `b` and odd rounds `a`, so with `a` already in place each of the 200 writes
  // really changes the content.
  for (int i = 0; i < 200; ++i) PrivateJSONFile::write(i % 2 ? a : b, root, QStringLiteral("state.json"));
  while (reads < 50) std::this_thread::yield();
  // At least 50 reads are done by now, so a torn count of zero cannot come from a reader that
  // hardly ran.
  stop = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(entries(root), QStringList{"state.json"});
}

TEST(PrivateJSONFile, RemovesOnlyTheTemporariesACrashLeftUnderItsPrefix) {
  const QString root = privateRoot();
  const QString outside = privateRoot();
  // A failed `ASSERT_TRUE` in here leaves only the lambda, not the test; the listing compared
  // later would then show the missing file.
  const auto make = [](const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
  };
  const QString uuid = QStringLiteral("6b6b6b6b-0000-4000-8000-000000000001");
  make(root + "/.t-" + uuid, "half a receipt");
  make(root + "/.t-6b6b6b6b-0000-4000-8000-000000000002", "");
  make(root + "/.t-6B6B6B6B-0000-4000-8000-000000000003", "not our spelling");
  make(root + "/.t-notes", "not a temporary");
  make(root + "/.other-" + uuid, "another writer's");
  make(root + "/state.json", "{}");
  make(outside + "/target", "kept");
  // A link and a folder with matching names: the name alone is not enough, only regular files are
  // removed.
  ASSERT_TRUE(QFile::link(outside + "/target", root + "/.t-6b6b6b6b-0000-4000-8000-000000000004"));
  ASSERT_TRUE(QDir(root).mkdir(".t-6b6b6b6b-0000-4000-8000-000000000005"));

  // The two are the lower-case names ending in 1 and 2, the empty one included. Upper-case digits,
  // a name without a UUID and another prefix do not match.
  EXPECT_EQ(PrivateJSONFile::removeTemporaries(root, QStringLiteral(".t-")), 2);
  EXPECT_EQ(entries(root), (QStringList{".other-" + uuid, ".t-6B6B6B6B-0000-4000-8000-000000000003",
                                        ".t-6b6b6b6b-0000-4000-8000-000000000004",
                                        ".t-6b6b6b6b-0000-4000-8000-000000000005", ".t-notes", "state.json"}));
  EXPECT_EQ(readAll(outside + "/target"), QByteArray("kept"));

  // A folder that is not private, or a link to one, is left alone.
  const QString shared = privateRoot();
  // This name would be removed in a private folder, so the 0 below comes from the folder's mode
  // alone.
  make(shared + "/.t-" + uuid, "x");
  ::chmod(QFile::encodeName(shared).constData(), 0755);
  EXPECT_EQ(PrivateJSONFile::removeTemporaries(shared, QStringLiteral(".t-")), 0);
  ::chmod(QFile::encodeName(shared).constData(), 0700);
  const QString link = sylvarin::testing::TemporaryHome::path() + "/link-to-temporaries";
  QFile::remove(link);
  // The folder is back at 0700 here, which leaves the link as the only reason to refuse.
  ASSERT_TRUE(QFile::link(shared, link));
  EXPECT_EQ(PrivateJSONFile::removeTemporaries(link, QStringLiteral(".t-")), 0);
  EXPECT_EQ(entries(shared), QStringList{".t-" + uuid});
}
