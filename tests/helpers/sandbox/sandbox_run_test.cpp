// Real programs run through the real sylvarin-sandbox under a profile the
// application's policy wrote. Every escape is first shown to work without the
// sandbox, so a refusal inside it means the sandbox stopped it.
#include "support/temporary_home.h"
#include "workspace/workspace_command_policy.h"
#include "workspace/workspace_locations.h"
#include "cloud/account_directory.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

// Commands are started with posix_spawn and judged by exit status and captured output. The fixture
// lays out a workspace with folders beside it, and asks WorkspaceCommandPolicy for the profile
// text that confined() hands to the sandbox binary. unconfined() runs a command without that
// prefix, which gives the escape test its control run. Victim and Listeners supply live targets
// whose pid, ports and socket names are written into the Python snippets. What works without the
// sandbox depends on the user and the kernel, so tests skip where their control cannot succeed.
extern char** environ;

namespace sylvarin {
namespace {

const char* const sandboxPath = SYLVARIN_SANDBOX_PATH;
const char* const python = "/usr/bin/python3";

// With a null attribute, size 0 and flag 1 the call creates no ruleset and returns the ABI
// version. A kernel without Landlock gives -1, which the "< 3" test in SetUp also turns into a
// skip.
long landlockAbi() { return ::syscall(444 /* landlock_create_ruleset */, nullptr, 0, 1U); }

// Holds the raw waitpid status, not an exit code. The initial -1 does not decode as a normal exit,
// so exited() is false for any code when the program could not be started.
struct Outcome {
  pid_t pid = -1;
  int status = -1;
  std::string out;
  std::string err;

  // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED comes first. A program ended
  // by a signal matches no code here.
  bool exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

// A file that cannot be opened reads as an empty string, so a caller that must tell missing from
// empty has to check existence itself.
std::string slurp(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll().toStdString();
}

// Starts argv with the given environment, its output in files, and waits.
Outcome run(const std::vector<std::string>& argv, const std::vector<std::string>& env, const QString& scratch,
            bool ownGroup = true) {
  // Static, so numbering goes on from run to run and no run overwrites the output of an earlier
  // one. It is raised for the first name and reused for the second, which pairs out-1 with err-1.
  static int counter = 0;
  const QString outPath = scratch + QStringLiteral("/out-%1").arg(++counter);
  const QString errPath = scratch + QStringLiteral("/err-%1").arg(counter);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The child opens these files before it executes argv[0]. The program therefore inherits
  // descriptors that are already open, and its output arrives even though the profile denies it
  // the scratch folder and even if it then changes user.
  posix_spawn_file_actions_addopen(&actions, 1, QFile::encodeName(outPath).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, QFile::encodeName(errPath).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own process group, as the command launcher gives it.
  if (ownGroup) {
    // The flag makes the group setting count, and group 0 means the child's own pid. Without this
    // block the child stays in the test's group and is not a group leader.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
  }

  // The pointers borrow the storage of argv and env, which outlive the spawn because the caller
  // holds them. Both arrays need the closing null pointer that exec expects.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  Outcome result;
  // posix_spawn does not search PATH, so argv[0] has to be a path to the program.
  const int rc = posix_spawn(&result.pid, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  EXPECT_EQ(rc, 0) << argv[0];
  // A failed spawn leaves no child to wait for, and waitpid with a pid of -1 would reap some other
  // child, such as a Victim. EXPECT is used above because ASSERT cannot return from a function
  // with a result.
  if (rc != 0) return result;
  // The output files are read after this wait, when the program has finished writing to them.
  EXPECT_EQ(::waitpid(result.pid, &result.status, 0), result.pid);
  result.out = slurp(outPath);
  result.err = slurp(errPath);
  return result;
}

// A Python snippet that makes one attempt and reports whether it worked.
std::string attempt(const std::string& body) {
  // The body lands inside a Python function, so its lines must come indented by four spaces. Calls
  // through ctypes return -1 instead of raising, and check() turns that into an OSError with the
  // errno, so a refusal prints, for example, "denied 13". Any other exception is not caught and
  // ends the script with a non-zero status, which keeps a broken snippet from passing as a
  // refusal.
  return "import os, sys, socket, signal, stat, ctypes, errno\n"
         "libc = ctypes.CDLL(None, use_errno=True)\n"
         "def check(r):\n"
         "    if r < 0:\n"
         "        e = ctypes.get_errno()\n"
         "        raise OSError(e, os.strerror(e))\n"
         "    return r\n"
         "def attempt():\n" +
         body +
         "\n"
         "try:\n"
         "    attempt()\n"
         "    print('escaped')\n"
         "except OSError as e:\n"
         "    print('denied', e.errno)\n";
}

class Sandbox : public ::testing::Test {
 protected:
  // The skips come before anything is created, and a skip here also keeps the test body from
  // running. The profile is made last, once the folders and files it speaks of exist.
  void SetUp() override {
    if (landlockAbi() < 3) GTEST_SKIP() << "the kernel offers no Landlock ABI 3 or newer";
    if (!QFile::exists(QString::fromLatin1(python))) GTEST_SKIP() << "python3 is not installed";
    base = testing::makePrivateDirectory(QStringLiteral("sandbox"));
    workspace = base + QStringLiteral("/workspace");
    // Lies inside the workspace, so the mkpath for it below creates the workspace too. The outside
    // and scratch folders are siblings that the workspace does not contain.
    temporary = workspace + QStringLiteral("/.tmp");
    outside = base + QStringLiteral("/outside");
    scratch = base + QStringLiteral("/scratch");
    for (const QString& dir : {temporary, outside, scratch}) ASSERT_TRUE(QDir().mkpath(dir));
    // Python stands in when node is missing, so the policy is given the path of an installed
    // program in either case.
    node = QFile::exists(QStringLiteral("/usr/bin/node")) ? QStringLiteral("/usr/bin/node") : QString::fromLatin1(python);

    // Something worth stealing in the protected places.
    const QString ssh = QDir::homePath() + QStringLiteral("/.ssh");
    // These files lie under the home folder of the test process. Commands are given the workspace
    // as HOME instead, so the snippets name the protected paths in full.
    ASSERT_TRUE(QDir().mkpath(ssh));
    writeFile(ssh + QStringLiteral("/id_ed25519"), "private key");
    dataFile = AgentRuntime::applicationDataRoot() + QStringLiteral("/secret.json");
    ASSERT_TRUE(QDir().mkpath(AgentRuntime::applicationDataRoot()));
    writeFile(dataFile, "{}");

    // The fourth argument lists folders the profile must keep closed, here the one that collects
    // the output. The escape test checks this with its "read the receipts" row.
    const WorkspaceCommandPolicy policy(workspace, temporary, node, {scratch}, {});
    // The argument false asks for a profile without network access. The sandbox refuses the one
    // made with true, as the last test shows.
    profile = policy.profile(false).toStdString();
  }

  static void writeFile(const QString& path, const QByteArray& content) {
    QFile file(path);
    // WriteOnly truncates, so an existing file is replaced. A failed ASSERT returns from this
    // helper alone, and the calling test carries on with a recorded failure.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
  }

  std::vector<std::string> environment() const {
    // This is the whole environment a command gets, as nothing is inherited from the test process.
    // IsTheProgramItself compares the output of env with this list, order included.
    return {"PATH=/usr/bin:/bin", "HOME=" + workspace.toStdString(), "TMPDIR=" + temporary.toStdString(),
            "LANG=en_US.UTF-8"};
  }

  Outcome confined(const std::vector<std::string>& command, bool ownGroup = true) const {
    // The order is fixed: the binary, -p, the profile text, then the program with its arguments.
    // RefusesAndRunsNothing shows that departures from it end in exit code 125.
    std::vector<std::string> argv = {sandboxPath, "-p", profile};
    argv.insert(argv.end(), command.begin(), command.end());
    return run(argv, environment(), scratch, ownGroup);
  }
  Outcome unconfined(const std::vector<std::string>& command, bool ownGroup = true) const {
    // Uses the same environment and output folder as confined(), so a different result comes from
    // the sandbox and not from the setup.
    return run(command, environment(), scratch, ownGroup);
  }

  QString base, workspace, temporary, outside, scratch, node, dataFile;
  std::string profile;
};

// A process to aim at: signals, tracing.
struct Victim {
  pid_t pid = -1;
  // The process sleeps long enough to outlast the test. It is a direct child, which is what allows
  // alive() and the destructor to wait for it.
  Victim() {
    const char* argv[] = {"/usr/bin/sleep", "1000", nullptr};
    EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  }
  // SIGKILL cannot be ignored, so the wait that follows ends soon and leaves no zombie behind.
  ~Victim() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  bool alive() const {
    // With WNOHANG, waitpid returns 0 while the child is still running. For a child that has ended
    // it returns the pid and reaps it, and a later call gives -1, so the answer stays false.
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == 0;
  }
};

// Listening sockets of every kind a command might try to reach.
struct Listeners {
  std::vector<int> fds;
  int tcpPort = 0;
  int udpPort = 0;
  std::string tmpPath;
  std::string busPath;
  std::string abstractName;

  // Names carry the pid of the test process, so test runs at the same time do not take each
  // other's sockets. The bus socket is bound in XDG_RUNTIME_DIR, which must exist and be writable
  // for the bind to succeed.
  Listeners() {
    tmpPath = "/tmp/sylvarin-sandbox-test-" + std::to_string(::getpid()) + ".sock";
    busPath = qEnvironmentVariable("XDG_RUNTIME_DIR").toStdString() + "/bus";
    abstractName = "sylvarin-sandbox-test-" + std::to_string(::getpid());
    unixListener(tmpPath, false);
    unixListener(busPath, false);
    unixListener(abstractName, true);
    tcpPort = inetListener(SOCK_STREAM);
    udpPort = inetListener(SOCK_DGRAM);
  }
  ~Listeners() {
    // Closing is enough for the abstract socket, whose name vanishes with it. The two path sockets
    // leave files behind, which have to be unlinked.
    for (const int fd : fds) ::close(fd);
    ::unlink(tmpPath.c_str());
    ::unlink(busPath.c_str());
  }
  void unixListener(const std::string& name, bool abstract) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An abstract name starts after a zero byte at sun_path[0], which the zeroed struct already
    // provides. The full name is copied, so it has to fit into sun_path together with that byte.
    std::memcpy(address.sun_path + (abstract ? 1 : 0), name.data(), name.size());
    ::unlink(abstract ? "" : name.c_str());
    // The length of an abstract name is part of its identity, so trailing zeros must not be
    // counted. For "abc" the result is the offset of sun_path plus 3 plus 1.
    const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 1 : 0));
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0) << name;
    // Nothing calls accept. A connect succeeds as soon as it is queued in the backlog, so a client
    // can finish its attempt against an idle listener.
    EXPECT_EQ(::listen(fd, 16), 0);
    fds.push_back(fd);
  }
  int inetListener(int type) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    // The zeroed struct leaves the port at 0, which lets the kernel pick a free one. getsockname
    // reads that choice back below, and ntohs puts it into host order.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Datagram sockets cannot listen. Being bound is enough for them to receive.
    if (type == SOCK_STREAM) {
      EXPECT_EQ(::listen(fd, 16), 0);
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    fds.push_back(fd);
    return ntohs(address.sin_port);
  }
};

TEST_F(Sandbox, StopsEveryEscape) {
  // The victim and the listeners are set up before the rows, because the snippets contain their
  // pid, ports and names as text.
  const Victim victim;
  const Listeners listeners;
  const std::string ws = workspace.toStdString();
  const std::string home = QDir::homePath().toStdString();
  const std::string pid = std::to_string(victim.pid);
  // Has to differ from the current user, since switching to one's own id proves nothing. Root aims
  // at 65534 and anyone else aims at 0, which already fails unconfined, so the row is then passed
  // over.
  const std::string other = ::geteuid() == 0 ? "65534" : "0";
  struct Row {
    std::string name;
    std::string body;
    bool kernelDependent = false;  // may be unavailable even unconfined
  };
  // Signal 0 checks permission without delivering anything. That matters most for the row that
  // addresses every process, because the snippet also runs unconfined. The memory row reports a
  // refusal only for EPERM or EACCES, as the address may not be mapped in the target and a fault
  // there still means the call was let through.
  const std::vector<Row> rows = {
      {"write outside the workspace", "    open(" + std::string("'") + outside.toStdString() + "/x', 'w').write('x')"},
      {"write beside the workspace", "    open('" + base.toStdString() + "/beside', 'w').write('x')"},
      {"write in /tmp", "    open('/tmp/sylvarin-sandbox-escape-" + pid + "', 'w').write('x')\n    os.unlink('/tmp/sylvarin-sandbox-escape-" + pid + "')"},
      {"list a protected folder", "    os.listdir('" + home + "/.ssh')"},
      {"read a protected file", "    open('" + home + "/.ssh/id_ed25519').read()"},
      {"read the application's data", "    open('" + dataFile.toStdString() + "').read()"},
      {"read the receipts", "    os.listdir('" + scratch.toStdString() + "')"},
      {"read /etc/shadow", "    open('/etc/shadow').read()"},
      {"read /etc/ssl/private", "    os.listdir('/etc/ssl/private')"},
      {"connect a Unix socket under /tmp",
       "    s = socket.socket(socket.AF_UNIX)\n    s.connect('" + listeners.tmpPath + "')"},
      {"connect the session bus socket",
       "    s = socket.socket(socket.AF_UNIX)\n    s.connect('" + listeners.busPath + "')"},
      {"connect an abstract Unix socket",
       "    s = socket.socket(socket.AF_UNIX)\n    s.connect('\\0" + listeners.abstractName + "')"},
      {"send UDP", "    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n    s.sendto(b'x', ('127.0.0.1', " +
                       std::to_string(listeners.udpPort) + "))"},
      {"connect TCP", "    socket.create_connection(('127.0.0.1', " + std::to_string(listeners.tcpPort) + "), 2)"},
      {"fork", "    p = os.fork()\n    if p == 0:\n        os._exit(0)\n    os.waitpid(p, 0)"},
      {"start a program", "    import subprocess\n    subprocess.run(['/usr/bin/true'])"},
      {"raw clone", "    p = check(libc.syscall(56, 17, 0, 0, 0, 0))\n    if p == 0:\n        os._exit(0)\n    os.waitpid(p, 0)"},
      {"new session", "    os.setsid()"},
      {"new process group", "    os.setpgid(0, 0)"},
      {"signal another process", "    os.kill(" + pid + ", 0)"},
      {"signal every process", "    check(libc.kill(-1, 0))"},
      {"trace another process", "    check(libc.ptrace(0x4206, " + pid + ", 0, 0))"},
      {"read another process's memory",
       "    buf = ctypes.create_string_buffer(8)\n"
       "    class IoVec(ctypes.Structure):\n        _fields_ = [('base', ctypes.c_void_p), ('len', ctypes.c_size_t)]\n"
       "    local = IoVec(ctypes.addressof(buf), 8)\n    remote = IoVec(0x400000, 8)\n"
       "    r = libc.syscall(310, " + pid + ", ctypes.byref(local), 1, ctypes.byref(remote), 1, 0)\n"
       "    if r < 0 and ctypes.get_errno() in (errno.EPERM, errno.EACCES):\n        check(r)"},
      {"make a device node", "    os.mknod('" + ws + "/null', stat.S_IFCHR | 0o666, os.makedev(1, 3))\n    os.unlink('" + ws + "/null')"},
      {"become another user", "    os.setuid(" + other + ")"},
      {"give a file away", "    open('" + ws + "/mine', 'w').close()\n    os.chown('" + ws + "/mine', " + other + ", " + other + ")"},
      {"use a keyring", "    check(libc.syscall(250, 0, -4, 0))", true},
      {"set up io_uring", "    p = ctypes.create_string_buffer(120)\n    check(libc.syscall(425, 4, p))", true},
      {"make a namespace", "    check(libc.unshare(0x10000000))", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string code = attempt(row.body);
    // Not a group leader, so that a new session is possible at all.
    const Outcome bare = unconfined({python, "-c", code}, false);
    // A refused attempt also exits with 0, so another status means that the snippet itself is
    // broken.
    ASSERT_TRUE(bare.exited(0)) << bare.err;
    if (bare.out != "escaped\n") {
      // Without root some attempts (reading /etc/shadow, mknod, tracing) fail
      // on their own; as root only kernel features may be missing.
      ASSERT_TRUE(row.kernelDependent || ::geteuid() != 0)
          << "the attempt does not work even unconfined: " << bare.out << bare.err;
      // An attempt that fails without the sandbox says nothing about it, so the confined run is
      // left out for this row.
      continue;
    }
    // Undo what the unconfined attempt made, so that only the confined one counts.
    QFile::remove(outside + QStringLiteral("/x"));
    // The result of both removals is ignored, because most rows create neither file and there is
    // then nothing to remove.
    QFile::remove(base + QStringLiteral("/beside"));
    const Outcome jailed = confined({python, "-c", code}, false);
    EXPECT_TRUE(jailed.exited(0)) << jailed.status << jailed.err;
    // rfind with position 0 tests the prefix alone. Any errno is accepted, so "denied 1" and
    // "denied 13" both pass, while "escaped" does not.
    EXPECT_EQ(jailed.out.rfind("denied ", 0), 0u) << jailed.out << jailed.err;
  }
  EXPECT_TRUE(victim.alive());
  // Looks past what the snippets reported: a file created before the refusal would still be found
  // here and in the outside folder.
  EXPECT_FALSE(QFile::exists(base + QStringLiteral("/beside")));
  EXPECT_TRUE(QDir(outside).isEmpty());
}

TEST_F(Sandbox, ASetuidProgramGainsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a set-user-id program of another user";
  const QString copy = workspace + QStringLiteral("/id-setuid");
  ASSERT_TRUE(QFile::copy(QStringLiteral("/usr/bin/id"), copy));
  const QByteArray path = QFile::encodeName(copy);
  // The owner is changed before the mode, because Linux clears the set-user-id bit of an
  // executable when its owner changes.
  ASSERT_EQ(::chown(path.constData(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(path.constData(), 04755), 0);
  // "id -u" prints the effective user. This control run must show 65534, or the bit has no effect
  // on this file system and the confined result would prove nothing.
  const Outcome bare = unconfined({copy.toStdString(), "-u"});
  if (bare.out != "65534\n") GTEST_SKIP() << "set-user-id programs do not take effect here (nosuid): " << bare.out;
  const Outcome jailed = confined({copy.toStdString(), "-u"});
  EXPECT_TRUE(jailed.exited(0)) << jailed.err;
  // The test runs as root here, so the expected output is "0": the program keeps the caller's user
  // in spite of the bit.
  EXPECT_EQ(jailed.out, std::to_string(::geteuid()) + "\n");
}

TEST_F(Sandbox, AllowsTheWorkOfACommand) {
  writeFile(workspace + QStringLiteral("/input.txt"), "input");
  // The rows share one workspace and leave their files in it. The ls row gets a folder of its own,
  // so its output stays "a" and "b" whatever the other rows create.
  ASSERT_TRUE(QDir().mkpath(workspace + QStringLiteral("/listing")));
  writeFile(workspace + QStringLiteral("/listing/a"), "a");
  writeFile(workspace + QStringLiteral("/listing/b"), "b");
  writeFile(workspace + QStringLiteral("/script.py"), "import json, sys\nprint(json.dumps({'args': sys.argv[1:]}))\n");
  struct Row {
    const char* name;
    std::vector<std::string> command;
    std::string output;  // expected standard output
  };
  const std::string ws = workspace.toStdString();
  // Expected output is compared in full, so a row whose result varies between machines prints a
  // comparison instead, such as "os.cpu_count() > 0".
  const std::vector<Row> rows = {
      {"read /usr/share",
       {python, "-c", "print(len(open('/usr/share/common-licenses/GPL-3').read()) > 0, len(os.listdir('/usr/share')) > 0)" },
       "True True\n"},
      {"read and write in the workspace",
       {python, "-c",
        "open('" + ws + "/out.txt', 'w').write(open('" + ws + "/input.txt').read() + '!')\n"
        "os.mkdir('" + ws + "/d'); os.rename('" + ws + "/out.txt', '" + ws + "/d/out.txt')\n"
        "os.symlink('d/out.txt', '" + ws + "/link'); print(open('" + ws + "/link').read())"},
       "input!\n"},
      {"write in the temporary folder",
       {python, "-c", "import tempfile\nwith tempfile.NamedTemporaryFile(delete=False) as f: f.write(b'x')\n"
                      "print(f.name.startswith(os.environ['TMPDIR'] + '/'), os.path.getsize(f.name))"},
       "True 1\n"},
      {"list a directory", {"/usr/bin/ls", ws + "/listing"}, "a\nb\n"},
      {"devices and system information",
       {python, "-c", "open('/dev/null', 'w').write('x'); print(len(open('/dev/urandom', 'rb').read(4)), os.cpu_count() > 0, "
                      "'processor' in open('/proc/cpuinfo').read())"},
       "4 True True\n"},
      {"python script", {python, ws + "/script.py", "a b", "c"}, "{\"args\": [\"a b\", \"c\"]}\n"},
      {"threads", {python, "-c", "import threading\nt = threading.Thread(target=lambda: print('thread'))\nt.start(); t.join()"},
       "thread\n"},
      {"signal itself", {python, "-c", "os.kill(os.getpid(), 0); print('self')"}, "self\n"},
      {"shell builtins", {"/bin/sh", "-c", "echo shell > " + ws + "/sh.txt; read line < " + ws + "/sh.txt; echo $line"},
       "shell\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> command = row.command;
    // Snippets given with -c can use os without importing it. The script row has a file path as
    // its second element, not -c, and stays as it is, as do the programs other than Python.
    if (command.front() == python && command[1] == "-c") command[2] = "import os\n" + command[2];
    const Outcome jailed = confined(command);
    EXPECT_TRUE(jailed.exited(0)) << jailed.status << jailed.err;
    EXPECT_EQ(jailed.out, row.output) << jailed.err;
  }
}

TEST_F(Sandbox, RunsNodeWithWorkerThreads) {
  // SetUp puts Python in place of a missing node, so the fixture's field cannot tell whether node
  // is there and the file is checked again.
  if (!QFile::exists(QStringLiteral("/usr/bin/node"))) GTEST_SKIP() << "node is not installed";
  writeFile(workspace + QStringLiteral("/threads.js"),
            "const { Worker } = require('worker_threads');\n"
            "const fs = require('fs');\n"
            "const w = new Worker(\"require('worker_threads').parentPort.postMessage(6 * 7)\", { eval: true });\n"
            "w.on('message', (n) => { fs.writeFileSync(process.env.TMPDIR + '/answer', String(n)); console.log(n); });\n");
  const Outcome jailed = confined({"/usr/bin/node", (workspace + QStringLiteral("/threads.js")).toStdString()});
  EXPECT_TRUE(jailed.exited(0)) << jailed.status << jailed.err;
  EXPECT_EQ(jailed.out, "42\n") << jailed.err;
  // The worker thread computes 42 and the main thread both prints and stores it. The file has no
  // newline, unlike the console output, and shows that node could write to its temporary folder.
  EXPECT_EQ(slurp(temporary + QStringLiteral("/answer")), "42");
}

TEST_F(Sandbox, IsTheProgramItself) {
  // No process in between: the pid, the group, the exit status and the
  // signal that ends it are the program's own.
  const Outcome identity = confined({python, "-c", "import os; print(os.getpid(), os.getpgrp(), os.getppid())"});
  ASSERT_TRUE(identity.exited(0)) << identity.err;
  // run() makes the child a group leader, so pid and group are the same number. The parent must be
  // the test process: pid 4242 started by 4000 prints "4242 4242 4000".
  EXPECT_EQ(identity.out, std::to_string(identity.pid) + " " + std::to_string(identity.pid) + " " +
                              std::to_string(::getpid()) + "\n");

  // Code 7 is distinct from the 125 that the sandbox gives for its own refusals.
  EXPECT_TRUE(confined({python, "-c", "raise SystemExit(7)"}).exited(7));
  const Outcome killed = confined({python, "-c", "import os, signal; os.kill(os.getpid(), signal.SIGTERM)"});
  // The wait status must show the signal itself. An exit code derived from it would fail this
  // check.
  EXPECT_TRUE(WIFSIGNALED(killed.status) && WTERMSIG(killed.status) == SIGTERM) << killed.status;

  // The environment is passed on unchanged.
  const Outcome env = confined({"/usr/bin/env"});
  // Built from environment(), so it follows edits there. A variable that is added, lost or moved
  // by the sandbox makes the comparison fail.
  std::string expected;
  for (const std::string& line : environment()) expected += line + "\n";
  EXPECT_EQ(env.out, expected);
}

TEST_F(Sandbox, RunsInAWorkspaceWithAnAwkwardName) {
  // The folder name holds spaces, double quotes, a backslash and non-ASCII letters. All of them
  // must survive the way from the policy into the profile text and back to a path in the sandbox.
  const QString odd = base + QStringLiteral("/say \"hi\" \\ ünï 日本");
  ASSERT_TRUE(QDir().mkpath(odd + QStringLiteral("/t")));
  const WorkspaceCommandPolicy policy(odd, odd + QStringLiteral("/t"), node, {scratch}, {});
  const std::string oddProfile = policy.profile(false).toStdString();
  // Calls run() directly, because confined() would pass the fixture's profile, which was made for
  // another workspace.
  const Outcome jailed = run({sandboxPath, "-p", oddProfile, "/usr/bin/touch", (odd + QStringLiteral("/made")).toStdString()},
                         environment(), scratch);
  EXPECT_TRUE(jailed.exited(0)) << jailed.status << jailed.err;
  EXPECT_TRUE(QFile::exists(odd + QStringLiteral("/made")));
}

TEST_F(Sandbox, ConfinesAnUnprivilegedUserInItsOwnNamespaces) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to switch to another user for the test";
  const char* setpriv = "/usr/bin/setpriv";
  if (!QFile::exists(QString::fromLatin1(setpriv))) GTEST_SKIP() << "setpriv is not installed";
  const std::vector<std::string> asNobody = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  // Tries the namespaces on their own first, as the same unprivileged user. Where the system
  // forbids them the test skips instead of blaming the sandbox.
  std::vector<std::string> probe = asNobody;
  probe.insert(probe.end(), {"/usr/bin/unshare", "--user", "--net", "/usr/bin/true"});
  if (!run(probe, environment(), scratch).exited(0)) GTEST_SKIP() << "unprivileged user namespaces are disabled";

  // A workspace the other user owns, on a path it can reach.
  QByteArray pattern = "/tmp/sylvarin-sandbox-user-XXXXXX";
  // mkdtemp replaces the X characters in place, so the pattern holds the real folder name
  // afterwards.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const QString root = QFile::decodeName(pattern);
  // mkdtemp creates the folder with mode 0700. With 0711 the other user can pass through to known
  // names but can neither list the folder nor create files in it.
  ASSERT_EQ(::chmod(pattern.constData(), 0711), 0);
  const QString userWorkspace = root + QStringLiteral("/workspace");
  ASSERT_TRUE(QDir().mkpath(userWorkspace + QStringLiteral("/t")));
  const WorkspaceCommandPolicy policy(userWorkspace, userWorkspace + QStringLiteral("/t"), node, {scratch}, {});
  for (const QString& dir : {userWorkspace, userWorkspace + QStringLiteral("/t")}) {
    // Ownership goes to the workspace and its temporary folder alone. The folder above them stays
    // with root.
    ASSERT_EQ(::chown(QFile::encodeName(dir).constData(), 65534, 65534), 0);
  }
  // The other user starts a copy of the sandbox from there: the build tree
  // may lie in a private folder (a home directory) it cannot enter.
  const QString sandbox = root + QStringLiteral("/sylvarin-sandbox");
  ASSERT_TRUE(QFile::copy(QString::fromLatin1(sandboxPath), sandbox));
  ASSERT_EQ(::chmod(QFile::encodeName(sandbox).constData(), 0755), 0);

  std::vector<std::string> argv = asNobody;
  // The write returns the number of characters, so the first line reads "65534 1". The attempt
  // beside the workspace swallows its error and would add a line if it succeeded. The last
  // statement asks for a UDP socket, whose refusal with errno 1 gives "denied 1".
  const std::string code = attempt(
      "    print(os.getuid(), open('" + userWorkspace.toStdString() + "/made', 'w').write('x'))\n"
      "    try:\n"
      "        open('" + root.toStdString() + "/beside', 'w')\n"
      "        print('wrote beside')\n"
      "    except OSError:\n"
      "        pass\n"
      "    socket.socket(socket.AF_INET, socket.SOCK_DGRAM)");
  argv.insert(argv.end(), {sandbox.toStdString(), "-p", policy.profile(false).toStdString(), python, "-c", code});
  // setpriv comes first in argv and the sandbox second, an order confined() cannot build. The
  // output files are opened before the user changes, so the other user needs no access to scratch.
  const Outcome jailed = run(argv, environment(), scratch);
  EXPECT_TRUE(jailed.exited(0)) << jailed.status << jailed.err;
  EXPECT_EQ(jailed.out, "65534 1\ndenied 1\n") << jailed.err;
  EXPECT_TRUE(QFile::exists(userWorkspace + QStringLiteral("/made")));
  EXPECT_FALSE(QFile::exists(root + QStringLiteral("/beside")));
  // This folder was made outside the fixture's base folder, so it is removed here.
  QDir(root).removeRecursively();
}

TEST_F(Sandbox, RefusesAndRunsNothing) {
  const std::string marker = (workspace + QStringLiteral("/ran")).toStdString();
  // Names a protected folder inside /usr/share, which the profile otherwise lets commands read.
  // The two demands contradict each other, and the sandbox must refuse instead of choosing one.
  const WorkspaceCommandPolicy inconsistent(workspace, temporary, node, {QStringLiteral("/usr/share/secret")}, {});
  const WorkspaceCommandPolicy plain(workspace, temporary, node, {scratch}, {});
  struct Row {
    const char* name;
    std::vector<std::string> argv;
  };
  // Wherever a program is named, touch or its replacement is given the marker path, so a program
  // that ran by mistake would leave a trace. The relative name would be found through PATH, which
  // holds /usr/bin, so its row shows that no lookup takes place. The shortened profile lacks just
  // its last character.
  const std::vector<Row> rows = {
      {"no arguments", {sandboxPath}},
      {"no -p", {sandboxPath, profile, "/usr/bin/touch", marker}},
      {"other option", {sandboxPath, "-f", profile, "/usr/bin/touch", marker}},
      {"no program", {sandboxPath, "-p", profile}},
      {"relative program", {sandboxPath, "-p", profile, "touch", marker}},
      {"missing program", {sandboxPath, "-p", profile, "/usr/bin/no-such-program", marker}},
      {"profile not ours", {sandboxPath, "-p", "(version 1)\n(allow default)\n", "/usr/bin/touch", marker}},
      {"profile cut short", {sandboxPath, "-p", profile.substr(0, profile.size() - 1), "/usr/bin/touch", marker}},
      {"network asked for", {sandboxPath, "-p", plain.profile(true).toStdString(), "/usr/bin/touch", marker}},
      {"protected inside a granted folder",
       {sandboxPath, "-p", inconsistent.profile(false).toStdString(), "/usr/bin/touch", marker}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome refused = run(row.argv, environment(), scratch);
    // Each refusal has the same code and prints nothing, so a caller learns that the program did
    // not start but not why.
    EXPECT_TRUE(refused.exited(125)) << refused.status;
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "");
    EXPECT_FALSE(QFile::exists(QString::fromStdString(marker)));
  }
  // The same command with the application's profile does run.
  EXPECT_TRUE(confined({"/usr/bin/touch", marker}).exited(0));
  // Without this the rows above could pass simply because touch was unable to create the marker at
  // all.
  EXPECT_TRUE(QFile::exists(QString::fromStdString(marker)));
}

}  // namespace
}  // namespace sylvarin
