#pragma once
// Small POSIX building blocks shared by the command launcher, the runtime
// launcher and the MCP proxy (fencerun stays on its own). Async-signal-safe:
// nothing here allocates.
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <initializer_list>

namespace sylvarin::helpers {

// One send of `data` on a Unix socket with `count` descriptors (at most 4)
// passed along with its first byte, repeating on EINTR: the bytes sent, or
// -1. What the one send did not take goes on without descriptors.
inline ssize_t send_with_descriptors(int socket, const void* data, size_t length, const int* descriptors,
                                     size_t count) {
  if (count == 0 || count > 4 || length == 0) {
    errno = EINVAL;
    return -1;
  }
  iovec part{const_cast<void*>(data), length};
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(4 * sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = CMSG_SPACE(count * sizeof(int));
  cmsghdr* rights = CMSG_FIRSTHDR(&message);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(count * sizeof(int));
  memcpy(CMSG_DATA(rights), descriptors, count * sizeof(int));
  ssize_t sent;
  do {
    sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent;
}

// Every byte, repeating on EINTR; a failed or zero-byte write is a failure.
inline bool write_all(int fd, const void* data, size_t length) {
  const char* bytes = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t written = ::write(fd, bytes, length);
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

// Exactly `length` bytes, repeating on EINTR; end of file first is a failure.
inline bool read_exactly(int fd, void* data, size_t length) {
  char* bytes = static_cast<char*>(data);
  while (length > 0) {
    const ssize_t got = ::read(fd, bytes, length);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return false;
    bytes += got;
    length -= static_cast<size_t>(got);
  }
  return true;
}

inline void sleep_for(long nanoseconds) {
  timespec remaining{nanoseconds / 1000000000L, nanoseconds % 1000000000L};
  while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

inline void install(int signal_number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  ::sigaction(signal_number, &action, nullptr);
}

// A process id given on the command line: decimal, nothing left over, 2 to
// INT_MAX.
inline bool parse_pid(const char* text, pid_t* out) {
  if (text[0] == '\0') return false;
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0') return false;
  if (value < 2 || value > INT_MAX) return false;
  *out = static_cast<pid_t>(value);
  return true;
}

// Installs `handler` for SIGTERM, SIGINT and SIGHUP, then unblocks them. A
// caller may start the helper with them blocked, so a stop request that comes
// before the handler exists is held rather than fatal; from here on it is
// handled.
inline sigset_t stop_signal_set() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stop_signals, signal_number);
  return stop_signals;
}

inline void handle_stop_signals(void (*handler)(int)) {
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) install(signal_number, handler);
  const sigset_t stop_signals = stop_signal_set();
  ::sigprocmask(SIG_UNBLOCK, &stop_signals, nullptr);
}

// Holds (true) or lets through (false) SIGTERM, SIGINT and SIGHUP.
inline void hold_stop_signals(bool held) {
  const sigset_t stop_signals = stop_signal_set();
  ::sigprocmask(held ? SIG_BLOCK : SIG_UNBLOCK, &stop_signals, nullptr);
}

}  // namespace sylvarin::helpers
