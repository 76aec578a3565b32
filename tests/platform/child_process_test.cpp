// The child-process wrapper as real processes: what the child gets (exact
// environment, folder, streams, descriptors, signal defaults) and how its end
// and its signals are seen through the pidfd.
#include "platform/child_process.h"
#include "support/temporary_home.h"

#include <QDir>
#include <QString>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace sylvarin::testing {
namespace {

// Reads until the end of the stream, a read error, or 20 s in which nothing arrives. The limit
// applies to each poll, not to the whole read. Running out of time is not reported: the caller
// gets what came so far, and its comparison has to show the loss.
std::string readToEnd(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) break;
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // The parent's end may be non-blocking, so a read that finds nothing goes back to poll instead
    // of ending the loop.
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got <= 0) break;
    out.append(buffer, static_cast<size_t>(got));
  }
  return out;
}

ChildProcess shell(const QString& script, const QStringList& environment = {}, const QString& directory = {}) {
  return ChildProcess::start(ChildProcess::Command{QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script}, environment, directory});
}

TEST(ChildProcess, GivesTheChildExactlyItsEnvironmentFolderAndStreams) {
  const QString folder = makePrivateDirectory(QStringLiteral("cwd"));
  // Ignored here, default in the child.
  const auto previous = ::signal(SIGPIPE, SIG_IGN);
  const int leak = ::open("/dev/null", O_RDONLY);  // not close-on-exec
  ChildProcess child = shell(QStringLiteral("env; pwd; read line; echo \"in:$line\"; echo err >&2; "
                                            "grep SigIgn /proc/self/status; ls /proc/self/fd"),
                             {QStringLiteral("ONLY=1"), QStringLiteral("PATH=/usr/bin:/bin")}, folder);
  ::close(leak);
  ASSERT_TRUE(child.valid());
  EXPECT_TRUE(::fcntl(child.output().get(), F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(::fcntl(child.input().get(), F_GETFD) & FD_CLOEXEC);
  ASSERT_EQ(::write(child.input().get(), "hello\n", 6), 6);
  child.input().reset();
  // Reading one stream to its end before the other works because the child writes only a few bytes
  // to its error stream. Enough output to fill that pipe would block the child while this side
  // waits here.
  const std::string out = readToEnd(child.output().get());
  const std::string err = readToEnd(child.diagnostics().get());
  EXPECT_TRUE(child.wait());
  EXPECT_TRUE(WIFEXITED(child.status()) && WEXITSTATUS(child.status()) == 0);
  EXPECT_NE(out.find("ONLY=1\n"), std::string::npos);
  // HOME stands for the parent's own variables, which must not be added to the given list.
  EXPECT_EQ(out.find("HOME="), std::string::npos);
  // The shell is given no PWD, so it reports the folder with symbolic links resolved; the expected
  // path has to be resolved too.
  EXPECT_NE(out.find(QDir(folder).canonicalPath().toStdString() + "\n"), std::string::npos);
  EXPECT_NE(out.find("in:hello\n"), std::string::npos);
  const std::size_t ignored = out.find("SigIgn:\t");
  ASSERT_NE(ignored, std::string::npos);
  // The label with its tab is 8 characters long and 16 hex digits follow. Signal n is bit n - 1,
  // so SIGPIPE, 13, is bit 12 or 0x1000. Ignored signals survive exec, so grep's own mask shows
  // what the shell was started with.
  const unsigned long long mask = std::stoull(out.substr(ignored + 8, 16), nullptr, 16);
  EXPECT_EQ(mask & (1ULL << (SIGPIPE - 1)), 0u) << out;
  // Only 0, 1, 2 and the one ls opens itself.
  EXPECT_NE(out.find("0\n1\n2\n3\n"), std::string::npos);
  EXPECT_EQ(out.find("\n4\n"), std::string::npos);
  EXPECT_EQ(err, "err\n");
  ::signal(SIGPIPE, previous);
}

TEST(ChildProcess, EndIsSeenOnThePidfdAndSignalsReachOnlyTheChild) {
  // exec puts sleep in the shell's place, so the pid, the pidfd and the signal all concern the one
  // process.
  ChildProcess child = shell(QStringLiteral("exec sleep 600"));
  EXPECT_TRUE(child.running());
  pollfd p{child.pidfd(), POLLIN, 0};
  // A pidfd becomes readable when its process ends, so 0 here means the child is still running.
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  // A limit of 0 only asks: it returns false at once and leaves the child running.
  EXPECT_FALSE(child.wait(0));
  child.signal(SIGTERM);
  EXPECT_TRUE(child.wait(20000));
  EXPECT_TRUE(WIFSIGNALED(child.status()) && WTERMSIG(child.status()) == SIGTERM);
  EXPECT_FALSE(child.running());
  child.signal(SIGTERM);  // reaped: nothing is sent
}

// Discarded streams: the child reads an empty input at once and what it
// writes goes nowhere, so a program it leaves behind never writes into a
// pipe of ours.
TEST(ChildProcess, DiscardedStreamsAreTheNullDevice) {
  ChildProcess child = ChildProcess::start(
      ChildProcess::Command{QStringLiteral("/bin/sh"),
                            {QStringLiteral("-c"), QStringLiteral("read line; echo out; echo err >&2; test -c /dev/stdin")},
                            {},
                            {}},
      ChildProcess::Streams::Discarded);
  ASSERT_TRUE(child.wait());
  EXPECT_TRUE(WIFEXITED(child.status()));
  // The script's last command is its test that standard input is a character device, so status 0
  // confirms that. The failed read before it does not stop the script.
  EXPECT_EQ(WEXITSTATUS(child.status()), 0);
  EXPECT_EQ(readToEnd(child.output().get()), "");
  EXPECT_EQ(readToEnd(child.diagnostics().get()), "");
}

// Socket streams: the child's input and output are one end of a stream
// socket, the parent's two descriptors the other, and bytes go both ways.
TEST(ChildProcess, SocketStreamsAreOneSocketBothWays) {
  // readlink prints the socket's inode for descriptors 0 and 1. The final test makes the exit
  // status say whether the error stream is still a pipe.
  ChildProcess child = ChildProcess::start(
      ChildProcess::Command{QStringLiteral("/bin/sh"),
                            {QStringLiteral("-c"),
                             QStringLiteral("readlink /proc/self/fd/0 /proc/self/fd/1; read line; echo \"in:$line\"; "
                                            "echo err >&2; test -p /proc/self/fd/2")},
                            {},
                            {}},
      ChildProcess::Streams::Socket);
  ASSERT_TRUE(child.valid());
  EXPECT_TRUE(::fcntl(child.output().get(), F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(::fcntl(child.input().get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(child.output().get(), F_GETFD) & FD_CLOEXEC);
  struct stat input {}, output {};
  ASSERT_EQ(::fstat(child.input().get(), &input), 0);
  ASSERT_EQ(::fstat(child.output().get(), &output), 0);
  EXPECT_TRUE(S_ISSOCK(output.st_mode));
  // Equal inodes show that both parent descriptors refer to one socket.
  EXPECT_EQ(input.st_ino, output.st_ino);
  ASSERT_EQ(::write(child.input().get(), "hello\n", 6), 6);
  // Ends the child's input while its output can still be read. Closing the input descriptor alone
  // would not do that, because the output descriptor keeps the same socket open.
  ASSERT_EQ(::shutdown(child.input().get(), SHUT_WR), 0);
  const std::string out = readToEnd(child.output().get());
  EXPECT_EQ(readToEnd(child.diagnostics().get()), "err\n");
  ASSERT_TRUE(child.wait());
  EXPECT_TRUE(WIFEXITED(child.status()) && WEXITSTATUS(child.status()) == 0);
  const std::size_t first = out.find('\n');
  ASSERT_NE(first, std::string::npos);
  const std::string socket = out.substr(0, first);
  EXPECT_EQ(socket.rfind("socket:[", 0), 0u) << out;
  EXPECT_EQ(out, socket + "\n" + socket + "\nin:hello\n");
}

TEST(ChildProcess, ProgramThatCannotStartIsAnError) {
  // A missing program and a missing folder both come out of start as an exception, not as a child
  // that exits with an error code.
  EXPECT_THROW(ChildProcess::start(ChildProcess::Command{QStringLiteral("/nonexistent/program"), {}, {}, {}}), std::system_error);
  EXPECT_THROW(ChildProcess::start(ChildProcess::Command{QStringLiteral("/bin/sh"), {}, {}, QStringLiteral("/nonexistent")}),
               std::system_error);
}

TEST(ChildProcess, OwnerEndKillsAndReapsARunningChild) {
  pid_t pid;
  {
    ChildProcess child = shell(QStringLiteral("exec sleep 600"));
    pid = child.pid();
  }
  // Signal 0 only probes for the process. A killed child that was not reaped would still be found,
  // so ESRCH proves both steps.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace sylvarin::testing
