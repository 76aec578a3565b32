/*
 * Checks the policy that decides where a workspace command may work, which programs it may start
 * and what its sandbox profile says. The fixture builds a private workspace and a stand-alone node
 * runtime next to it, and the tests construct policies from these and look at the stored paths,
 * the exceptions or the generated text. Nothing is launched: programs are resolved, not run. The
 * profile tests compare against text assembled independently here, so a change to the profile's
 * wording or order has to be made in both places.
 */
#include "ui/resources.h"
#include "cloud/account_directory.h"
#include "cloud/sylvarin_error.h"
#include "cloud/voza_error.h"
#include "support/temporary_home.h"
#include "workspace/workspace_command_policy.h"
#include "toolhost/native_chat_file_publisher.h"
#include "workspace/workspace_locations.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace sylvarin {
namespace {

// The wording is part of the expectation: outcomeOf compares it with the text of a caught
// SylvarinError.
const QString refusalText = QStringLiteral("Choose a project folder outside Sylvarin and credential storage.");

enum class Outcome { accepted, refused, invalidConnection };

// Turns the way a constructor call ends into a value that a table row can hold. It also checks the
// error's details, so an exception of the right type with another text or kind still fails the
// test. Exceptions of other types pass through and fail the test in gtest.
Outcome outcomeOf(const std::function<void()>& body) {
  try {
    body();
    return Outcome::accepted;
  } catch (const SylvarinError& error) {
    EXPECT_EQ(error.description(), refusalText);
    return Outcome::refused;
  } catch (const VozaError& error) {
    EXPECT_EQ(error.kind(), VozaError::Case::invalidConnection);
    return Outcome::invalidConnection;
  }
}

// Writes a minimal script and gives its owner the execute bit, which a newly written file lacks.
// It returns void because the ASSERT macros require that.
void makeExecutable(const QString& path) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("#!/bin/sh\nexit 0\n");
  file.close();
  ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0700), 0);
}

// Gives each test a workspace and a runtime that are siblings under one private base, so neither
// contains the other. The policy is handed just the node binary, yet the expected profile names
// the runtime folder two levels above it: /Runtime/node/bin/node stands for /Runtime/node.
class CommandPolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    base = testing::makePrivateDirectory(QStringLiteral("policy"));
    workspace = base + QStringLiteral("/workspace");
    ASSERT_TRUE(QDir().mkpath(workspace));
    runtime = base + QStringLiteral("/Runtime/node");
    ASSERT_TRUE(QDir().mkpath(runtime + QStringLiteral("/bin")));
    node = runtime + QStringLiteral("/bin/node");
    makeExecutable(node);
  }

  WorkspaceCommandPolicy policy(const QStringList& protectedLocations = {}, const QStringList& readOnly = {}) const {
    return WorkspaceCommandPolicy(workspace, workspace + QStringLiteral("/.tmp"), node, protectedLocations, readOnly);
  }

  QString base, workspace, runtime, node;
};

// Locations are stored with symlinks and dot segments resolved: via-link/tmp/../tmp2 becomes
// workspace/tmp2, though neither tmp nor tmp2 exists. The caller's own entries come first and the
// system's follow, an order the exact list comparison depends on.
TEST_F(CommandPolicy, StoresResolvedLocationsAndAppendsTheSystemOnes) {
  const QString link = base + QStringLiteral("/via-link");
  ASSERT_EQ(::symlink(QFile::encodeName(workspace).constData(), QFile::encodeName(link).constData()), 0);
  const WorkspaceCommandPolicy p(link, link + QStringLiteral("/tmp/../tmp2"), node, {base + QStringLiteral("/receipts")},
                                 {base + QStringLiteral("/shared")});
  EXPECT_EQ(p.workspace(), workspace);
  EXPECT_EQ(p.temporary(), workspace + QStringLiteral("/tmp2"));
  EXPECT_EQ(p.node(), node);
  EXPECT_EQ(p.protectedLocations(),
            QStringList{base + QStringLiteral("/receipts")} + WorkspaceLocations::protectedRoots());
  EXPECT_EQ(p.readOnly(), QStringList{base + QStringLiteral("/shared")} + WorkspaceLocations::appRoots());
}

