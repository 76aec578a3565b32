// fencerun as a real process under the kernel's real Landlock, and its
// aarch64 build under qemu-user where that is installed.
#include "process_fixture.h"

#include <gtest/gtest.h>

#include <elf.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace sylvarin::testing {
namespace {

// Starts fencerun with grants or as a standard-input relay and checks what the command under it
// could do, by exit status, output, status records and files left behind. Tests join a runner's
// prefix, its options and a probe command into one word list. Exit 125 marks a refusal or failure
// of the runner itself, while other codes come from the command, so 1 from the probe means that it
// ran and was denied. Tests that read from a pipe close their own write end first, or the read
// could hang.
bool killedBy(int status, int signal) { return WIFSIGNALED(status) && WTERMSIG(status) == signal; }
bool exitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// System call 444 is landlock_create_ruleset; with a null attribute, size 0 and flag 1 it creates
// nothing and returns the highest ABI version supported. On failure the result is -1, which also
// lies below the 3 that the tests compare it with.
long kernelAbi() { return ::syscall(444, nullptr, 0, 1U); }

std::string fencerun() { return SYLVARIN_FENCERUN_PATH; }

// The ways to start the runner: natively, and the aarch64 build under qemu.
struct Runner {
  const char* name;
  // The words that come before fencerun's own options: one for the native build, two under qemu.
  // The relay test uses this length to tell its marker files apart.
  std::vector<std::string> prefix;
};

// The native build comes first and is always present. The aarch64 one is added only if its path is
// set and both it and the emulator can be executed, so callers must check the size before they use
// index 1.
std::vector<Runner> runners() {
  std::vector<Runner> all{{"x86_64", {fencerun()}}};
  const std::string arm = SYLVARIN_FENCERUN_AARCH64_PATH;
  if (!arm.empty() && ::access(arm.c_str(), X_OK) == 0 && ::access("/usr/bin/qemu-aarch64-static", X_OK) == 0) {
    all.push_back({"aarch64 under qemu", {"/usr/bin/qemu-aarch64-static", arm}});
  }
  return all;
}

std::vector<std::string> join(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> all = a;
  all.insert(all.end(), b.begin(), b.end());
  return all;
}

// Read-only grants that a dynamically linked program needs to start.
std::vector<std::string> systemGrants() {
  std::vector<std::string> grants;
  for (const char* path : {"/usr", "/lib", "/lib64", "/etc"}) {
    // Not every system has all of these folders, /lib64 for example, so absent ones are left out
    // and no grant names a missing path.
    if (exists(path)) {
      grants.push_back("--ro");
      grants.push_back(path);
    }
  }
  // The probe is granted by its own path, since the build tree need not lie below any of the
  // folders above. The list ends without "--", so callers can add grants of their own before they
  // close it.
  grants.push_back("--ro");
  grants.push_back(probeProgram());
  return grants;
}

class FencerunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { becomeSubreaper(); }
  void SetUp() override { dir = privateDirectory("fencerun"); }
  void requireLandlock() {
    if (kernelAbi() < 3) GTEST_SKIP() << "the kernel offers no Landlock ABI 3 or newer";
  }
  std::string dir;
};

TEST_F(FencerunTest, RefusesMalformedCommandLinesWithItsMessages) {
  struct Row {
    std::vector<std::string> arguments;
    std::string message;
  };
  // Rows with --status-fd fail at two levels. "2", "3x", "+3" and 2147483648, which is one above
  // the largest int, are refused for their text or range; a plain "3" passes that check and fails
  // because descriptor 3 is not open in the new process.
  const std::vector<Row> rows = {
      {{}, "missing -- <argv> command"},
      {{"--probe", "x"}, "--probe takes no other arguments"},
      {{"--status-fd"}, "invalid --status-fd"},
      {{"--status-fd", "3", "--status-fd", "4", "--", "true"}, "invalid --status-fd"},
      {{"--status-fd", "2", "--", "true"}, "--status-fd requires an open descriptor >= 3"},
      {{"--status-fd", "3x", "--", "true"}, "--status-fd requires an open descriptor >= 3"},
      {{"--status-fd", "+3", "--", "true"}, "--status-fd requires an open descriptor >= 3"},
      {{"--status-fd", "2147483648", "--", "true"}, "--status-fd requires an open descriptor >= 3"},
      {{"--ro"}, "grant requires a path"},
      {{"--ro", "/", "--rw"}, "grant requires a path"},
      {{"--net", "--", "true"}, "unknown argument"},
      {{"--relay-stdin"}, "unknown argument"},
      {{"--ro", "/"}, "missing -- <argv> command"},
      {{"--ro", "/", "--"}, "missing -- <argv> command"},
      {{"--status-fd", "3", "--", "true"}, "invalid status descriptor: Bad file descriptor"},
  };
  for (const auto& runner : runners()) {
    for (const auto& row : rows) {
      std::string output, error;
      // Neither this test nor the runner list asks for Landlock, so these messages are expected on
      // any kernel, before confinement plays a part.
      const int status = runCapture(join(runner.prefix, row.arguments), "", &output, &error);
      EXPECT_TRUE(exitedWith(status, 125)) << runner.name << ": " << row.message;
      EXPECT_EQ(error, "fencerun: " + row.message + "\n") << runner.name;
      EXPECT_EQ(output, "") << runner.name;
    }
  }
}

