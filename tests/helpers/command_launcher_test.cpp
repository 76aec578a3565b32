// sylvarin-command-launcher as a real process: command lines, the descriptor
// hand-over, status records, and stopping a run on a real fuse2fs volume.
#include "fuse_volume.h"
#include "process_fixture.h"

#include <gtest/gtest.h>

#include <sstream>

#include <acl/libacl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sylvarin::testing {
namespace {

// Starts the launcher as a real child process, with a command line and a one-byte message carrying
// directory descriptors on its standard input, then judges it by its wait status and the JSON
// record in the status file. `command` builds the words, `handOver` prepares the socket, and
// `start` spawns the launcher and closes the socket end it took. Two outcomes recur: exit 71 with
// this record when no command was started, and death by SIGKILL with an `ordinary` record once one
// was. A launcher that is meant to run needs an absent status file, so looping tests unlink it
// first.
const std::string kNotLaunched =
    "{\"v\":1,\"child_pid\":0,\"known\":true,\"exit_code\":-1,\"signal\":0,\"interrupted\":true,\"launched\":false}\n";

// WTERMSIG has a meaning only after WIFSIGNALED holds, so the order of the two tests matters;
// `exitedWith` pairs its macros in the same way.
bool killedBy(int status, int signal) { return WIFSIGNALED(status) && WTERMSIG(status) == signal; }
bool exitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// The application's side of the hand-over: a socket pair whose first end
// carries one message (`byte`, if any, with `descriptors` attached); returns
// the second end, to become the launcher's standard input. `keepOpen` leaves
// the sending end open (for a hand-over that never comes).
struct HandOver {
  // -1 means that there is no descriptor. `start` closes this end after spawning, while an open
  // `senderEnd` stays with the caller, who must close it.
  int launcherEnd = -1;
  int senderEnd = -1;
};

// Sends the hand-over message (`byte` with `descriptors` attached) on `end`.
bool sendHandOver(int end, const std::vector<int>& descriptors, char byte = 'W') {
  // At least one byte of ordinary data has to travel along, because a stream socket does not
  // deliver descriptors on their own.
  iovec io{&byte, 1};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  // Holds at most 8 descriptors, which is the limit for callers; nothing below checks it. The
  // alignment is that of cmsghdr, since the buffer is accessed through such a header.
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(8 * sizeof(int))] = {};
  if (!descriptors.empty()) {
    message.msg_control = control;
    // CMSG_SPACE counts the padding after the data and sizes the buffer, while CMSG_LEN below
    // leaves that padding out and goes into the header. With two 4-byte descriptors the data part
    // is 8 bytes in both.
    message.msg_controllen = CMSG_SPACE(descriptors.size() * sizeof(int));
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(descriptors.size() * sizeof(int));
    std::memcpy(CMSG_DATA(header), descriptors.data(), descriptors.size() * sizeof(int));
  }
  // sendmsg counts ordinary data only, so one byte sent is full success however many descriptors
  // went with it. The receiver gets duplicates, and the caller's descriptors stay open and can be
  // sent again.
  return ::sendmsg(end, &message, 0) == 1;
}

// A null `byte` sends nothing at all, which gives two different silences: with the sending end
// closed the launcher reads end of input, and with `keepOpen` it finds neither data nor an end. A
// message sent before the close stays queued in the socket, so the launcher may be started
// afterwards.
HandOver handOver(const std::vector<int>& descriptors, const char* byte = "W", bool keepOpen = false) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return {};
  if (byte != nullptr && !sendHandOver(pair[0], descriptors, byte[0])) return {};
  if (!keepOpen) {
    ::close(pair[0]);
    // Marks the end as gone, so that the returned `senderEnd` does not name a closed descriptor
    // number.
    pair[0] = -1;
  }
  return {pair[1], pair[0]};
}

