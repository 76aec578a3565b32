/*
 * Finds which user owns the other end of a connected socket by asking the kernel, so nothing the
 * peer sends counts. socketPeerUser branches on the family of the descriptor's own address: a Unix
 * socket carries its peer's credentials, while for TCP the peer's socket is looked up by its
 * address pair, first over netlink and, when that yields no user, in the /proc table. A failed
 * lookup gives an empty optional, which socketPeerIsThisUser turns into false.
 */
#include "platform/socket_peer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sylvarin {

namespace {

// Closes the descriptor on every return path of diagnosedUser. Copying is deleted because two
// owners would close the same number twice, and by then it could belong to another file.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::optional<uid_t> unixPeerUser(int descriptor) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  // The kernel writes back the length it filled in; any other size would leave part of the struct
  // at its initial zeros, and uid 0 is root.
  if (::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials)
    return std::nullopt;
  return credentials.uid;
}

bool isLoopback(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    return (ntohl(in.sin_addr.s_addr) >> 24) == 127;
  }
  if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr)) return true;
    return IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr) && in6.sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

// Keeps port and address in network byte order, as the netlink request wants them. An IPv4 address
// takes only the first word; the others are zeroed because diagnosedUser compares all four.
void fill(const sockaddr_storage& address, __be16& port, __be32 (&words)[4]) {
  std::memset(words, 0, sizeof words);
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    port = in.sin_port;
    words[0] = in.sin_addr.s_addr;
  } else {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    port = in6.sin6_port;
    std::memcpy(words, &in6.sin6_addr, sizeof words);
  }
}

// One exact lookup in the kernel's table of TCP sockets: the socket whose own
// end is `peer` and whose other end is `local` is the connecting one.
std::optional<uid_t> diagnosedUser(const sockaddr_storage& local, const sockaddr_storage& peer) {
  const Descriptor netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (netlink.get() < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without a dump flag the kernel looks up the one socket with this address pair instead of
  // listing the table.
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = std::uint8_t(peer.ss_family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  fill(peer, message.request.id.idiag_sport, message.request.id.idiag_src);
  fill(local, message.request.id.idiag_dport, message.request.id.idiag_dst);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(netlink.get(), &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) != ssize_t(sizeof message))
    return std::nullopt;
  alignas(nlmsghdr) char buffer[8192];
  ssize_t got = 0;
  do {
    got = ::recv(netlink.get(), buffer, sizeof buffer, 0);
  } while (got < 0 && errno == EINTR);
  // The cast keeps the comparison signed: against an unsigned length, a failed recv's -1 would
  // become a huge number and pass.
  if (got < ssize_t(NLMSG_LENGTH(sizeof(inet_diag_msg)))) return std::nullopt;
  const auto* header = reinterpret_cast<const nlmsghdr*>(buffer);
  // An error or an empty answer: no such socket.
  if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)) ||
      ssize_t(header->nlmsg_len) > got)
    return std::nullopt;
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  // The kernel answers with the socket it found; it must be the one asked.
  if (found->id.idiag_sport != message.request.id.idiag_sport ||
      found->id.idiag_dport != message.request.id.idiag_dport ||
      std::memcmp(found->id.idiag_src, message.request.id.idiag_src, sizeof found->id.idiag_src) != 0 ||
      std::memcmp(found->id.idiag_dst, message.request.id.idiag_dst, sizeof found->id.idiag_dst) != 0)
    return std::nullopt;
  return uid_t(found->idiag_uid);
}

// Where the kernel offers no diagnostics socket: the same table as text.
std::optional<uid_t> listedUser(const sockaddr_storage& local, const sockaddr_storage& peer) {
  const auto endpoint = [](const sockaddr_storage& address) {
    __be16 port = 0;
    __be32 words[4];
    fill(address, port, words);
    char text[64];
    if (address.ss_family == AF_INET) {
      std::snprintf(text, sizeof text, "%08X:%04X", unsigned(words[0]), unsigned(ntohs(port)));
    } else {
      std::snprintf(text, sizeof text, "%08X%08X%08X%08X:%04X", unsigned(words[0]), unsigned(words[1]),
                    unsigned(words[2]), unsigned(words[3]), unsigned(ntohs(port)));
    }
    return std::string(text);
  };
  const std::string own = endpoint(peer);
  const std::string other = endpoint(local);
  FILE* table = std::fopen(peer.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6", "re");
  if (!table) return std::nullopt;
  std::optional<uid_t> user;
  char line[512];
  char ownText[64];
  char otherText[64];
  unsigned state = 0;
  unsigned long owner = 0;
  while (std::fgets(line, sizeof line, table)) {
    // Skips the slot number, then takes both endpoints, the state and, after three more skipped
    // columns, the uid. The heading line is passed over because its "st" is no hex number, so
    // fewer than four fields convert.
    if (std::sscanf(line, " %*s %63s %63s %x %*s %*s %*s %lu", ownText, otherText, &state, &owner) != 4) continue;
    if (own == ownText && other == otherText) {
      user = uid_t(owner);
      break;
    }
  }
  std::fclose(table);
  return user;
}

std::optional<uid_t> tcpPeerUser(int descriptor) {
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t localSize = sizeof local;
  socklen_t peerSize = sizeof peer;
  if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
      ::getpeername(descriptor, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0)
    return std::nullopt;
  // Only on loopback is the peer's socket in this machine's own table; for a remote address there
  // would be no owner to find.
  if (local.ss_family != peer.ss_family || !isLoopback(local) || !isLoopback(peer)) return std::nullopt;
  if (const std::optional<uid_t> user = diagnosedUser(local, peer)) return user;
  return listedUser(local, peer);
}

}  // namespace

std::optional<uid_t> socketPeerUser(int descriptor) {
  sockaddr_storage local{};
  socklen_t size = sizeof local;
  if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &size) != 0) return std::nullopt;
  switch (local.ss_family) {
    case AF_UNIX:
      return unixPeerUser(descriptor);
    case AF_INET:
    case AF_INET6:
      return tcpPeerUser(descriptor);
    default:
      return std::nullopt;
  }
}

bool socketPeerIsThisUser(int descriptor) {
  const std::optional<uid_t> user = socketPeerUser(descriptor);
  // An unknown user compares as a different one, so a failed lookup gives false.
  return user && *user == ::geteuid();
}

}  // namespace sylvarin
