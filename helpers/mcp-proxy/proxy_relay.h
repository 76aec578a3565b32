#pragma once
// The MCP proxy's relay loop: newline-delimited messages from one descriptor
// become length-framed requests on the broker's socket, and each reply frame
// becomes one line on the output. Plain C++ over POSIX, in its own file so
// that the fuzz tests drive exactly this loop over pipes and a socket pair.
#include <cstddef>
#include <cstdint>

namespace sylvarin::mcp_proxy {

constexpr int kExitEnd = 0;
constexpr int kExitData = 65;
constexpr int kExitFailure = 71;

constexpr size_t kMaximumLine = 3145728;
constexpr uint32_t kMaximumReply = 16777216;

// Buffered input, read directly so that nothing but this proxy's own buffer
// stands between the agent's bytes and the socket.
class Input {
 public:
  explicit Input(int fd) : fd_(fd) {}
  // 1: a byte was read; 0: end of input; -1: read error.
  int next(unsigned char* out);

 private:
  int fd_;
  unsigned char buffer_[65536];
  size_t position_ = 0;
  size_t filled_ = 0;
};

struct Resources {
  int socket = -1;
  unsigned char* line = nullptr;  // kMaximumLine bytes
  unsigned char* reply = nullptr;
};

// Frees the buffers and closes the socket; answers `code`.
int finish(Resources& resources, int code);

// Relays until the input ends (kExitEnd after a whole last line, kExitData
// after a partial one, an oversize line or an oversize reply) or a read or
// write fails (kExitFailure).
int relay(Resources& resources, Input& input, int output);

}  // namespace sylvarin::mcp_proxy
