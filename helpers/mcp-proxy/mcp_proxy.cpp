// sylvarin-mcp-proxy SOCKET
//
// The agent program's MCP server: joins its newline-delimited JSON-RPC on
// standard input and output to the tool host broker's Unix socket, one
// length-framed request and one reply frame at a time. It never writes a
// message of its own; the exit status is its only report.
#include <errno.h>
#include <signal.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mcp-proxy/proxy_relay.h"

namespace {

using namespace sylvarin::mcp_proxy;

constexpr int kExitUsage = 64;
constexpr int kExitPeer = 77;

constexpr size_t kMaximumPath = 103;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return kExitUsage;
  const char* path = argv[1];
  const size_t path_length = std::strlen(path);
  if (path[0] != '/' || path_length > kMaximumPath) return kExitUsage;
  ::signal(SIGPIPE, SIG_IGN);

  Resources resources;
  resources.socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (resources.socket < 0) return finish(resources, kExitFailure);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path, path_length + 1);
  const socklen_t address_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_length + 1);
  // No handler is installed, so connect cannot be interrupted.
  if (::connect(resources.socket, reinterpret_cast<const sockaddr*>(&address), address_length) != 0) {
    return finish(resources, kExitFailure);
  }

  ucred peer{};
  socklen_t peer_length = sizeof peer;
  if (::getsockopt(resources.socket, SOL_SOCKET, SO_PEERCRED, &peer, &peer_length) != 0 ||
      peer_length != sizeof peer || peer.uid != ::getuid()) {
    return finish(resources, kExitPeer);
  }

  resources.line = static_cast<unsigned char*>(std::malloc(kMaximumLine));
  if (resources.line == nullptr) return finish(resources, kExitFailure);
  static Input input(0);
  return finish(resources, relay(resources, input, 1));
}
