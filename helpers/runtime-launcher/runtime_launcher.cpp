// sylvarin-runtime-launcher --owner-pid PID --lease PATH EXEC [ARGS...]
//
// Runs one long-lived child (the agent program or an SSH relay) while holding
// an exclusive lock on the lease file, and takes the child's whole process
// group down with it when the owner goes away or asks it to stop. It prints
// nothing and reports no outcome; it always ends by SIGKILL of its own group.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/posix_io.h"

namespace {

using sylvarin::helpers::handle_stop_signals;
using sylvarin::helpers::parse_pid;

constexpr int kExitUsage = 64;
constexpr int kExitFailure = 71;

constexpr long kPollNanoseconds = 10000000L;
constexpr long kGraceNanoseconds = 500000000L;
// How long the killed members of the group get to be reaped.
constexpr long kReapNanoseconds = 2000000000L;

volatile sig_atomic_t stopping = 0;

void request_stop(int) { stopping = 1; }

long long monotonic_nanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Sleeps up to `nanoseconds`, but no longer than until a descendant ends
// (SIGCHLD, which the caller keeps blocked so that it stays pending) or a stop
// signal's handler has run.
void wait_for_descendant(long long nanoseconds) {
  if (nanoseconds <= 0) return;
  sigset_t ended;
  sigemptyset(&ended);
  sigaddset(&ended, SIGCHLD);
  const timespec limit{static_cast<time_t>(nanoseconds / 1000000000LL), static_cast<long>(nanoseconds % 1000000000LL)};
  (void)::sigtimedwait(&ended, nullptr, &limit);
}

// Reaps every descendant that has ended; true once none is left, so that the
// group holds no one but the launcher.
bool reap_descendants() {
  for (;;) {
    const pid_t reaped = ::waitpid(-1, nullptr, WNOHANG);
    if (reaped > 0) continue;
    if (reaped < 0 && errno == EINTR) continue;
    return reaped < 0 && errno == ECHILD;
  }
}

// Whether `pid` is a live member of `group`: a zombie has ended already.
bool live_member(pid_t pid, pid_t group) {
  if (::getpgid(pid) != group) return false;
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char line[512];
  const ssize_t got = ::read(fd, line, sizeof line - 1);
  ::close(fd);
  if (got <= 0) return false;
  line[got] = '\0';
  const char* close = std::strrchr(line, ')');
  return close == nullptr || close[1] != ' ' || close[2] != 'Z';
}

// Kills every other member of the group, and reaps the launcher's own, before
// the launcher takes itself down: a group killed all at once with the
// launcher in it leaves members still on their way out when the owner has
// already seen the launcher end. A member forked between a listing and its
// kill is caught by the next listing; the whole is bounded.
void kill_the_rest_of_the_group() {
  const pid_t self = ::getpid();
  const pid_t group = ::getpgrp();
  const long long give_up = monotonic_nanoseconds() + kReapNanoseconds;
  for (;;) {
    (void)reap_descendants();
    bool found = false;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return;
    while (const dirent* entry = ::readdir(proc)) {
      char* end = nullptr;
      const long pid = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0' || pid <= 0 || pid == self) continue;
      if (!live_member(static_cast<pid_t>(pid), group)) continue;
      ::kill(static_cast<pid_t>(pid), SIGKILL);
      found = true;
    }
    ::closedir(proc);
    if (!found) return;
    const long long left = give_up - monotonic_nanoseconds();
    if (left <= 0) return;
    wait_for_descendant(left < kPollNanoseconds ? left : kPollNanoseconds);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6 || std::strcmp(argv[1], "--owner-pid") != 0 || std::strcmp(argv[3], "--lease") != 0) {
    return kExitUsage;
  }
  pid_t owner = 0;
  if (!parse_pid(argv[2], &owner)) return kExitUsage;
  // execv does no path search, so a relative program would be resolved
  // against whatever the current directory happens to be.
  if (argv[5][0] != '/') return kExitUsage;
  if (::getppid() != owner) return kExitFailure;

  const int lease = ::open(argv[4], O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lease < 0) return kExitFailure;
  if (::flock(lease, LOCK_EX | LOCK_NB) != 0) return kExitFailure;
  if (::getppid() != owner) return kExitFailure;

  if (::setsid() < 0 && ::getpgrp() != ::getpid()) return kExitFailure;

  handle_stop_signals(request_stop);
  // Whatever the child leaves behind becomes the launcher's own child, so
  // that the launcher sees when the last of its group has ended.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return kExitFailure;

  const pid_t launcher = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) return kExitFailure;
  if (child == 0) {
    // The child does not hold the lease, so it must not outlive the launcher:
    // a launcher killed from outside would otherwise free the lease while its
    // child still runs.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != launcher) ::_exit(kExitFailure);
    ::execv(argv[5], argv + 5);
    ::_exit(kExitFailure);
  }

  // Held pending from here on, so that a child's end wakes the waits below
  // instead of being missed between a look and a sleep.
  sigset_t ended;
  sigemptyset(&ended);
  sigaddset(&ended, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &ended, nullptr);

  ::close(0);
  ::close(1);
  ::close(2);
  // Orphans of the group end as the launcher's children: each is reaped as
  // it ends, or it would stay a zombie for as long as the agent runs.
  bool child_ended = false, waiting_failed = false;
  while (!stopping && !child_ended && !waiting_failed) {
    if (::getppid() != owner) break;
    for (;;) {
      const pid_t waited = ::waitpid(-1, nullptr, WNOHANG);
      if (waited == child) child_ended = true;
      if (waited > 0 || (waited < 0 && errno == EINTR)) continue;
      waiting_failed = waited < 0;
      break;
    }
    if (!child_ended && !waiting_failed) wait_for_descendant(kPollNanoseconds);
  }

  ::signal(SIGTERM, SIG_IGN);
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  ::kill(-::getpgrp(), SIGTERM);
  // The group's grace: it ends early only when nobody is left to give it to.
  const long long grace_end = monotonic_nanoseconds() + kGraceNanoseconds;
  while (!reap_descendants()) {
    const long long left = grace_end - monotonic_nanoseconds();
    if (left <= 0) break;
    wait_for_descendant(left);
  }
  kill_the_rest_of_the_group();
  ::kill(-::getpgrp(), SIGKILL);
  ::_exit(kExitFailure);
}
