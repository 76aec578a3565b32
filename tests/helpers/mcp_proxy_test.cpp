// sylvarin-mcp-proxy as a real process against a broker on a real Unix socket.
#include "process_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace sylvarin::testing {
namespace {

bool exitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// Returns a listening descriptor, or -1 when bind or listen fails, for instance because the path
// already exists. The path and its terminating NUL must fit in sun_path.
int listenAt(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Loops because a stream read may return less than asked. End of stream before the last byte
// counts as failure; a length of 0 succeeds without reading, which lets an empty frame through.
bool readExactly(int fd, void* bytes, size_t length) {
  auto* p = static_cast<unsigned char*>(bytes);
  while (length > 0) {
    const ssize_t got = ::read(fd, p, length);
    if (got <= 0) return false;
    p += got;
    length -= static_cast<size_t>(got);
  }
  return true;
}

bool writeAll(int fd, const void* bytes, size_t length) {
  auto* p = static_cast<const unsigned char*>(bytes);
  while (length > 0) {
    // MSG_NOSIGNAL makes a send to a proxy that has gone fail here instead of raising SIGPIPE and
    // ending the test process.
    const ssize_t wrote = ::send(fd, p, length, MSG_NOSIGNAL);
    if (wrote <= 0) return false;
    p += wrote;
    length -= static_cast<size_t>(wrote);
  }
  return true;
}

// The length goes out as four bytes, highest first, and is separate from the payload so that a
// header can announce bytes that never follow: 16777217 is sent as 01 00 00 01.
void writeFrame(int fd, const std::string& payload, uint32_t length) {
  const unsigned char header[4] = {static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
                                   static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
  writeAll(fd, header, 4);
  writeAll(fd, payload.data(), payload.size());
}

// A broker that answers each request frame: "notify..." gets an empty reply,
// "oversize" gets a reply header above the limit, "big:N" a reply of N bytes,
// anything else "reply:" + request. It records the requests it saw.
class TestBroker {
 public:
  // The socket is listening before the thread starts, so a proxy may connect as soon as the
  // constructor returns, even if accept4 has not run yet.
  explicit TestBroker(const std::string& path) : path_(path), listener_(listenAt(path)) {
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdown wakes an accept4 that no client ever reached; without it the join would wait
  // forever. Removing the path lets the next broker bind the same name.
  ~TestBroker() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    ::unlink(path_.c_str());
  }
  bool listening() const { return listener_ >= 0; }
  // Joining first means seen_ is read without a lock, after its writer has ended. It therefore
  // blocks until a client has connected and the connection is over, so call it after the proxy has
  // run. The empty replacement thread gives the destructor something joinable.
  std::vector<std::string> requests() {
    thread_.join();
    thread_ = std::thread([] {});
    return seen_;
  }

 private:
  // Serves a single connection and ends when the peer closes, a frame is cut short or "hangup"
  // arrives.
  void serve() {
    const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) return;
    for (;;) {
      unsigned char header[4];
      if (!readExactly(peer, header, 4)) break;
      // Each byte is widened to uint32_t before shifting, as a plain unsigned char would become a
      // signed int and could overflow at 24 bits.
      const uint32_t length = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
                              (uint32_t{header[2]} << 8) | uint32_t{header[3]};
      std::string request(length, '\0');
      if (!readExactly(peer, request.data(), length)) break;
      // Recorded before the reply is chosen, so requests that get no usable answer, such as
      // "hangup", still show up in the list.
      seen_.push_back(request);
      if (request.rfind("notify", 0) == 0) {
        writeFrame(peer, "", 0);
      } else if (request == "oversize") {
        // One byte above 16 MiB, with no payload behind it: the proxy has to give up on the header
        // alone.
        writeFrame(peer, "", 16777217);
      } else if (request.rfind("big:", 0) == 0) {
        const size_t size = std::stoul(request.substr(4));
        writeFrame(peer, std::string(size, 'b'), static_cast<uint32_t>(size));
      } else if (request == "hangup") {
        break;
      } else {
        const std::string reply = "reply:" + request;
        writeFrame(peer, reply, static_cast<uint32_t>(reply.size()));
      }
    }
    ::close(peer);
  }

  std::string path_;
  int listener_;
  std::vector<std::string> seen_;
  std::thread thread_;
};

class McpProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = privateDirectory("mcp");
    socketPath = dir + "/broker.sock";
  }
  std::string proxy = helperProgram("mcp-proxy");
  std::string dir;
  std::string socketPath;
};

TEST_F(McpProxyTest, RelaysLinesAsFramesAndRepliesAsLines) {
  TestBroker broker(socketPath);
  ASSERT_TRUE(broker.listening());
  std::string output;
  // Six input lines become four frames, since the blank ones are dropped, and three output lines,
  // since the empty reply to notify-1 prints nothing. The last reply is exactly 16777216 bytes,
  // the largest that passes.
  const int status =
      runCapture({proxy, socketPath}, "{\"id\":1}\n\n\nnotify-1\n{\"id\":2}\nbig:16777216\n", &output);
  EXPECT_TRUE(exitedWith(status, 0)) << status;
  EXPECT_EQ(broker.requests(), (std::vector<std::string>{"{\"id\":1}", "notify-1", "{\"id\":2}", "big:16777216"}));
  EXPECT_EQ(output, "reply:{\"id\":1}\nreply:{\"id\":2}\n" + std::string(16777216, 'b') + "\n");
}

