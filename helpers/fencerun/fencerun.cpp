// fencerun: starts a command confined by Landlock to the paths it is granted.
//
//   fencerun --probe
//   fencerun [--status-fd N] [--ro PATH]... [--rw PATH]... -- COMMAND [ARGS...]
//   fencerun --relay-stdin COMMAND [ARGS...]
//
// A stand-alone, statically linked tool that shares no code with the other
// helpers. The confined command can reach only the granted paths, can never
// gain privileges (no_new_privs), and dies with the runner's parent. No
// network rules and no scoping are set. Relay mode confines nothing: it hands
// the command its standard input through a socket and gives unread input of a
// regular file back by moving the file's offset.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The status for failures of the runner itself. A command can exit with 125 too, so the number
// alone does not tell the two apart.
constexpr int kExitRunner = 125;

// The kernel's Landlock interface, by number: the C library has no wrappers
// and older kernel headers lack the newer rights. The numbers are the same on
// x86_64 and aarch64.
constexpr long kSysCreateRuleset = 444;
constexpr long kSysAddRule = 445;
constexpr long kSysRestrictSelf = 446;
constexpr uint32_t kCreateRulesetVersion = 1U << 0;
constexpr int kRulePathBeneath = 1;

constexpr uint64_t kExecute = 1ULL << 0;
constexpr uint64_t kWriteFile = 1ULL << 1;
constexpr uint64_t kReadFile = 1ULL << 2;
constexpr uint64_t kReadDir = 1ULL << 3;
constexpr uint64_t kRemoveDir = 1ULL << 4;
constexpr uint64_t kRemoveFile = 1ULL << 5;
constexpr uint64_t kMakeChar = 1ULL << 6;
constexpr uint64_t kMakeDir = 1ULL << 7;
constexpr uint64_t kMakeReg = 1ULL << 8;
constexpr uint64_t kMakeSock = 1ULL << 9;
constexpr uint64_t kMakeFifo = 1ULL << 10;
constexpr uint64_t kMakeBlock = 1ULL << 11;
constexpr uint64_t kMakeSym = 1ULL << 12;
constexpr uint64_t kRefer = 1ULL << 13;
constexpr uint64_t kTruncate = 1ULL << 14;
constexpr uint64_t kIoctlDev = 1ULL << 15;

// The rights of ABI 3, the oldest that confine accepts. A handled right is denied wherever no rule
// grants it, so this mask decides what is forbidden by default.
constexpr uint64_t kHandledAbi3 = kExecute | kWriteFile | kReadFile | kReadDir | kRemoveDir | kRemoveFile |
                                  kMakeChar | kMakeDir | kMakeReg | kMakeSock | kMakeFifo | kMakeBlock | kMakeSym |
                                  kRefer | kTruncate;
// A read-only grant includes execution, so programs and libraries can be run from it.
constexpr uint64_t kReadOnly = kExecute | kReadFile | kReadDir;
// The rights that apply to something other than a directory. The kernel refuses a rule that gives
// directory rights, such as creating entries, to a plain file.
constexpr uint64_t kFileRights = kExecute | kWriteFile | kReadFile | kTruncate | kIoctlDev;

struct RulesetAttr {
  uint64_t handled_access_fs;
};

// The kernel's structure is 8 + 4 = 12 bytes without padding, hence the packing.
struct __attribute__((packed)) PathBeneathAttr {
  uint64_t allowed_access;
  int32_t parent_fd;
};

[[noreturn]] void fail(const char* message) {
  fprintf(stderr, "fencerun: %s\n", message);
  exit(kExitRunner);
}

// Reads errno as it finds it, so a caller that cleans up first has to restore the value.
[[noreturn]] void fail_errno(const char* message) {
  fprintf(stderr, "fencerun: %s: %s\n", message, strerror(errno));
  exit(kExitRunner);
}

