/*
 * Checks the rules that keep project folders away from credential stores, application data and the
 * install tree. The tests cover the pieces first, namely path overlap, the list of protected roots
 * and symlink resolution, and also validate, which refuses a folder by throwing. Expected paths
 * are built from the current home folder and user id, so the tables carry no fixed account.
 */
#include "workspace/workspace_locations.h"

#include "cloud/sylvarin_error.h"
#include "support/temporary_home.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace sylvarin;

namespace {

// Reports whether validate threw, and checks the message on the way. Other exception types are not
// caught and fail the test.
bool refused(const QString& folder) {
  try {
    WorkspaceLocations::validate(folder);
  } catch (const SylvarinError& error) {
    EXPECT_EQ(error.description(), "Choose a project folder outside Sylvarin and credential storage.");
    return true;
  }
  return false;
}

}  // namespace

TEST(WorkspaceLocations, OverlapRule) {
  struct Row {
    const char* a;
    const char* b;
    bool overlaps;
  };
  // Two paths overlap when they are equal or one contains the other, counted in whole components:
  // .sshkeys is not inside .ssh. Letter case and Unicode composition are ignored, so "Cafe" plus a
  // combining accent matches a precomposed "café".
  const Row rows[] = {
      {"/users/x/.ssh", "/users/x/.ssh", true},    {"/users/x/.ssh", "/users/x/.ssh/keys", true},
      {"/users/x/.ssh", "/users/x", true},         {"/users/x/.sshkeys", "/users/x/.ssh", false},
      {"/users/x/.SSH", "/users/x/.ssh", true},    {"/a/b", "/a/c", false},
      {"/", "/anything", true},                    {"/users/x/Cafe\u0301", "/users/x/caf\u00e9", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.a) + " ~ " + row.b);
    EXPECT_EQ(WorkspaceLocations::overlap(QString::fromUtf8(row.a), QString::fromUtf8(row.b)), row.overlaps);
    // The swapped call proves that the order of the arguments does not matter.
    EXPECT_EQ(WorkspaceLocations::overlap(QString::fromUtf8(row.b), QString::fromUtf8(row.a)), row.overlaps);
  }
}

TEST(WorkspaceLocations, ProtectedRootsCoverCredentialStoresAndTheDataRoot) {
  const QString home = QDir::homePath();
  const QStringList roots = WorkspaceLocations::protectedRoots();
  for (const char* relative : {".ssh", ".gnupg", ".aws", ".local/share/keyrings", ".mozilla", ".config/chromium",
                               ".password-store", ".local/share/Sylvarin"}) {
    EXPECT_TRUE(roots.contains(home + "/" + relative)) << relative;
  }
  EXPECT_TRUE(roots.contains(QStringLiteral("/run/user/%1").arg(::getuid())));
  // Home is refused because it contains protected roots, not because it is one; listing it would
  // rule out the projects below it as well.
  EXPECT_FALSE(roots.contains(home));
}

TEST(WorkspaceLocations, ValidateRefusesProtectedPlaces) {
  const QString home = QDir::homePath();
  QDir().mkpath(home + "/Projects/app");
  QDir().mkpath(home + "/.aws");
  QDir().mkpath(home + "/.sshfoo");
  const QString link = sylvarin::testing::TemporaryHome::path() + "/aws-link";
  // QFile::link fails if the name is taken, so a link left by an earlier run has to go first.
  QFile::remove(link);
  ASSERT_TRUE(QFile::link(home + "/.aws", link));

  struct Row {
    const char* name;
    QString folder;
    bool refused;
  };
  // The link row points at .aws/config through a name outside it, so it is refused only if links
  // are resolved before comparing. The .sshfoo row guards against a plain string prefix test.
  const Row rows[] = {
      {"the home folder contains .ssh", home, true},
      {"a project folder", home + "/Projects/app", false},
      {"inside .ssh", home + "/.ssh/work", true},
      {"Library/Keychains", home + "/Library/Keychains", true},
      {"Library contains Keychains", home + "/Library", true},
      {"other letter case", home + "/.SSH", true},
      {"decomposed letters", home + "/Library/Application Support/Google/Chrome/Cafe\u0301", true},
      {"a symlink into .aws", link + "/config", true},
      {"a look-alike name", home + "/.sshfoo", false},
      {"dot segments resolved", home + "/Projects/../.ssh", true},
      {"the application data root", home + "/.local/share/Sylvarin/Accounts", true},
      {"the keyring folder", home + "/.local/share/keyrings", true},
      {"the session runtime folder", QStringLiteral("/run/user/%1/bus").arg(::getuid()), true},
      {"the filesystem root contains everything", "/", true},
      {"an unrelated temporary folder", sylvarin::testing::makePrivateDirectory("outside"), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(refused(row.folder), row.refused);
  }
}

TEST(WorkspaceLocations, TheRunningInstallTreeIsProtected) {
  const QStringList apps = WorkspaceLocations::appRoots();
  // Asserted, not just expected, because the lines below index the first entry.
  ASSERT_EQ(apps.size(), 1);
  EXPECT_TRUE(QFileInfo(apps[0] + "/bin").isDir());
  EXPECT_TRUE(refused(apps[0] + "/bin"));
  EXPECT_TRUE(refused(QFileInfo(apps[0]).absolutePath()));  // a folder that contains the install tree
}

TEST(WorkspaceLocations, ResolveKeepsAMissingTail) {
  const QString base = sylvarin::testing::makePrivateDirectory("resolve");
  const QString link = base + "/l";
  QDir().mkpath(base + "/real");
  ASSERT_TRUE(QFile::link(base + "/real", link));
  // The link is followed to real, and the part that does not exist is kept and tidied:
  // missing/deeper/../x becomes missing/x. QFileInfo::canonicalFilePath would return an empty
  // string for such a path.
  EXPECT_EQ(WorkspaceLocations::resolve(link + "/missing/deeper/../x"), base + "/real/missing/x");
}
