// The bridge's streamed reply (400 send-stamped events, 2 ms apart) over the
// warm persistent SSH relay (both hops through a throw-away sshd on
// loopback, the shipped relay script, the stand-in provider over HTTP behind
// it) against the same reply read directly over HTTP from the same
// stand-in, in the same run: the ratio of the medians of the whole reply and
// the latency each event gains on the way. Then a cold start (startConnection
// to the first byte of the first reply, the relay's two hops included)
// against a warm request's first byte, as a ratio.
#include "modelrelay/ssh_model_connection.h"
#include "modelrelay/vextrel_bridge.h"
#include "modelrelay/loopback_sshd.h"  // the tests' throw-away sshd
#include "platform/run_sync.h"
#include "support/temporary_home.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <signal.h>

namespace {

using namespace sylvarin;

constexpr int events = 400;
constexpr int rounds = 9;
// Fewer than the warm rounds, since each one brings up a new bridge and relay. With three values
// the median is the second.
constexpr int coldRounds = 3;
const QString modelName = QStringLiteral("bench-model");

// The same steady clock has to produce the provider's stamps, or the subtraction in readReply()
// means nothing.
qint64 monotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A reading returned early keeps complete == false, which main checks before it uses the warm
// figures.
struct Reading {
  double seconds = 0;
  double firstByteSeconds = 0;
  std::vector<double> latencyMs;
  bool complete = false;
};

// Opens a connection of its own for each reply. The timer starts once the connection stands, so
// the times run from the sending of the request.
Reading readReply(quint16 port, const QByteArray& request) {
  Reading reading;
  QTcpSocket socket;
  socket.connectToHost("127.0.0.1", port);
  if (!socket.waitForConnected(30'000)) return reading;
  socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
  QByteArray buffer;
  qsizetype scanned = 0;
  QElapsedTimer timer;
  timer.start();
  socket.write(request);
  while (true) {
    // The long limit leaves room for a cold bridge, whose first reply begins only after the relay
    // has come up.
    if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(60'000)) break;
    // One arrival time for everything this pass reads, taken before the search so that parsing
    // adds nothing to the latencies.
    const qint64 now = monotonicNs();
    if (buffer.isEmpty()) reading.firstByteSeconds = double(timer.nsecsElapsed()) / 1e9;
    buffer += socket.readAll();
    while (true) {
      const qsizetype at = buffer.indexOf("\"sent_ns\":\"", scanned);
      if (at < 0) break;
      const qsizetype end = buffer.indexOf('"', at + 11);
      // A stamp split between two reads is left for the next pass, which searches again from the
      // same offset.
      if (end < 0) break;
      reading.latencyMs.push_back(double(now - buffer.mid(at + 11, end - at - 11).toLongLong()) / 1e6);
      scanned = end;
    }
    if (buffer.contains("data: [DONE]")) {
      reading.complete = true;
      // A chunked reply is finished only with its zero-length chunk; one that isn't chunked ends
      // with the marker.
      if (buffer.endsWith("0\r\n\r\n") || !buffer.contains("Transfer-Encoding: chunked")) break;
    }
  }
  reading.seconds = double(timer.nsecsElapsed()) / 1e9;
  return reading;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// The index is the share p of the count, rounded down: 3600 pooled values and p = 0.99 give index
// 3564, the lowest of the slowest 36.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

// An empty key leaves the Authorization header out altogether, as in the direct reading; the
// bridge's requests carry the endpoint's key.
QByteArray requestFor(quint16 port, const QString& key, const QByteArray& body) {
  QByteArray out = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n";
  if (!key.isEmpty()) out += "Authorization: Bearer " + key.toUtf8() + "\r\n";
  return out + "Content-Type: application/json\r\nAccept: text/event-stream\r\nContent-Length: " +
         QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Speaks HTTP over a bare socket. "Connection: close" lets the loop read until the provider hangs
// up, or until 10 s pass without data, and only a status of 200 counts as success.
bool setScript(quint16 port, int entries) {
  QJsonArray script;
  for (int i = 0; i < entries; ++i)
    script.append(QJsonObject{{"stampEvents", QJsonObject{{"count", events}}}, {"dripMs", 2}});
  const QByteArray body = QJsonDocument(script).toJson(QJsonDocument::Compact);
  QTcpSocket socket;
  socket.connectToHost("127.0.0.1", port);
  if (!socket.waitForConnected(10'000)) return false;
  socket.write("POST /control/script HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
               QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  QByteArray reply;
  while (socket.waitForReadyRead(10'000)) reply += socket.readAll();
  return reply.startsWith("HTTP/1.1 200");
}

// Returns an empty string if the script can't be opened.
QString relayScript() {
  QFile file(QStringLiteral(SYLVARIN_RELAY_SCRIPT));
  return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  sylvarin::testing::TemporaryHome::installProcessHome();
  QCoreApplication app(argc, argv);

  QProcess provider;
  provider.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  provider.start(QStandardPaths::findExecutable("node"),
                 {QStringLiteral(SYLVARIN_MODEL_STAND_IN_DIR "/server.js"), "--http", "--port", "0", "--key", "",
                  "--model", modelName, "--exit-with-stdin"});
  QByteArray line;
  while (!line.contains('\n') && provider.waitForReadyRead(30'000)) line += provider.readAllStandardOutput();
  if (!line.startsWith("listening ")) return 1;
  const QUrl base(QString::fromUtf8(line.mid(10).trimmed()));
  const quint16 providerPort = quint16(base.port());

  // Remembers a failed cold round, so that the remaining rounds, the printed rows and the
  // provider's shutdown still happen before the exit code reports it.
  int status = 0;
  {
    // Lives in a block of its own, so the sshd is gone before the provider behind it is told to
    // exit.
    sylvarin::testing::LoopbackSSHD sshd(base.toString());
    if (!sshd.problem().isEmpty()) {
      std::fprintf(stderr, "%s\n", qPrintable(sshd.problem()));
      return 1;
    }
    const ModelRelayCommand command = sshd.command(relayScript(), true);
    const QString launcher = QStringLiteral(SYLVARIN_RUNTIME_LAUNCHER_PATH);
    const QByteArray body =
        QJsonDocument(QJsonObject{{"model", modelName},
                                  {"stream", true},
                                  {"messages", QJsonArray{QJsonObject{{"role", "user"}, {"content", "Hello."}}}}})
            .toJson(QJsonDocument::Compact);
    // 2 * 9 + 2 + 2 * 3 = 26 entries. The warm part asks for 20 replies and the cold part for one
    // a round, so 3 entries are left over.
    if (!setScript(providerPort, 2 * rounds + 2 + 2 * coldRounds)) return 1;

    // Warm: one bridge, its relay prepared at the start.
    VextrelBridge bridge;
    const LocalModelEndpoint endpoint = runSync(bridge.startConnection(
        command, launcher, sylvarin::testing::makePrivateDirectory("bridge") + "/model-relay", nullptr));
    const quint16 bridgePort = quint16(endpoint.url.port());
    // Goes straight to the provider with the same body the relay carries, which leaves the path as
    // the main difference between the two readings.
    const auto direct = [&] { return readReply(providerPort, requestFor(providerPort, {}, body)); };
    const auto relayed = [&] { return readReply(bridgePort, requestFor(bridgePort, endpoint.key, body)); };
    direct();
    // The first request through the bridge may have to wait for the relay to come up. Dropping it
    // keeps that wait out of the warm figures.
    relayed();
    std::vector<double> directTimes, relayTimes, directLatency, relayLatency, warmFirst;
    for (int round = 0; round < rounds; ++round) {
      const Reading d = direct();
      const Reading r = relayed();
      if (!d.complete || !r.complete) {
        std::fprintf(stderr, "a reply was incomplete (direct %d, relay %d)\n", d.complete, r.complete);
        return 1;
      }
      directTimes.push_back(d.seconds);
      relayTimes.push_back(r.seconds);
      // Kept for the relay side only: it is what the cold start's first byte is divided by at the
      // end.
      warmFirst.push_back(r.firstByteSeconds);
      directLatency.insert(directLatency.end(), d.latencyMs.begin(), d.latencyMs.end());
      relayLatency.insert(relayLatency.end(), r.latencyMs.begin(), r.latencyMs.end());
    }
    // The warm bridge is stopped before the cold rounds, so no cold start is measured beside a
    // relay that is still running.
    runSync(bridge.stop(), std::chrono::seconds(60));

    // Cold: a new bridge whose first request waits for the relay's start.
    std::vector<double> coldFirst;
    for (int round = 0; round < coldRounds; ++round) {
      // Created anew in every round, with its own private directory, so that no round finds a
      // relay left by the one before.
      VextrelBridge cold;
      QElapsedTimer timer;
      timer.start();
      const LocalModelEndpoint coldEndpoint = runSync(cold.startConnection(
          command, launcher, sylvarin::testing::makePrivateDirectory("cold") + "/model-relay", nullptr));
      // Read as soon as startConnection has returned. The relay may still be starting then; the
      // rest of that wait shows up in the first reply's own time.
      const double started = double(timer.nsecsElapsed()) / 1e9;
      const quint16 coldPort = quint16(coldEndpoint.url.port());
      const Reading first = readReply(coldPort, requestFor(coldPort, coldEndpoint.key, body));
      if (!first.complete) {
        std::fprintf(stderr, "a cold reply was incomplete\n");
        status = 1;
      }
      // Adds two timers: 0.2 s until the endpoint is there and 0.5 s from request to first byte
      // make 0.7 s. Building the request and connecting to the bridge fall between them and aren't
      // counted.
      coldFirst.push_back(started + first.firstByteSeconds);
      runSync(cold.stop(), std::chrono::seconds(60));
    }

    // Compares medians and not single rounds, so one disturbed reply doesn't decide the result.
    const double ratio = median(relayTimes) / median(directTimes);
    std::printf("whole reply (%d events, 2 ms apart), median of %d: direct HTTP %.1f ms, warm SSH relay %.1f ms, "
                "ratio %.3f\n",
                events, rounds, median(directTimes) * 1e3, median(relayTimes) * 1e3, ratio);
    // The added latency is the difference of the two medians, not the median of differences
    // between paired events.
    const double dMedian = median(directLatency), rMedian = median(relayLatency);
    const double dP99 = percentile(directLatency, 0.99), rP99 = percentile(relayLatency, 0.99);
    std::printf("per-event latency (receive - send stamp): median direct %.3f ms, relay %.3f ms, added %.3f ms "
                "(ratio %.2f)\n",
                dMedian, rMedian, rMedian - dMedian, dMedian > 0 ? rMedian / dMedian : 0);
    std::printf("per-event latency p99: direct %.3f ms, relay %.3f ms, added %.3f ms (ratio %.2f)\n", dP99, rP99,
                rP99 - dP99, dP99 > 0 ? rP99 / dP99 : 0);
    // Both sides are times to the first byte, but only the cold one includes startConnection.
    std::printf("first byte: cold start (startConnection to first byte) median %.1f ms, warm request %.1f ms, "
                "ratio %.1f\n",
                median(coldFirst) * 1e3, median(warmFirst) * 1e3,
                median(warmFirst) > 0 ? median(coldFirst) / median(warmFirst) : 0);
  }
  // The provider runs until its input closes, so this ends it; the wait gives it up to 10 s to
  // exit by itself.
  provider.closeWriteChannel();
  provider.waitForFinished(10'000);
  return status;
}
