/*
 * Walks the process's open descriptors, picks the TCP sockets whose peer uses the given port and
 * sets TCP_NODELAY where it is still off. A descriptor whose lookup fails is skipped, and an
 * unreadable descriptor folder gives a count of 0.
 */
#include "modelrelay/upstream_no_delay.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>

namespace sylvarin {

namespace {

bool isTcpConnectionTo(int fd, quint16 port) {
  int type = 0;
  socklen_t length = sizeof type;
  // SO_TYPE fails on a descriptor that is no socket, which sorts out files and pipes.
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) return false;
  int protocol = 0;
  length = sizeof protocol;
  if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &length) != 0 || protocol != IPPROTO_TCP) return false;
  sockaddr_storage peer{};
  length = sizeof peer;
  // Fails on a listening or unconnected socket, as neither has a peer.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return false;
  if (peer.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port) == port;
  if (peer.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(peer).sin6_port) == port;
  return false;
}

}  // namespace

int disableNagleOnConnectionsTo(quint16 port) {
  DIR* folder = ::opendir("/proc/self/fd");
  if (!folder) return 0;
  const int own = ::dirfd(folder);
  int changed = 0;
  while (const dirent* entry = ::readdir(folder)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", where strtol consumes nothing, and the descriptor this walk itself reads
    // from.
    if (end == entry->d_name || *end != '\0' || fd == own || fd < 0) continue;
    if (!isTcpConnectionTo(int(fd), port)) continue;
    int on = 0;
    socklen_t length = sizeof on;
    if (::getsockopt(int(fd), IPPROTO_TCP, TCP_NODELAY, &on, &length) != 0 || on) continue;
    on = 1;
    if (::setsockopt(int(fd), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0) ++changed;
  }
  ::closedir(folder);
  return changed;
}

}  // namespace sylvarin
