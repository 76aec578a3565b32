/*
 * Checks where an account's private folder is put and which permissions it gets. Each test asks
 * AgentRuntime::accountDirectory for a folder, which is made on disk under the generic data
 * location, and then looks at the returned path, the mode bits or the error. The tests share that
 * location, so those that need a fresh start remove the Sylvarin folder first.
 */
#include "cloud/account_directory.h"

#include "platform/sha256.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <system_error>

using namespace sylvarin;

namespace {

// The mask keeps the permission, set-id and sticky bits and drops the file type. A failed stat is
// recorded and gives 0, as st starts zeroed.
mode_t modeOf(const QString& path) {
  struct stat st {};
  EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
  return st.st_mode & 07777;
}

}  // namespace

TEST(AccountDirectory, CreatesPrivateDirectoriesNamedByDigest) {
  const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  QDir(data + "/Sylvarin").removeRecursively();

  const QString account = QStringLiteral("owner@example.com");
  const QString dir = AgentRuntime::accountDirectory(account);
  EXPECT_EQ(dir, data + "/Sylvarin/Accounts/" + sha256Hex(account.toUtf8()));
  // A SHA-256 digest has 32 bytes, so 64 hex digits.
  EXPECT_EQ(sha256Hex(account.toUtf8()).size(), 64);
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(data + "/Sylvarin/Accounts"), 0700u);
  EXPECT_EQ(modeOf(data + "/Sylvarin"), 0700u);
}

TEST(AccountDirectory, CaseDifferentAccountsGetDifferentDirectories) {
  EXPECT_NE(AgentRuntime::accountDirectory(QStringLiteral("Owner")),
            AgentRuntime::accountDirectory(QStringLiteral("owner")));
  // Used unchanged: no trimming.
  EXPECT_NE(AgentRuntime::accountDirectory(QStringLiteral(" owner")),
            AgentRuntime::accountDirectory(QStringLiteral("owner")));
}

TEST(AccountDirectory, ExistingDirectoryIsReturnedUnchanged) {
  const QString dir = AgentRuntime::accountDirectory(QStringLiteral("existing"));
  // 0750 differs from the 0700 of a new folder, so a second call that set the mode again would
  // show.
  ASSERT_EQ(::chmod(QFile::encodeName(dir).constData(), 0750), 0);
  EXPECT_EQ(AgentRuntime::accountDirectory(QStringLiteral("existing")), dir);
  EXPECT_EQ(modeOf(dir), 0750u);
}

TEST(AccountDirectory, PassesOnTheFileSystemError) {
  const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  QDir(data + "/Sylvarin").removeRecursively();
  QFile blocker(data + "/Sylvarin");
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));  // a file where the folder belongs
  blocker.close();
  try {
    AgentRuntime::accountDirectory(QStringLiteral("blocked"));
    ADD_FAILURE() << "expected a file-system error";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ENOTDIR);
  }
  QFile::remove(data + "/Sylvarin");
}
