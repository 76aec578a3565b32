// The MCP proxy's relay loop, run in this process over a pipe for the agent's
// output, a socket pair for the broker and a pipe for the agent's input. The
// first two bytes give how many of the rest are the agent's lines; the others
// are what the broker answers, length prefixes and bodies, arriving as one
// stream. Invariant: the exit status, the request frames on the socket and
// the lines given back to the agent are exactly those of the framing rules:
// one frame per non-empty line, a reply frame read whole after each, an empty
// reply answering nothing, an oversize reply or a partial last line refused.
#include "fuzz_support.h"
#include "mcp-proxy/proxy_relay.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

using namespace sylvarin;
using namespace sylvarin::mcp_proxy;

namespace {

std::string drain(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) return out;
    out.append(buffer, std::size_t(got));
  }
}

std::string frame(const std::string& body) {
  const std::size_t n = body.size();
  return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + body;
}

struct Expected {
  int status = kExitEnd;
  std::string requests;
  std::string output;
};

Expected expected(const std::string& lines, const std::string& replies) {
  Expected e;
  std::size_t at = 0, replyAt = 0;
  for (;;) {
    const std::size_t end = lines.find('\n', at);
    if (end == std::string::npos) {
      e.status = at == lines.size() ? kExitEnd : kExitData;
      return e;
    }
    const std::string line = lines.substr(at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    e.requests += frame(line);
    if (replies.size() - replyAt < 4) {
      e.status = kExitFailure;
      return e;
    }
    const auto byte = [&](std::size_t i) { return std::uint32_t(std::uint8_t(replies[replyAt + i])); };
    const std::uint32_t length = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
    replyAt += 4;
    if (length > kMaximumReply) {
      e.status = kExitData;
      return e;
    }
    if (length == 0) continue;
    if (replies.size() - replyAt < length) {
      e.status = kExitFailure;
      return e;
    }
    e.output += replies.substr(replyAt, length) + "\n";
    replyAt += length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Everything fits the pipes' and the socket's buffers, so one thread can
  // fill them first and run the loop after.
  if (size < 2 || size > 16384) return 0;
  const std::size_t split = std::min<std::size_t>((std::size_t(data[0]) << 8 | data[1]), size - 2);
  const std::string lines(reinterpret_cast<const char*>(data) + 2, split);
  const std::string replies(reinterpret_cast<const char*>(data) + 2 + split, size - 2 - split);

  int in[2], out[2], pair[2];
  fuzz::check(::pipe2(in, O_CLOEXEC) == 0 && ::pipe2(out, O_CLOEXEC) == 0 &&
                  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0,
              "no pipes");
  fuzz::check(::write(in[1], lines.data(), lines.size()) == ssize_t(lines.size()), "short pipe write");
  ::close(in[1]);
  fuzz::check(::write(pair[1], replies.data(), replies.size()) == ssize_t(replies.size()), "short socket write");
  ::shutdown(pair[1], SHUT_WR);

  Resources resources;
  resources.socket = pair[0];
  resources.line = static_cast<unsigned char*>(std::malloc(kMaximumLine));
  Input input(in[0]);
  const int status = finish(resources, relay(resources, input, out[1]));
  ::close(in[0]);
  ::close(out[1]);
  const std::string requests = drain(pair[1]);
  const std::string output = drain(out[0]);
  ::close(pair[1]);
  ::close(out[0]);

  const Expected e = expected(lines, replies);
  fuzz::check(status == e.status, "the proxy ended with another status");
  fuzz::check(requests == e.requests, "the proxy framed other requests");
  fuzz::check(output == e.output, "the proxy gave back other lines");
  return 0;
}
