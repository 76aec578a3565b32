// The owner of a local socket's other end, as the listeners check it: over a
// Unix socket and over loopback TCP, and nothing for a peer already gone.
#include "platform/socket_peer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sylvarin {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

TEST(SocketPeer, UnixAndLoopbackPeersAreThisUser) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const Fd a{pair[0]}, b{pair[1]};
  EXPECT_EQ(socketPeerUser(a.fd), std::optional<uid_t>(::geteuid()));
  EXPECT_TRUE(socketPeerIsThisUser(b.fd));

  const Fd listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.fd, 4), 0);
  socklen_t size = sizeof address;
  ASSERT_EQ(::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
  Fd client{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  ASSERT_EQ(::connect(client.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const Fd accepted{::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC)};
  ASSERT_GE(accepted.fd, 0);
  EXPECT_EQ(socketPeerUser(accepted.fd), std::optional<uid_t>(::geteuid()));
  EXPECT_TRUE(socketPeerIsThisUser(accepted.fd));

  // A peer whose socket is gone (reset, not lingering) has no owner to tell.
  const linger reset{1, 0};
  ASSERT_EQ(::setsockopt(client.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  ::close(client.fd);
  client.fd = -1;
  EXPECT_FALSE(socketPeerIsThisUser(accepted.fd));
  // Not a socket at all.
  EXPECT_FALSE(socketPeerUser(STDIN_FILENO == accepted.fd ? 2 : -1));
}

}  // namespace
}  // namespace sylvarin
