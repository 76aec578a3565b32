// The persistent connection, the relay handle and the bridge's connection
// upstream with stand-in relays run locally under the real runtime launcher
// (no SSH), and the shipped relay script against the stand-in provider.
#include "modelrelay/native_model_relay.h"
#include "modelrelay/ssh_model_connection.h"
#include "modelrelay/ssh_model_relay.h"
#include "modelrelay/vextrel_bridge.h"
#include "platform/clock.h"
#include "platform/run_sync.h"
#include "platform/spawn.h"
#include "relay_test_support.h"
#include "stand_in_model.h"
#include "support/temporary_home.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

namespace sylvarin::testing {
namespace {

const QString launcher = QStringLiteral(SYLVARIN_RUNTIME_LAUNCHER_PATH);

// A persistent stand-in relay: for each request frame, `answer` (Python,
// with `h` the request header).
ModelRelayCommand persistentRelay(const QString& answer) {
  return ModelRelayCommand{
      QStringLiteral("/usr/bin/python3"),
      {QStringLiteral("-c"),
       QStringLiteral("import os, struct, sys, json, time\n"
                      "def rd(n):\n"
                      "    b = b''\n"
                      "    while len(b) < n:\n"
                      "        c = os.read(0, n - len(b))\n"
                      "        if not c: sys.exit(0)\n"
                      "        b += c\n"
                      "    return b\n"
                      "def w(b):\n"
                      "    v = memoryview(b)\n"
                      "    while v: v = v[os.write(1, v):]\n"
                      "def f(t, p=b''): w(struct.pack('>BI', t, len(p)) + p)\n"
                      "def ok(ct='text/event-stream'): f(1, json.dumps({'v': 1, 'status': 200, 'content_type': ct}).encode())\n"
                      "while True:\n"
                      "    n = struct.unpack('>I', rd(4))[0]\n"
                      "    h = json.loads(rd(n))\n"
                      "    rd(h['size'])\n") +
           answer}};
}

const QString servesDone = QStringLiteral(
    "    ok(); f(2, b'data: {\"n\": %d}\\n\\n' % os.getpid()); f(2, b'data: [DONE]\\n\\n'); f(3)\n");

TEST(NativeModelRelay, CancellationBeforeAndAfterTheTerminalEvent) {
  ManualClock clock;
  const QString lease = makePrivateDirectory(QStringLiteral("lease")) + "/model-relay.lock";
  struct Row {
    const char* name;
    bool terminal;
    bool force;
    bool connectionStaysOpen;
  };
  const Row rows[] = {
      {"before the terminal event", false, false, false},
      {"after it, without force", true, false, true},
      {"after it, with force", true, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Answers once the test lets it (a second request frame is never sent).
    auto connection = SSHModelConnection::make(
        persistentRelay("    ok(); f(2, b'data: [DONE]\\n\\n'); time.sleep(60); f(3)\n"), launcher, lease);
    NativeModelRelay relay;
    const auto request =
        relay.startRequest(*connection, "POST", "/v1/chat/completions", "{}", 60, &clock);
    EXPECT_THROW(relay.startRequest(*connection, "GET", "/v1/models", {}, 60, &clock), OperationCancelled);
    auto out = std::make_shared<Collected>();
    spawn(collectInto(&request->frames(), out));
    ASSERT_TRUE(spinUntil([&] { return out->frames.size() == 2; }));
    if (row.terminal) relay.setDrainTerminal();
    relay.cancel(row.force);
    relay.cancel(row.force);  // twice is once
    EXPECT_EQ(connection->closed(), !row.connectionStaysOpen);
    connection->close();
    runSync(connection->waitForRetirement());
    runSync(relay.waitForRetirement());
  }
  // Cancelled before any upstream started: the persistent start is refused.
  auto connection = SSHModelConnection::make(persistentRelay(servesDone), launcher, lease);
  NativeModelRelay cancelled;
  cancelled.cancel(false);
  EXPECT_THROW(cancelled.startRequest(*connection, "GET", "/v1/models", {}, 60, &clock), OperationCancelled);
  EXPECT_TRUE(cancelled.ssh->retired() || !cancelled.ssh->started());
  runSync(cancelled.waitForRetirement(), std::chrono::milliseconds(100));  // nothing started: at once
  EXPECT_FALSE(connection->closed());
  connection->close();
  runSync(connection->waitForRetirement());
}

TEST(SSHModelConnection, DeadlineWhileTheRelayStartsOrAnswersClosesTheConnection) {
  ManualClock clock;
  const QString lease = makePrivateDirectory(QStringLiteral("lease")) + "/model-relay.lock";
  // Never answers: the request is still waiting for the relay.
  auto connection = SSHModelConnection::make(persistentRelay("    time.sleep(60)\n"), launcher, lease);
  const auto request = connection->request("POST", "/v1/chat/completions", "{}", 2, &clock);
  auto out = std::make_shared<Collected>();
  spawn(collectInto(&request->frames(), out));
  ASSERT_TRUE(spinUntil([&] { return connection->relayPid() > 0; }));
  const pid_t relay = connection->relayPid();
  clock.advance(std::chrono::milliseconds(1999));
  QCoreApplication::processEvents();
  EXPECT_FALSE(out->ended);
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(spinUntil([&] { return out->ended; }));
  EXPECT_EQ(errorName(out->error), "cancelled");
  EXPECT_TRUE(connection->closed());
  runSync(connection->waitForRetirement());
  runSync(request->waitForRetirement());
  EXPECT_TRUE(groupMembers(relay).empty());
  EXPECT_NE(connection->replacementAfterOwnerInterruption(), nullptr);
}

// A relay that ended between two requests has seen nothing of the next one:
// a fresh relay serves it on the same connection.
TEST(SSHModelConnection, ARelayThatEndedBetweenTwoRequestsIsReplacedForTheNext) {
  ManualClock clock;
  const QString lease = makePrivateDirectory(QStringLiteral("lease")) + "/model-relay.lock";
  // Serves one request, then exits as a dropped SSH hop would.
  auto connection = SSHModelConnection::make(persistentRelay(servesDone + "    sys.exit(0)\n"), launcher, lease);
  QStringList served;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto request = connection->request("POST", "/v1/chat/completions", "{}", 60, &clock);
    auto out = std::make_shared<Collected>();
    spawn(collectInto(&request->frames(), out));
    ASSERT_TRUE(spinUntil([&] { return out->ended; }));
    EXPECT_EQ(errorName(out->error), "none");
    EXPECT_EQ(describe(out->frames), QStringLiteral("h200:text/event-stream b%1 b14 f").arg(out->frames.value(1).data.size()));
    served.append(QString::fromLatin1(out->frames.value(1).data));
    runSync(request->waitForRetirement());
    const pid_t relay = connection->relayPid();
    ASSERT_TRUE(spinUntil([&] { return groupMembers(relay).empty(); }));
  }
  EXPECT_FALSE(connection->closed());
  ASSERT_EQ(served.size(), 2);
  EXPECT_NE(served[0], served[1]);  // two relay processes, one after the other
  connection->close();
  runSync(connection->waitForRetirement());
}

// A bridge over a connection whose relay runs locally, on a manual clock.
class LocalConnectionBridge : public ::testing::Test {
 protected:
  LocalConnectionBridge() : bridge({&clock, {}, {}}) {
    root = makePrivateDirectory(QStringLiteral("bridge")) + "/model-relay";
  }
  ~LocalConnectionBridge() override { runSync(bridge.stop(), std::chrono::seconds(30)); }