bool write_all(int fd, const char* bytes, size_t length) {
  while (length > 0) {
    const ssize_t written = write(fd, bytes, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) return false;
    bytes += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

bool write_state(int fd, const char* state, long abi) {
  char record[128];
  const int length = snprintf(record, sizeof record, "{\"state\":\"%s\",\"abi\":%ld}\n", state, abi);
  // 127 characters and the NUL fill the record; anything longer was cut short by snprintf. errno
  // is set because callers report a failure through it.
  if (length < 0 || length > 127) {
    errno = EOVERFLOW;
    return false;
  }
  return write_all(fd, record, static_cast<size_t>(length));
}

// Best effort: descriptor 3 may not be open, and callers also report the failure through the exit
// status.
void write_fd3(const char* record) { write_all(3, record, strlen(record)); }

struct Grants {
  const char** paths = nullptr;
  size_t count = 0;
  size_t capacity = 0;
};

// Capacity goes 0, 8, 16, 32 and so on; realloc of the initial null pointer allocates. Only the
// pointers are kept, so the strings must outlive the list, as argv and literals do.
void add_grant(Grants& grants, const char* path) {
  if (grants.count == grants.capacity) {
    const size_t capacity = grants.capacity == 0 ? 8 : grants.capacity * 2;
    void* grown = realloc(grants.paths, capacity * sizeof(const char*));
    if (grown == nullptr) fail("out of memory");
    grants.paths = static_cast<const char**>(grown);
    grants.capacity = capacity;
  }
  grants.paths[grants.count++] = path;
}

// Shared by confine, add_rules and fail_confining, so that a failure at any depth can close the
// ruleset. -1 means that none is open.
int ruleset_fd = -1;

[[noreturn]] void fail_confining(const char* message, bool with_errno) {
  // close may change errno, and the message needs the original cause.
  const int saved = errno;
  if (ruleset_fd >= 0) close(ruleset_fd);
  errno = saved;
  if (with_errno) fail_errno(message);
  fail(message);
}

void add_rules(const Grants& grants, uint64_t granted, uint64_t handled) {
  for (size_t i = 0; i < grants.count; ++i) {
    // O_PATH only refers to the file and needs no read permission on it. The rule binds to the
    // file found now, not to the name.
    const int fd = open(grants.paths[i], O_PATH | O_CLOEXEC);
    if (fd < 0) fail_confining("cannot open grant path", true);
    struct stat info;
    if (fstat(fd, &info) != 0) {
      const int saved = errno;
      close(fd);
      errno = saved;
      fail_confining("cannot inspect grant path", true);
    }
    // The kernel rejects a rule with a right the ruleset does not handle, so the grant is cut down
    // to the handled rights first. For a file, a --rw grant then keeps reading, writing,
    // executing, truncating and, where handled, device ioctls.
    uint64_t access = granted & handled;
    if (!S_ISDIR(info.st_mode)) access &= kFileRights;
    PathBeneathAttr rule{access, fd};
    if (syscall(kSysAddRule, ruleset_fd, kRulePathBeneath, &rule, 0) != 0) {
      const int saved = errno;
      close(fd);
      errno = saved;
      fail_confining("cannot add grant rule", true);
    }
    // The ruleset keeps its own reference to the file, so the descriptor is no longer needed.
    close(fd);
  }
}

// Confines this process; returns the kernel's Landlock ABI.
long confine(const Grants& read_only, const Grants& read_write) {
  // With no attributes and the version flag this call creates nothing and returns the ABI number.
  const long abi = syscall(kSysCreateRuleset, nullptr, 0, kCreateRulesetVersion);
  if (abi < 0) fail_errno("Landlock is unavailable");
  if (abi < 3) fail("Landlock ABI 3 or newer is required");
  // An older kernel refuses a ruleset that names a right it does not know, so device ioctls are
  // handled only from ABI 5 on. On ABI 3 and 4 they stay unrestricted.
  const uint64_t handled = kHandledAbi3 | (abi >= 5 ? kIoctlDev : 0);
  RulesetAttr attr{handled};
  ruleset_fd = static_cast<int>(syscall(kSysCreateRuleset, &attr, sizeof attr, 0));
  if (ruleset_fd < 0) fail_confining("cannot create Landlock ruleset", true);
  // Both lists go into one ruleset, where rights add up: a --rw path inside a --ro directory is
  // writable, and a --ro path inside a --rw directory does not become read-only.
  add_rules(read_only, kReadOnly, handled);
  add_rules(read_write, handled, handled);
  // Has to come before the restriction, which the kernel refuses to an unprivileged process
  // without no_new_privs.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail_confining("cannot set no_new_privs", true);
  if (syscall(kSysRestrictSelf, ruleset_fd, 0) != 0) fail_confining("cannot enforce Landlock ruleset", true);
  close(ruleset_fd);
  ruleset_fd = -1;
  return abi;
}

// Really confines this process, with read and execute rights on the whole tree, so success shows
// that enforcement works and not just that the kernel reports a version. Standard output is
// already open and stays writable.
int probe() {
  Grants root;
  Grants none;
  add_grant(root, "/");
  const long abi = confine(root, none);
  printf("{\"abi\":%ld,\"enforcement\":\"partial\"}\n", abi);
  fflush(stdout);
  return 0;
}

bool parse_status_fd(const char* text, int* out) {
  if (text[0] < '0' || text[0] > '9') return false;
  long long value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + (*p - '0');
    // Tested after each digit, so the sum cannot overflow however long the text is: 2147483647
    // passes, 2147483648 does not.
    if (value > 2147483647LL) return false;
  }
  // 0 to 2 are the standard streams, which belong to the command.
  if (value < 3) return false;
  *out = static_cast<int>(value);
  return true;
}

// The signal covers only a parent that exits after prctl. One that exited just before shows up as
// a changed parent id, which is why the caller passes in the id it read earlier.
void set_parent_death(pid_t parent) {
  if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) fail_errno("cannot set parent-death signal");
  if (getppid() != parent) fail("parent exited during setup");
}

