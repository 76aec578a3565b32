/*
 * Checks the reading and writing of private files by NativeWorkspaceCommand against a real file
 * system. Each test works in its own fixture directory, where files, links and other entries are
 * laid down with plain POSIX calls, so that mode and kind are exactly what the test names. The
 * call under test then either yields the exact bytes or is refused, and refusedAsInvalidResponse
 * turns that refusal into a boolean. Tests of writing read the result back, so they rely on the
 * reading rules checked first.
 */
#include "cloud/voza_error.h"
#include "support/setup_writes.h"
#include "support/temporary_home.h"
#include "workspace/native_workspace_command.h"

#include <QFile>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <limits>
#include <string>

namespace sylvarin {
namespace {

QByteArray path(const QString& p) { return QFile::encodeName(p); }

// O_EXCL makes a name used twice in one test fail here. An ASSERT in this helper ends only the
// helper, not the test that called it.
void makeFile(const QString& p, const QByteArray& content, mode_t mode) {
  const int fd = ::open(path(p).constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, content.constData(), size_t(content.size())), content.size());
  ::close(fd);
  // The mode is set afterwards because the umask trims what open is given but not what chmod sets.
  ASSERT_EQ(::chmod(path(p).constData(), mode), 0);
}

// A VozaError of another kind gives false, and so does a body that returns normally. Exceptions of
// other types pass through to the test.
bool refusedAsInvalidResponse(const std::function<void()>& body) {
  try {
    body();
  } catch (const VozaError& error) {
    return error.kind() == VozaError::Case::invalidResponse;
  }
  return false;
}

// lstat reports a symbolic link itself, not its target. The mask drops the file type: a regular
// file with st_mode 0100600 gives 0600.
mode_t modeOf(const QString& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(path(p).constData(), &st), 0);
  return st.st_mode & 07777;
}

class PrivateFiles : public ::testing::Test {
 protected:
  QString dir = testing::makePrivateDirectory(QStringLiteral("private-files"));
  QString at(const char* name) const { return dir + u'/' + QLatin1String(name); }
};

TEST_F(PrivateFiles, ReadAcceptsOnlyOwnerOnlyPermissions) {
  struct Row {
    const char* name;
    mode_t mode;
    bool accepted;
  };
  // One bit for group or others is enough to refuse, as 0604 and 0610 show, while the owner's
  // execute bit in 0700 does no harm.
  const Row rows[] = {
      {"m0600", 0600, true}, {"m0400", 0400, true}, {"m0640", 0640, false},
      {"m0604", 0604, false}, {"m0610", 0610, false}, {"m0700", 0700, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    makeFile(at(row.name), "content", row.mode);
    if (row.accepted) {
      EXPECT_EQ(NativeWorkspaceCommand::read(at(row.name), 100), QByteArray("content"));
    } else {
      EXPECT_TRUE(refusedAsInvalidResponse([&] { NativeWorkspaceCommand::read(at(row.name), 100); }));
    }
  }
}

TEST_F(PrivateFiles, ReadHonoursTheSizeLimitExactly) {
  makeFile(at("ten"), "0123456789", 0600);
  EXPECT_EQ(NativeWorkspaceCommand::read(at("ten"), 10), QByteArray("0123456789"));
  EXPECT_EQ(NativeWorkspaceCommand::read(at("ten"), 1 << 20), QByteArray("0123456789"));
  // The limit is inclusive, and a file one byte over it is refused, not cut short.
  EXPECT_TRUE(refusedAsInvalidResponse([&] { NativeWorkspaceCommand::read(at("ten"), 9); }));
  EXPECT_TRUE(refusedAsInvalidResponse([&] { NativeWorkspaceCommand::read(at("ten"), -1); }));
  // The largest limit must work too, so the size check may not overflow by adding to it.
  EXPECT_EQ(NativeWorkspaceCommand::read(at("ten"), std::numeric_limits<qint64>::max()), QByteArray("0123456789"));

  makeFile(at("empty"), "", 0600);
  EXPECT_EQ(NativeWorkspaceCommand::read(at("empty"), 0), QByteArray());
  EXPECT_EQ(NativeWorkspaceCommand::read(at("empty"), 5), QByteArray());
}

TEST_F(PrivateFiles, ReadRefusesEverythingButAPlainUnsharedFileOfThisUser) {
  makeFile(at("target"), "secret", 0600);
  ASSERT_EQ(::symlink(path(at("target")).constData(), path(at("link")).constData()), 0);
  makeFile(at("linked"), "x", 0600);
  // Both names now share one file with a link count of two, so the first name is refused as well
  // as the second.
  ASSERT_EQ(::link(path(at("linked")).constData(), path(at("second")).constData()), 0);
  ASSERT_EQ(::mkdir(path(at("folder")).constData(), 0700), 0);
  // Opening a FIFO for reading would wait for a writer; the read must not.
  ASSERT_EQ(::mkfifo(path(at("fifo")).constData(), 0600), 0);
  makeFile(at("foreign"), "x", 0600);
  // Giving a file to another user needs root, so the foreign owner is tested only there.
  if (::getuid() == 0) {
    ASSERT_EQ(::chown(path(at("foreign")).constData(), 65534, 65534), 0);
  }

  const char* refused[] = {"link", "linked", "second", "folder", "fifo", "missing"};
  for (const char* name : refused) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(refusedAsInvalidResponse([&] { NativeWorkspaceCommand::read(at(name), 100); }));
  }
  EXPECT_TRUE(refusedAsInvalidResponse([] { NativeWorkspaceCommand::read(QStringLiteral("/dev/null"), 100); }));
  if (::getuid() == 0) {
    EXPECT_TRUE(refusedAsInvalidResponse([&] { NativeWorkspaceCommand::read(at("foreign"), 100); }));
  }
}

