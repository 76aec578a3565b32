#pragma once

#include "platform/child_process.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <optional>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sylvarin::testing {

// The agent program's side of the MCP proxy: the real proxy as a child,
// fed JSON-RPC lines on its standard input and read line by line on its
// output, while this thread's event loop (and so the broker) keeps running.
class ProxyPeer {
 public:
  ProxyPeer(const QString& proxy, const QString& socket)
      : child_(ChildProcess::start({proxy, {socket}, {}, QStringLiteral("/")})) {}

  void writeLine(const QByteArray& line) {
    QByteArray out = line + '\n';
    QElapsedTimer elapsed;
    elapsed.start();
    while (!out.isEmpty() && elapsed.elapsed() < 30'000) {
      const ssize_t n = ::write(child_.input().get(), out.constData(), std::size_t(out.size()));
      if (n > 0) {
        out.remove(0, n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
  }
  void send(const QJsonObject& message) { writeLine(QJsonDocument(message).toJson(QJsonDocument::Compact)); }

  // The next output line, or nothing when the output ended or 30 s passed.
  std::optional<QByteArray> readLine() {
    QElapsedTimer elapsed;
    elapsed.start();
    while (elapsed.elapsed() < 30'000) {
      const qsizetype end = buffer_.indexOf('\n');
      if (end >= 0) {
        QByteArray line = buffer_.left(end);
        buffer_.remove(0, end + 1);
        return line;
      }
      char chunk[65536];
      const ssize_t n = ::read(child_.output().get(), chunk, sizeof chunk);
      if (n > 0) {
        buffer_.append(chunk, n);
        continue;
      }
      if (n == 0) return std::nullopt;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
    }
    return std::nullopt;
  }

  std::optional<QJsonObject> receive() {
    const std::optional<QByteArray> line = readLine();
    if (!line) return std::nullopt;
    return QJsonDocument::fromJson(*line).object();
  }

  // The request's result, or an empty object when nothing came.
  QJsonObject ask(const QJsonObject& message) {
    send(message);
    const std::optional<QJsonObject> reply = receive();
    return reply ? reply->value(QLatin1String("result")).toObject() : QJsonObject();
  }

  // Waits for the proxy to end while the event loop runs; its exit code, or
  // -1 when it did not end within 30 s.
  int exitCode() {
    QElapsedTimer elapsed;
    elapsed.start();
    while (elapsed.elapsed() < 30'000) {
      if (child_.wait(0)) return WIFEXITED(child_.status()) ? WEXITSTATUS(child_.status()) : -1;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return -1;
  }
  void closeInput() { child_.input().reset(); }

 private:
  ChildProcess child_;
  QByteArray buffer_;
};

}  // namespace sylvarin::testing
