// The tool host broker's frame reader over one connection's bytes, sent in
// pieces the fuzzer cuts (so the broker's reads end anywhere in a length
// prefix or a body), then the end of the stream. The handler echoes each
// request. Invariant: the handler sees exactly the whole frames of the
// framing rules (1 byte to 3 MiB, in order, up to the first bad prefix or the
// end), the connection gets exactly their echoes back, and the broker then
// closes it.
#include "fuzz_support.h"
#include "toolhost/vezivud_mcp_broker.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace sylvarin;

namespace {

QList<QByteArray> seen;

QCoro::Task<std::optional<QByteArray>> echo(QByteArray request) {
  seen.append(request);
  co_return request;
}

struct Rig {
  QTemporaryDir parent;
  VezivudMCPBroker broker{parent.path()};
  QString path = broker.start(echo);
  ~Rig() { broker.stop(); }
};

Rig* rig = nullptr;

QByteArray frame(const QByteArray& body) {
  const quint32 n = quint32(body.size());
  const char header[4] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  return QByteArray(header, 4) + body;
}

// What the broker must hand on and answer for one connection's bytes.
QList<QByteArray> wholeFrames(const QByteArray& bytes) {
  QList<QByteArray> frames;
  qsizetype at = 0;
  while (bytes.size() - at >= 4) {
    const auto byte = [&](qsizetype i) { return quint32(quint8(bytes[at + i])); };
    const quint32 announced = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
    if (announced == 0 || announced > VezivudMCPBroker::maximumRequestBytes) break;
    if (bytes.size() - at - 4 < qsizetype(announced)) break;
    frames.append(bytes.mid(at + 4, announced));
    at += 4 + announced;
  }
  return frames;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static QCoreApplication application(*argc, *argv);
  static Rig made;
  rig = &made;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Chunks input = fuzz::chunks(data, size);
  seen.clear();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const QByteArray path = rig->path.toUtf8();
  std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()) + 1);
  fuzz::check(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0, "cannot connect");
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  QByteArray received;
  const auto pump = [&] {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        received.append(buffer, n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
      return true;  // closed (or reset) by the broker
    }
  };
  bool closed = false;
  for (const QByteArray& piece : input.pieces) {
    qsizetype sent = 0;
    while (sent < piece.size() && !closed) {
      const ssize_t n = ::send(fd, piece.constData() + sent, std::size_t(piece.size() - sent), MSG_NOSIGNAL);
      if (n > 0) sent += n;
      else if (errno != EAGAIN && errno != EINTR) closed = true;  // the broker already retired the connection
      closed = pump() || closed;
    }
  }
  ::shutdown(fd, SHUT_WR);
  QElapsedTimer waited;
  waited.start();
  while (!closed) {
    closed = pump();
    fuzz::check(waited.elapsed() < 5000, "the broker kept a finished connection open");
  }
  ::close(fd);
  while (rig->broker.peerCount() > 0) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    fuzz::check(waited.elapsed() < 5000, "the broker kept a closed connection");
  }

  const QList<QByteArray> expected = wholeFrames(input.payload);
  fuzz::check(seen == expected, "the handler saw other requests than the whole frames sent");
  QByteArray echoes;
  for (const QByteArray& body : expected) echoes += frame(body);
  fuzz::check(received == echoes, "the connection got other replies than the echoes");
  return 0;
}
