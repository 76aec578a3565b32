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

#include "common/posix_io.h"

namespace {

using sylvarin::helpers::read_exactly;
using sylvarin::helpers::write_all;

constexpr int kExitEnd = 0;
constexpr int kExitUsage = 64;
constexpr int kExitData = 65;
constexpr int kExitFailure = 71;
constexpr int kExitPeer = 77;

constexpr size_t kMaximumPath = 103;
constexpr size_t kMaximumLine = 3145728;
constexpr uint32_t kMaximumReply = 16777216;



// Buffered standard input, read directly so that nothing but this proxy's own
// buffer stands between the agent's bytes and the socket.
class Input {
 public:
  // 1: a byte was read; 0: end of input; -1: read error.
  int next(unsigned char* out) {
    if (position_ == filled_) {
      for (;;) {
        const ssize_t got = ::read(0, buffer_, sizeof buffer_);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) return 0;
        filled_ = static_cast<size_t>(got);
        position_ = 0;
        break;
      }
    }
    *out = buffer_[position_++];
    return 1;
  }

 private:
  unsigned char buffer_[65536];
  size_t position_ = 0;
  size_t filled_ = 0;
};

struct Resources {
  int socket = -1;
  unsigned char* line = nullptr;
  unsigned char* reply = nullptr;
};

int finish(Resources& resources, int code) {
  std::free(resources.reply);
  std::free(resources.line);
  if (resources.socket >= 0) ::close(resources.socket);
  return code;
}

int relay(Resources& resources) {
  static Input input;
  for (;;) {
    size_t length = 0;
    for (;;) {
      unsigned char c = 0;
      const int got = input.next(&c);
      if (got < 0) return kExitFailure;
      if (got == 0) return length == 0 ? kExitEnd : kExitData;
      if (c == '\n') break;
      if (length == kMaximumLine) return kExitData;
      resources.line[length++] = c;
    }
    if (length == 0) continue;

    const unsigned char header[4] = {
        static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
        static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
    if (!write_all(resources.socket, header, sizeof header)) return kExitFailure;
    if (!write_all(resources.socket, resources.line, length)) return kExitFailure;

    unsigned char reply_header[4];
    if (!read_exactly(resources.socket, reply_header, sizeof reply_header)) return kExitFailure;
    const uint32_t reply_length = (uint32_t{reply_header[0]} << 24) | (uint32_t{reply_header[1]} << 16) |
                                  (uint32_t{reply_header[2]} << 8) | uint32_t{reply_header[3]};
    if (reply_length > kMaximumReply) return kExitData;
    if (reply_length == 0) continue;
    resources.reply = static_cast<unsigned char*>(std::malloc(reply_length));
    if (resources.reply == nullptr) return kExitFailure;
    if (!read_exactly(resources.socket, resources.reply, reply_length)) return kExitFailure;
    if (!write_all(1, resources.reply, reply_length)) return kExitFailure;
    const unsigned char newline = '\n';
    if (!write_all(1, &newline, 1)) return kExitFailure;
    std::free(resources.reply);
    resources.reply = nullptr;
  }
}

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
  return finish(resources, relay(resources));
}