int run_confined(int argc, char** argv) {
  Grants read_only;
  Grants read_write;
  int status_fd = -1;
  char** command = nullptr;
  for (int i = 1; i < argc; ++i) {
    const char* word = argv[i];
    // Everything after "--" belongs to the command, even words that look like options.
    if (strcmp(word, "--") == 0) {
      if (i + 1 >= argc) fail("missing -- <argv> command");
      command = argv + i + 1;
      break;
    }
    if (strcmp(word, "--status-fd") == 0) {
      // A descriptor already set means the option was given twice, which is refused.
      if (i + 1 >= argc || status_fd >= 0) fail("invalid --status-fd");
      if (!parse_status_fd(argv[++i], &status_fd)) fail("--status-fd requires an open descriptor >= 3");
    } else if (strcmp(word, "--ro") == 0 || strcmp(word, "--rw") == 0) {
      if (i + 1 >= argc) fail("grant requires a path");
      // Index 3 is the last letter of the option: 'o' in --ro, 'w' in --rw.
      add_grant(word[3] == 'o' ? read_only : read_write, argv[++i]);
    } else {
      fail("unknown argument");
    }
  }
  if (command == nullptr) fail("missing -- <argv> command");

  if (status_fd >= 0 && fcntl(status_fd, F_GETFD) < 0) fail_errno("invalid status descriptor");
  // The command inherits these streams, and many programs do not expect EAGAIN from them. A stream
  // that is closed stays closed. The flag belongs to the open file description, so others sharing
  // it see the change too.
  for (int fd = 0; fd <= 2; ++fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) {
      if (errno == EBADF) continue;
      fail_errno("cannot inspect standard stream");
    }
    if ((flags & O_NONBLOCK) != 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      fail_errno("cannot restore blocking standard stream");
    }
  }
  set_parent_death(getppid());
  const long abi = confine(read_only, read_write);
  if (status_fd >= 0) {
    // Close-on-exec lets the reader tell the outcomes apart: "prepared" followed by end of file
    // when the exec succeeds, "prepared" and then "exec-failed" when it does not.
    if (fcntl(status_fd, F_SETFD, FD_CLOEXEC) != 0) fail_errno("cannot close status descriptor on exec");
    if (!write_state(status_fd, "prepared", abi)) fail_errno("cannot write execution status");
  }
  // The restriction is already in force here, so the grants must cover the program and whatever is
  // needed to load it.
  execvp(command[0], command);
  const int saved = errno;
  if (status_fd >= 0) write_state(status_fd, "exec-failed", abi);
  errno = saved;
  fail_errno("exec failed");
}

// Relay mode.

volatile pid_t relay_child = 0;

// Runs as a signal handler, so it only calls kill and puts errno back for the code it interrupted.
// The test for a positive id matters: kill with 0 would signal the whole process group.
void forward(int signal_number) {
  const int saved = errno;
  if (relay_child > 0) kill(relay_child, signal_number);
  errno = saved;
}

// The relay could not be set up: the record on descriptor 3, then the fixed
// message of the cause where there is one, else the relay's own.
[[noreturn]] void relay_setup_failed(const char* message, bool with_errno) {
  // Writing the record may change errno before the cause is printed.
  const int saved = errno;
  write_fd3("{\"state\":\"stdio-setup-failed\"}\n");
  errno = saved;
  if (message == nullptr) {
    fputs("fencerun: stdin relay failed\n", stderr);
    exit(kExitRunner);
  }
  if (with_errno) fail_errno(message);
  fail(message);
}

