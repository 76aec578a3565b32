/*
 * Starts programs as child processes with chosen descriptors, waits for them and collects what
 * they print. spawn does the fork and exec; run and runCapture build on it and end in waitStatus,
 * which hands back the raw waitpid status, not an exit code. A caller that uses spawn directly has
 * to reap the pid itself. drain is the read loop shared by pipes and files, and waitForLine polls
 * a file through readFile to learn how far a child has got.
 */
#include "process_fixture.h"

#include "support/temporary_home.h"

#include <QFile>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace sylvarin::testing {

std::string helperProgram(const char* name) {
  std::string path = SYLVARIN_HELPERS_DIR;
  path.append("/sylvarin-").append(name);
  return path;
}

std::string probeProgram() { return SYLVARIN_HELPER_PROBE_PATH; }

pid_t spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  // The pointers borrow argv's strings and end in the null entry execv needs. Building the array
  // before the fork leaves the child nothing to allocate.
  std::vector<char*> words;
  for (const auto& word : argv) words.push_back(const_cast<char*>(word.c_str()));
  words.push_back(nullptr);
  const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  // Blocked before the fork, so that a signal sent as soon as the pid is
  // known cannot reach the child before the mask is in place.
  sigset_t stop_signals, previous;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGHUP);
  if (options.blockStopSignals) ::pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);
  const pid_t pid = ::fork();
  // The parent gets its old mask back even when fork failed; the child sets its own mask just
  // before execv.
  if (options.blockStopSignals && pid != 0) ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int in = options.in >= 0 ? options.in : devnull;
    const int out = options.out >= 0 ? options.out : devnull;
    const int err = options.err >= 0 ? options.err : devnull;
    // Move the sources out of 0-2 first so that no dup2 overwrites another.
    const int in2 = ::fcntl(in, F_DUPFD_CLOEXEC, 10);
    const int out2 = ::fcntl(out, F_DUPFD_CLOEXEC, 10);
    const int err2 = ::fcntl(err, F_DUPFD_CLOEXEC, 10);
    const int fd3 = options.fd3 >= 0 ? ::fcntl(options.fd3, F_DUPFD_CLOEXEC, 10) : -1;
    // 126 means the descriptors could not be set up, 127 further down that execv failed.
    if (in2 < 0 || out2 < 0 || err2 < 0) ::_exit(126);
    ::dup2(in2, 0);
    ::dup2(out2, 1);
    ::dup2(err2, 2);
    if (fd3 >= 0) ::dup2(fd3, 3);
    // Closing starts at 4 when descriptor 3 was handed over, else at 3, and takes the copies at 10
    // and above along. With keepDescriptors those copies still go at execv, being close-on-exec,
    // while the dup2 results stay.
    if (!options.keepDescriptors) ::syscall(SYS_close_range, fd3 >= 0 ? 4U : 3U, ~0U, 0U);
    // A signal mask survives execv, so it is set outright and nothing the parent had blocked leaks
    // into the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, options.blockStopSignals ? &stop_signals : &none, nullptr);
    ::execv(words[0], words.data());
    ::_exit(127);
  }
  ::close(devnull);
  return pid;
}

int waitStatus(pid_t pid) {
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(pid, &status, 0);
    if (got == pid) return status;
    // An interrupted wait is retried; another failure, such as a pid already reaped, gives -1.
    if (got < 0 && errno == EINTR) continue;
    return -1;
  }
}

int run(const std::vector<std::string>& argv, const SpawnOptions& options) {
  return waitStatus(spawn(argv, options));
}

namespace {

std::string drain(int fd) {
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // A pipe reports its end only once every write end is closed, also those held by the child's
    // descendants.
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  return text;
}

}  // namespace

int runCapture(const std::vector<std::string>& argv, const std::string& input, std::string* output,
               std::string* error, int fd3) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  SpawnOptions options;
  options.in = in[0];
  options.out = out[1];
  options.err = err[1];
  options.fd3 = fd3;
  const pid_t pid = spawn(argv, options);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // Input, output and errors move at the same time: a child blocked on one full pipe would
  // otherwise deadlock with a parent busy on another. Ignoring SIGPIPE turns a child that stops
  // reading into a failed write that ends the loop; it applies to the whole process, not just this
  // thread.
  std::thread writer([fd = in[1], input] {
    ::signal(SIGPIPE, SIG_IGN);
    size_t done = 0;
    while (done < input.size()) {
      const ssize_t wrote = ::write(fd, input.data() + done, input.size() - done);
      if (wrote <= 0) break;
      done += static_cast<size_t>(wrote);
    }
    ::close(fd);
  });
  std::string errorText;
  std::thread errorReader([&] { errorText = drain(err[0]); });
  std::string text = drain(out[0]);
  writer.join();
  errorReader.join();
  ::close(out[0]);
  ::close(err[0]);
  if (output) *output = text;
  if (error) *error = errorText;
  return waitStatus(pid);
}

std::string readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A file that cannot be opened reads as empty, so waitForLine can start before the file exists.
  if (fd < 0) return {};
  std::string text = drain(fd);
  ::close(fd);
  return text;
}

bool exists(const std::string& path) {
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

bool waitForLine(const std::string& path) {
  // 6000 rounds with a 5 ms pause give up after about 30 seconds.
  for (int i = 0; i < 6000; ++i) {
    if (readFile(path).find('\n') != std::string::npos) return true;
    timespec pause{0, 5000000};
    ::nanosleep(&pause, nullptr);
  }
  return false;
}

void becomeSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

std::string privateDirectory(const char* prefix) {
  return QFile::encodeName(makePrivateDirectory(QString::fromLatin1(prefix))).toStdString();
}

}  // namespace sylvarin::testing