// The pid differs from run to run, so it is kept apart as a number and masked in the text. A
// record with `"child_pid":4711,"known":true` has the shape `"child_pid":PID,"known":true`, which
// compares equal to what `ordinary` builds.
struct Record {
  std::string text;
  int childPid = 0;
  // The record with its child pid replaced by "PID".
  std::string shape() const {
    const std::string key = "\"child_pid\":";
    const size_t at = text.find(key);
    // Text without the key, such as that of an empty file, is returned as it is, so a failed
    // comparison shows what was really there.
    if (at == std::string::npos) return text;
    const size_t end = text.find(',', at);
    return text.substr(0, at + key.size()) + "PID" + text.substr(end);
  }
};

Record readRecord(const std::string& path) {
  Record record;
  record.text = readFile(path);
  const size_t at = record.text.find("\"child_pid\":");
  // The key with its quotes and colon is 12 characters long, so the number starts 12 past the
  // match, and atoi stops at the comma behind it. Without the key `childPid` stays 0.
  if (at != std::string::npos) record.childPid = std::atoi(record.text.c_str() + at + 12);
  return record;
}

// Gives the expected `shape()` of a record for a command that was started, hence the literal PID.
// Unlike `kNotLaunched` it has no "launched" field. Callers pass exit code -1 when a signal ended
// the command, and signal 0 when it exited.
std::string ordinary(const char* exitCode, const char* signal, bool interrupted) {
  return std::string("{\"v\":1,\"child_pid\":PID,\"known\":true,\"exit_code\":") + exitCode +
         ",\"signal\":" + signal + ",\"interrupted\":" + (interrupted ? "true" : "false") + "}\n";
}

class CommandLauncherTest : public ::testing::Test {
 protected:
  // One test kills the launcher's parent and then waits for the launcher itself. That works only
  // if orphaned descendants are handed to this process, so it has to be arranged before any test
  // runs.
  static void SetUpTestSuite() { becomeSubreaper(); }
  void SetUp() override {
    dir = privateDirectory("command-launcher");
    // Only the path is chosen here. The launcher has to create the file itself and refuses to run
    // if something is already there.
    status = dir + "/status.json";
  }

  // The values are strings so that a test can put malformed ones in. The default owner is this
  // test process, which is the parent of a launcher started by `start`; the capacity is 2 GiB, the
  // largest one accepted.
  struct Arguments {
    std::string owner = std::to_string(::getpid());
    std::string workspace;
    std::string uuid = FuseVolume::kUuid;
    std::string capacity = "2147483648";
    std::string device = "0";
    std::string inode = "0";
  };

  Arguments argumentsFor(const FuseVolume& volume) const {
    Arguments a;
    a.workspace = volume.mountPoint();
    // Device and inode are those of the covered directory, not of the volume's root, and must
    // describe the same directory as the second descriptor of the hand-over.
    a.device = std::to_string(volume.coveredDevice());
    a.inode = std::to_string(volume.coveredInode());
    return a;
  }

  std::vector<std::string> command(const Arguments& a, const std::vector<std::string>& program) const {
    // The order is fixed, and tests change words by index: option names stand at the odd places 1
    // to 13, their values at 2 to 14, "--" at 15, and the program starts at 16.
    std::vector<std::string> words{launcher,     "--owner-pid", a.owner,      "--status-file", status,
                                   "--workspace", a.workspace,  "--uuid",     a.uuid,          "--capacity",
                                   a.capacity,    "--covered-dev", a.device,  "--covered-ino", a.inode,
                                   "--"};
    words.insert(words.end(), program.begin(), program.end());
    return words;
  }

  // Starts the launcher with the hand-over on its standard input.
  pid_t start(const std::vector<std::string>& words, HandOver given, bool blockStopSignals = false) {
    SpawnOptions options;
    options.in = given.launcherEnd;
    options.blockStopSignals = blockStopSignals;
    const pid_t pid = spawn(words, options);
    ::close(given.launcherEnd);
    return pid;
  }

  // The result may be a volume that could not be mounted, so callers ask `available()` first and
  // skip the test otherwise. They also keep the object alive for as long as the launcher uses the
  // mount.
  std::unique_ptr<FuseVolume> mountVolume() {
    auto volume = std::make_unique<FuseVolume>(privateDirectory("volume"));
    return volume;
  }