// Copies standard input into a socket pair whose other end is the command's standard input, and
// polls for the command's exit in the same loop. The relay keeps its own copy of the command's
// end, pair[1], so that it can count afterwards what was left unread.
int relay(char** command) {
  struct stat input_info;
  bool regular = false;
  bool ended = false;
  int input_fd = -1;
  int fifo_fd = -1;
  off_t start = 0;
  if (fstat(0, &input_info) == 0 && S_ISREG(input_info.st_mode)) {
    regular = true;
    input_fd = 0;
    start = lseek(0, 0, SEEK_CUR);
    if (start < 0) relay_setup_failed("cannot inspect standard stream", true);
  } else if (fstat(0, &input_info) == 0 && S_ISFIFO(input_info.st_mode)) {
    // A descriptor of our own, so that non-blocking reads do not change the
    // caller's open file description.
    fifo_fd = open("/proc/self/fd/0", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fifo_fd < 0) relay_setup_failed("cannot inspect standard stream", true);
    input_fd = fifo_fd;
  } else {
    ended = true;  // a terminal, socket or device: the command sees end of input
  }

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    relay_setup_failed(nullptr, false);
  }
  // The command only reads from this end, so its sending side is shut.
  if (shutdown(pair[1], SHUT_WR) != 0) relay_setup_failed(nullptr, false);
  const int socket_flags = fcntl(pair[0], F_GETFL);
  if (socket_flags < 0 || fcntl(pair[0], F_SETFL, socket_flags | O_NONBLOCK) != 0) {
    relay_setup_failed(nullptr, false);
  }

  const pid_t parent = getppid();
  if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) relay_setup_failed("cannot set parent-death signal", true);
  if (getppid() != parent) relay_setup_failed("parent exited during setup", false);
  const pid_t runner = getpid();
  // The forwarding is in place before the command starts, with the signals
  // held until the relay knows its child: a stop asked for at any moment
  // after the start reaches the command, rather than ending the relay alone
  // (its child then dies of the parent-death signal, without its own
  // handlers running).
  static const int forwarded[] = {SIGINT, SIGTERM, SIGHUP};
  constexpr size_t count = sizeof forwarded / sizeof forwarded[0];
  sigset_t held, previous;
  sigemptyset(&held);
  for (const int signal_number : forwarded) sigaddset(&held, signal_number);
  if (sigprocmask(SIG_BLOCK, &held, &previous) != 0) relay_setup_failed(nullptr, false);
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = forward;
  sigemptyset(&action.sa_mask);
  struct sigaction given[count];
  for (size_t i = 0; i < count; ++i) sigaction(forwarded[i], &action, &given[i]);
  const pid_t child = fork();
  if (child < 0) relay_setup_failed(nullptr, false);
  if (child == 0) {
    // The dispositions and mask the relay was given, for the command; a
    // signal held meanwhile reaches it under them.
    for (size_t i = 0; i < count; ++i) sigaction(forwarded[i], &given[i], nullptr);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    bool exec_failed = false;
    // The parent-death signal is not inherited through fork, so the child sets its own and then
    // checks that the relay is still its parent. The copy dup2 makes on descriptor 0 lacks
    // close-on-exec and survives the exec.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) == 0 && getppid() == runner && dup2(pair[1], 0) == 0) {
      close(pair[0]);
      close(pair[1]);
      if (fifo_fd >= 0) close(fifo_fd);
      execvp(command[0], command);
      exec_failed = true;
    } else {
      close(pair[0]);
      close(pair[1]);
      if (fifo_fd >= 0) close(fifo_fd);
    }
    const int saved = errno;
    if (exec_failed) fprintf(stderr, "fencerun: exec failed: %s\n", strerror(saved));
    write_fd3("{\"state\":\"stdio-setup-failed\"}\n");
    // _exit skips the exit handlers and the flush of stdio buffers copied from the relay.
    _exit(kExitRunner);
  }

  // Set before the mask is restored, so a signal held since before the fork finds its child when
  // it is delivered.
  relay_child = child;
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  signal(SIGPIPE, SIG_IGN);

  char buffer[4096];
  // pending bytes wait at the front of buffer. delivered counts what the socket has accepted,
  // which can be more than the command has read.
  size_t pending = 0;
  off_t delivered = 0;
  bool failed = false;
  bool reaped = false;
  bool socket_open = true;
  int status = 0;
  for (;;) {
    const pid_t waited = waitpid(child, &status, WNOHANG);
    if (waited == child) {
      reaped = true;
      break;
    }
    // A changed parent id means the relay's parent is gone; the command is then killed below.
    if ((waited < 0 && errno != EINTR) || getppid() != parent) {
      failed = true;
      break;
    }
    if (pending == 0 && !ended) {
      // pread leaves the file offset alone while the relay runs; the position is derived from what
      // the socket accepted. A FIFO has no offset and is read directly.
      const ssize_t got = regular ? pread(input_fd, buffer, sizeof buffer, start + delivered)
                                  : read(input_fd, buffer, sizeof buffer);
      if (got == 0) {
        ended = true;
      } else if (got > 0) {
        pending = static_cast<size_t>(got);
      } else if (errno != EINTR && errno != EAGAIN) {
        failed = true;
        break;
      }
    }
    if (pending > 0) {
      // The relay holds pair[1] open, so a command that closes its input causes no broken pipe
      // here: the queue fills up and send answers EAGAIN until the command exits.
      const ssize_t sent = send(pair[0], buffer, pending, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent > 0) {
        // A partial send keeps the rest for the next turn: with 4096 bytes pending and 1500 taken,
        // 2596 move to the front.
        memmove(buffer, buffer + sent, pending - static_cast<size_t>(sent));
        pending -= static_cast<size_t>(sent);
        delivered += sent;
      } else if (sent < 0 && errno != EAGAIN && errno != EINTR) {
        failed = true;
        break;
      }
    }
    if (ended && pending == 0 && socket_open) {
      // The child has closed its copy of this end, so closing it here gives the command end of
      // input once the queued bytes are read.
      close(pair[0]);
      socket_open = false;
    }
    if (regular && pending == 0 && !ended) continue;
    pollfd watched[2];
    nfds_t count = 0;
    if (pending == 0 && !ended) watched[count++] = {input_fd, POLLIN, 0};
    if (pending > 0) watched[count++] = {pair[0], POLLOUT, 0};
    // Once the input has ended and nothing is pending, count is 0 and this is a plain 20 ms sleep.
    // The timeout also bounds how late the command's exit or a lost parent is noticed.
    if (poll(watched, count, 20) < 0 && errno != EINTR) {
      failed = true;
      break;
    }
  }

  if (failed) {
    kill(child, SIGKILL);
    pid_t waited;
    // The command must be gone before its unread input is counted, or it could still be reading
    // from the queue.
    do {
      waited = waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    reaped = waited == child;
  }
  // The id has been reaped and may be given to another process, so the handler must stop using it.
  relay_child = 0;

  if (regular) {
    // What the command never read is still in its end of the socket.
    off_t unread = 0;
    for (;;) {
      const ssize_t got = recv(pair[1], buffer, sizeof buffer, MSG_DONTWAIT);
      if (got > 0) {
        unread += got;
        continue;
      }
      // 0 comes back when pair[0] is already closed, EAGAIN when it is still open; either way the
      // queue is empty.
      if (got == 0 || errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    // Puts the shared offset just after the last byte the command took. With start 100, 5000
    // delivered and 1200 unread, the next reader continues at 3900. Bytes still in buffer were
    // never counted as delivered.
    if (!failed && lseek(0, start + delivered - unread, SEEK_SET) < 0) failed = true;
  }

  if (socket_open) close(pair[0]);
  close(pair[1]);
  if (fifo_fd >= 0) close(fifo_fd);

  if (failed) {
    write_fd3("{\"state\":\"stdio-failed\"}\n");
    fputs("fencerun: stdin relay failed\n", stderr);
    return kExitRunner;
  }
  if (reaped && WIFEXITED(status)) return WEXITSTATUS(status);
  if (reaped && WIFSIGNALED(status)) {
    const int signal_number = WTERMSIG(status);
    // Ends the relay by the same signal, so that its parent sees the same wait status as for the
    // command itself. The default action has to be restored first because the forwarded signals
    // have a handler here. If raise returns, the status is 128 plus the number, such as 143 for
    // SIGTERM.
    signal(signal_number, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal_number);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal_number);
    return 128 + signal_number;
  }
  return kExitRunner;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "--probe") == 0) {
    if (argc != 2) fail("--probe takes no other arguments");
    return probe();
  }
  // Without a command this does not match, and run_confined then refuses the word as an unknown
  // argument.
  if (argc >= 3 && strcmp(argv[1], "--relay-stdin") == 0) return relay(argv + 2);
  return run_confined(argc, argv);
}