  void start(const ModelRelayCommand& command, std::shared_ptr<SSHModelConnection> prepared = nullptr) {
    endpoint = runSync(bridge.startConnection(command, launcher, root, nullptr, diagnostics, prepared));
  }
  void advance(Clock::Duration by) {
    QMetaObject::invokeMethod(bridge.threadContext(), [this, by] { clock.advance(by); },
                              Qt::BlockingQueuedConnection);
  }
  // The timers waiting on the bridge's clock: a limit runs only once its
  // sleeper is there, however late the bridge's thread gets to it.
  std::size_t sleepers() {
    std::size_t count = 0;
    QMetaObject::invokeMethod(bridge.threadContext(), [&] { count = clock.sleeperCount(); },
                              Qt::BlockingQueuedConnection);
    return count;
  }
  QByteArray chat() const {
    const QByteArray body = "{}";
    return "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(endpoint.url.port()) +
           "\r\nAuthorization: Bearer " + endpoint.key.toUtf8() +
           "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n" + body;
  }
  quint16 port() const { return quint16(endpoint.url.port()); }

  ManualClock clock;
  VextrelBridge bridge;
  QString root;
  QString diagnostics = makePrivateDirectory(QStringLiteral("diagnostics"));
  LocalModelEndpoint endpoint;
};

TEST_F(LocalConnectionBridge, ANewConnectionLeasesModelRelayLockInTheRootAndServes) {
  start(persistentRelay(servesDone));
  // prepare() opened the relay at once: the launcher holds the lease.
  ASSERT_TRUE(spinUntil([&] { return QFile::exists(root + "/model-relay.lock"); }));
  const RawExchange first = rawExchange(port(), {chat()});
  const RawExchange second = rawExchange(port(), {chat()});
  EXPECT_TRUE(first.received.startsWith("HTTP/1.1 200 Model response\r\nContent-Type: text/event-stream"))
      << first.received.constData();
  EXPECT_TRUE(first.received.endsWith("0\r\n\r\n"));
  // One relay process answered both.
  const qsizetype at = first.received.indexOf("\"n\": ");
  ASSERT_GE(at, 0);
  const QByteArray pid = first.received.mid(at, first.received.indexOf('}', at) - at);
  EXPECT_TRUE(second.received.contains(pid)) << second.received.constData();
}

TEST_F(LocalConnectionBridge, ADrainThatDoesNotEndIsCutAfterTenSeconds) {
  // The terminal event, then the relay holds the reply open.
  start(persistentRelay("    ok(); f(2, b'data: [DONE]\\n\\n'); time.sleep(120); f(3)\n"));
  {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port());
    ASSERT_TRUE(socket.waitForConnected(5000));
    socket.write(chat());
    QByteArray received;
    while (!received.contains("[DONE]") && socket.waitForReadyRead(10'000)) received += socket.readAll();
    ASSERT_TRUE(received.contains("[DONE]"));
    const std::size_t before = sleepers();
    socket.abort();
    // The drain limit starts once the bridge has seen the client go.
    ASSERT_TRUE(spinUntil([&] { return sleepers() > before; }));
  }
  // Still draining: the forwarding has not finished (no diagnostics yet).
  QThread::msleep(300);
  QCoreApplication::processEvents();
  EXPECT_TRUE(QDir(diagnostics).entryList(QDir::Files).isEmpty());
  advance(std::chrono::milliseconds(9'999));
  QThread::msleep(100);
  EXPECT_TRUE(QDir(diagnostics).entryList(QDir::Files).isEmpty());
  advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(spinUntil([&] { return QDir(diagnostics).entryList(QDir::Files).size() == 1; }));
  // The cut closed the connection: the next request gets the failure reply
  // at once instead of waiting at the gate.
  const RawExchange next = rawExchange(port(), {chat()});
  EXPECT_TRUE(next.received.startsWith("HTTP/1.1 502 Model unavailable"));
}

// A relay that stalls in the middle of a reply is cut after 60 seconds
// without a frame, as the HTTPS upstream is, not at the request's deadline.
TEST_F(LocalConnectionBridge, ARelayThatStallsMidReplyIsCutAfterSixtySecondsWithoutAFrame) {
  start(persistentRelay("    ok(); f(2, b'data: {\"n\": 1}\\n\\n'); time.sleep(600); f(3)\n"));
  QTcpSocket socket;
  socket.connectToHost(QHostAddress::LocalHost, port());
  ASSERT_TRUE(socket.waitForConnected(5000));
  socket.write(chat());
  QByteArray received;
  while (!received.contains("\"n\": 1") && socket.waitForReadyRead(10'000)) received += socket.readAll();
  ASSERT_TRUE(received.contains("\"n\": 1")) << received.constData();
  // The bridge handed the frame on, so it noted it: the minute runs from here.
  advance(std::chrono::milliseconds(59'999));
  QThread::msleep(300);
  QCoreApplication::processEvents();
  EXPECT_TRUE(QDir(diagnostics).entryList(QDir::Files).isEmpty());
  EXPECT_EQ(socket.state(), QAbstractSocket::ConnectedState);
  advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(spinUntil([&] { return QDir(diagnostics).entryList(QDir::Files).size() == 1; }));
  // The reply was cut short: the client never gets the chunked transfer's end.
  while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(10'000)) received += socket.readAll();
  received += socket.readAll();
  EXPECT_FALSE(received.endsWith("0\r\n\r\n"));
}

TEST_F(LocalConnectionBridge, APreparedConnectionStaysTheCallersAndStopRetiresIt) {
  const QString lease = makePrivateDirectory(QStringLiteral("lease")) + "/model-relay.lock";
  auto prepared = SSHModelConnection::make(persistentRelay(servesDone), launcher, lease);
  start(persistentRelay(servesDone), prepared);
  ASSERT_TRUE(spinUntil([&] { return prepared->relayPid() > 0; }));
  const pid_t relay = prepared->relayPid();
  EXPECT_TRUE(rawExchange(port(), {chat()}).received.contains("[DONE]"));
  EXPECT_FALSE(QFile::exists(root + "/model-relay.lock"));
  runSync(bridge.stop(), std::chrono::seconds(30));
  EXPECT_TRUE(prepared->retired());
  EXPECT_TRUE(groupMembers(relay).empty());
}

// The shipped script run locally (no SSH) against the stand-in over HTTP.
class RelayScript : public ::testing::Test {
 protected:
  static QString script() {
    QFile file(QStringLiteral(SYLVARIN_RELAY_SCRIPT));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return QString::fromUtf8(file.readAll());
  }
  // The relay's environment is closed, so the service's address comes in
  // the way a model host's sshd would give it: through env.
  static ModelRelayCommand command(const QString& url, bool persistent) {
    QStringList arguments{"VEXTREL_MODEL_URL=" + url, "/usr/bin/python3", "-u", "-c", script()};
    if (persistent) arguments << "--persistent";
    return ModelRelayCommand{QStringLiteral("/usr/bin/env"), arguments};
  }
};

TEST_F(RelayScript, StatusTypeBodyAndUnreachableServiceTable) {
  StandInModel::Options options;
  options.https = false;
  options.key = QString();
  StandInModel model(options);
  ASSERT_TRUE(model.started());
  QTcpServer closed;
  ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
  const QString unreachable = QStringLiteral("http://127.0.0.1:%1/v1").arg(closed.serverPort());
  closed.close();
  struct Row {
    const char* name;
    QJsonObject entry;  // the stand-in's scripted reply, if any
    QString url;
    QString method;
    QByteArray body;
    qint64 status;
    QString contentType;
    qsizetype bodySize;  // -1: any
    QByteArray contains;
  };
  const QString base = model.base().toString();
  const Row rows[] = {
      {"models", {}, base, "GET", {}, 200, "application/json", -1, "\"demo-model\""},
      {"service status and type", QJsonObject{{"status", 418}, {"contentType", "text/x-teapot"}, {"body", "short"}},
       base, "POST", "{\"model\":\"demo-model\"}", 418, "text/x-teapot", 5, "short"},
      {"status outside the frames", QJsonObject{{"status", 600}, {"body", "odd"}}, base, "POST",
       "{\"model\":\"demo-model\"}", 502, "", 3, "odd"},
      {"type the frames refuse", QJsonObject{{"contentType", "text/" + QString(130, 'x')}, {"body", "long"}}, base,
       "POST", "{\"model\":\"demo-model\"}", 200, "application/octet-stream", 4, "long"},
      {"large body in frames", QJsonObject{{"bodyBytes", 200'000}, {"contentType", "application/json"}}, base,
       "POST", "{\"model\":\"demo-model\"}", 200, "application/json", 200'000, "xxxx"},
      {"unreachable service", {}, unreachable, "GET", {}, 502, "application/json", -1, "unreachable"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (!row.entry.isEmpty()) model.setScript(QJsonArray{row.entry});
    const QString lease = makePrivateDirectory(QStringLiteral("lease")) + "/relay.lock";
    auto relay = std::make_shared<SSHModelRelay>();
    auto out = std::make_shared<Collected>();
    const QString path = row.method == "GET" ? QStringLiteral("/v1/models") : QStringLiteral("/v1/chat/completions");
    runSync(collectInto(&relay->frames(command(row.url, false), launcher, lease, row.method, path, row.body, 60),
                        out),
            std::chrono::seconds(30));
    runSync(relay->waitForRetirement());
    EXPECT_EQ(errorName(out->error), "none");
    ASSERT_GE(out->frames.size(), 2);
    EXPECT_EQ(out->frames.first().status, row.status);
    if (!row.contentType.isEmpty()) {
      EXPECT_EQ(out->frames.first().contentType, row.contentType);
    }
    EXPECT_EQ(out->frames.last().kind, ModelRelayFrame::Kind::finished);
    QByteArray body;
    for (const ModelRelayFrame& frame : out->frames) {
      if (frame.kind != ModelRelayFrame::Kind::bytes) continue;
      EXPECT_LE(frame.data.size(), 65'536);
      body += frame.data;
    }
    if (row.bodySize >= 0) {
      EXPECT_EQ(body.size(), row.bodySize);
    }
    EXPECT_TRUE(body.contains(row.contains)) << body.left(200).constData();
  }
}

}  // namespace
}  // namespace sylvarin::testing