  std::string launcher = helperProgram("command-launcher");
  std::string dir;
  std::string status;
};

// Exit 64 goes with a wrong layout of the words and 71 with an unusable owner pid. Both are found
// before the status file is created, which is why no record is expected here, in contrast to a
// well-formed owner that is merely not the parent.
TEST_F(CommandLauncherTest, MalformedCommandLinesCreateNoStatusFile) {
  Arguments a;
  a.workspace = dir;
  struct Row {
    const char* name;
    std::function<void(std::vector<std::string>&)> change;
    int exit;
  };
  // With a one-word program the full line has 17 words, so dropping the last leaves 16. Swapping
  // words 3 and 5 exchanges the names --status-file and --workspace while their values stay in
  // place. 2147483648 is 2^31, one more than a signed 32-bit pid can hold.
  const std::vector<Row> rows = {
      {"16 entries", [](auto& w) { w.pop_back(); }, 64},
      {"option in another place", [](auto& w) { std::swap(w[3], w[5]); }, 64},
      {"misspelt option", [](auto& w) { w[13] = "--covered-inode"; }, 64},
      {"separator missing", [](auto& w) { w[15] = "-"; }, 64},
      {"owner pid 1", [](auto& w) { w[2] = "1"; }, 71},
      {"owner pid 0", [](auto& w) { w[2] = "0"; }, 71},
      {"owner pid 2147483648", [](auto& w) { w[2] = "2147483648"; }, 71},
      {"owner pid with letters", [](auto& w) { w[2] += "abc"; }, 71},
      {"owner pid empty", [](auto& w) { w[2] = ""; }, 71},
  };
  for (const auto& row : rows) {
    auto words = command(a, {probeProgram()});
    row.change(words);
    EXPECT_TRUE(exitedWith(run(words), row.exit)) << row.name;
    EXPECT_FALSE(exists(status)) << row.name;
  }
}