TEST_F(McpProxyTest, EndsWithTheCodeOfEachInputAndReplyOutcome) {
  struct Row {
    const char* name;
    std::string input;
    int exit;
    std::vector<std::string> sent;
  };
  // The sizes sit on both sides of the 3 MiB line limit: 3145728 bytes pass, 3145729 do not. An
  // unfinished last line is not sent, though the complete line before it is. "next" must not reach
  // the broker once a reply has failed.
  const std::vector<Row> rows = {
      {"empty input", "", 0, {}},
      {"only blank lines", "\n\n", 0, {}},
      {"final line without line feed", "{\"id\":1}\n{\"id\":2}", 65, {"{\"id\":1}"}},
      {"line of the largest size", std::string(3145728, 'x') + "\n", 0, {std::string(3145728, 'x')}},
      {"line over the largest size", std::string(3145729, 'x') + "\n", 65, {}},
      {"reply above 16 MiB", "oversize\nnext\n", 65, {"oversize"}},
      {"broker hangs up", "hangup\nnext\n", 71, {"hangup"}},
  };
  for (const auto& row : rows) {
    // A new broker for each row, because one serves a single connection.
    TestBroker broker(socketPath);
    ASSERT_TRUE(broker.listening());
    std::string output, error;
    EXPECT_TRUE(exitedWith(runCapture({proxy, socketPath}, row.input, &output, &error), row.exit)) << row.name;
    // Rows that expect no requests still need the proxy to connect, or requests() would not
    // return.
    EXPECT_EQ(broker.requests(), row.sent) << row.name;
    EXPECT_EQ(error, "") << row.name;
  }
}

TEST_F(McpProxyTest, RefusesMalformedCommandLinesAndMissingSockets) {
  // 103 bytes is the longest path that still connects.
  std::string longest = dir + "/";
  // Pads the file name so that the whole path is 103 bytes, whatever the length of the directory.
  longest += std::string(103 - longest.size(), 's');
  ASSERT_EQ(longest.size(), 103u);
  {
    TestBroker broker(longest);
    ASSERT_TRUE(broker.listening());
    std::string output;
    EXPECT_TRUE(exitedWith(runCapture({proxy, longest}, "ping\n", &output), 0));
    EXPECT_EQ(output, "reply:ping\n");
  }
  struct Row {
    const char* name;
    std::vector<std::string> arguments;
    int exit;
  };
  // No broker runs for these rows. An unreachable socket gives 71, so a 64 shows that the
  // arguments were refused before any connection was tried.
  const std::vector<Row> rows = {
      {"no argument", {}, 64},
      {"two arguments", {socketPath, socketPath}, 64},
      {"relative path", {"broker.sock"}, 64},
      {"path of 104 bytes", {longest + "s"}, 64},
      {"nothing listening", {socketPath}, 71},
  };
  for (const auto& row : rows) {
    std::vector<std::string> words{proxy};
    words.insert(words.end(), row.arguments.begin(), row.arguments.end());
    std::string output, error;
    EXPECT_TRUE(exitedWith(runCapture(words, "ping\n", &output, &error), row.exit)) << row.name;
    EXPECT_EQ(output + error, "") << row.name;
  }
}

TEST_F(McpProxyTest, PeerOfAnotherUserIsRefusedBeforeAnythingIsSent) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run a broker as another user";
  char pattern[] = "/tmp/sylvarin-peer-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string shared = pattern;
  // mkdtemp leaves the directory to root with mode 0700; the other user must own it to create a
  // socket inside.
  ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
  const std::string path = shared + "/broker.sock";
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t broker = ::fork();
  if (broker == 0) {
    // The group is changed first, because after setuid the process no longer has the right to
    // change it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    const int listener = listenAt(path);
    if (listener < 0) ::_exit(2);
    (void)!::write(ready[1], "r", 1);
    const int peer = ::accept(listener, nullptr, nullptr);
    char byte;
    // A result of 0 means the proxy closed the connection without sending a byte; anything else
    // ends in status 3.
    const ssize_t got = ::read(peer, &byte, 1);
    ::_exit(got == 0 ? 0 : 3);  // the proxy must hang up without sending
  }
  ::close(ready[1]);
  char byte = 0;
  // Waits until the child is listening, so the proxy cannot run too early. With the parent's write
  // end closed, a child that fails sooner makes this read return 0 instead of blocking.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  std::string output;
  EXPECT_TRUE(exitedWith(runCapture({proxy, path}, "{\"id\":1}\n", &output), 77));
  // The proxy's own status is not enough: the child's 0 confirms that nothing was sent before the
  // refusal.
  EXPECT_TRUE(exitedWith(waitStatus(broker), 0));
  ::unlink(path.c_str());
  ::rmdir(shared.c_str());
}

}  // namespace
}  // namespace sylvarin::testing
