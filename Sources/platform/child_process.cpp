/*
 * Starts a program with posix_spawn and follows it through a pidfd until it is reaped. start()
 * makes the descriptors, queues the child's signal and file setup, spawns, and then fills the
 * owning object. From there running(), signal() and wait() work from the process id and the reaped
 * flag; once wait() has set that flag, later signals are dropped. Destruction and move assignment
 * both pass through reset(), so a child still owned is ended first.
 */
#include "platform/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <vector>

namespace sylvarin {

namespace {

[[noreturn]] void throwErrno(int error) { throw std::system_error(error, std::generic_category()); }

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfdSendSignal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Pipe makePipe() {
  int fds[2];
  // Close-on-exec is set at creation, leaving no gap in which a spawn on another thread could
  // inherit the ends.
  if (::pipe2(fds, O_CLOEXEC) != 0) throwErrno(errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// `read` is the parent's end, `write` the child's.
Pipe makeSocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throwErrno(errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  // F_SETFL replaces the status flags, so the current ones are read first and kept.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) throwErrno(errno);
}

// posix_spawn's attribute and file-action objects, destroyed on every way out.
struct SpawnSetup {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

// The result points into the strings of `words`, which must stay alive and unchanged while it is
// used. Two words give three entries, the last being the null that ends argv and envp.
std::vector<char*> pointers(std::vector<std::string>& words) {
  std::vector<char*> out;
  out.reserve(words.size() + 1);
  for (auto& word : words) out.push_back(word.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  // Without this check a self-move would kill the object's own child in reset().
  if (this != &other) {
    reset();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    input_ = std::move(other.input_);
    output_ = std::move(other.output_);
    diagnostics_ = std::move(other.diagnostics_);
    reaped_ = std::exchange(other.reaped_, false);
    status_ = std::exchange(other.status_, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() { reset(); }

void ChildProcess::reset() {
  if (pid_ > 0 && !reaped_) {
    // The kill comes first because wait() without a timeout blocks until the child ends.
    signal(SIGKILL);
    wait();
  }
  pid_ = -1;
  pidfd_.reset();
  input_.reset();
  output_.reset();
  diagnostics_.reset();
  reaped_ = false;
  status_ = -1;
}

ChildProcess ChildProcess::start(const Command& command, Streams streams) {
  Pipe in;
  Pipe out;
  if (streams == Streams::Socket) {
    out = makeSocketPair();
    // Each socket end is duplicated so that input and output are separately owned descriptors and
    // closing one leaves the other open.
    in.read.reset(::fcntl(out.write.get(), F_DUPFD_CLOEXEC, 0));
    in.write.reset(::fcntl(out.read.get(), F_DUPFD_CLOEXEC, 0));
    if (!in.read.valid() || !in.write.valid()) throwErrno(errno);
  } else {
    in = makePipe();
    out = makePipe();
  }
  Pipe err = makePipe();

  SpawnSetup setup;
  // Whatever this process ignores or blocks (SIGPIPE is ignored here) the
  // child gets back at its defaults.
  sigset_t defaults;
  sigfillset(&defaults);
  // The dispositions of SIGKILL and SIGSTOP cannot be changed, so they stay out of the set.
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  posix_spawnattr_setsigmask(&setup.attributes, &empty);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  if (streams == Streams::Discarded) {
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&setup.actions, in.read.get(), 0);
    posix_spawn_file_actions_adddup2(&setup.actions, out.write.get(), 1);
    posix_spawn_file_actions_adddup2(&setup.actions, err.write.get(), 2);
  }
  // File actions run in the order added: closing from 3 upwards must follow the dup2 calls, whose
  // sources are still needed until then.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  const QByteArray directory = command.workingDirectory.toLocal8Bit();
  if (!command.workingDirectory.isEmpty()) posix_spawn_file_actions_addchdir_np(&setup.actions, directory.constData());

  std::vector<std::string> argv{command.program.toStdString()};
  for (const QString& argument : command.arguments) argv.push_back(argument.toStdString());
  std::vector<std::string> envp;
  for (const QString& entry : command.environment) envp.push_back(entry.toStdString());
  std::vector<char*> argvPointers = pointers(argv);
  std::vector<char*> envpPointers = pointers(envp);

  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, argv[0].c_str(), &setup.actions, &setup.attributes, argvPointers.data(), envpPointers.data());
  // posix_spawn returns its error number instead of setting errno.
  if (spawned != 0) throwErrno(spawned);

  ChildProcess child;
  child.pid_ = pid;
  // The child is ours and not reaped, so its id cannot be reused before this.
  child.pidfd_.reset(pidfdOpen(pid));
  if (!child.pidfd_.valid()) {
    // Saved now because kill and waitpid may overwrite errno.
    const int error = errno;
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Already reaped here, so the destructor that runs during the throw must not signal or wait
    // for this id.
    child.pid_ = -1;
    throwErrno(error);
  }
  child.input_ = std::move(in.write);
  child.output_ = std::move(out.read);
  child.diagnostics_ = std::move(err.read);
  // Only the parent's ends change; the child's ends keep blocking reads and writes.
  setNonBlocking(child.input_.get());
  setNonBlocking(child.output_.get());
  setNonBlocking(child.diagnostics_.get());
  // The child's ends, still held by the local pipes, close on return; otherwise the parent's own
  // copies would keep its reads from reaching end of file.
  return child;
}

bool ChildProcess::running() const {
  if (pid_ <= 0 || reaped_) return false;
  pollfd fd{pidfd_.get(), POLLIN, 0};
  // A zero timeout makes this a mere look: no event means the pidfd is not readable yet, so the
  // child still runs.
  return ::poll(&fd, 1, 0) == 0;
}

void ChildProcess::signal(int signal) const {
  if (pid_ <= 0 || reaped_) return;
  pidfdSendSignal(pidfd_.get(), signal);
}

bool ChildProcess::wait(int timeoutMs) {
  if (pid_ <= 0 || reaped_) return true;
  // A negative timeout skips the poll and blocks in waitpid instead.
  if (timeoutMs >= 0) {
    pollfd fd{pidfd_.get(), POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&fd, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    // Nothing is reaped on this path, so wait() can be called again: wait(0) on a running child
    // answers false and changes nothing.
    if (ready == 0) return false;
  }
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(pid_, &status, 0);
    if (got == pid_) break;
    if (got < 0 && errno == EINTR) continue;
    // Reaped by someone else (a SIGCHLD handler reaping everything): the end
    // is known, the status is not.
    status = -1;
    break;
  }
  reaped_ = true;
  status_ = status;
  return true;
}

}  // namespace sylvarin