TEST_F(CommandLauncherTest, StatusFileThatExistsOrIsALinkIsLeftAlone) {
  Arguments a;
  a.workspace = dir;
  {
    const int fd = ::open(status.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_EQ(::write(fd, "before", 6), 6);
    ::close(fd);
    EXPECT_TRUE(exitedWith(run(command(a, {probeProgram()})), 71));
    EXPECT_EQ(readFile(status), "before");
    ::unlink(status.c_str());
  }
  const std::string target = dir + "/target";
  // The link points to a file that does not exist. Opening it for creation in a way that follows
  // links would make `target` appear, which the last check rules out.
  ASSERT_EQ(::symlink(target.c_str(), status.c_str()), 0);
  EXPECT_TRUE(exitedWith(run(command(a, {probeProgram()})), 71));
  EXPECT_FALSE(exists(target));
}

TEST_F(CommandLauncherTest, FailuresBeforeTheStartWriteTheNotLaunchedRecord) {
  const std::string plainRoot = dir + "/root";
  const std::string plainCovered = dir + "/covered";
  ASSERT_EQ(::mkdir(plainRoot.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(plainCovered.c_str(), 0), 0);
  const int root = ::open(plainRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int covered = ::open(plainCovered.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root, 0);
  ASSERT_GE(covered, 0);
  struct stat coveredInfo {};
  ::fstat(covered, &coveredInfo);

  struct Row {
    const char* name;
    std::function<void(Arguments&)> change;
    // A function rather than a ready `HandOver`, because `start` uses up the socket: every row
    // needs a new pair, while `root` and `covered` are sent again and again.
    std::function<HandOver()> given;
  };
  const auto both = [&] { return handOver({root, covered}); };
  // The numbers sit right at the limits: 134217727 is one below 128 MiB, 2147483649 one above 2
  // GiB, and 18446744073709551616 is 2^64, one more than 64 bits hold. The sign and blank rows
  // matter because strtoull and its relatives accept both, and would turn "-5" into a huge
  // positive number.
  const std::vector<Row> rows = {
      {"bad UUID", [](Arguments& a) { a.uuid = "not-a-uuid"; }, both},
      {"capacity below 128 MiB", [](Arguments& a) { a.capacity = "134217727"; }, both},
      {"capacity above 2 GiB", [](Arguments& a) { a.capacity = "2147483649"; }, both},
      {"capacity with a sign", [](Arguments& a) { a.capacity = "+134217728"; }, both},
      {"device with a plus sign", [](Arguments& a) { a.device = "+5"; }, both},
      {"inode with a minus sign", [](Arguments& a) { a.inode = "-5"; }, both},
      {"device after a blank and a sign", [](Arguments& a) { a.device = " -5"; }, both},
      {"device beyond 64 bits", [](Arguments& a) { a.device = "18446744073709551616"; }, both},
      {"parent is not the owner", [](Arguments& a) { a.owner = "2"; }, both},
      {"first byte is not W", [](Arguments&) {}, [&] { return handOver({root, covered}, "X"); }},
      {"no descriptors", [](Arguments&) {}, [&] { return handOver({}); }},
      {"one descriptor", [](Arguments&) {}, [&] { return handOver({root}); }},
      {"three descriptors", [](Arguments&) {}, [&] { return handOver({root, covered, root}); }},
      {"the same descriptor twice", [](Arguments&) {}, [&] { return handOver({root, root}); }},
      {"sender hung up without a message", [](Arguments&) {}, [&] { return handOver({}, nullptr); }},
      {"plain directories are no volume", [](Arguments&) {}, both},
  };
  for (const auto& row : rows) {
    ::unlink(status.c_str());
    Arguments a;
    a.workspace = plainRoot;
    a.device = std::to_string(coveredInfo.st_dev);
    a.inode = std::to_string(coveredInfo.st_ino);
    // Comes after the valid device and inode have been filled in, so that a row's own value
    // replaces them.
    row.change(a);
    const pid_t pid = start(command(a, {probeProgram(), "exit", "0"}), row.given());
    EXPECT_TRUE(exitedWith(waitStatus(pid), 71)) << row.name;
    EXPECT_EQ(readFile(status), kNotLaunched) << row.name;
  }
  ::close(root);
  ::close(covered);
}

TEST_F(CommandLauncherTest, DescriptorsThatArriveAsStandardStreamsAreRefused) {
  const int root = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  Arguments a;
  a.workspace = dir;
  // With its standard output and error closed, the received descriptors
  // become 1 and 2.
  auto words = command(a, {probeProgram(), "exit", "0"});
  // The array points into the strings of `words`, which must therefore stay unchanged until the
  // exec. It is built before the fork, so the child has nothing left to allocate.
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  HandOver given = handOver({root, root});
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(given.launcherEnd, 0);
    ::close(1);
    ::close(2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(given.launcherEnd);
  EXPECT_TRUE(exitedWith(waitStatus(pid), 71));
  EXPECT_EQ(readFile(status), kNotLaunched);
  ::close(root);
}

TEST_F(CommandLauncherTest, HandOverThatNeverComesTimesOut) {
  Arguments a;
  a.workspace = dir;
  // The sending end stays open until the launcher has ended. Closing it earlier would show the
  // launcher an end of input, and the test would no longer depend on its time limit.
  HandOver given = handOver({}, nullptr, /*keepOpen=*/true);
  const pid_t pid = start(command(a, {probeProgram(), "exit", "0"}), given);
  EXPECT_TRUE(exitedWith(waitStatus(pid), 71));
  EXPECT_EQ(readFile(status), kNotLaunched);
  ::close(given.senderEnd);
}

TEST_F(CommandLauncherTest, CommandsThatEndOnTheirOwnAreReported) {
  auto volume = mountVolume();
  if (!volume->available()) GTEST_SKIP() << volume->error();
  struct Row {
    const char* name;
    std::vector<std::string> program;
    const char* capacity;
    std::string record;
  };
  // A program that cannot start still gives an `ordinary` record, with exit code 71 and a real
  // child pid, since the child existed by then. This differs from exit 71 of the launcher itself,
  // which goes with `kNotLaunched`.
  const std::vector<Row> rows = {
      {"exit 3", {probeProgram(), "exit", "3"}, "2147483648", ordinary("3", "0", false)},
      {"smallest capacity", {probeProgram(), "exit", "0"}, "134217728", ordinary("0", "0", false)},
      {"only the standard streams, input from /dev/null", {probeProgram(), "fds-closed"}, "2147483648",
       ordinary("0", "0", false)},
      {"runs in the volume's root", {probeProgram(), "touch", "made-here"}, "2147483648", ordinary("0", "0", false)},
      {"program that cannot start", {dir + "/missing"}, "2147483648", ordinary("71", "0", false)},
  };
  for (const auto& row : rows) {
    ::unlink(status.c_str());
    Arguments a = argumentsFor(*volume);
    a.capacity = row.capacity;
    const pid_t pid = start(command(a, row.program), handOver({volume->rootDescriptor(), volume->coveredDescriptor()}));
    // The launcher's own end is SIGKILL even when the command exited normally, so the command's
    // result can be learned from the record alone.
    EXPECT_TRUE(killedBy(waitStatus(pid), SIGKILL)) << row.name;
    const Record record = readRecord(status);
    EXPECT_EQ(record.shape(), row.record) << row.name;
    EXPECT_GT(record.childPid, 0) << row.name;
  }
  EXPECT_TRUE(exists(volume->mountPoint() + "/made-here"));
  struct stat info {};
  ASSERT_EQ(::stat(status.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// A command runs within its bounds: address space, file size (the volume's
// capacity), open files, tasks and no core files; one that writes past the
// file-size bound is ended by it, and its record says so with SIGXFSZ.
TEST_F(CommandLauncherTest, CommandsRunWithinTheirResourceBounds) {
  auto volume = mountVolume();
  if (!volume->available()) GTEST_SKIP() << volume->error();
  // Hides the fixture library's `run` inside this test. The capacity is the smallest allowed, 128
  // MiB, and doubles as the expected file-size bound below.
  const auto run = [&](const std::vector<std::string>& program) {
    ::unlink(status.c_str());
    Arguments a = argumentsFor(*volume);
    a.capacity = "134217728";
    const pid_t pid = start(command(a, program), handOver({volume->rootDescriptor(), volume->coveredDescriptor()}));
    EXPECT_TRUE(killedBy(waitStatus(pid), SIGKILL));
    return readRecord(status).shape();
  };
  EXPECT_EQ(run({probeProgram(), "limits", "limits.txt"}), ordinary("0", "0", false));
  std::istringstream limits(readFile(volume->mountPoint() + "/limits.txt"));
  std::string addressSpace, fileSize, openFiles, tasks, core;
  limits >> addressSpace >> fileSize >> openFiles >> tasks >> core;
  // 8 shifted left by 30 is 8589934592 bytes, or 8 GiB.
  EXPECT_EQ(addressSpace, std::to_string(8ULL << 30));
  EXPECT_EQ(fileSize, "134217728");
  EXPECT_EQ(openFiles, "1024");
  EXPECT_NE(tasks, "unlimited");
  // The task bound has no fixed value here; it only has to be a number, and one above 256.
  EXPECT_GT(std::atoll(tasks.c_str()), 256);
  EXPECT_EQ(core, "0");

  // With a bound of 134217728 bytes the last permitted offset is 134217727, so a write there
  // succeeds, and one at 134217728 raises SIGXFSZ. The temporary string behind `c_str()` lives
  // until the end of the full expression, long enough for `ordinary` to copy it.
  EXPECT_EQ(run({probeProgram(), "write-at", "134217727", "sparse.bin"}), ordinary("0", "0", false));
  EXPECT_EQ(run({probeProgram(), "write-at", "134217728", "past.bin"}), ordinary("-1", std::to_string(SIGXFSZ).c_str(), false));
}

TEST_F(CommandLauncherTest, WorkspacePathWithATrailingSlashIsNotTheVolume) {
  auto volume = mountVolume();
  if (!volume->available()) GTEST_SKIP() << volume->error();
  Arguments a = argumentsFor(*volume);
  // The path still leads to the same directory, yet the launcher must refuse it: the workspace has
  // to be spelled exactly as the mount point.
  a.workspace += "/";
  const pid_t pid = start(command(a, {probeProgram(), "exit", "0"}),
                          handOver({volume->rootDescriptor(), volume->coveredDescriptor()}));
  EXPECT_TRUE(exitedWith(waitStatus(pid), 71));
  EXPECT_EQ(readFile(status), kNotLaunched);
}

TEST_F(CommandLauncherTest, CommandKilledFromOutsideIsReportedWithItsSignal) {
  auto volume = mountVolume();
  if (!volume->available()) GTEST_SKIP() << volume->error();
  const std::string marker = dir + "/marker";
  const pid_t pid = start(command(argumentsFor(*volume), {probeProgram(), "record-term", marker}),
                          handOver({volume->rootDescriptor(), volume->coveredDescriptor()}));
  // The marker holds the command's pid once its first line is complete; reading it sooner could
  // yield an empty or cut number.
  ASSERT_TRUE(waitForLine(marker));
  ::kill(std::stoi(readFile(marker)), SIGKILL);
  EXPECT_TRUE(killedBy(waitStatus(pid), SIGKILL));
  // Signal 9 with "interrupted" false tells a kill from elsewhere apart from a stop by the
  // launcher, which gives the same signal with "interrupted" true.
  EXPECT_EQ(readRecord(status).shape(), ordinary("-1", "9", false));
}

TEST_F(CommandLauncherTest, RunIsStoppedWhenTheVolumeChangesOrAStopIsRequested) {
  struct Row {
    const char* name;
    std::function<bool(FuseVolume&, pid_t launcher)> change;
  };
  std::vector<Row> rows = {
      {"SIGTERM to the launcher", [](FuseVolume&, pid_t launcher) { return ::kill(launcher, SIGTERM) == 0; }},
      {"SIGHUP to the launcher", [](FuseVolume&, pid_t launcher) { return ::kill(launcher, SIGHUP) == 0; }},
      {"covered directory opened up",
       [](FuseVolume& v, pid_t) { return ::fchmod(v.coveredDescriptor(), 0755) == 0; }},
      {"volume root made group-readable",
       [](FuseVolume& v, pid_t) { return ::fchmod(v.rootDescriptor(), 0750) == 0; }},
      {"ACL entry added to the root",
       [](FuseVolume& v, pid_t) {
         // Grants one more user access through an ACL entry. Once the ACL has a mask, the group
         // bits of the file mode show that mask, here r-x, and not the owning group's own rights.
         acl_t acl = acl_from_text("u::rwx,u:nobody:r-x,g::---,m::r-x,o::---");
         const bool done = acl != nullptr && acl_set_fd(v.rootDescriptor(), acl) == 0;
         acl_free(acl);
         return done;
       }},
      {"volume detached", [](FuseVolume& v, pid_t) { return v.detach(); }},
  };
  // Remounting needs the super-user.
  if (::getuid() == 0) {
    // With "bind" in the options the remount changes this mount point only and leaves the file
    // system underneath writable.
    rows.push_back({"volume remounted read-only", [](FuseVolume& v, pid_t) {
                      return exitedWith(run({"/bin/mount", "-o", "remount,bind,ro", v.mountPoint()}), 0);
                    }});
  }
  for (const auto& row : rows) {
    // Every row gets a new volume, because the changes spoil the one they are applied to.
    auto volume = mountVolume();
    if (!volume->available()) GTEST_SKIP() << volume->error();
    ::unlink(status.c_str());
    const std::string marker = dir + "/marker";
    ::unlink(marker.c_str());
    const pid_t pid = start(command(argumentsFor(*volume), {probeProgram(), "record-term", marker}),
                            handOver({volume->rootDescriptor(), volume->coveredDescriptor()}));
    // Waiting for the marker makes sure that the command is running before the change is made;
    // otherwise the launcher could stop early and record that nothing was launched.
    ASSERT_TRUE(waitForLine(marker)) << row.name;
    const pid_t child = std::stoi(readFile(marker));
    ASSERT_TRUE(row.change(*volume, pid)) << row.name;
    EXPECT_TRUE(killedBy(waitStatus(pid), SIGKILL)) << row.name;
    const Record record = readRecord(status);
    EXPECT_EQ(record.shape(), ordinary("-1", "9", true)) << row.name;
    EXPECT_EQ(record.childPid, child) << row.name;
    // The marker shows that the command received SIGTERM, and the record that signal 9 ended it.
    // The stop is thus made in two steps, with a chance to clean up before the kill.
    EXPECT_NE(readFile(marker).find("TERM"), std::string::npos) << row.name;
  }
}

TEST_F(CommandLauncherTest, OwnerGoingAwayStopsTheRun) {
  auto volume = mountVolume();
  if (!volume->available()) GTEST_SKIP() << volume->error();
  const std::string marker = dir + "/marker";
  Arguments a = argumentsFor(*volume);
  // The owner here is the probe process, whose pid is unknown until it is spawned, so the command
  // line carries a placeholder in place of this test's own pid.
  a.owner = "{owner}";
  std::vector<std::string> words{probeProgram(), "owner"};
  for (const auto& w : command(a, {probeProgram(), "record-term", marker})) words.push_back(w);
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  HandOver given = handOver({volume->rootDescriptor(), volume->coveredDescriptor()});
  SpawnOptions options;
  options.in = given.launcherEnd;
  options.out = out[1];
  const pid_t owner = spawn(words, options);
  ::close(given.launcherEnd);
  ::close(out[1]);
  char line[32] = {};
  ASSERT_GT(::read(out[0], line, sizeof line - 1), 0);
  ::close(out[0]);
  // The launcher is a grandchild of this process, so its pid has to come through the pipe.
  const pid_t launcherPid = std::atoi(line);
  ASSERT_TRUE(waitForLine(marker));
  ::kill(owner, SIGKILL);
  EXPECT_TRUE(killedBy(waitStatus(owner), SIGKILL));
  // Can be waited for only because the orphaned launcher was handed to this process when its
  // parent died.
  EXPECT_TRUE(killedBy(waitStatus(launcherPid), SIGKILL));
  EXPECT_EQ(readRecord(status).shape(), ordinary("-1", "9", true));
  EXPECT_NE(readFile(marker).find("TERM"), std::string::npos);
}

// The application starts the launcher with the stop signals held and may ask
// for a stop while it still writes the command's receipt: the launcher sees
// it once its handler is in place, before any command starts, and records
// that nothing ran.
TEST_F(CommandLauncherTest, AStopAskedForBeforeTheStartRunsNothing) {
  auto volume = mountVolume();
  if (!volume->available()) GTEST_SKIP() << volume->error();
  const HandOver given = handOver({}, nullptr, /*keepOpen=*/true);
  const pid_t pid = start(command(argumentsFor(*volume), {probeProgram(), "touch", "ran"}), given,
                          /*blockStopSignals=*/true);
  // The order is the point of the test: the signal is pending before the message is sent, so the
  // launcher cannot get past the hand-over without a stop already waiting.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);  // held: the hand-over has not come yet
  ASSERT_TRUE(sendHandOver(given.senderEnd, {volume->rootDescriptor(), volume->coveredDescriptor()}));
  ::close(given.senderEnd);
  EXPECT_TRUE(exitedWith(waitStatus(pid), 71));
  EXPECT_EQ(readRecord(status).text,
            "{\"v\":1,\"child_pid\":0,\"known\":true,\"exit_code\":-1,\"signal\":0,\"interrupted\":true,"
            "\"launched\":false}\n");
  EXPECT_FALSE(exists(volume->mountPoint() + "/ran"));
}

}  // namespace
}  // namespace sylvarin::testing
