#pragma once

#include "platform/unique_fd.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QString>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <optional>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

namespace sylvarin::testing {

// Runs blocking socket work on a thread of its own while this thread's event
// loop (and so the broker) keeps running; returns its result.
template <typename F>
auto offThread(F work) -> decltype(work()) {
  std::future<decltype(work())> done = std::async(std::launch::async, std::move(work));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > until) ADD_FAILURE() << "the socket work did not finish";
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return done.get();
}

// The proxy's end of the broker's framing, with plain blocking calls; every
// read gives up after 10 s so that a broken broker fails a test, never hangs.
class BrokerClient {
 public:
  static BrokerClient connectTo(const QString& path) {
    BrokerClient client;
    client.fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray bytes = path.toUtf8();
    std::memcpy(address.sun_path, bytes.constData(), std::size_t(bytes.size()) + 1);
    if (::connect(client.fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      client.fd_.reset();
      return client;
    }
    timeval limit{10, 0};
    ::setsockopt(client.fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(client.fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return client;
  }

  bool connected() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }

  static QByteArray header(quint32 n) {
    QByteArray h(4, Qt::Uninitialized);
    h[0] = char(n >> 24);
    h[1] = char(n >> 16);
    h[2] = char(n >> 8);
    h[3] = char(n);
    return h;
  }

  bool sendRaw(const QByteArray& bytes) const {
    qsizetype offset = 0;
    while (offset < bytes.size()) {
      const ssize_t n = ::send(fd_.get(), bytes.constData() + offset, std::size_t(bytes.size() - offset), MSG_NOSIGNAL);
      if (n <= 0) return false;
      offset += n;
    }
    return true;
  }
  bool sendFrame(const QByteArray& payload) const { return sendRaw(header(quint32(payload.size())) + payload); }
  void finishSending() const { ::shutdown(fd_.get(), SHUT_WR); }

  // Exactly `count` bytes, or nothing at end of file or on an error.
  std::optional<QByteArray> readExactly(qsizetype count) const {
    QByteArray out(count, Qt::Uninitialized);
    qsizetype got = 0;
    while (got < count) {
      const ssize_t n = ::recv(fd_.get(), out.data() + got, std::size_t(count - got), 0);
      if (n <= 0) return std::nullopt;
      got += n;
    }
    return out;
  }

  std::optional<QByteArray> readFrame() const {
    const std::optional<QByteArray> h = readExactly(4);
    if (!h) return std::nullopt;
    const auto* b = reinterpret_cast<const unsigned char*>(h->constData());
    const quint32 n = (quint32(b[0]) << 24) | (quint32(b[1]) << 16) | (quint32(b[2]) << 8) | quint32(b[3]);
    return readExactly(qsizetype(n));
  }

  // True when the broker closed the connection without sending anything.
  bool closedWithoutData() const {
    char byte;
    const ssize_t n = ::recv(fd_.get(), &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

  std::optional<QByteArray> call(const QByteArray& payload) const {
    if (!sendFrame(payload)) return std::nullopt;
    return readFrame();
  }

 private:
  UniqueFd fd_;
};

}  // namespace sylvarin::testing
