// sylvarin-runtime-launcher --owner-pid PID --lease PATH EXEC [ARGS...]
//
// Runs one long-lived child (the agent program or an SSH relay) while holding
// an exclusive lock on the lease file, and takes the child's whole process
// group down with it when the owner goes away or asks it to stop. It prints
// nothing and reports no outcome; it always ends by SIGKILL of its own group.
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
#include <cstdlib>
#include <cstring>

#include "common/posix_io.h"

namespace {

using sylvarin::helpers::handle_stop_signals;
using sylvarin::helpers::parse_pid;
using sylvarin::helpers::sleep_for;

constexpr int kExitUsage = 64;
constexpr int kExitFailure = 71;

volatile sig_atomic_t stopping = 0;

void request_stop(int) { stopping = 1; }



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

  ::close(0);
  ::close(1);
  ::close(2);
  while (!stopping) {
    if (::getppid() != owner) break;
    int status = 0;
    const pid_t waited = ::waitpid(child, &status, WNOHANG);
    if (waited == child) break;
    if (waited < 0 && errno != EINTR) break;
    sleep_for(10000000L);
  }

  ::signal(SIGTERM, SIG_IGN);
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  ::kill(-::getpgrp(), SIGTERM);
  sleep_for(500000000L);
  ::kill(-::getpgrp(), SIGKILL);
  ::_exit(kExitFailure);
}
