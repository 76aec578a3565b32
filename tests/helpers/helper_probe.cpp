// A child program for the helper tests, plain POSIX:
//   helper-probe exit N               exit with status N
//   helper-probe hang                 sleep until killed
//   helper-probe record-term PATH     write its pid to PATH, then on every
//                                     SIGTERM append "TERM"; sleeps until killed
//   helper-probe term-dies PATH       write its pid to PATH; on SIGTERM append
//                                     "TERM" and die of it
//   helper-probe owner ARGS...        start ARGS (every "{owner}" replaced by its
//                                     own pid) with its own standard input, print
//                                     the child's pid, then sleep until killed
//   helper-probe read N               read N bytes of standard input, exit 0
//   helper-probe count                read standard input to its end, print the count
//   helper-probe fds-closed           exit 0 if no descriptor from 3 up is open
//                                     and standard input is /dev/null, else 1
//   helper-probe ids                  print "uid euid"
//   helper-probe touch PATH           create PATH; exit 0, or 1 on failure
//   helper-probe list DIR             open DIR for listing; exit 0, or 1 on failure
//   helper-probe cat PATH             copy PATH to standard output; 1 on failure
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char* g_term_path = nullptr;

void on_term(int) {
  const int fd = ::open(g_term_path, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd >= 0) {
    (void)!::write(fd, "TERM\n", 5);
    ::close(fd);
  }
}

void on_term_die(int) {
  on_term(SIGTERM);
  ::signal(SIGTERM, SIG_DFL);
  ::raise(SIGTERM);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "exit") == 0) return std::atoi(argv[2]);
  if (argc >= 2 && std::strcmp(argv[1], "hang") == 0) {
    for (;;) ::pause();
  }
  if (argc >= 3 && (std::strcmp(argv[1], "record-term") == 0 || std::strcmp(argv[1], "term-dies") == 0)) {
    g_term_path = argv[2];
    struct sigaction action {};
    action.sa_handler = std::strcmp(argv[1], "term-dies") == 0 ? on_term_die : on_term;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    const std::string pid = std::to_string(::getpid()) + "\n";
    const int fd = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) return 1;
    ::close(fd);
    for (;;) ::pause();
  }
  if (argc >= 3 && std::strcmp(argv[1], "owner") == 0) {
    const std::string self = std::to_string(::getpid());
    std::vector<std::string> words;
    for (int i = 2; i < argc; ++i) words.push_back(std::strcmp(argv[i], "{owner}") == 0 ? self : argv[i]);
    std::vector<char*> child_argv;
    for (auto& word : words) child_argv.push_back(word.data());
    child_argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
      ::execv(child_argv[0], child_argv.data());
      ::_exit(127);
    }
    std::printf("%d\n", static_cast<int>(child));
    std::fflush(stdout);
    for (;;) ::pause();
  }
  if (argc >= 3 && std::strcmp(argv[1], "read") == 0) {
    long wanted = std::atol(argv[2]);
    char buffer[1];
    while (wanted > 0 && ::read(0, buffer, 1) == 1) --wanted;
    return 0;
  }
  if (argc >= 2 && std::strcmp(argv[1], "count") == 0) {
    long total = 0;
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(0, buffer, sizeof buffer);
      if (got <= 0) break;
      total += got;
    }
    std::printf("%ld\n", total);
    return 0;
  }
  if (argc >= 2 && std::strcmp(argv[1], "fds-closed") == 0) {
    for (int fd = 3; fd < 1024; ++fd) {
      if (::fcntl(fd, F_GETFD) >= 0) return 1;
    }
    struct stat in {}, null {};
    if (::fstat(0, &in) != 0 || ::stat("/dev/null", &null) != 0) return 1;
    return in.st_rdev == null.st_rdev && S_ISCHR(in.st_mode) ? 0 : 1;
  }
  if (argc >= 2 && std::strcmp(argv[1], "ids") == 0) {
    std::printf("%d %d\n", static_cast<int>(::getuid()), static_cast<int>(::geteuid()));
    return 0;
  }
  if (argc >= 3 && std::strcmp(argv[1], "touch") == 0) {
    const int fd = ::open(argv[2], O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return 1;
    ::close(fd);
    return 0;
  }
  if (argc >= 3 && std::strcmp(argv[1], "list") == 0) {
    DIR* dir = ::opendir(argv[2]);
    if (dir == nullptr) return 1;
    ::closedir(dir);
    return 0;
  }
  if (argc >= 3 && std::strcmp(argv[1], "cat") == 0) {
    const int fd = ::open(argv[2], O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
      if (::write(1, buffer, static_cast<size_t>(got)) != got) return 1;
    }
    return got < 0 ? 1 : 0;
  }
  if (argc >= 3 && std::strcmp(argv[1], "limits") == 0) {
    // The soft limits it runs under, one line: AS FSIZE NOFILE NPROC CORE.
    const int fd = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return 1;
    std::string line;
    for (const int resource : {RLIMIT_AS, RLIMIT_FSIZE, RLIMIT_NOFILE, RLIMIT_NPROC, RLIMIT_CORE}) {
      rlimit limit{};
      if (::getrlimit(resource, &limit) != 0) return 1;
      line += (line.empty() ? "" : " ") +
              (limit.rlim_cur == RLIM_INFINITY ? std::string("unlimited") : std::to_string(limit.rlim_cur));
    }
    line += "\n";
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    return written ? 0 : 1;
  }
  if (argc >= 4 && std::strcmp(argv[1], "write-at") == 0) {
    // One byte at the given offset of PATH (a sparse file: no space needed).
    const int fd = ::open(argv[3], O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return 1;
    const ssize_t wrote = ::pwrite(fd, "x", 1, static_cast<off_t>(std::strtoll(argv[2], nullptr, 10)));
    ::close(fd);
    return wrote == 1 ? 0 : 2;
  }
  std::fputs("usage: helper-probe exit N | hang | record-term PATH | owner ARGS... | read N | count | ids | "
             "touch PATH | list DIR | cat PATH | limits PATH | write-at OFFSET PATH\n",
             stderr);
  return 64;
}
