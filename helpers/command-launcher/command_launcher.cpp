// sylvarin-command-launcher --owner-pid PID --status-file PATH --workspace PATH
//     --uuid UUID --capacity BYTES --covered-dev DEV --covered-ino INO -- EXEC [ARGS...]
//
// Runs one workspace command: takes the workspace volume's root and covered
// directory as descriptors from standard input, proves the volume before the
// start, in the command's own process just before exec and every 10 ms while
// it runs, stops the command's whole process group when the owner goes away,
// the volume changes or it is told to stop, and writes one line of JSON to the
// status file. The command runs within fixed resource bounds (below); one it
// crosses ends it by a signal of its own (SIGXFSZ for the file size) or
// fails its allocation, thread or open call. It prints nothing; after a run it ends by SIGKILL of its own
// group, so only the status file carries the outcome.
#include "volume_proof.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/posix_io.h"

namespace {

using sylvarin::helpers::handle_stop_signals;
using sylvarin::helpers::parse_pid;
using sylvarin::helpers::sleep_for;
using sylvarin::helpers::write_all;

using sylvarin::volume_proof::VolumeRecord;
using sylvarin::volume_proof::VolumeScratch;

constexpr int kExitUsage = 64;
constexpr int kExitFailure = 71;
constexpr int kMinimumEntries = 17;
constexpr uint64_t kMinimumCapacity = 134217728;   // 128 MiB
constexpr uint64_t kMaximumCapacity = 2147483648;  // 2 GiB
constexpr int kHandOverMilliseconds = 3000;

constexpr char kNotLaunched[] =
    "{\"v\":1,\"child_pid\":0,\"known\":true,\"exit_code\":-1,\"signal\":0,\"interrupted\":true,\"launched\":false}\n";
static_assert(sizeof kNotLaunched - 1 == 97);

// Each command's own bounds, so that a runaway one (approved, and then left
// for up to 900 s) cannot take the machine with it: its address space, the
// size of any one file it writes (no file can be larger than the volume it
// may write to), its open files, and the tasks of this user (the sandbox
// forbids new processes; threads still count), a fixed number above those
// running when it starts, since the kernel counts every task of the user.
constexpr rlim_t kAddressSpaceBytes = rlim_t(8) << 30;  // 8 GiB
constexpr rlim_t kOpenFiles = 1024;
constexpr rlim_t kExtraTasks = 256;

volatile sig_atomic_t stopping = 0;

void stop(int) { stopping = 1; }

// Allocated before the fork, so that the child's proof allocates nothing.
VolumeScratch scratch;
VolumeRecord volume;
int status_fd = -1;
pid_t owner = 0;

// Digits only: strtoull alone would also take leading blanks and a sign
// behind them (" -5" is a huge number to it).
bool number(const char* text, uint64_t* out) {
  if (text[0] == '\0') return false;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *out = value;
  return true;
}


[[noreturn]] void no_child() {
  write_all(status_fd, kNotLaunched, sizeof kNotLaunched - 1);
  ::fsync(status_fd);
  ::close(status_fd);
  ::_exit(kExitFailure);
}

// The single hand-over message: the byte "W" and exactly two descriptors,
// the volume's root and then the covered directory.
bool receive_roots() {
  pollfd ready{0, POLLIN, 0};
  int polled;
  do {
    polled = ::poll(&ready, 1, kHandOverMilliseconds);
  } while (polled < 0 && errno == EINTR);
  if (polled != 1 || (ready.revents & POLLIN) == 0) return false;

  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(2 * sizeof(int))];
  std::memset(control, 0, sizeof control);
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got;
  do {
    got = ::recvmsg(0, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got != 1 || byte != 'W' || (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) return false;

  cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (header == nullptr || message.msg_controllen != CMSG_SPACE(2 * sizeof(int))) return false;
  if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS ||
      header->cmsg_len != CMSG_LEN(2 * sizeof(int))) {
    return false;
  }
  if (CMSG_NXTHDR(&message, header) != nullptr) return false;
  int descriptors[2];
  std::memcpy(descriptors, CMSG_DATA(header), sizeof descriptors);
  if (descriptors[0] <= 2 || descriptors[1] <= 2 || descriptors[0] == descriptors[1]) return false;
  volume.rootDescriptor = descriptors[0];
  volume.coveredDescriptor = descriptors[1];
  return true;
}



// The tasks (processes and their threads) of this process's real user now.
rlim_t tasks_of_this_user() {
  const uid_t user = ::getuid();
  rlim_t count = 0;
  DIR* processes = ::opendir("/proc");
  if (processes == nullptr) return 0;
  while (const dirent* entry = ::readdir(processes)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    char path[sizeof "/proc//status" + sizeof entry->d_name];
    std::snprintf(path, sizeof path, "/proc/%s/status", entry->d_name);
    FILE* status = std::fopen(path, "re");
    if (status == nullptr) continue;
    char line[256];
    long real = -1;
    long threads = 0;
    while (std::fgets(line, sizeof line, status) != nullptr) {
      if (std::strncmp(line, "Uid:", 4) == 0) real = std::strtol(line + 4, nullptr, 10);
      if (std::strncmp(line, "Threads:", 8) == 0) threads = std::strtol(line + 8, nullptr, 10);
    }
    std::fclose(status);
    if (real == static_cast<long>(user) && threads > 0) count += static_cast<rlim_t>(threads);
  }
  ::closedir(processes);
  return count;
}

// Computed before the fork, set in the child just before exec: the launcher
// itself keeps its own limits.
struct Bounds {
  rlim_t file_bytes = 0;
  rlim_t tasks = 0;
};
Bounds bounds;

// Lowers one limit, never raising it over what the launcher was given.
bool lower(int resource, rlim_t wanted) {
  rlimit current{};
  if (::getrlimit(resource, &current) != 0) return false;
  if (current.rlim_max != RLIM_INFINITY && current.rlim_max < wanted) wanted = current.rlim_max;
  const rlimit next{wanted, wanted};
  return ::setrlimit(resource, &next) == 0;
}

bool apply_bounds() {
  return lower(RLIMIT_AS, kAddressSpaceBytes) && lower(RLIMIT_FSIZE, bounds.file_bytes) &&
         lower(RLIMIT_NOFILE, kOpenFiles) && lower(RLIMIT_NPROC, bounds.tasks) && lower(RLIMIT_CORE, 0);
}

[[noreturn]] void run_child(char** command) {
  // The stop signals were held across the fork. The command must die of a
  // stop from here on, not have it caught by the launcher's handler it
  // inherited: back to the default action, then a held stop takes it.
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) ::signal(signal_number, SIG_DFL);
  sylvarin::helpers::hold_stop_signals(false);
  if (!sylvarin::volume_proof::volume_valid(volume, scratch) || ::fchdir(volume.rootDescriptor) != 0) {
    ::_exit(kExitFailure);
  }
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0 || ::dup2(null, 0) != 0) ::_exit(kExitFailure);
  if (null >= 3) ::close(null);
  // The hand-over descriptors, the socket and the status file go too.
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) ::_exit(kExitFailure);
  if (!apply_bounds()) ::_exit(kExitFailure);
  ::execv(command[0], command);
  ::_exit(kExitFailure);
}

}  // namespace

