// The sandbox's reading of profiles: it must take exactly what the
// application's policy writes and refuse everything else.
#include "sandbox_confinement.h"
#include "sandbox_profile.h"

#include "support/temporary_home.h"
#include "workspace/workspace_command_policy.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sylvarin::sandbox {
namespace {

std::string utf8(const QString& text) { return text.toStdString(); }

class ProfileGrammar : public ::testing::Test {
 protected:
  void SetUp() override {
    base = testing::makePrivateDirectory(QStringLiteral("grammar"));
    workspace = base + QStringLiteral("/work \"space\" \\ é");
    ASSERT_TRUE(QDir().mkpath(workspace));
  }
  WorkspaceCommandPolicy policy(const QStringList& denied = {}, const QStringList& readOnly = {}) const {
    return WorkspaceCommandPolicy(workspace, workspace + QStringLiteral("/tmp"), QStringLiteral("/usr/bin/node"),
                                  denied, readOnly);
  }
  QString base, workspace;
};

TEST_F(ProfileGrammar, ReadsBackWhatThePolicyWrites) {
  const WorkspaceCommandPolicy p = policy({base + QStringLiteral("/receipts\ttab")}, {base + QStringLiteral("/ro")});
  const std::optional<SandboxProfile> parsed = parseSandboxProfile(utf8(p.profile(false)));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->workspace, utf8(p.workspace()));
  EXPECT_EQ(parsed->runtime, "/usr");
  ASSERT_FALSE(parsed->read.empty());
  EXPECT_EQ(parsed->read.front(), "/usr");
  std::vector<std::string> denied;
  for (const QString& entry : p.protectedLocations()) denied.push_back(utf8(entry));
  EXPECT_EQ(parsed->protectedPaths, denied);
  std::vector<std::string> readOnly;
  for (const QString& entry : p.readOnly()) readOnly.push_back(utf8(entry));
  EXPECT_EQ(parsed->readOnly, readOnly);
  EXPECT_FALSE(parsed->network);

  const std::optional<SandboxProfile> networked = parseSandboxProfile(utf8(p.profile(true)));
  ASSERT_TRUE(networked.has_value());
  EXPECT_TRUE(networked->network);
}

TEST_F(ProfileGrammar, TakesAnEmptyReadOnlyPiece) {
  // The application always has its install tree read-only, but the grammar
  // also has the empty piece: one empty line.
  const WorkspaceCommandPolicy p = policy();
  std::string text = utf8(p.profile(false));
  const std::string line = "(deny file-write* (subpath " + utf8(WorkspaceCommandPolicy::quote(p.readOnly().first())) + "))";
  const std::size_t at = text.find(line);
  ASSERT_NE(at, std::string::npos);
  text.erase(at, line.size());
  const std::optional<SandboxProfile> parsed = parseSandboxProfile(text);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->readOnly.empty());
}