TEST_F(FencerunTest, ProbeReportsTheKernelsAbi) {
  requireLandlock();
  std::string output;
  EXPECT_TRUE(exitedWith(runCapture({fencerun(), "--probe"}, "", &output), 0));
  // The runner must report the same version that this process gets from the kernel directly, so
  // the expected text is built from `kernelAbi()` and holds on newer kernels too.
  EXPECT_EQ(output, "{\"abi\":" + std::to_string(kernelAbi()) + ",\"enforcement\":\"partial\"}\n");
}

TEST_F(FencerunTest, ReadOnlyGrantOfOneFileAllowsReadingButNotListingItsFolder) {
  requireLandlock();
  const std::string file = dir + "/granted.txt";
  {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_EQ(::write(fd, "inside", 6), 6);
    ::close(fd);
  }
  // The grant names the file alone. Reading it works, but listing its folder or creating a
  // neighbour needs rights on the folder, which no grant gives.
  const auto grants = join(systemGrants(), {"--ro", file, "--"});
  std::string output;
  EXPECT_TRUE(exitedWith(runCapture(join({fencerun()}, join(grants, {probeProgram(), "cat", file})), "", &output), 0));
  EXPECT_EQ(output, "inside");
  // Exit 1 rather than 125 is the important part: confinement was set up, the probe started, and
  // the kernel then refused its access.
  EXPECT_TRUE(exitedWith(run(join({fencerun()}, join(grants, {probeProgram(), "list", dir}))), 1));
  EXPECT_TRUE(exitedWith(run(join({fencerun()}, join(grants, {probeProgram(), "touch", file + ".new"}))), 1));
  EXPECT_FALSE(exists(file + ".new"));
}

TEST_F(FencerunTest, ReadWriteGrantOfOneFolderKeepsWritesInside) {
  requireLandlock();
  const std::string inside = dir + "/inside";
  const std::string outside = dir + "/outside";
  ASSERT_EQ(::mkdir(inside.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
  // Only `inside` is writable. The two failing attempts cover a sibling folder and the parent, so
  // a grant that spread sideways or upwards would be noticed.
  const auto grants = join(systemGrants(), {"--rw", inside, "--"});
  EXPECT_TRUE(exitedWith(run(join({fencerun()}, join(grants, {probeProgram(), "touch", inside + "/a"}))), 0));
  EXPECT_TRUE(exists(inside + "/a"));
  EXPECT_TRUE(exitedWith(run(join({fencerun()}, join(grants, {probeProgram(), "touch", outside + "/b"}))), 1));
  EXPECT_FALSE(exists(outside + "/b"));
  EXPECT_TRUE(exitedWith(run(join({fencerun()}, join(grants, {probeProgram(), "touch", dir + "/c"}))), 1));
}

TEST_F(FencerunTest, StatusDescriptorGetsThePreparedAndExecFailedRecords) {
  requireLandlock();
  const std::string abi = std::to_string(kernelAbi());
  // Both runs below write to this one pipe, whose write end is passed to them as descriptor 3. The
  // records wait in the pipe's buffer, and a single read at the end gets them in order.
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  std::string output, error;
  EXPECT_TRUE(exitedWith(
      runCapture({fencerun(), "--status-fd", "3", "--ro", "/", "--", probeProgram(), "exit", "4"}, "", &output,
                 &error, pipe[1]),
      4));
  EXPECT_EQ(error, "");
  // Here the confinement succeeds and the exec fails, so this run leaves two records, "prepared"
  // and "exec-failed". The successful run before it leaves "prepared" alone, which makes three
  // lines in total.
  EXPECT_TRUE(exitedWith(runCapture({fencerun(), "--ro", "/", "--status-fd", "3", "--", dir + "/missing"}, "",
                                    &output, &error, pipe[1]),
                         125));
  EXPECT_EQ(error, "fencerun: exec failed: No such file or directory\n");
  ::close(pipe[1]);
  char buffer[512] = {};
  const ssize_t got = ::read(pipe[0], buffer, sizeof buffer - 1);
  ::close(pipe[0]);
  ASSERT_GT(got, 0);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(got)),
            "{\"state\":\"prepared\",\"abi\":" + abi + "}\n{\"state\":\"prepared\",\"abi\":" + abi +
                "}\n{\"state\":\"exec-failed\",\"abi\":" + abi + "}\n");
}

