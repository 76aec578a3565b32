// The relay end to end: both SSH hops through a real sshd on loopback, the
// shipped relay script on the "model host", and the stand-in model provider
// over HTTP behind it; the one-shot relay, the persistent connection and the
// bridge over it.
#include "forwarding_table.h"
#include "loopback_sshd.h"
#include "modelrelay/model_context_guard.h"
#include "modelrelay/ssh_model_connection.h"
#include "modelrelay/ssh_model_relay.h"
#include "modelrelay/vextrel_bridge.h"
#include "platform/run_sync.h"
#include "platform/spawn.h"
#include "relay_test_support.h"
#include "stand_in_model.h"
#include "support/temporary_home.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <signal.h>

namespace sylvarin::testing {
namespace {

// The build supplies this path as a macro. Connections and one-shot relays in this file are
// started through this launcher, apart from the one test that names a launcher that does not
// exist.
const QString launcher = QStringLiteral(SYLVARIN_RUNTIME_LAUNCHER_PATH);

// A failed open is recorded as a test failure but does not stop the test, because a function that
// returns a value cannot use ASSERT. The caller then goes on with an empty script.
QString relayScript() {
  QFile file(QStringLiteral(SYLVARIN_RELAY_SCRIPT));
  EXPECT_TRUE(file.open(QIODevice::ReadOnly));
  return QString::fromUtf8(file.readAll());
}

// The compact form is one fixed run of bytes, which lets the one-shot test compare what the model
// service logged with exactly what was sent.
QByteArray chatBody(const QString& text = QStringLiteral("hi")) {
  const QJsonObject object{{"model", "demo-model"},
                           {"stream", true},
                           {"messages", QJsonArray{QJsonObject{{"role", "user"}, {"content", text}}}}};
  return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Joining the body frames before searching matters because a word or the `[DONE]` marker may be
// split over two frames. Header and end frames carry no body and are skipped.
QByteArray bodyOf(const QList<ModelRelayFrame>& frames) {
  QByteArray out;
  for (const ModelRelayFrame& frame : frames)
    if (frame.kind == ModelRelayFrame::Kind::bytes) out += frame.data;
  return out;
}

// A streamed reply whose terminal event is followed by six more writes, more
// than the hand-over queue holds, `dripMs` apart.
QJsonObject drainingReply(int dripMs) {
  QByteArray body = "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"x\"}}]}\n\ndata: [DONE]\n\n";
  // Taken before the filler is added, so the first write ends exactly with the terminal event and
  // its blank line.
  const qsizetype head = body.size();
  // Each filler is 2 + 1000 + 2 = 1004 bytes, the size given in `writes`, so one write carries one
  // filler. A line that starts with a colon is a comment in an event stream, so the filler adds no
  // event after `[DONE]`.
  for (int i = 0; i < 6; ++i) body += ": " + QByteArray(1000, char('a' + i)) + "\n\n";
  return QJsonObject{{"body", QString::fromLatin1(body)},
                     {"contentType", "text/event-stream"},
                     {"writes", QJsonArray{int(head), 1004}},
                     {"dripMs", dripMs}};
}

// Sends `request`, reads its reply up to the terminal event and cuts the
// connection there; false when the terminal event never came.
bool cutAtTheTerminalEvent(quint16 port, const QByteArray& request) {
  QTcpSocket socket;
  socket.connectToHost(QHostAddress::LocalHost, port);
  if (!socket.waitForConnected(5000)) return false;
  socket.write(request);
  QByteArray received;
  QElapsedTimer waited;
  waited.start();
  // The search runs over everything received so far, so a marker split between two reads is still
  // found. The one-second wait in the loop is just a step; the limit on the whole wait is 30
  // seconds.
  while (!received.contains("[DONE]") && waited.elapsed() < 30'000) {
    if (socket.waitForReadyRead(1000)) received += socket.readAll();
  }
  // abort() drops the connection at once instead of closing it in an orderly way, so the other
  // side sees its client vanish while the filler is still on its way.
  socket.abort();
  return received.contains("[DONE]");
}

// The model and the sshd are started once for a whole suite and shared by its tests through static
// pointers, while the folder, the lease path and the noted process groups belong to a single test.
// A test that starts a persistent relay should learn its pid through relayOf(), because TearDown()
// checks just the groups noted there.
class RelayOverSSH : public ::testing::Test {
 protected:
  // The model has to exist first, since the sshd is built with its base address. The suite derived
  // from this fixture inherits the function and runs it again for itself, which is why the
  // teardown below resets both pointers.
  static void SetUpTestSuite() {
    StandInModel::Options options;
    options.https = false;
    options.key = QString();
    model_ = new StandInModel(options);
    sshd_ = new LoopbackSSHD(model_->base().toString());
  }
  static void TearDownTestSuite() {
    // Reverse order of creation: the sshd was given the model's address and goes first.
    delete sshd_;
    delete model_;
    sshd_ = nullptr;
    model_ = nullptr;
  }

  void SetUp() override {
    // These checks sit here and not in the suite set-up because a fatal failure in SetUp() makes
    // the test body be skipped, so no test runs against a service that did not start.
    ASSERT_TRUE(model_->started());
    ASSERT_TRUE(sshd_->problem().isEmpty()) << sshd_->problem().toStdString();
    folder = makePrivateDirectory(QStringLiteral("relay"));
    lease = folder + QStringLiteral("/model-relay.lock");
  }
  void TearDown() override {
    // Nothing of any launcher's group outlives its test.
    for (const pid_t group : groups) EXPECT_TRUE(groupMembers(group).empty()) << "group " << group;
  }

  // The `true` asks for the persistent form of the remote command; the one-shot tests pass
  // `false`. The object can exist without a running relay, which starts with prepare() or with the
  // first request.
  std::shared_ptr<SSHModelConnection> connection() {
    return SSHModelConnection::make(sshd_->command(relayScript(), true), launcher, lease);
  }
  // Waits until the connection's relay runs and notes its group.
  pid_t relayOf(const std::shared_ptr<SSHModelConnection>& connection) {
    // Waiting for `closed()` as well ends the wait early when the relay could not start. The pid
    // returned is then not positive, so callers assert that it is above zero before they use it.
    EXPECT_TRUE(spinUntil([&] { return connection->relayPid() > 0 || connection->closed(); }));
    const pid_t pid = connection->relayPid();
    if (pid > 0) groups.insert(pid);
    return pid;
  }
  // One request on the connection, read to its end.
  Collected exchange(SSHModelConnection& connection, const QString& method, const QString& path,
                     const QByteArray& body) {
    // The result is shared with the collecting coroutine, which fills it as frames come in. Both a
    // refusal thrown by request() itself and an error at the end of the stream land in `error`, so
    // callers have one place to look.
    auto out = std::make_shared<Collected>();
    try {
      const std::shared_ptr<SSHModelConnection::Request> request = connection.request(method, path, body, 60);
      runSync(collectInto(&request->frames(), out), std::chrono::seconds(60));
      // The end of the frames is not yet the end of the request. Waiting for its retirement keeps
      // a following exchange from meeting a request that is still being wound up, which the
      // connection would refuse.
      runSync(request->waitForRetirement());
      EXPECT_TRUE(request->retired());
    } catch (...) {
      out->error = std::current_exception();
    }
    return *out;
  }

  static inline StandInModel* model_ = nullptr;
  static inline LoopbackSSHD* sshd_ = nullptr;
  QString folder;
  QString lease;
  // Filled by relayOf() with positive pids. The relay leads its own process group, so its pid also
  // names the group. Being a set, it takes the same relay noted twice as one entry.
  std::set<pid_t> groups;
};

TEST_F(RelayOverSSH, OneShotExchangeStreamsAndRetiresAfterItsProcessEnds) {
  model_->setScript(QJsonArray{QJsonObject{{"text", "Hello over two hops"}, {"textPiece", 100}}});
  auto relay = std::make_shared<SSHModelRelay>();
  auto out = std::make_shared<Collected>();
  // The text holds an apostrophe and double quotes, and JSON puts a backslash before the latter.
  // If a shell on either hop ever touched the body, the byte comparison further down would show
  // it.
  const QByteArray body = chatBody(QStringLiteral("it's \"quoted\""));
  SSHRelayFrames& frames = relay->frames(sshd_->command(relayScript(), false), launcher, lease, "POST",
                                         "/v1/chat/completions", body, 60);
  runSync(collectInto(&frames, out), std::chrono::seconds(60));
  EXPECT_EQ(errorName(out->error), "none");
  // The least a good reply can have: the headers, one piece of body and the end. The check is
  // fatal because first() and last() below need a list that is not empty.
  ASSERT_GE(out->frames.size(), 3);
  EXPECT_EQ(out->frames.first().kind, ModelRelayFrame::Kind::headers);
  EXPECT_EQ(out->frames.first().status, 200);
  EXPECT_TRUE(out->frames.first().contentType.startsWith("text/event-stream"));
  EXPECT_EQ(out->frames.last().kind, ModelRelayFrame::Kind::finished);
  const QByteArray reply = bodyOf(out->frames);
  EXPECT_TRUE(reply.contains("over")) << reply.constData();
  EXPECT_TRUE(reply.contains("data: [DONE]"));
  // `finished` came only after the relay's process ended.
  EXPECT_TRUE(relay->retired() || (runSync(relay->waitForRetirement()), relay->retired()));
  // The body reached the service byte for byte, at the path the HTTPS
  // upstream would use.
  const QJsonObject logged = model_->log().last();
  EXPECT_EQ(logged.value("path").toString(), "/v1/chat/completions");
  EXPECT_EQ(StandInModel::body(logged), body);

  // The model list, and the service's own status and type for an error.
  auto models = std::make_shared<Collected>();
  // A second relay object is needed because one serves a single exchange. It can take the same
  // lease, since the first relay has retired by now and given it up.
  auto lister = std::make_shared<SSHModelRelay>();
  runSync(collectInto(&lister->frames(sshd_->command(relayScript(), false), launcher, lease, "GET", "/v1/models",
                                      {}, 60),
                      models),
          std::chrono::seconds(60));
  EXPECT_EQ(errorName(models->error), "none");
  ASSERT_FALSE(models->frames.isEmpty());
  EXPECT_EQ(models->frames.first().status, 200);
  EXPECT_EQ(models->frames.first().contentType, "application/json");
  EXPECT_TRUE(bodyOf(models->frames).contains("\"demo-model\""));
  runSync(lister->waitForRetirement());
}

TEST_F(RelayOverSSH, PersistentConnectionServesRequestsInTurnOverOneRelay) {
  const std::shared_ptr<SSHModelConnection> connection = this->connection();
  // Starts the relay ahead of any request, so its pid can be noted now and compared after the
  // exchanges.
  connection->prepare();
  const pid_t relay = relayOf(connection);
  ASSERT_GT(relay, 0);
  model_->setScript(QJsonArray{QJsonObject{{"text", "first"}}, QJsonObject{{"text", "second"}}});
  const Collected first = exchange(*connection, "POST", "/v1/chat/completions", chatBody());
  EXPECT_EQ(errorName(first.error), "none");
  EXPECT_TRUE(bodyOf(first.frames).contains("first"));
  const Collected second = exchange(*connection, "POST", "/v1/chat/completions", chatBody());
  EXPECT_EQ(errorName(second.error), "none");
  EXPECT_TRUE(bodyOf(second.frames).contains("second"));
  // The text form of the frames ends in `f` when the last one is `finished`, so the second reply
  // came to its proper end and was not just cut after the expected text.
  EXPECT_EQ(describe(second.frames).right(1), "f");
  // An unchanged pid shows that both requests went over one relay process and that none was
  // restarted in between.
  EXPECT_EQ(connection->relayPid(), relay);

  // A request while one streams is refused; the streaming one is unaffected.
  model_->setScript(QJsonArray{QJsonObject{{"text", QString(40, 'a')}, {"textPiece", 1}, {"dripMs", 10}}});
  const std::shared_ptr<SSHModelConnection::Request> streaming =
      connection->request("POST", "/v1/chat/completions", chatBody(), 60);
  // The refusal is thrown by request() itself, while the reply of forty pieces sent 10 ms apart is
  // still under way. The streaming request is read to its end below to show that it lost nothing.
  EXPECT_THROW(connection->request("GET", "/v1/models", {}, 60), VozaError);
  auto out = std::make_shared<Collected>();
  runSync(collectInto(&streaming->frames(), out), std::chrono::seconds(60));
  EXPECT_EQ(errorName(out->error), "none");
  EXPECT_TRUE(streaming->completed());
  // Cancelling a completed request keeps the connection.
  streaming->cancel();
  EXPECT_FALSE(connection->closed());
  const Collected models = exchange(*connection, "GET", "/v1/models", {});
  EXPECT_EQ(errorName(models.error), "none");
  EXPECT_EQ(connection->relayPid(), relay);
  // The connection is still open here, so it has no replacement to offer; one is given out after
  // retirement, as the next test shows.
  EXPECT_EQ(connection->replacementAfterOwnerInterruption(), nullptr);

  // Cancelling a streaming request closes the whole connection.
  model_->setScript(QJsonArray{QJsonObject{{"text", "abc"}, {"stall", true}}});
  const std::shared_ptr<SSHModelConnection::Request> stalled =
      connection->request("POST", "/v1/chat/completions", chatBody(), 60);
  auto cut = std::make_shared<Collected>();
  // This reply stalls and does not end by itself, so it is collected in the background. Waiting
  // for two frames, the headers and a first piece of body, makes sure the cancellation hits a
  // request in mid-stream.
  spawn(collectInto(&stalled->frames(), cut));
  ASSERT_TRUE(spinUntil([&] { return cut->frames.size() >= 2; }));
  stalled->cancel();
  ASSERT_TRUE(spinUntil([&] { return cut->ended; }));
  EXPECT_EQ(errorName(cut->error), "cancelled");
  EXPECT_TRUE(connection->closed());
  EXPECT_THROW(connection->request("GET", "/v1/models", {}, 60), VozaError);
  connection->close();  // a second close is no second effect
  // The group is checked after the retirement, because closing the connection starts the end of
  // the relay's processes but does not wait for it.
  runSync(connection->waitForRetirement(), std::chrono::seconds(30));
  EXPECT_TRUE(groupMembers(relay).empty());
  runSync(stalled->waitForRetirement());
}

// A relay killed between two requests (a dropped hop) has seen nothing of
// the next: the connection starts a new one for it over both hops.
TEST_F(RelayOverSSH, ARelayKilledBetweenRequestsIsReplacedForTheNextAndOnlyARetiredConnectionIsReplaced) {
  const std::shared_ptr<SSHModelConnection> connection = this->connection();
  connection->prepare();
  const pid_t relay = relayOf(connection);
  ASSERT_GT(relay, 0);
  // A request served before the kill shows that the relay was in working order, so the restart
  // below is due to the kill and not to a bad start.
  EXPECT_EQ(errorName(exchange(*connection, "GET", "/v1/models", {}).error), "none");
  ::kill(-relay, SIGKILL);
  // The negative pid sent the signal to the whole process group. Waiting until the group is empty
  // makes the next request meet a relay that is dead, not one that is still dying.
  ASSERT_TRUE(spinUntil([&] { return groupMembers(relay).empty(); }));
  model_->setScript(QJsonArray{QJsonObject{{"text", "anew"}}});
  const Collected served = exchange(*connection, "POST", "/v1/chat/completions", chatBody());
  EXPECT_EQ(errorName(served.error), "none");
  EXPECT_TRUE(bodyOf(served.frames).contains("anew"));
  EXPECT_FALSE(connection->closed());
  const pid_t second = relayOf(connection);
  EXPECT_GT(second, 0);
  EXPECT_NE(second, relay);
  EXPECT_EQ(connection->replacementAfterOwnerInterruption(), nullptr);  // not retired
  connection->close();
  runSync(connection->waitForRetirement(), std::chrono::seconds(30));
  EXPECT_TRUE(connection->retired());
  EXPECT_TRUE(groupMembers(second).empty());

  // The replacement takes over the lease, the launcher and the command, so it can step into the
  // old connection's place. Since it shares the lease, it is asked for after the old relay has
  // given that up.
  const std::shared_ptr<SSHModelConnection> replacement = connection->replacementAfterOwnerInterruption();
  ASSERT_NE(replacement, nullptr);
  EXPECT_EQ(replacement->lease(), lease);
  EXPECT_EQ(replacement->launcher(), launcher);
  EXPECT_EQ(replacement->command().arguments, connection->command().arguments);
  EXPECT_EQ(replacement->relayPid(), -1);  // not started until its first request
  model_->setScript(QJsonArray{QJsonObject{{"text", "again"}}});
  const Collected again = exchange(*replacement, "POST", "/v1/chat/completions", chatBody());
  EXPECT_EQ(errorName(again.error), "none");
  EXPECT_TRUE(bodyOf(again.frames).contains("again"));
  // The relay was started by the exchange above. Asking for its pid also notes its group, so
  // TearDown() checks that this one has gone too.
  const pid_t next = relayOf(replacement);
  EXPECT_GT(next, 0);
  EXPECT_NE(next, relay);
  replacement->close();
  runSync(replacement->waitForRetirement(), std::chrono::seconds(30));
}

TEST_F(RelayOverSSH, PreparingWithALauncherThatCannotRunClosesSilently) {
  const std::shared_ptr<SSHModelConnection> connection =
      SSHModelConnection::make(sshd_->command(relayScript(), true), folder + "/missing-launcher", lease);
  // The failure is not thrown here: it shows as a closed connection. A later request is then
  // refused, and waiting for retirement still returns although no relay ever ran.
  connection->prepare();
  ASSERT_TRUE(spinUntil([&] { return connection->closed(); }));
  EXPECT_THROW(connection->request("GET", "/v1/models", {}, 60), VozaError);
  runSync(connection->waitForRetirement());
}

// The bridge over the persistent connection.
class BridgeOverSSH : public RelayOverSSH {
 protected:
  // The bridge has to stop first, because that ends its relay. With the order swapped, the base
  // check would find the relay's group still running. The table test below leaves this member
  // unused, so stop() must also return for a bridge that was not started.
  void TearDown() override {
    runSync(bridge.stop(), std::chrono::seconds(60));
    RelayOverSSH::TearDown();
  }
  // The connection is kept in `prepared` as well as given to the bridge, so a test can watch the
  // relay's pid and state from outside while the bridge uses it.
  void start(std::shared_ptr<ModelContextGuard> context = nullptr) {
    prepared = connection();
    endpoint = runSync(bridge.startConnection(sshd_->command(relayScript(), true), launcher, folder + "/model-relay",
                                              context, diagnostics, prepared));
  }
  quint16 port() const { return quint16(endpoint.url.port()); }
  // The request is written out by hand so that tests can send it over a bare socket. The key and
  // the port come from the endpoint the bridge returned, so start() must have run before.
  QByteArray chat(const QByteArray& body) const {
    return "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port()) +
           "\r\nAuthorization: Bearer " + endpoint.key.toUtf8() +
           "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" +
           body;
  }

  VextrelBridge bridge;
  LocalModelEndpoint endpoint;
  std::shared_ptr<SSHModelConnection> prepared;
  QString diagnostics = makePrivateDirectory(QStringLiteral("diagnostics"));
};

TEST_F(BridgeOverSSH, TwoChatCompletionsInARowReuseOneRelay) {
  start();
  const pid_t relay = relayOf(prepared);
  ASSERT_GT(relay, 0);
  model_->setScript(QJsonArray{QJsonObject{{"text", "one"}}, QJsonObject{{"text", "two"}}});
  for (const char* text : {"one", "two"}) {
    const RawExchange reply = rawExchange(port(), {chat(chatBody())});
    EXPECT_TRUE(reply.received.startsWith("HTTP/1.1 200 Model response\r\nContent-Type: text/event-stream"));
    EXPECT_TRUE(reply.received.contains(text));
    // A zero-length chunk closes a chunked HTTP body, so this tells a reply that was finished from
    // one whose connection just broke off.
    EXPECT_TRUE(reply.received.endsWith("0\r\n\r\n"));
  }
  EXPECT_EQ(prepared->relayPid(), relay);
  // One file for each of the two forwarded chats.
  EXPECT_EQ(QDir(diagnostics).entryList(QDir::Files).size(), 2);
}

// One bridge and one relay for the whole table: every provider error leaves
// the persistent connection serving the next request.
TEST_F(BridgeOverSSH, ForwardingStatusRulesOverThePersistentRelay) {
  runForwardingTable(
      *model_, {},
      [&](VextrelBridge& bridge, std::shared_ptr<ModelContextGuard> context) {
        // The bridge here is the parameter handed in by the table, not the fixture's member of the
        // same name. The new connection is kept in `prepared`, so it stays reachable after the
        // function returns.
        prepared = connection();
        const LocalModelEndpoint started =
            runSync(bridge.startConnection(sshd_->command(relayScript(), true), launcher, folder + "/table", context,
                                           {}, prepared));
        // The pid is not needed here. The call waits until the relay runs and notes its group for
        // the check in TearDown().
        relayOf(prepared);
        return started;
      },
      false);
}

TEST_F(BridgeOverSSH, InterruptionCutsTheStreamEndsTheRelayAndResumeServesAnew) {
  auto context = std::make_shared<ModelContextGuard>(QStringLiteral("demo-model"));
  start(context);
  const pid_t relay = relayOf(prepared);
  ASSERT_GT(relay, 0);
  // Four hundred pieces 20 ms apart make about 8 seconds of reply, so the interruption below falls
  // well inside the stream.
  model_->setScript(QJsonArray{QJsonObject{{"text", QString(400, 'a')}, {"textPiece", 1}, {"dripMs", 20}}});
  QTcpSocket socket;
  socket.connectToHost(QHostAddress::LocalHost, port());
  ASSERT_TRUE(socket.waitForConnected(5000));
  socket.write(chat(chatBody()));
  ASSERT_TRUE(socket.waitForReadyRead(30'000));
  // New generation is paused before the running one is cut. The token returned here is what
  // resumeGeneration() takes further down, after the bridge itself has been resumed.
  const QUuid token = context->pauseGeneration();
  runSync(bridge.interruptGeneration(), std::chrono::seconds(30));
  // Returned after the relay's group had gone and the forwarding had ended.
  EXPECT_TRUE(groupMembers(relay).empty());
  EXPECT_TRUE(prepared->retired());
  EXPECT_EQ(QDir(diagnostics).entryList(QDir::Files).size(), 1);
  // A cut made on purpose must not count as a failure of the model service.
  EXPECT_FALSE(context->upstreamFailed());
  // No byte after the cut.
  socket.readAll();
  // The state is looked at first because waitForDisconnected() returns false on a socket that is
  // already unconnected, which would fail the test although the connection is gone.
  EXPECT_TRUE(socket.state() == QAbstractSocket::UnconnectedState || socket.waitForDisconnected(5000));
  EXPECT_EQ(socket.bytesAvailable(), 0);
  runSync(bridge.resumeGeneration());
  context->resumeGeneration(token);
  model_->setScript(QJsonArray{QJsonObject{{"text", "resumed"}}});
  // The old connection has retired and cannot serve again, so this reply shows that the bridge
  // went on with a new one.
  const RawExchange reply = rawExchange(port(), {chat(chatBody())});
  EXPECT_TRUE(reply.received.startsWith("HTTP/1.1 200 Model response"));
  EXPECT_TRUE(reply.received.contains("resumed"));
}

TEST_F(BridgeOverSSH, AClientClosingAtTheTerminalEventReleasesTheGateAtOnce) {
  start();
  const pid_t relay = relayOf(prepared);
  ASSERT_GT(relay, 0);
  // The six fillers, 40 ms apart, keep the first reply going for roughly 240 ms after its client
  // has left. The second reply is for the request that has to get past it.
  model_->setScript(QJsonArray{drainingReply(40), QJsonObject{{"text", "next"}}});
  ASSERT_TRUE(cutAtTheTerminalEvent(port(), chat(chatBody())));
  QElapsedTimer timer;
  timer.start();
  const RawExchange next = rawExchange(port(), {chat(chatBody())});
  // The drain takes a fraction of a second, so 8 seconds leaves ample room for a slow machine and
  // still fails if the gate is held for long after the client has gone.
  EXPECT_LT(timer.elapsed(), 8'000);
  EXPECT_TRUE(next.received.startsWith("HTTP/1.1 200 Model response"));
  EXPECT_TRUE(next.received.contains("next"));
  // The drained request left the connection open.
  EXPECT_EQ(prepared->relayPid(), relay);
  EXPECT_FALSE(prepared->closed());
}

// A request left to drain after its client went at the terminal event is cut
// after a limit on the bridge's clock; stop() ends that limit with everything
// else, so nothing of the bridge waits on after it.
TEST_F(RelayOverSSH, StopEndsTheDrainLimitOfARequestLeftToDrain) {
  // Nothing in this test advances the clock, so the drain limit cannot run out by itself. When its
  // sleeper disappears, stop() ended it. The clock is declared before the bridge and so is
  // destroyed after it.
  ManualClock clock;
  VextrelBridge bridge({&clock, {}, {}});
  const std::shared_ptr<SSHModelConnection> prepared = connection();
  const LocalModelEndpoint endpoint = runSync(bridge.startConnection(
      sshd_->command(relayScript(), true), launcher, folder + "/model-relay", nullptr, {}, prepared));
  ASSERT_GT(relayOf(prepared), 0);
  // The count is read on the bridge's own thread, and the blocking call makes the result ready on
  // return. It must not be called from that thread, where it would wait for itself. It is used
  // after stop() too, so that thread must still handle events then.
  const auto sleepers = [&] {
    std::size_t count = 0;
    QMetaObject::invokeMethod(
        bridge.threadContext(), [&] { count = clock.sleeperCount(); }, Qt::BlockingQueuedConnection);
    return count;
  };
  model_->setScript(QJsonArray{drainingReply(100)});
  ASSERT_TRUE(cutAtTheTerminalEvent(quint16(endpoint.url.port()), chatRequest(endpoint, chatBody())));
  // The drained request ended and the gate is free; its limit still sleeps.
  EXPECT_TRUE(rawExchange(quint16(endpoint.url.port()), {modelsRequest(endpoint)}).received.startsWith("HTTP/1.1 200"));
  // At least one, not exactly one, because other parts of the bridge may be sleeping on the same
  // clock.
  EXPECT_GE(sleepers(), 1u);
  runSync(bridge.stop(), std::chrono::seconds(60));
  EXPECT_TRUE(spinUntil([&] { return sleepers() == 0; })) << sleepers() << " still sleeping after stop";
}

}  // namespace
}  // namespace sylvarin::testing