TEST_F(PrivateFiles, WriteCreatesAPrivateFileOnce) {
  const testing::SetupWrites writerUnderTest;
  // With this umask a file created as 0666 would end up 0644, so the 0600 below has to come from
  // the write. The umask belongs to the whole process and is put back at once.
  const mode_t previous = ::umask(022);
  NativeWorkspaceCommand::write("first", at("receipt"));
  ::umask(previous);
  EXPECT_EQ(modeOf(at("receipt")), mode_t(0600));
  EXPECT_EQ(NativeWorkspaceCommand::read(at("receipt"), 100), QByteArray("first"));

  EXPECT_TRUE(refusedAsInvalidResponse([&] { NativeWorkspaceCommand::write("second", at("receipt")); }));
  EXPECT_EQ(NativeWorkspaceCommand::read(at("receipt"), 100), QByteArray("first"));

  NativeWorkspaceCommand::write(QByteArrayView(), at("empty"));
  EXPECT_EQ(modeOf(at("empty")), mode_t(0600));
  EXPECT_EQ(NativeWorkspaceCommand::read(at("empty"), 0), QByteArray());

  // The odd 17 bytes past 3 MiB would reveal a lost tail, and the read limit equals the size
  // exactly.
  const QByteArray large(3 * 1024 * 1024 + 17, 'z');
  NativeWorkspaceCommand::write(large, at("large"));
  EXPECT_EQ(NativeWorkspaceCommand::read(at("large"), large.size()), large);
}

TEST_F(PrivateFiles, WriteNeverFollowsOrReplaces) {
  const testing::SetupWrites writerUnderTest;
  makeFile(at("target"), "keep", 0600);
  ASSERT_EQ(::symlink(path(at("target")).constData(), path(at("link")).constData()), 0);
  // Opening with O_CREAT alone would follow this link and create its target; the check for
  // "nowhere" below would notice.
  ASSERT_EQ(::symlink(path(at("nowhere")).constData(), path(at("dangling")).constData()), 0);
  ASSERT_EQ(::mkdir(path(at("folder")).constData(), 0700), 0);

  for (const char* name : {"link", "dangling", "folder", "target"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(refusedAsInvalidResponse([&] { NativeWorkspaceCommand::write("new", at(name)); }));
  }
  EXPECT_EQ(NativeWorkspaceCommand::read(at("target"), 100), QByteArray("keep"));
  EXPECT_FALSE(QFile::exists(at("nowhere")));
  EXPECT_TRUE(refusedAsInvalidResponse([&] { NativeWorkspaceCommand::write("x", at("missing-folder/file")); }));
}

TEST_F(PrivateFiles, ReadSeesAFileThatChangedSizeAfterTheCheckAsDamaged) {
  // /proc reports size 0 for files that then yield bytes: exactly the
  // grew-after-the-check case, on a real file the process owns.
  struct stat st {};
  ASSERT_EQ(::stat("/proc/self/environ", &st), 0);
  // With wider permissions or another owner the read would be refused for that reason, and the
  // test would prove nothing about size.
  if ((st.st_mode & 077) != 0 || st.st_uid != ::getuid()) GTEST_SKIP() << "/proc/self/environ is not owner-only here";
  EXPECT_TRUE(refusedAsInvalidResponse([] { NativeWorkspaceCommand::read(QStringLiteral("/proc/self/environ"), 1 << 20); }));
}

}  // namespace
}  // namespace sylvarin
