// sylvarin-runtime-launcher as a real process: command lines, the lease, and
// how it takes its child's group down.
#include "process_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace sylvarin::testing {
namespace {

// Every test gets a fresh directory with its own lease path, so no lock or marker carries over
// from one test to the next.
class RuntimeLauncherTest : public ::testing::Test {
 protected:
  // Orphaned descendants become children of this process, which lets the tests call waitStatus on
  // pids they did not spawn themselves.
  static void SetUpTestSuite() { becomeSubreaper(); }
  void SetUp() override {
    dir = privateDirectory("runtime-launcher");
    lease = dir + "/runtime-execution.lock";
  }
  // The owner pid is this process because spawn forks the launcher directly from it; the launcher
  // refuses an owner that is not its parent.
  std::vector<std::string> command(const std::vector<std::string>& program) const {
    std::vector<std::string> words{launcher, "--owner-pid", std::to_string(::getpid()), "--lease", lease};
    words.insert(words.end(), program.begin(), program.end());
    return words;
  }
  // flock belongs to the open file description, so this fresh open conflicts with the launcher's
  // lock. LOCK_NB makes the attempt fail instead of waiting, and a lock it does get is released by
  // the close. A lease file that does not exist counts as not locked.
  bool leaseIsLocked() const {
    const int fd = ::open(lease.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return locked;
  }
  std::string launcher = helperProgram("runtime-launcher");
  std::string dir;
  std::string lease;
};

// Both helpers take the raw status and test the kind of ending before the value: death by SIGKILL
// is raw 9, while exit code 71 is raw 71 * 256 = 18176. The -1 of a failed wait matches neither.
bool killedBy(int status, int signal) { return WIFSIGNALED(status) && WTERMSIG(status) == signal; }
bool exitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
// Gone for good, not even a zombie: the launcher reaps what it killed before
// it ends, so that whoever sees it end can count on its group being gone.
bool gone(pid_t pid) { return !exists("/proc/" + std::to_string(pid)); }

TEST_F(RuntimeLauncherTest, RefusesMalformedCommandLines) {
  const std::string self = std::to_string(::getpid());
  const std::string probe = probeProgram();
  struct Row {
    const char* name;
    std::vector<std::string> arguments;
    int exit;
  };
  // 64 is expected for a command line that is wrong in itself, 71 for a well-formed one whose
  // owner or lease does not hold up. 2147483648 is one more than a signed 32-bit pid can be.
  const std::vector<Row> rows = {
      {"too few entries", {"--owner-pid", self, "--lease", lease}, 64},
      {"wrong first option", {"--owner", self, "--lease", lease, probe}, 64},
      {"wrong second option", {"--owner-pid", self, "--leases", lease, probe}, 64},
      {"owner pid 1", {"--owner-pid", "1", "--lease", lease, probe}, 64},
      {"owner pid 0", {"--owner-pid", "0", "--lease", lease, probe}, 64},
      {"owner pid too large", {"--owner-pid", "2147483648", "--lease", lease, probe}, 64},
      {"owner pid with letters", {"--owner-pid", self + "x", "--lease", lease, probe}, 64},
      {"owner pid empty", {"--owner-pid", "", "--lease", lease, probe}, 64},
      {"relative program", {"--owner-pid", self, "--lease", lease, "helper-probe", "exit", "0"}, 64},
      {"owner is not the parent", {"--owner-pid", "2", "--lease", lease, probe, "exit", "0"}, 71},
      {"lease in a missing folder", {"--owner-pid", self, "--lease", dir + "/missing/x.lock", probe}, 71},
  };
  for (const auto& row : rows) {
    // The words are put together by hand because command() would add the correct options.
    std::vector<std::string> words{launcher};
    words.insert(words.end(), row.arguments.begin(), row.arguments.end());
    EXPECT_TRUE(exitedWith(run(words), row.exit)) << row.name;
  }
}

TEST_F(RuntimeLauncherTest, ChildEndingOnItsOwnEndsTheLauncherBySigkillWithoutReportingTheStatus) {
  // The child's exit code 5 is lost on purpose: the caller sees SIGKILL however the child ended.
  const int status = run(command({probeProgram(), "exit", "5"}));
  EXPECT_TRUE(killedBy(status, SIGKILL)) << status;
  struct stat info {};
  ASSERT_EQ(::stat(lease.c_str(), &info), 0);
  // The lease file stays behind, empty and private to its user. Only the lock on it says that it
  // is held, not its existence.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_size, 0);
  EXPECT_FALSE(leaseIsLocked());
}

TEST_F(RuntimeLauncherTest, HoldsTheLeaseWhileTheChildRunsAndRefusesASecondLauncher) {
  const std::string marker = dir + "/first";
  const pid_t first = spawn(command({probeProgram(), "record-term", marker}));
  // The marker's first line shows that the child is running, so the lease must be held by now.
  ASSERT_TRUE(waitForLine(marker));
  EXPECT_TRUE(leaseIsLocked());

  const std::string second_marker = dir + "/second";
  EXPECT_TRUE(exitedWith(run(command({probeProgram(), "record-term", second_marker})), 71));
  // A missing marker shows that the second launcher gave up before its program could write
  // anything.
  EXPECT_FALSE(exists(second_marker));

  ::kill(first, SIGTERM);
  // The launcher has to be reaped before gone() is asked, since gone() looks once and does not
  // wait.
  EXPECT_TRUE(killedBy(waitStatus(first), SIGKILL));
  // The marker begins with the child's pid; std::stoi stops at the first character that is not a
  // digit, so what is recorded later does no harm.
  const pid_t child = std::stoi(readFile(marker));
  EXPECT_TRUE(gone(child));
  EXPECT_NE(readFile(marker).find("TERM"), std::string::npos);
  EXPECT_FALSE(leaseIsLocked());
}

// The grace after the group's SIGTERM ends early only when nobody is left in
// the group: a grandchild that outlives the child still gets it whole.
TEST_F(RuntimeLauncherTest, AGrandchildLeftBehindStillGetsTheGraceBeforeTheGroupIsKilled) {
  const std::string marker = dir + "/grandchild";
  // The probe's owner mode stands between the launcher and record-term, which makes the recording
  // process a grandchild.
  const pid_t launcher_pid = spawn(command({probeProgram(), "owner", probeProgram(), "record-term", marker}));
  ASSERT_TRUE(waitForLine(marker));
  ::kill(launcher_pid, SIGTERM);
  EXPECT_TRUE(killedBy(waitStatus(launcher_pid), SIGKILL));
  const pid_t grandchild = std::stoi(readFile(marker));
  EXPECT_TRUE(gone(grandchild));
  EXPECT_NE(readFile(marker).find("TERM"), std::string::npos);
  EXPECT_FALSE(leaseIsLocked());
}

// What the agent's tools leave behind ends as the launcher's child: it is
// reaped as it ends, not kept as a zombie while the agent runs on.
TEST_F(RuntimeLauncherTest, AnOrphanThatEndsIsReapedWhileTheChildRuns) {
  const std::string marker = dir + "/orphan";
  // The marker arrives as $0. The subshell puts an inner shell in the background and ends at once,
  // which orphans it; the inner shell writes its own pid and ends too. The outer shell becomes
  // sleep and keeps the launcher busy meanwhile.
  const pid_t launcher_pid =
      spawn(command({"/bin/sh", "-c", "(sh -c 'echo $$ >\"$0\"' \"$0\" &); exec sleep 60", marker}));
  ASSERT_TRUE(waitForLine(marker));
  const std::string entry = "/proc/" + std::to_string(std::stoi(readFile(marker)));
  bool reaped = false;
  // 2000 tries of 10 ms are about 20 seconds, well within the 60 that sleep lasts, so the reaping
  // is seen while the child still runs.
  for (int tries = 0; tries < 2000 && !reaped; ++tries) {
    reaped = !exists(entry);
    if (!reaped) ::usleep(10000);
  }
  EXPECT_TRUE(reaped) << entry << " is still there";
  ::kill(launcher_pid, SIGTERM);
  EXPECT_TRUE(killedBy(waitStatus(launcher_pid), SIGKILL));
  EXPECT_FALSE(leaseIsLocked());
}

TEST_F(RuntimeLauncherTest, LeaseThatIsASymbolicLinkIsRefused) {
  const std::string target = dir + "/target";
  // The link dangles: had the launcher followed it while creating the lease, the target would
  // exist afterwards.
  ASSERT_EQ(::symlink(target.c_str(), lease.c_str()), 0);
  EXPECT_TRUE(exitedWith(run(command({probeProgram(), "exit", "0"})), 71));
  EXPECT_FALSE(exists(target));
}

TEST_F(RuntimeLauncherTest, OwnerGoingAwayStopsTheChildWithTermThenKill) {
  const std::string marker = dir + "/child";
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  SpawnOptions options;
  options.out = out[1];
  // The launcher's parent is the probe here, not this test, so command() does not fit. The probe
  // has to replace {owner} with its own pid, as the launcher takes only digits.
  const pid_t owner = spawn({probeProgram(), "owner", launcher, "--owner-pid", "{owner}", "--lease", lease,
                             probeProgram(), "record-term", marker},
                            options);
  ::close(out[1]);
  char line[32] = {};
  // The probe prints the launcher's pid, which the test cannot know otherwise. Reading one byte
  // less than the zeroed buffer holds keeps the text terminated.
  ASSERT_GT(::read(out[0], line, sizeof line - 1), 0);
  const pid_t launcher_pid = std::atoi(line);
  ASSERT_TRUE(waitForLine(marker));

  ::kill(owner, SIGKILL);
  // Once the owner has ended, the launcher is handed to this process as subreaper; only then can
  // the next line wait for it.
  EXPECT_TRUE(killedBy(waitStatus(owner), SIGKILL));
  EXPECT_TRUE(killedBy(waitStatus(launcher_pid), SIGKILL));
  const pid_t child = std::stoi(readFile(marker));
  EXPECT_TRUE(gone(child));
  EXPECT_NE(readFile(marker).find("TERM"), std::string::npos);
  ::close(out[0]);
}

TEST_F(RuntimeLauncherTest, ChildDoesNotOutliveALauncherKilledFromOutside) {
  const std::string marker = dir + "/orphan";
  const pid_t launcher_pid = spawn(command({probeProgram(), "record-term", marker}));
  ASSERT_TRUE(waitForLine(marker));
  ::kill(launcher_pid, SIGKILL);
  EXPECT_TRUE(killedBy(waitStatus(launcher_pid), SIGKILL));
  const pid_t child = std::stoi(readFile(marker));
  // A launcher killed this way cannot reap anything, so the child is collected here instead of
  // being checked with gone(). The missing TERM line shows that it got no grace.
  EXPECT_TRUE(killedBy(waitStatus(child), SIGKILL));
  EXPECT_EQ(readFile(marker).find("TERM"), std::string::npos);
  EXPECT_FALSE(leaseIsLocked());
}

TEST_F(RuntimeLauncherTest, StopRequestedBeforeHandlersAreInstalledIsStillHonoured) {
  const std::string marker = dir + "/early";
  SpawnOptions options;
  // The blocked mask passes through execv, so a SIGTERM sent at once stays pending until the
  // launcher deals with it. Unblocked, it could end the launcher by SIGTERM and fail the check for
  // SIGKILL.
  options.blockStopSignals = true;
  const pid_t launcher_pid = spawn(command({probeProgram(), "record-term", marker}), options);
  ::kill(launcher_pid, SIGTERM);
  EXPECT_TRUE(killedBy(waitStatus(launcher_pid), SIGKILL));
  // The child may or may not have got as far as writing its pid; if it did,
  // it must be gone with the launcher's group.
  const std::string pid = readFile(marker);
  if (!pid.empty()) {
    EXPECT_TRUE(gone(std::stoi(pid)));
  }
}

TEST_F(RuntimeLauncherTest, ProgramThatCannotBeStartedStillEndsTheLauncher) {
  // The path is absolute and passes the command line checks; the failure comes only when the
  // program is started, and looks like any other ending.
  EXPECT_TRUE(killedBy(run(command({dir + "/no-such-program"})), SIGKILL));
}

}  // namespace
}  // namespace sylvarin::testing