int main(int argc, char** argv) {
  static const char* const options[] = {"--owner-pid", "--status-file", "--workspace", "--uuid",
                                        "--capacity",  "--covered-dev", "--covered-ino"};
  if (argc < kMinimumEntries) return kExitUsage;
  for (int i = 0; i < 7; ++i) {
    if (std::strcmp(argv[1 + 2 * i], options[i]) != 0) return kExitUsage;
  }
  if (std::strcmp(argv[15], "--") != 0) return kExitUsage;

  if (!parse_pid(argv[2], &owner)) return kExitFailure;

  status_fd = ::open(argv[4], O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (status_fd < 0) return kExitFailure;
  struct stat status_info {};
  if (::fstat(status_fd, &status_info) != 0 || !S_ISREG(status_info.st_mode) || status_info.st_uid != ::getuid() ||
      status_info.st_nlink != 1 || (status_info.st_mode & 077) != 0) {
    return kExitFailure;
  }

  volume.workspacePath = argv[6];
  if (!sylvarin::volume_proof::parse_uuid(argv[8], volume.uuid)) no_child();
  if (!number(argv[10], &volume.capacity) || volume.capacity < kMinimumCapacity || volume.capacity > kMaximumCapacity) {
    no_child();
  }
  if (!number(argv[12], &volume.coveredDevice) || !number(argv[14], &volume.coveredInode)) no_child();
  if (::getppid() != owner) no_child();
  if (!receive_roots()) no_child();
  if (!sylvarin::volume_proof::volume_valid(volume, scratch)) no_child();
  if (::fchdir(volume.rootDescriptor) != 0) no_child();
  if (::setsid() < 0 && ::getpgrp() != ::getpid()) no_child();

  // The application starts the launcher with the stop signals blocked: a
  // launcher killed before it could write its record would leave the
  // command's lease held for good.
  handle_stop_signals(stop);

  // A stop that came before the command started (while the application was
  // still writing its receipt, or held until the handler existed) starts
  // nothing. Held across the fork, so a stop is either seen here or reaches
  // a child that can die of it.
  bounds.file_bytes = static_cast<rlim_t>(volume.capacity);
  bounds.tasks = tasks_of_this_user() + kExtraTasks;
  sylvarin::helpers::hold_stop_signals(true);
  if (stopping) no_child();
  const pid_t child = ::fork();
  if (child < 0) no_child();
  if (child == 0) run_child(argv + 16);
  sylvarin::helpers::hold_stop_signals(false);

  ::close(0);
  ::close(1);
  ::close(2);
  bool forced = true;
  if (!stopping) {
    for (;;) {
      if (::getppid() != owner || !sylvarin::volume_proof::volume_valid(volume, scratch)) break;
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == child) {
        forced = false;
        break;
      }
      sleep_for(10000000L);
      if (stopping) break;
    }
  }

  bool interrupted;
  if (stopping || ::getppid() != owner) {
    interrupted = true;
  } else {
    interrupted = !sylvarin::volume_proof::volume_valid(volume, scratch);
  }

  ::signal(SIGTERM, SIG_IGN);
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  ::kill(child, SIGTERM);
  ::kill(-::getpgrp(), SIGTERM);
  if (forced) sleep_for(500000000L);
  ::kill(child, SIGKILL);

  int status = 0;
  pid_t reaped;
  do {
    reaped = ::waitpid(child, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  const bool known = reaped == child;
  int exit_code = -1;
  int signal_number = 0;
  if (known) {
    const int low = status & 0x7f;
    if (low == 0) exit_code = (status >> 8) & 0xff;
    if (low != 0 && low != 0x7f) signal_number = low;
  }

  char record[256];
  const int length = std::snprintf(record, sizeof record,
                                   "{\"v\":1,\"child_pid\":%d,\"known\":%s,\"exit_code\":%d,\"signal\":%d,"
                                   "\"interrupted\":%s}\n",
                                   static_cast<int>(child), known ? "true" : "false", exit_code, signal_number,
                                   interrupted ? "true" : "false");
  if (length >= 1 && length <= 255) {
    if (write_all(status_fd, record, static_cast<size_t>(length))) ::fsync(status_fd);
  }
  ::close(status_fd);

  ::kill(-::getpgrp(), SIGKILL);
  ::_exit(kExitFailure);
}
