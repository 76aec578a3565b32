/*
 * Carries messages between a line-based input and a length-framed socket in strict lockstep: no
 * new line is read until the previous request's reply is written out. relay pulls its bytes singly
 * from Input, which goes to the descriptor only when its buffer is spent. relay returns an exit
 * status without cleaning up; whatever it holds stays in Resources, so one call to finish releases
 * it on every path.
 */
#include "mcp-proxy/proxy_relay.h"

#include <errno.h>
#include <unistd.h>

#include <cstdlib>

#include "common/posix_io.h"

namespace sylvarin::mcp_proxy {

using sylvarin::helpers::read_exactly;
using sylvarin::helpers::write_all;

int Input::next(unsigned char* out) {
  // Equal positions mean the buffer is spent, which is also the starting state, so the first call
  // reads. End of input and errors leave them equal.
  if (position_ == filled_) {
    for (;;) {
      const ssize_t got = ::read(fd_, buffer_, sizeof buffer_);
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

// Each member goes back to its empty value, so a second call releases nothing twice.
int finish(Resources& resources, int code) {
  std::free(resources.reply);
  resources.reply = nullptr;
  std::free(resources.line);
  resources.line = nullptr;
  if (resources.socket >= 0) ::close(resources.socket);
  resources.socket = -1;
  return code;
}

int relay(Resources& resources, Input& input, int output) {
  for (;;) {
    size_t length = 0;
    for (;;) {
      unsigned char c = 0;
      const int got = input.next(&c);
      if (got < 0) return kExitFailure;
      // Input ending after "abc" with no newline is a partial message: it is dropped, not sent.
      if (got == 0) return length == 0 ? kExitEnd : kExitData;
      if (c == '\n') break;
      // Tested after the newline, so a line of exactly kMaximumLine bytes still passes.
      if (length == kMaximumLine) return kExitData;
      resources.line[length++] = c;
    }
    // A blank line sends no request, so waiting for its reply would block.
    if (length == 0) continue;

    // Most significant byte first: a length of 258 goes out as 0, 0, 1, 2.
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
    // An empty reply prints nothing, not even a newline.
    if (reply_length == 0) continue;
    resources.reply = static_cast<unsigned char*>(std::malloc(reply_length));
    if (resources.reply == nullptr) return kExitFailure;
    if (!read_exactly(resources.socket, resources.reply, reply_length)) return kExitFailure;
    if (!write_all(output, resources.reply, reply_length)) return kExitFailure;
    const unsigned char newline = '\n';
    if (!write_all(output, &newline, 1)) return kExitFailure;
    std::free(resources.reply);
    // Cleared because finish frees this pointer too.
    resources.reply = nullptr;
  }
}

}  // namespace sylvarin::mcp_proxy