TEST_F(CommandPolicy, RefusesWorkspacesAndTemporaryFoldersThatTouchDeniedLocations) {
  const QString home = QDir::homePath();
  // The project folder has to exist to be accepted, since a missing workspace ends as
  // invalidConnection. The two folders with control characters exist so that their names are the
  // one reason left for refusing them.
  ASSERT_TRUE(QDir().mkpath(home + QStringLiteral("/Projects/app")));
  ASSERT_TRUE(QDir().mkpath(base + QStringLiteral("/with\ttab")));
  ASSERT_TRUE(QDir().mkpath(base + QStringLiteral("/with\nline")));
  const QString appRoot = WorkspaceLocations::appRoots().value(0);
  // One constructor call and how it should end. The name goes into the trace, so a failing row can
  // be told from its neighbours.
  struct Row {
    const char* name;
    QString workspace;
    QString temporary;
    QStringList protectedLocations;
    QStringList readOnly;
    Outcome outcome;
  };
  const QString ws = workspace;
  // Containment goes by whole path components and in both directions. A temporary folder at
  // workspace2/t is not inside workspace, and a protected workspace-other does not touch it, but
  // protecting either a parent or a child of the workspace refuses it. Unlike
  // WorkspaceLocations::overlap, the comparison with the caller's entries keeps letter case, so
  // the upper-case row is accepted. The .ssh/work row expects a refusal without this test creating
  // that folder.
  const Row rows[] = {
      {"plain", ws, ws + "/.tmp", {}, {}, Outcome::accepted},
      {"home project", home + "/Projects/app", home + "/Projects/app/t", {}, {}, Outcome::accepted},
      {"home itself", home, home + "/t", {}, {}, Outcome::refused},
      {"inside ssh", home + "/.ssh/work", home + "/.ssh/work/t", {}, {}, Outcome::refused},
      {"application data", AgentRuntime::applicationDataRoot() + "/x", AgentRuntime::applicationDataRoot() + "/x/t", {}, {},
       Outcome::refused},
      {"application tree", appRoot + "/bin", appRoot + "/bin/t", {}, {}, Outcome::refused},
      {"temporary equals workspace", ws, ws, {}, {}, Outcome::refused},
      {"temporary outside", ws, base + "/elsewhere", {}, {}, Outcome::refused},
      {"temporary sibling prefix", ws, ws + "2/t", {}, {}, Outcome::refused},
      {"tab in workspace", base + "/with\ttab", base + "/with\ttab/t", {}, {}, Outcome::refused},
      {"line feed in workspace", base + "/with\nline", base + "/with\nline/t", {}, {}, Outcome::refused},
      {"relative workspace", "workspace", "workspace/t", {}, {}, Outcome::refused},
      {"caller protects workspace", ws, ws + "/t", {ws}, {}, Outcome::refused},
      {"caller protects a parent", ws, ws + "/t", {base}, {}, Outcome::refused},
      {"caller protects inside", ws, ws + "/t", {ws + "/secret"}, {}, Outcome::refused},
      {"caller protects the temporary", ws, ws + "/t", {ws + "/t"}, {}, Outcome::refused},
      {"read-only inside", ws, ws + "/t", {}, {ws + "/vendor"}, Outcome::refused},
      {"exact comparison keeps case", ws, ws + "/t", {ws.toUpper()}, {}, Outcome::accepted},
      {"sibling with shared prefix", ws, ws + "/t", {ws + "-other"}, {}, Outcome::accepted},
      {"missing workspace", base + "/missing", base + "/missing/t", {}, {}, Outcome::invalidConnection},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The policy object is discarded at once, because the checks under test take place in its
    // constructor.
    EXPECT_EQ(outcomeOf([&] { WorkspaceCommandPolicy(row.workspace, row.temporary, node, row.protectedLocations, row.readOnly); }),
              row.outcome);
  }
}