TEST_F(FencerunTest, NonBlockingStandardInputIsMadeBlockingAgain) {
  requireLandlock();
  int pipe[2];
  // O_NONBLOCK belongs to the open file description, which the child's standard input shares with
  // `pipe[0]`. That is why the flag cleared by the runner can be observed on this process's own
  // descriptor afterwards.
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC | O_NONBLOCK), 0);
  SpawnOptions options;
  options.in = pipe[0];
  EXPECT_TRUE(exitedWith(run({fencerun(), "--ro", "/", "--", probeProgram(), "exit", "0"}, options), 0));
  EXPECT_EQ(::fcntl(pipe[0], F_GETFL) & O_NONBLOCK, 0);
  ::close(pipe[0]);
  ::close(pipe[1]);
}

TEST_F(FencerunTest, SetUserIdProgramCannotRaiseTheCommandsPrivileges) {
  requireLandlock();
  if (::getuid() != 0) GTEST_SKIP() << "needs root to install a set-user-id program";
  char pattern[] = "/tmp/sylvarin-setuid-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string shared = pattern;
  // mkdtemp creates the folder with mode 0700, which the unprivileged user could not enter.
  ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
  const std::string program = shared + "/ids";
  ASSERT_TRUE(exitedWith(run({"/bin/cp", probeProgram(), program}), 0));
  ASSERT_EQ(::chown(program.c_str(), 0, 0), 0);
  // Must follow the chown, because Linux clears the set-user-id bit of an executable when its
  // owner changes.
  ASSERT_EQ(::chmod(program.c_str(), 04755), 0);
  // Nobody runs fencerun too: a copy beside the program, since the build
  // tree may lie in a private folder (a home directory) nobody cannot enter.
  const std::string runner = shared + "/fencerun";
  ASSERT_TRUE(exitedWith(run({"/bin/cp", fencerun(), runner}), 0));
  ASSERT_EQ(::chmod(runner.c_str(), 0755), 0);

  // As nobody: bare, the program runs with the owner's rights; under
  // fencerun it keeps nobody's.
  const auto asNobody = [&](const std::vector<std::string>& words) {
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::vector<char*> argv;
    // execv takes pointers to mutable characters, so the constant words are copied, and the copy
    // has to outlive the array that points into it.
    std::vector<std::string> copy = words;
    for (auto& w : copy) argv.push_back(w.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      // The group has to be changed first: after setuid to an ordinary user the process no longer
      // has the right to call setgid.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    char buffer[64] = {};
    const ssize_t got = ::read(out[0], buffer, sizeof buffer - 1);
    ::close(out[0]);
    waitStatus(pid);
    return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
  };
  // The first number is the real user and the second the effective one. Without the runner the
  // set-user-id bit lifts the second to 0. An unprivileged process must set no_new_privs before
  // Landlock accepts it, and under that flag execve ignores the bit, so both stay 65534.
  EXPECT_EQ(asNobody({program, "ids"}), "65534 0\n");
  EXPECT_EQ(asNobody({runner, "--ro", "/", "--", program, "ids"}), "65534 65534\n");
  ::unlink(runner.c_str());
  ::unlink(program.c_str());
  ::rmdir(shared.c_str());
}

TEST_F(FencerunTest, ConfinedCommandDiesWithTheRunnersParent) {
  requireLandlock();
  const std::string marker = dir + "/marker";
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  SpawnOptions options;
  options.out = out[1];
  // The probe stands between this test and fencerun, so that the runner has a parent that can be
  // killed without harm to the test. Write access to `dir` is granted because the confined command
  // has to create its marker there.
  const pid_t owner = spawn({probeProgram(), "owner", fencerun(), "--ro", "/", "--rw", dir, "--", probeProgram(),
                             "record-term", marker},
                            options);
  ::close(out[1]);
  char line[32] = {};
  ASSERT_GT(::read(out[0], line, sizeof line - 1), 0);
  ::close(out[0]);
  const pid_t command = std::atoi(line);  // the runner became the command
  ASSERT_TRUE(waitForLine(marker));
  // Exec keeps the pid, so the number printed by the owner when it started the runner must equal
  // the one the command wrote about itself.
  EXPECT_EQ(std::stoi(readFile(marker)), command);
  ::kill(owner, SIGKILL);
  EXPECT_TRUE(killedBy(waitStatus(owner), SIGKILL));
  // The command was orphaned a moment before, and it can be waited for because the suite made this
  // process the one that inherits orphans.
  EXPECT_TRUE(killedBy(waitStatus(command), SIGKILL));
}

// The kernel's answer to landlock_create_ruleset, replaced by a seccomp
// filter: an error, or a chosen ABI version given by a supervisor.
int runWithLandlockAnswer(const std::vector<std::string>& words, int error, long abi, std::string* stderrText) {
  int channel[2], err[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return -1;
  std::vector<std::string> copy = words;
  std::vector<char*> argv;
  for (auto& w : copy) argv.push_back(w.data());
  argv.push_back(nullptr);
#if defined(__x86_64__)
  const unsigned arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  const unsigned arch = AUDIT_ARCH_AARCH64;
#endif
  // The error number fills the low 16 bits of the filter's return value. ENOSYS, 38, thus gives
  // SECCOMP_RET_ERRNO with 38 in its data part.
  const unsigned action = error != 0 ? (SECCOMP_RET_ERRNO | static_cast<unsigned>(error)) : SECCOMP_RET_USER_NOTIF;
  // A jump counts the instructions to skip when true and when false. A matching architecture skips
  // the first "allow", and any other falls into it. The call number is then compared: 444 goes on
  // to `action`, and other numbers skip it and reach the final "allow". The architecture is
  // checked first because call numbers mean different things on different ones.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 444, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, action),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(err[1], 2);
    // Lets a process without privileges install a filter, and both the flag and the filter survive
    // the exec, so the runner is subject to it.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ::_exit(98);
    // With the listener flag the call returns a new descriptor, otherwise 0 on success, so a
    // negative value is a failure in both cases.
    const long listener = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                                    error != 0 ? 0 : SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
    if (listener < 0) ::_exit(97);
    if (error == 0) {
      int fd = static_cast<int>(listener);
      char byte = 'L';
      iovec io{&byte, 1};
      alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
      msghdr message{};
      message.msg_iov = &io;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_RIGHTS;
      header->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
      // The listener has to leave the child before the exec: the runner will sleep inside its
      // Landlock call until another process answers it.
      if (::sendmsg(channel[1], &message, 0) != 1) ::_exit(96);
      ::close(fd);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(err[1]);
  ::close(channel[1]);
  // Skipped for a plain error, since the child then sends nothing and the kernel answers by
  // itself.
  if (error == 0) {
    char byte;
    iovec io{&byte, 1};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    int listener = -1;
    // Returns 0 if the child ended before it sent the listener, because the parent has closed its
    // copy of the other end; `listener` then stays -1 and the supervisor part is passed over.
    if (::recvmsg(channel[0], &message, MSG_CMSG_CLOEXEC) == 1 && CMSG_FIRSTHDR(&message) != nullptr) {
      std::memcpy(&listener, CMSG_DATA(CMSG_FIRSTHDR(&message)), sizeof listener);
    }
    // The kernel insists on a zeroed structure here. Exactly one call is answered, which fits a
    // runner that stops at its version query.
    seccomp_notif request{};
    if (listener >= 0 && ::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) == 0) {
      seccomp_notif_resp response{};
      // The id ties the answer to the sleeping call. `error` and `flags` stay zero, so the call
      // appears to succeed with `abi` as its result, without having run.
      response.id = request.id;
      response.val = abi;
      ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
    }
    if (listener >= 0) ::close(listener);
  }
  ::close(channel[0]);
  std::string text;
  char buffer[512];
  ssize_t got;
  while ((got = ::read(err[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
  ::close(err[0]);
  *stderrText = text;
  // Waiting comes after stderr has been read to its end; the other way round, a child with more
  // output than the pipe holds would block and never exit.
  return waitStatus(pid);
}

TEST_F(FencerunTest, KernelWithoutLandlockOrWithAnOldAbiRunsNothing) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root for the seccomp supervisor";
  const std::string marker = dir + "/ran";
  // The grant would permit the marker to be written, so its absence at the end shows that the
  // command was not started at all.
  const std::vector<std::string> words{fencerun(), "--rw", dir, "--", probeProgram(), "touch", marker};
  std::string error;
  EXPECT_TRUE(exitedWith(runWithLandlockAnswer(words, ENOSYS, 0, &error), 125));
  EXPECT_EQ(error, "fencerun: Landlock is unavailable: Function not implemented\n");
  // ABI 2 is the highest version that must still be refused. In contrast to ENOSYS, the query
  // itself succeeds here, so the runner has to compare the number and gives a different message.
  EXPECT_TRUE(exitedWith(runWithLandlockAnswer(words, 0, 2, &error), 125));
  EXPECT_EQ(error, "fencerun: Landlock ABI 3 or newer is required\n");
  EXPECT_TRUE(exitedWith(runWithLandlockAnswer({fencerun(), "--probe"}, 0, 1, &error), 125));
  EXPECT_EQ(error, "fencerun: Landlock ABI 3 or newer is required\n");
  EXPECT_FALSE(exists(marker));
}

TEST_F(FencerunTest, RelayGivesUnreadInputOfARegularFileBack) {
  const std::string file = dir + "/input";
  {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    const std::string data(20000, 'x');
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);
  }
  for (const auto& runner : runners()) {
    // Covers a small part, nothing, a larger part and more than there is to read: the file has
    // 20000 bytes, and 19997 remain after offset 3.
    for (const long wanted : {10L, 0L, 12000L, 20000L}) {
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      // Starting at 3 reveals a relay that puts the offset back to a position counted from the
      // start of the file and not from where it began.
      ASSERT_EQ(::lseek(fd, 3, SEEK_SET), 3);
      SpawnOptions options;
      options.in = fd;
      const int status =
          run(join(runner.prefix, {"--relay-stdin", probeProgram(), "read", std::to_string(wanted)}), options);
      EXPECT_TRUE(exitedWith(status, 0)) << runner.name << " " << wanted;
      // The offset is shared with the child through the open file description, so it shows how
      // much input counts as used. For 10 wanted bytes it is 13, for none 3, for 12000 it is
      // 12003, and for 20000 it is capped at 3 + 19997 = 20000.
      EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 3 + std::min(wanted, 19997L)) << runner.name << " " << wanted;
      ::close(fd);
    }
  }
}

TEST_F(FencerunTest, RelayPassesPipesWholeAndTerminalsAsEndOfInput) {
  for (const auto& runner : runners()) {
    std::string output;
    // More than the 65536 bytes a Linux pipe holds by default, so the data cannot pass in one
    // piece and the relay has to keep copying.
    const std::string input(100000, 'p');
    EXPECT_TRUE(exitedWith(runCapture(join(runner.prefix, {"--relay-stdin", probeProgram(), "count"}), input, &output), 0))
        << runner.name;
    EXPECT_EQ(output, "100000\n") << runner.name;

    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
    const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    // Puts a complete line in the terminal's input before the start. A relay that read the
    // terminal would count 6 bytes, whereas the expected count is 0.
    ASSERT_EQ(::write(master, "typed\n", 6), 6);
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    SpawnOptions options;
    options.in = terminal;
    options.out = out[1];
    EXPECT_TRUE(exitedWith(run(join(runner.prefix, {"--relay-stdin", probeProgram(), "count"}), options), 0))
        << runner.name;
    ::close(out[1]);
    char buffer[32] = {};
    EXPECT_GT(::read(out[0], buffer, sizeof buffer - 1), 0);
    EXPECT_STREQ(buffer, "0\n") << runner.name;
    ::close(out[0]);
    ::close(terminal);
    ::close(master);
  }
}

TEST_F(FencerunTest, RelayEndsLikeItsCommand) {
  for (const auto& runner : runners()) {
    EXPECT_TRUE(exitedWith(run(join(runner.prefix, {"--relay-stdin", probeProgram(), "exit", "7"})), 7))
        << runner.name;

    // No --status-fd is given here, yet a record is expected on the passed descriptor: in relay
    // mode a failed start reports "stdio-setup-failed" in place of the "exec-failed" used under
    // confinement.
    int records[2];
    ASSERT_EQ(::pipe2(records, O_CLOEXEC), 0);
    std::string output, error;
    EXPECT_TRUE(exitedWith(
        runCapture(join(runner.prefix, {"--relay-stdin", dir + "/missing"}), "", &output, &error, records[1]), 125))
        << runner.name;
    ::close(records[1]);
    EXPECT_EQ(error, "fencerun: exec failed: No such file or directory\n") << runner.name;
    char buffer[128] = {};
    EXPECT_GT(::read(records[0], buffer, sizeof buffer - 1), 0);
    EXPECT_STREQ(buffer, "{\"state\":\"stdio-setup-failed\"}\n") << runner.name;
    ::close(records[0]);

    // The names become term-1 and term-2. With a shared name, the marker left by the first runner
    // would satisfy the wait at once, and the signal could arrive before the second command was
    // ready.
    const std::string marker = dir + "/term-" + std::to_string(runner.prefix.size());
    const pid_t pid = spawn(join(runner.prefix, {"--relay-stdin", probeProgram(), "term-dies", marker}));
    ASSERT_TRUE(waitForLine(marker)) << runner.name;
    ::kill(pid, SIGTERM);
    const int status = waitStatus(pid);
    // Two endings count as faithful: the relay dies of SIGTERM itself, or it exits with 143, the
    // shell's convention of 128 plus signal 15.
    EXPECT_TRUE(killedBy(status, SIGTERM) || exitedWith(status, 143)) << runner.name << " " << status;
    EXPECT_NE(readFile(marker).find("TERM"), std::string::npos) << runner.name;
  }
}

// Machine and linking of an executable: {e_machine, has a program interpreter}.
std::pair<int, bool> elfShape(const std::string& path) {
  const std::string image = readFile(path);
  if (image.size() < sizeof(Elf64_Ehdr) || image.compare(0, 4, ELFMAG) != 0) return {-1, false};
  Elf64_Ehdr header;
  std::memcpy(&header, image.data(), sizeof header);
  bool interpreter = false;
  for (int i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    // Steps by the entry size stated in the header, not by the size of the local structure. Each
    // entry is checked against the end of the image and then copied out, because its place in the
    // string need not be aligned.
    const size_t at = header.e_phoff + static_cast<size_t>(i) * header.e_phentsize;
    if (at + sizeof segment > image.size()) return {-1, false};
    std::memcpy(&segment, image.data() + at, sizeof segment);
    // A dynamically linked program names its loader in a PT_INTERP segment, so finding none is
    // taken as static linking.
    if (segment.p_type == PT_INTERP) interpreter = true;
  }
  return {header.e_machine, interpreter};
}

TEST_F(FencerunTest, IsLinkedStaticallyForEachMachine) {
  EXPECT_EQ(elfShape(fencerun()), std::make_pair(static_cast<int>(EM_X86_64), false));
  const std::string arm = SYLVARIN_FENCERUN_AARCH64_PATH;
  // The native build has already been checked at this point; only the aarch64 half is skipped.
  if (arm.empty()) GTEST_SKIP() << "no aarch64 cross compiler was found at configure time";
  EXPECT_EQ(elfShape(arm), std::make_pair(static_cast<int>(EM_AARCH64), false));
}

TEST_F(FencerunTest, Aarch64ProbeRunsUnderQemu) {
  const auto all = runners();
  if (all.size() < 2) GTEST_SKIP() << "no aarch64 build or no qemu-aarch64-static";
  std::string output, error;
  const int status = runCapture(join(all[1].prefix, {"--probe"}), "", &output, &error);
  // qemu-user passes Landlock through only in newer releases; either way
  // the probe must give one of its two fixed answers.
  if (exitedWith(status, 0)) {
    // Under emulation the call reaches the host's kernel, so the version expected is the one that
    // this native process sees.
    EXPECT_EQ(output, "{\"abi\":" + std::to_string(kernelAbi()) + ",\"enforcement\":\"partial\"}\n");
    std::printf("aarch64 probe under qemu: %s", output.c_str());
  } else {
    EXPECT_TRUE(exitedWith(status, 125)) << status;
    EXPECT_EQ(error, "fencerun: Landlock is unavailable: Function not implemented\n");
    std::printf("aarch64 probe under qemu: %s", error.c_str());
  }
}

}  // namespace
}  // namespace sylvarin::testing
