// One scripted streamed reply (400 send-stamped events, 2 ms apart) read in
// the same run directly from the HTTPS stand-in provider and through the
// model bridge (with a context guard holding a realistic record and a 64 KiB
// conversation to verify). Prints, against the direct reading of the same
// run: the first byte's delay through the bridge (target: at most 1 ms more),
// the ratio of the medians of the whole reply's time (target <= 1.02), and
// the latency each event gains on the way (receive minus send stamp; median
// and p99, bridge minus direct, and as a ratio).
//
// Both sides of the bridge send each write at once (TCP_NODELAY): with Nagle's
// algorithm on, a request's last segment on the bridge's reused connection to
// the provider would wait for the provider's delayed acknowledgement (about
// 40 ms on loopback). The direct reader opens a new connection per reply.
#include "modelrelay/model_context_guard.h"
#include "modelrelay/strict_json.h"
#include "modelrelay/vextrel_bridge.h"
#include "platform/run_sync.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

using namespace sylvarin;

// With 2 ms between events the script alone makes a reply last about 400 * 2 = 800 ms, so a ratio
// of 1.02 leaves the bridge roughly 16 ms for the whole reply.
constexpr int events = 400;
// Each round reads one reply on each side. The count also fixes the script's length in main, and
// being odd it gives median() a true middle value.
constexpr int rounds = 9;
const QString ownerKey = QStringLiteral("bench-owner-key-0123456789abcdef");
const QString modelName = QStringLiteral("bench-model");

// Reads a clock that never steps back. Its difference from a "sent_ns" stamp is a latency only if
// the sender stamps nanoseconds of the same clock, so the provider has to run on this machine.
qint64 monotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The default value doubles as the failure value: a reader that can't connect returns Reading{},
// and main sees complete == false.
struct Reading {
  double seconds = 0;
  double firstByteSeconds = 0;
  std::vector<double> latencyMs;  // per event
  bool complete = false;
};