std::string replaced(std::string text, const std::string& from, const std::string& to, std::size_t occurrence = 0) {
  std::size_t at = text.find(from);
  for (std::size_t i = 0; i < occurrence && at != std::string::npos; ++i) at = text.find(from, at + 1);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string withoutProtected(std::string text) {
  const std::string open = "(deny file-read* file-write* ";
  const std::size_t from = text.find(open) + open.size();
  const std::size_t to = text.find(")\n", from);
  text.erase(from, to - from);
  return text;
}

TEST_F(ProfileGrammar, RefusesEveryOtherText) {
  const WorkspaceCommandPolicy p = policy({base + QStringLiteral("/receipts")});
  const std::string good = utf8(p.profile(false));
  const std::string ws = utf8(WorkspaceCommandPolicy::quote(p.workspace()));
  const std::string receipts = "\"" + utf8(base) + "/receipts\"";
  struct Row {
    const char* name;
    std::string text;
  };
  const Row rows[] = {
      {"empty", ""},
      {"no final line feed", good.substr(0, good.size() - 1)},
      {"trailing text", good + "x"},
      {"trailing line feed after network", utf8(p.profile(true)) + "\n"},
      {"carriage return line ends", replaced(good, "\n", "\r\n")},
      {"extra space", replaced(good, "(deny default)", "(deny  default)")},
      {"other system folder", replaced(good, "(subpath \"/usr\")", "(subpath \"/\")")},
      {"mapped list differs", replaced(good, "(subpath \"/usr\")", "(subpath \"/opt\")", 1)},
      {"write grant elsewhere", replaced(good, "(allow file-write* (subpath " + ws, "(allow file-write* (subpath \"/tmp\"")},
      {"workspace entry differs", replaced(good, "(literal " + ws, "(literal \"/tmp\"")},
      {"invalid escape", replaced(good, receipts, "\"/a\\x41\"")},
      // Valid JSON, but never the writer's spelling of the string.
      {"escaped solidus", replaced(good, receipts, "\"\\/a\"")},
      {"needless unicode escape", replaced(good, receipts, "\"/\\u0061\"")},
      {"upper-case hexadecimal", replaced(good, receipts, "\"/a\\u001F\"")},
      {"escaped non-ASCII", replaced(good, receipts, "\"/caf\\u00e9\"")},
      {"raw tab in a string", replaced(good, receipts, "\"/a\tb\"")},
      {"lone high surrogate", replaced(good, receipts, "\"/a\\ud800\"")},
      {"lone low surrogate", replaced(good, receipts, "\"/a\\udc00x\"")},
      {"escaped NUL", replaced(good, receipts, "\"/a\\u0000b\"")},
      {"invalid UTF-8", replaced(good, receipts, "\"/a\xff\"")},
      {"overlong UTF-8", replaced(good, receipts, "\"/a\xc0\xaf\"")},
      {"relative path", replaced(good, receipts, "\"relative\"")},
      {"empty path", replaced(good, receipts, "\"\"")},
      {"unterminated string", replaced(good, receipts + ")", "\"/a)")},
      {"no protected location", withoutProtected(good)},
      {"literal instead of subpath", replaced(good, "(subpath " + receipts + ")", "(literal " + receipts + ")")},
      {"allow instead of deny", replaced(good, "(deny file-read* file-write* ", "(allow file-read* file-write* ")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(parseSandboxProfile(row.text).has_value());
  }
  // The writer's own escapes (quote and backslash) and raw UTF-8 decode to
  // the path; any other JSON spelling of a path is refused, since no profile
  // the application writes has it.
  EXPECT_FALSE(parseSandboxProfile(replaced(good, receipts, "\"\\/a\\u00e9\\ud83d\\ude00\\\"\\\\\"")).has_value());
  const std::string escaped = replaced(good, receipts, "\"/a\xc3\xa9\xf0\x9f\x98\x80\\\"\\\\\"");
  const std::optional<SandboxProfile> parsed = parseSandboxProfile(escaped);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->protectedPaths.front(), "/a\xc3\xa9\xf0\x9f\x98\x80\"\\");
}

TEST(SandboxPaths, OverlapIsEqualityOrContainment) {
  EXPECT_TRUE(pathsOverlap("/a/b", "/a/b"));
  EXPECT_TRUE(pathsOverlap("/a/b", "/a/b/c"));
  EXPECT_TRUE(pathsOverlap("/a/b/c", "/a/b"));
  EXPECT_TRUE(pathsOverlap("/", "/anything"));
  EXPECT_FALSE(pathsOverlap("/a/b", "/a/bc"));
  EXPECT_FALSE(pathsOverlap("/a/bc", "/a/b"));
  EXPECT_FALSE(pathsOverlap("/a/B", "/a/b"));
}

TEST_F(ProfileGrammar, RefusesDeniedLocationsLandlockCannotExpress) {
  const QString link = base + QStringLiteral("/to-usr");
  ASSERT_EQ(::symlink("/usr/share", QFile::encodeName(link).constData()), 0);
  struct Row {
    const char* name;
    QStringList denied;
    QStringList readOnly;
    bool consistentProfile;
  };
  const Row rows[] = {
      {"plain", {base + "/receipts"}, {base + "/ro"}, true},
      {"read-only inside a read grant", {}, {"/usr/share"}, true},
      {"protected inside a read grant", {"/usr/share/secret"}, {}, false},
      {"protected containing a read grant", {"/etc/ssl"}, {}, false},
      {"protected through a link into a read grant", {link}, {}, false},
      {"protected device", {"/dev/null"}, {}, false},
      {"protected system information", {"/proc"}, {}, false},
      {"read-only device", {}, {"/dev"}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const WorkspaceCommandPolicy p = policy(row.denied, row.readOnly);
    std::optional<SandboxProfile> parsed = parseSandboxProfile(utf8(p.profile(false)));
    ASSERT_TRUE(parsed.has_value());
    // The policy resolves links; the sandbox must also catch a link left in
    // the text, so put the unresolved spelling back.
    if (std::string(row.name).find("link") != std::string::npos) parsed->protectedPaths.front() = utf8(link);
    EXPECT_EQ(consistent(*parsed), row.consistentProfile);
  }
}

TEST_F(ProfileGrammar, RefusesAWorkspaceOverlappingAnotherGrant) {
  const WorkspaceCommandPolicy p = policy();
  const std::optional<SandboxProfile> parsed = parseSandboxProfile(utf8(p.profile(false)));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(consistent(*parsed));
  for (const char* workspace : {"/", "/usr", "/usr/local/project", "/etc", "/dev", "/proc", "/sys/devices"}) {
    SCOPED_TRACE(workspace);
    SandboxProfile changed = *parsed;
    for (std::string& entry : changed.read) {
      if (entry == changed.workspace) entry = workspace;
    }
    changed.workspace = workspace;
    changed.protectedPaths = {"/nonexistent/protected"};
    changed.readOnly.clear();
    EXPECT_FALSE(consistent(changed));
  }
}

}  // namespace
}  // namespace sylvarin::sandbox