// A path that passes the location rules must still be a directory owned by the current user, and
// failing that is a connection error instead of a refusal.
TEST_F(CommandPolicy, RefusesAWorkspaceThatIsNotADirectoryOfThisUser) {
  QFile file(base + QStringLiteral("/file"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  EXPECT_EQ(outcomeOf([&] { WorkspaceCommandPolicy(base + "/file", base + "/file/t", node, {}, {}); }),
            Outcome::invalidConnection);
  // Handing a folder to another owner takes root, so this half is skipped for normal users.
  if (::getuid() == 0) {
    const QString foreign = base + QStringLiteral("/foreign");
    ASSERT_TRUE(QDir().mkpath(foreign));
    ASSERT_EQ(::chown(QFile::encodeName(foreign).constData(), 65534, 65534), 0);
    EXPECT_EQ(outcomeOf([&] { WorkspaceCommandPolicy(foreign, foreign + "/t", node, {}, {}); }),
              Outcome::invalidConnection);
  }
}

TEST_F(CommandPolicy, ChoosesOnlyProgramsItWouldRun) {
  makeExecutable(workspace + QStringLiteral("/script.sh"));
  QFile plain(workspace + QStringLiteral("/notes.txt"));
  ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
  plain.close();
  // This link and the one to the outside file lead to different messages: a target that is no
  // installed program is reported as such, while an existing executable in the wrong place is
  // reported as outside the allowed programs.
  ASSERT_EQ(::symlink("/usr/local/bin/tool", QFile::encodeName(workspace + "/tool").constData()), 0);
  // A real executable outside the allowed places, reached through a link in
  // the workspace: the link's target is what counts.
  makeExecutable(base + QStringLiteral("/outside"));
  ASSERT_EQ(::symlink(QFile::encodeName(base + "/outside").constData(), QFile::encodeName(workspace + "/outside").constData()), 0);

  const WorkspaceCommandPolicy p = policy();
  // Each refusal tells the agent what to give instead; nothing has run.
  const QString installedElsewhere =
      QStringLiteral(" is not an installed program; give the full path of an executable file, for example "
                     "/usr/bin/python3.");
  const QString outsideTheAllowed = QStringLiteral(
      " is outside the programs a command may run; use one in /usr/bin or /bin, a program inside the workspace, or "
      "\"node\".");
  const QString unknownRelative = QStringLiteral(
      " is not a full path, and no program of that name is installed in /usr/bin or /bin; give the program's full "
      "path, for example /usr/bin/python3.");
  // An empty program marks a refusal, so a row fills in either program or refusal.
  struct Row {
    QString name;
    QString program;  // empty: refused with `refusal`
    QString refusal = {};
  };
  const auto quoted = [](const QString& name) { return u'"' + name + u'"'; };
  // A bare name is not searched and run, but if /usr/bin has it the message suggests the full
  // path, as for "ls". "bin/ls" gets the general message because it is relative without being a
  // plain name. The expected path for /bin/ls is computed, since on many systems /bin is itself a
  // link to /usr/bin. The directory /usr/bin and the file without an execute bit both count as not
  // installed.
  const Row rows[] = {
      {"node", node},
      {"ls", {}, quoted("ls") + " is not a full path; give the program's full path, for example /usr/bin/ls."},
      {"no-such-program-here", {}, quoted("no-such-program-here") + unknownRelative},
      {"bin/ls", {}, quoted("bin/ls") + unknownRelative},
      {"/bin/ls", WorkspaceLocations::resolve("/bin/ls")},
      {"/usr/bin/env", "/usr/bin/env"},
      {"/opt/homebrew/bin/git", {}, quoted("/opt/homebrew/bin/git") + installedElsewhere},
      {workspace + "/script.sh", workspace + "/script.sh"},
      {workspace + "/notes.txt", {}, quoted(workspace + "/notes.txt") + installedElsewhere},
      {workspace + "/tool", {}, quoted(workspace + "/tool") + installedElsewhere},
      {workspace + "/outside", {}, quoted(workspace + "/outside") + outsideTheAllowed},
      {workspace + "/../workspace/script.sh", workspace + "/script.sh"},
      {"/usr/bin", {}, quoted("/usr/bin") + installedElsewhere},
      {"", {}, quoted("") + unknownRelative},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name.toStdString());
    if (row.program.isEmpty()) {
      // Stays empty when nothing is thrown, so a program accepted by mistake fails the comparison
      // below instead of slipping through.
      QString refusal;
      try {
        p.program(row.name);
      } catch (const NativeWorkspaceInputError& error) {
        refusal = error.message();
      }
      EXPECT_EQ(refusal.toStdString(), row.refusal.toStdString());
    } else {
      EXPECT_EQ(p.program(row.name), row.program);
    }
  }
  // "node" is the application's own even when the system has one too.
  if (QFile::exists(QStringLiteral("/usr/bin/node"))) {
    EXPECT_EQ(p.program(QStringLiteral("node")), node);
  }
}

// Adds quotes without escaping, so it suits just those paths that hold no quote, backslash or
// control character.
QString q(const QString& path) { return u'"' + path + u'"'; }

// Assembles the complete expected profile from its parts. The workspace arrives already quoted,
// which lets a caller pass an escaped form that q could not produce; the runtime and the listed
// locations go through q. The read list is used twice, once for reading and once for mapping
// executables, so both rules must name the same places.
QString expectedProfile(const QString& rt, const QStringList& denied, const QStringList& readOnly,
                        const QString& wsQuoted) {
  const QString read = QStringLiteral(
                           "(subpath \"/usr\") (subpath \"/bin\") (subpath \"/lib\") (subpath \"/lib64\") "
                           "(subpath \"/etc/ld.so.cache\") (subpath \"/etc/localtime\") (subpath \"/etc/ssl/openssl.cnf\") "
                           "(subpath ") +
                       wsQuoted + QStringLiteral(") (subpath ") + q(rt) + u')';
  // Denied locations share one rule and are joined by spaces, whereas read-only locations get a
  // complete rule per entry, joined by line feeds.
  QStringList deniedPieces;
  for (const QString& d : denied) deniedPieces.append(QStringLiteral("(subpath ") + q(d) + u')');
  QStringList readOnlyPieces;
  for (const QString& r : readOnly) readOnlyPieces.append(QStringLiteral("(deny file-write* (subpath ") + q(r) + "))");
  // The denials stand after the allowances they narrow. The workspace is writable as a subpath,
  // and the later literal rule withdraws writing for the folder itself while leaving its contents
  // writable.
  return QStringLiteral("(version 1)\n(deny default)\n(allow process-exec)\n(allow file-read-metadata)\n(allow file-read* ") +
         read +
         QStringLiteral(" (literal \"/dev/null\") (literal \"/dev/urandom\") (literal \"/dev/random\") (subpath \"/dev/fd\"))\n"
                        "(allow file-map-executable ") +
         read + QStringLiteral(")\n(allow file-read* (literal \"/\"))\n(allow file-write* (subpath ") + wsQuoted +
         QStringLiteral(") (literal \"/dev/null\") (subpath \"/dev/fd\"))\n(deny file-read* file-write* ") +
         deniedPieces.join(u' ') + QStringLiteral(")\n") + readOnlyPieces.join(u'\n') +
         QStringLiteral("\n(deny file-write* (literal ") + wsQuoted +
         QStringLiteral(
             "))\n(allow sysctl-read (sysctl-name \"hw.ncpu\") (sysctl-name \"hw.logicalcpu\") (sysctl-name "
             "\"hw.physicalcpu\") (sysctl-name \"hw.pagesize\") (sysctl-name \"hw.memsize\") (sysctl-name "
             "\"kern.osrelease\") (sysctl-name \"kern.osversion\") (sysctl-name \"kern.ostype\") (sysctl-name "
             "\"kern.argmax\"))\n");
}

TEST_F(CommandPolicy, WritesTheGoldenProfile) {
  const WorkspaceCommandPolicy p = policy({base + QStringLiteral("/receipts")}, {base + QStringLiteral("/shared")});
  const QString expected = expectedProfile(runtime, p.protectedLocations(), p.readOnly(), q(workspace));
  EXPECT_EQ(p.profile(false), expected);
  // The closing line feed matters because the network rule is appended directly and has to start
  // on a line of its own; that rule adds no line feed after it.
  EXPECT_TRUE(p.profile(false).endsWith(QStringLiteral("(sysctl-name \"kern.argmax\"))\n")));
  EXPECT_EQ(p.profile(true), expected + QStringLiteral("(allow network-outbound)"));
}

TEST_F(CommandPolicy, JoinsReadOnlyEntriesByLineFeeds) {
  // The install tree is always read-only here, so the piece is never empty.
  const WorkspaceCommandPolicy p = policy();
  ASSERT_EQ(p.readOnly().size(), 1);
  // The single entry must sit between the rule before it and the literal workspace rule, with one
  // line feed on either side and no blank line.
  EXPECT_TRUE(p.profile(false).contains(QStringLiteral(")\n(deny file-write* (subpath ") + q(p.readOnly().first()) +
                                        QStringLiteral("))\n(deny file-write* (literal ")));
  // With a caller's entry there are two, and the caller's stands first, followed by the install
  // tree's rule.
  const WorkspaceCommandPolicy two = policy({}, {base + QStringLiteral("/a")});
  EXPECT_TRUE(two.profile(false).contains(QStringLiteral("(deny file-write* (subpath ") + q(base + "/a") +
                                          QStringLiteral("))\n(deny file-write* (subpath ")));
}

TEST_F(CommandPolicy, QuotesPathsAsJsonStrings) {
  EXPECT_EQ(WorkspaceCommandPolicy::quote(QStringLiteral("/a/b")), QStringLiteral("\"/a/b\""));
  EXPECT_EQ(WorkspaceCommandPolicy::quote(QStringLiteral("/a\"b")), QStringLiteral("\"/a\\\"b\""));
  EXPECT_EQ(WorkspaceCommandPolicy::quote(QStringLiteral("/a\\b")), QStringLiteral("\"/a\\\\b\""));
  EXPECT_EQ(WorkspaceCommandPolicy::quote(QStringLiteral("/a\tb\nc")), QStringLiteral("\"/a\\tb\\nc\""));
  EXPECT_EQ(WorkspaceCommandPolicy::quote(QStringLiteral("/a\x01")), QStringLiteral("\"/a\\u0001\""));
  EXPECT_EQ(WorkspaceCommandPolicy::quote(QStringLiteral("/Ünïcode/日本")), QStringLiteral("\"/Ünïcode/日本\""));

  const QString odd = base + QStringLiteral("/say \"hi\"");
  ASSERT_TRUE(QDir().mkpath(odd));
  const WorkspaceCommandPolicy p(odd, odd + QStringLiteral("/t"), node, {}, {});
  // Spelled out by hand instead of calling quote, so the profile is checked against independent
  // text. The folder say "hi" must appear with a backslash before both inner quotes wherever the
  // workspace is named.
  const QString quoted = u'"' + base + QStringLiteral("/say \\\"hi\\\"\"");
  EXPECT_EQ(p.profile(false), expectedProfile(runtime, p.protectedLocations(), p.readOnly(), quoted));
}

}  // namespace
}  // namespace sylvarin