// Sends one request on `socket` (connected, TLS or not) and reads the whole
// reply, stamping every event when its bytes arrive.
Reading readReply(QAbstractSocket& socket, const QByteArray& request) {
  Reading reading;
  QByteArray buffer;
  // Where the search for the next stamp resumes, so that each stamp is counted once although the
  // buffer keeps the whole reply.
  qsizetype scanned = 0;
  QElapsedTimer timer;
  timer.start();
  // Like any streaming client: nothing of the request waits for an
  // acknowledgement.
  socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
  socket.write(request);
  while (true) {
    // Bytes already held by the socket are taken first, because waitForReadyRead waits for new
    // ones. A timeout and a closed connection both end the loop, and complete stays false unless
    // the end marker was seen before.
    if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(30'000)) break;
    // Taken before the copy and the search, so their cost isn't charged to the events. All stamps
    // found in this pass share this one arrival time.
    const qint64 now = monotonicNs();
    // The buffer is empty only until the first bytes are in, so this is set by the start of the
    // response head and not by the first event.
    if (buffer.isEmpty()) reading.firstByteSeconds = double(timer.nsecsElapsed()) / 1e9;
    buffer += socket.readAll();
    while (true) {
      // The pattern is 11 characters long, so the digits begin at at + 11 and run to the next
      // quote.
      const qsizetype at = buffer.indexOf("\"sent_ns\":\"", scanned);
      if (at < 0) break;
      const qsizetype end = buffer.indexOf('"', at + 11);
      // The read ended inside a stamp. scanned stays where it was, so the next pass finds the same
      // stamp again with its remaining digits.
      if (end < 0) break;
      const qint64 sent = buffer.mid(at + 11, end - at - 11).toLongLong();
      reading.latencyMs.push_back(double(now - sent) / 1e6);
      scanned = end;
    }
    // The marker alone doesn't end a chunked reply: the loop reads on until the closing
    // zero-length chunk, so that seconds covers the full transfer on both paths.
    if (buffer.contains("data: [DONE]")) {
      reading.complete = true;
      // The rest of the reply (the last chunk) follows at once.
      if (buffer.endsWith("0\r\n\r\n") || !buffer.contains("Transfer-Encoding: chunked")) break;
    }
  }
  reading.seconds = double(timer.nsecsElapsed()) / 1e9;
  return reading;
}

// Takes a copy, since sorting must not disturb the caller's list. Nine values give index 4; an
// even count gives the upper of the two middle values, and an empty list gives 0.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Picks a measured value without interpolating: 9 rounds of 400 events are 3600 values, and p =
// 0.99 picks index 3564. The min keeps p = 1 inside the list.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

// Builds the request body that both paths send. Its instructions, prompt and ten tool results
// repeat the texts recordedGuard() records, so a text changed here has to be changed there too.
QByteArray conversation() {
  QJsonArray messages;
  messages.append(QJsonObject{{"role", "system"}, {"content", QString("Follow the house rules. ").repeated(160)}});
  messages.append(QJsonObject{{"role", "user"}, {"content", "Summarise the open tasks of this client."}});
  QJsonArray calls;
  for (int i = 0; i < 10; ++i)
    calls.append(QJsonObject{{"id", QString("call_%1").arg(i)}, {"type", "function"},
                             {"function", QJsonObject{{"name", "mcp__vezivud__vezivud_get_tasks"}, {"arguments", "{}"}}}});
  messages.append(QJsonObject{{"role", "assistant"}, {"content", "Looking at the tasks."}, {"tool_calls", calls}});
  for (int i = 0; i < 10; ++i)
    messages.append(QJsonObject{{"role", "tool"}, {"tool_call_id", QString("call_%1").arg(i)},
                                {"content", QString("Task %1: ").arg(i) + QString("details of the task. ").repeated(250)}});
  QJsonObject body{{"model", modelName}, {"stream", true}, {"messages", messages}};
  QByteArray bytes = QJsonDocument(body).toJson(QJsonDocument::Compact);
  // Pads the body to exactly 65,536 bytes. The added member costs 10 bytes besides its value: a
  // comma, "user" in quotes (6), a colon and the value's two quotes. The padding letter needs no
  // escaping and takes one byte. The max stops a negative length should the messages outgrow the
  // target; the body would then simply be larger.
  body.insert("user", QString(std::max<qsizetype>(0, 65'536 - bytes.size() - 10), 'u'));
  return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

// Records what conversation() later claims, in the same order: instructions, prompt, then the tool
// results 0 to 9. The instructions are trimmed here, while the system message keeps the space
// after its last sentence.
std::shared_ptr<ModelContextGuard> recordedGuard() {
  auto guard = std::make_shared<ModelContextGuard>(modelName);
  guard->noteInstructions(QString("Follow the house rules. ").repeated(160).trimmed());
  guard->notePrompt("Summarise the open tasks of this client.");
  for (int i = 0; i < 10; ++i) {
    const QString text = QString("Task %1: ").arg(i) + QString("details of the task. ").repeated(250);
    // The guard gets the bare tool name and the result as a list of content parts; the
    // conversation carries the name with its mcp__ prefix and the same text as a plain string.
    guard->noteTool("vezivud_get_tasks",
                    QJsonObject{{"content", QJsonArray{QJsonObject{{"type", "text"}, {"text", text}}}}}, std::nullopt);
  }
  return guard;
}

// Many receipts of one tool, and a request carrying their results in the
// order of the calls or the other way round (an agent that answers its
// calls last first): the receipts are matched in recording order, so in
// reverse order each one passes over every earlier result.
QString receiptText(int i) {
  // The number and its multiple make every receipt's text different near its start, and the quotes
  // force escapes into the JSON body. The repeated line adds 29 * 34 = 986 characters, so a
  // receipt is about 1 KB and 2000 of them about 2 MB.
  return QString("Receipt %1: \"field\" = %2; ").arg(i).arg(i * 7919) +
         QString("a line of the file that was read. ").repeated(29);
}

// Records the receipts in ascending order whatever order the request will use; only manyResults()
// turns the order round.
std::shared_ptr<ModelContextGuard> manyReceipts(int count) {
  auto guard = std::make_shared<ModelContextGuard>(modelName);
  guard->noteInstructions("Follow the house rules.");
  guard->notePrompt("Read the files of this workspace.");
  for (int i = 0; i < count; ++i)
    guard->noteTool("vezivud_read_file",
                    QJsonObject{{"content", QJsonArray{QJsonObject{{"type", "text"}, {"text", receiptText(i)}}}}},
                    std::nullopt);
  return guard;
}

QByteArray manyResults(int count, bool reversed) {
  QJsonArray messages;
  messages.append(QJsonObject{{"role", "system"}, {"content", "Follow the house rules."}});
  messages.append(QJsonObject{{"role", "user"}, {"content", "Read the files of this workspace."}});
  // The list of calls stays ascending in both cases. Only the tool messages below are reversed,
  // each still naming its own call through tool_call_id.
  QJsonArray calls;
  for (int i = 0; i < count; ++i)
    calls.append(QJsonObject{{"id", QString("call_%1").arg(i)}, {"type", "function"},
                             {"function", QJsonObject{{"name", "mcp__vezivud__vezivud_read_file"}, {"arguments", "{}"}}}});
  messages.append(QJsonObject{{"role", "assistant"}, {"content", "Reading."}, {"tool_calls", calls}});
  for (int k = 0; k < count; ++k) {
    // With count = 2000 and reversed set, k = 0 gives receipt 1999 and k = 1999 gives receipt 0.
    const int i = reversed ? count - 1 - k : k;
    messages.append(
        QJsonObject{{"role", "tool"}, {"tool_call_id", QString("call_%1").arg(i)}, {"content", receiptText(i)}});
  }
  return QJsonDocument(QJsonObject{{"model", modelName}, {"stream", true}, {"messages", messages}})
      .toJson(QJsonDocument::Compact);
}

// Hands the provider the replies it is to give, one entry for each reply main will ask for. It
// must run before the first chat request.
void setScript(QNetworkAccessManager& network, const QUrl& base, const QList<QSslCertificate>& authority, int entries) {
  QJsonArray script;
  for (int i = 0; i < entries; ++i)
    script.append(QJsonObject{{"stampEvents", QJsonObject{{"count", events}}}, {"dripMs", 2}});
  QUrl url = base;
  url.setPath("/control/script");
  QNetworkRequest request(url);
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.addCaCertificates(authority);
  request.setSslConfiguration(tls);
  request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
  QNetworkReply* reply = network.post(request, QJsonDocument(script).toJson(QJsonDocument::Compact));
  // Makes the asynchronous post a blocking step. The finished signal is delivered from an event
  // loop, so connecting after post() doesn't miss it.
  QEventLoop loop;
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  loop.exec();
  reply->deleteLater();
}

}  // namespace

// Runs in a fixed order: certificates, provider, bridge, the guard's rows, then the timed replies.
// Each stage needs something from the one before, such as the certificates' authority or the
// provider's port.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // Holds the certificates, the relay directory and the diagnostics. Declared before the provider
  // and the bridge, it is destroyed after them, so the files last as long as their users.
  QTemporaryDir work;
  const QString certs = work.path() + "/certs";
  QProcess make;
  make.start(QStringLiteral(SYLVARIN_CLOUD_STAND_IN_DIR "/make-certs.sh"), {certs});
  if (!make.waitForFinished(60'000) || make.exitCode() != 0) return 1;
  const QList<QSslCertificate> authority = QSslCertificate::fromPath(certs + "/ca.pem");

  QProcess provider;
  provider.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  // Port 0 lets the system pick a free port, which the provider then reports on its first output
  // line.
  provider.start(QStandardPaths::findExecutable("node"),
                 {QStringLiteral(SYLVARIN_MODEL_STAND_IN_DIR "/server.js"), "--cert", certs, "--port", "0", "--key",
                  ownerKey, "--model", modelName, "--exit-with-stdin"});
  QByteArray line;
  while (!line.contains('\n') && provider.waitForReadyRead(30'000)) line += provider.readAllStandardOutput();
  // "listening " is 10 characters long, so mid(10) leaves the address. The loop above gathers
  // output until a full line is in, since one read may bring only part of it.
  if (!line.startsWith("listening ")) return 1;
  const QUrl base(QString::fromUtf8(line.mid(10).trimmed()));

  VextrelBridge bridge({&Clock::system(), authority, {}});
  const std::shared_ptr<ModelContextGuard> guard = recordedGuard();
  // The bridge is given the provider's address and the owner's key and returns an endpoint with an
  // address and key of its own, which the bridged requests use.
  const LocalModelEndpoint endpoint = runSync(bridge.start(base, ownerKey, modelName, work.path() + "/relay", guard));

  {
    const QByteArray probe = conversation();
    std::vector<double> verifications;
    for (int i = 0; i < 21; ++i) {
      QElapsedTimer verifyTimer;
      verifyTimer.start();
      // Given the raw bytes, so any reading of the JSON this call needs is part of the time,
      // unlike in the receipts' measurement below.
      guard->verify(probe);
      verifications.push_back(double(verifyTimer.nsecsElapsed()) / 1e6);
    }
    std::printf("one verification of the 64 KiB conversation, median of %zu: %.2f ms\n", verifications.size(),
                median(verifications));
  }
  {
    constexpr int receipts = 2000;
    qint64 recorded = 0;
    for (int i = 0; i < receipts; ++i) recorded += receiptText(i).toUtf8().size();
    // The bridge reads a request's body once, before it takes the guard's
    // lock, and hands the guard the parsed body: the parse is told apart.
    double orders[2] = {0, 0};
    std::vector<double> parses;
    for (const bool reversed : {false, true}) {
      const QByteArray probe = manyResults(receipts, reversed);
      std::vector<double> times;
      for (int i = 0; i < 7; ++i) {
        // A fresh guard for each run, so no run can profit from what an earlier one left in it. It
        // is built before the timers start, which keeps the recording out of both figures.
        const std::shared_ptr<ModelContextGuard> many = manyReceipts(receipts);
        QElapsedTimer parseTimer;
        parseTimer.start();
        const StrictJSONBody body(probe);
        parses.push_back(double(parseTimer.nsecsElapsed()) / 1e6);
        QElapsedTimer verifyTimer;
        verifyTimer.start();
        many->verify(body);
        times.push_back(double(verifyTimer.nsecsElapsed()) / 1e6);
      }
      // The bool serves as the index: call order goes to 0 and reverse order to 1. A ratio near 1
      // in the printed row means that the order of the results costs nothing extra.
      orders[reversed] = median(times);
    }
    std::printf("one verification of %d receipts (%.1f MB recorded, body %.1f MB parsed beforehand in %.1f ms), "
                "median of 7: call order %.1f ms, reverse order %.1f ms, ratio %.2f (aim: linear, <= 20 ms on 2 "
                "cores)\n",
                receipts, double(recorded) / 1e6, double(manyResults(receipts, false).size()) / 1e6, median(parses),
                orders[0], orders[1], orders[1] / orders[0]);
  }
  // "--guard": the guard's rows alone, for a profile of the verification.
  if (app.arguments().contains(QStringLiteral("--guard"))) {
    runSync(bridge.stop());
    provider.closeWriteChannel();
    provider.waitForFinished(10'000);
    return 0;
  }
  const QString diagnostics = work.path() + "/diagnostics";
  QDir().mkpath(diagnostics);
  QFile::setPermissions(diagnostics, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  // Switched on only now, before the first reply is read, so that the warm-up and the timed
  // requests run under the same conditions.
  runSync(bridge.setDiagnostics(diagnostics));
  QNetworkAccessManager network;
  // 2 * 9 + 2 = 20 replies: one per side and round, and two for the warm-up.
  setScript(network, base, authority, 2 * rounds + 2);
  const QByteArray body = conversation();
  // Both paths send the same bytes except for the host and the key, so a difference in time
  // doesn't come from the request.
  const auto request = [&](const QString& host, const QString& key) {
    return "POST /v1/chat/completions HTTP/1.1\r\nHost: " + host.toUtf8() + "\r\nAuthorization: Bearer " +
           key.toUtf8() + "\r\nContent-Type: application/json\r\nAccept: text/event-stream\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  };
  // The TLS handshake is over before readReply() starts its timer, so the new connection isn't
  // counted against the direct side.
  const auto direct = [&] {
    QSslSocket socket;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(authority);
    socket.setSslConfiguration(tls);
    socket.connectToHostEncrypted("127.0.0.1", quint16(base.port()));
    if (!socket.waitForEncrypted(30'000)) return Reading{};
    return readReply(socket, request(QString("127.0.0.1:%1").arg(base.port()), ownerKey));
  };
  const auto bridged = [&] {
    QTcpSocket socket;
    socket.connectToHost("127.0.0.1", quint16(endpoint.url.port()));
    if (!socket.waitForConnected(30'000)) return Reading{};
    return readReply(socket, request(QString("127.0.0.1:%1").arg(endpoint.url.port()), endpoint.key));
  };

  // These readings are dropped. They take the one-time costs, such as the bridge's first
  // connection to the provider, out of the timed rounds.
  direct();  // warm both paths
  bridged();
  std::vector<double> directTimes, bridgeTimes, directLatency, bridgeLatency, directFirst, bridgeFirst;
  // The two sides alternate within each round, so a slow spell of the machine tends to hit both
  // and not just one.
  for (int round = 0; round < rounds; ++round) {
    const Reading d = direct();
    const Reading b = bridged();
    // A reply cut short would look fast and pull the medians down, so the run ends without
    // printing these rows.
    if (!d.complete || !b.complete) {
      std::fprintf(stderr, "a reply was incomplete (direct %d, bridge %d)\n", d.complete, b.complete);
      return 1;
    }
    directTimes.push_back(d.seconds);
    directFirst.push_back(d.firstByteSeconds);
    bridgeFirst.push_back(b.firstByteSeconds);
    bridgeTimes.push_back(b.seconds);
    // The events of all rounds are pooled: 3600 values a side, so the p99 rests on the slowest 36
    // and not on 4 of a single reply.
    directLatency.insert(directLatency.end(), d.latencyMs.begin(), d.latencyMs.end());
    bridgeLatency.insert(bridgeLatency.end(), b.latencyMs.begin(), b.latencyMs.end());
  }
  // Stopped before the directory is read, so no request is still in progress while the records are
  // gathered.
  runSync(bridge.stop());
  std::vector<double> headers, firstChunk;
  for (const QString& name : QDir(diagnostics).entryList(QDir::Files)) {
    QFile file(diagnostics + "/" + name);
    if (!file.open(QIODevice::ReadOnly)) continue;
    // Content that doesn't parse, or a record without these fields, yields 0 here and still counts
    // in the medians.
    const QJsonObject record = QJsonDocument::fromJson(file.readAll()).object();
    headers.push_back(record.value("headers_seconds").toDouble());
    firstChunk.push_back(record.value("first_chunk_seconds").toDouble());
  }

  const double ratio = median(bridgeTimes) / median(directTimes);
  std::printf("whole reply (%d events, 2 ms apart), median of %d: direct %.1f ms, bridge %.1f ms, ratio %.3f (target <= 1.02)\n",
              events, rounds, median(directTimes) * 1e3, median(bridgeTimes) * 1e3, ratio);
  std::printf("first byte, median: direct %.2f ms, bridge %.2f ms, added %.2f ms (target <= 1 ms)\n",
              median(directFirst) * 1e3, median(bridgeFirst) * 1e3, (median(bridgeFirst) - median(directFirst)) * 1e3);
  std::printf("inside the bridge, median from the request's hand-over: upstream head %.1f ms, first chunk %.1f ms\n",
              median(headers) * 1e3, median(firstChunk) * 1e3);
  const double dMedian = median(directLatency), bMedian = median(bridgeLatency);
  const double dP99 = percentile(directLatency, 0.99), bP99 = percentile(bridgeLatency, 0.99);
  // The ratio is printed as 0 when the direct median isn't above zero, which avoids a division by
  // zero.
  std::printf("per-event latency (receive - send stamp): median direct %.3f ms, bridge %.3f ms, added %.3f ms (ratio %.2f)\n",
              dMedian, bMedian, bMedian - dMedian, dMedian > 0 ? bMedian / dMedian : 0);
  std::printf("per-event latency p99: direct %.3f ms, bridge %.3f ms, added %.3f ms (ratio %.2f)\n", dP99, bP99,
              bP99 - dP99, dP99 > 0 ? bP99 / dP99 : 0);
  // Closing its input is what ends the provider, which was started with --exit-with-stdin.
  provider.closeWriteChannel();
  provider.waitForFinished(10'000);
  return 0;
}