namespace sylvarin::sandbox {
namespace {

// The document helper's confinement, put on a forked child: it reads what it
// was granted and nothing else, writes nowhere, opens no socket and starts
// no process. Each check is one bit of the child's exit status.
TEST(ReaderConfinement, ReadsOnlyItsGrantsAndReachesNothingElse) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!confineReader({"/usr/share"})) ::_exit(255);
    int failed = 0;
    const int granted = ::open("/usr/share", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (granted < 0) failed |= 1;
    if (::open("/etc/passwd", O_RDONLY | O_CLOEXEC) >= 0) failed |= 2;
    if (::open("/tmp/sylvarin-reader-probe", O_WRONLY | O_CREAT | O_CLOEXEC, 0600) >= 0) failed |= 4;
    if (::socket(AF_UNIX, SOCK_STREAM, 0) >= 0) failed |= 8;
    const pid_t grandchild = ::fork();
    if (grandchild == 0) ::_exit(0);
    if (grandchild > 0) failed |= 16;
    if (::open("/dev/null", O_WRONLY | O_CLOEXEC) < 0) failed |= 32;
    ::_exit(failed);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Confinement covers the thread that asks for it and those it starts later;
// a thread already running would go on unconfined (and a new user namespace
// is refused outright beside one). With a second thread alive the confinement
// refuses and changes nothing: the child can still read what no grant allows.
// Once that thread has ended, the same child is confined.
TEST(ReaderConfinement, RefusesWhileASecondThreadRuns) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int failed = 0;
    std::atomic<bool> stop{false};
    std::thread second([&stop] {
      while (!stop) ::usleep(1000);
    });
    if (confineReader({"/usr/share"})) failed |= 1;
    const int open = ::open("/etc/passwd", O_RDONLY | O_CLOEXEC);
    if (open < 0) failed |= 2;
    stop = true;
    second.join();
    // The system lists a joined thread a moment longer.
    bool confined = false;
    for (int attempt = 0; attempt < 5000 && !confined; ++attempt) {
      confined = confineReader({"/usr/share"});
      if (!confined) ::usleep(1000);
    }
    if (!confined) failed |= 4;
    if (::open("/etc/passwd", O_RDONLY | O_CLOEXEC) >= 0) failed |= 8;
    ::_exit(failed);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace sylvarin::sandbox
