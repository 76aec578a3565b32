// A child process for tests, plain POSIX:
//   sylvarin-test-child hold-lock PATH   flock PATH exclusively, print "locked",
//                                       hold it until standard input closes
//   sylvarin-test-child exit N           exit with status N
//   sylvarin-test-child hang             sleep until killed
//   sylvarin-test-child ignore-term      ignore SIGTERM, print "ready", hang
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "hold-lock") == 0) {
    const int fd = ::open(argv[2], O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      std::puts("failed");
      return 1;
    }
    std::puts("locked");
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
  }
  if (argc >= 3 && std::strcmp(argv[1], "exit") == 0) return std::atoi(argv[2]);
  if (argc >= 2 && std::strcmp(argv[1], "ignore-term") == 0) {
    ::signal(SIGTERM, SIG_IGN);
    std::puts("ready");
    std::fflush(stdout);
  }
  if (argc >= 2 && (std::strcmp(argv[1], "hang") == 0 || std::strcmp(argv[1], "ignore-term") == 0)) {
    for (;;) ::pause();
  }
  std::fputs("usage: sylvarin-test-child hold-lock PATH | exit N | hang | ignore-term\n", stderr);
  return 64;
}
