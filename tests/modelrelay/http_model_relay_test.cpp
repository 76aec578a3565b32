#include "cloud/json_error.h"
#include "cloud/voza_error.h"
#include "modelrelay/http_model_relay.h"
#include "modelrelay/native_model_relay.h"
#include "modelrelay/upstream_connections.h"
#include "platform/cancellation_token.h"
#include "platform/run_sync.h"
#include "platform/spawn.h"
#include "stand_in_model.h"
#include "support/wait_until.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QAbstractSocket>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace sylvarin {
namespace {

using testing::StandInModel;

struct Outcome {
  QList<ModelRelayFrame> frames;
  QString error;  // empty: normal end
  QByteArray bytes() const {
    QByteArray all;
    for (const ModelRelayFrame& frame : frames)
      if (frame.kind == ModelRelayFrame::Kind::bytes) all += frame.data;
    return all;
  }
  QString shape() const {
    QString out;
    for (const ModelRelayFrame& frame : frames)
      out += frame.kind == ModelRelayFrame::Kind::headers ? "H" : frame.kind == ModelRelayFrame::Kind::bytes ? "b" : "F";
    return out;
  }
};

QString describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const OperationCancelled&) {
    return "cancelled";
  } catch (const VozaError& e) {
    return e.kind() == VozaError::Case::invalidConnection ? "invalidConnection" : "invalidResponse";
  } catch (const JsonError&) {
    return "json";
  } catch (...) {
    return "other";
  }
}

QCoro::Task<Outcome> drain(ModelHTTPFrames* frames) {
  Outcome outcome;
  try {
    while (const std::optional<ModelRelayFrame> frame = co_await frames->next()) outcome.frames.append(*frame);
  } catch (...) {
    outcome.error = describe(std::current_exception());
  }
  co_return outcome;
}

class HTTPModelRelayTest : public ::testing::Test {
 protected:
  HTTPModelRelayTest() {
    network.setProxy(QNetworkProxy::NoProxy);
    environment = {&network, StandInModel::authority(), &clock};
    upstream = {model.base(), model.key(), model.model()};
  }

  QByteArray chat() const {
    return QJsonDocument(QJsonObject{{"model", model.model()},
                                     {"messages", QJsonArray{QJsonObject{{"role", "user"}, {"content", "hi"}}}}})
        .toJson(QJsonDocument::Compact);
  }

  Outcome run(const QString& method, const QString& path, const QByteArray& body) {
    auto relay = std::make_shared<HTTPModelRelay>();
    ModelHTTPFrames* frames = nullptr;
    try {
      frames = &relay->frames(upstream, method, path, body, environment);
    } catch (...) {
      return Outcome{{}, "refused " + describe(std::current_exception())};
    }
    Outcome outcome = runSync(drain(frames));
    runSync(relay->waitForRetirement());
    return outcome;
  }

  Outcome post(const QJsonObject& entry) {
    model.setScript(QJsonArray{entry});
    return run("POST", "/v1/chat/completions", chat());
  }

  StandInModel model;
  ManualClock clock;
  QNetworkAccessManager network;
  HTTPModelRelay::Environment environment;
  HTTPModelUpstream upstream;
};

TEST_F(HTTPModelRelayTest, RequestChecksBeforeAnythingIsSent) {
  struct Row {
    const char* name;
    QString key;
    QString method;
    QString path;
    QByteArray body;
    QString refusal;  // empty: sent
  };
  const QByteArray get;
  const QByteArray padded = [&] {
    QByteArray b = "{\"model\":\"" + model.model().toUtf8() + "\",\"p\":\"";
    b += QByteArray(3 * 1024 * 1024 - b.size() - 2, 'x') + "\"}";
    return b;
  }();
  const Row rows[] = {
      {"key of 4096 bytes", QString(4096, 'k'), "GET", "/v1/models", get, ""},
      {"key of 4097 bytes", QString(4097, 'k'), "GET", "/v1/models", get, "refused invalidConnection"},
      {"empty key", "", "GET", "/v1/models", get, "refused invalidConnection"},
      {"key with a line feed", "a\nb", "GET", "/v1/models", get, "refused invalidConnection"},
      {"key with a carriage return", "a\rb", "GET", "/v1/models", get, "refused invalidConnection"},
      {"body of 3 MiB", model.key(), "POST", "/v1/chat/completions", padded, ""},
      {"body of 3 MiB + 1", model.key(), "POST", "/v1/chat/completions", padded + " ", "refused invalidConnection"},
      {"GET body of 3 MiB + 1", model.key(), "GET", "/v1/models", padded + " ", "refused invalidConnection"},
      {"GET of the chat path", model.key(), "GET", "/v1/chat/completions", get, "refused invalidConnection"},
      {"POST of the models path", model.key(), "POST", "/v1/models", chat(), "refused invalidConnection"},
      {"lower-case method", model.key(), "post", "/v1/chat/completions", chat(), "refused invalidConnection"},
      {"model in another case", model.key(), "POST", "/v1/chat/completions",
       "{\"model\":\"" + model.model().toUpper().toUtf8() + "\"}", "refused invalidConnection"},
      {"model missing", model.key(), "POST", "/v1/chat/completions", "{}", "refused invalidConnection"},
      {"body an array", model.key(), "POST", "/v1/chat/completions", "[]", "refused invalidConnection"},
      {"body not JSON", model.key(), "POST", "/v1/chat/completions", "nope", "refused json"},
      {"two model members", model.key(), "POST", "/v1/chat/completions",
       "{\"model\":\"other\",\"model\":\"" + model.model().toUtf8() + "\"}", "refused json"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    upstream.key = row.key;
    const Outcome outcome = run(row.method, row.path, row.body);
    if (row.refusal.isEmpty())
      EXPECT_FALSE(outcome.error.startsWith("refused")) << row.name << ": " << outcome.error.toStdString();
    else
      EXPECT_EQ(outcome.error, row.refusal) << row.name;
  }
}

TEST_F(HTTPModelRelayTest, SendsExactlyTheBodyWithTheThreeHeaders) {
  const QByteArray body = chat();
  model.setScript(QJsonArray{QJsonObject{{"text", "Hello"}}});
  const Outcome outcome = run("POST", "/v1/chat/completions", body);
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.shape().front(), 'H');
  EXPECT_TRUE(outcome.shape().endsWith("F"));
  EXPECT_EQ(outcome.frames.first().contentType, "text/event-stream");
  EXPECT_TRUE(outcome.bytes().contains("data: [DONE]"));
  for (const ModelRelayFrame& frame : outcome.frames) {
    EXPECT_LE(frame.data.size(), 65'536);
    if (frame.kind == ModelRelayFrame::Kind::bytes) { EXPECT_FALSE(frame.data.isEmpty()); }
  }

  const QList<QJsonObject> log = model.log();
  ASSERT_EQ(log.size(), 1);
  EXPECT_EQ(log[0].value("path").toString(), "/v1/chat/completions");
  EXPECT_EQ(StandInModel::body(log[0]), body);
  const QJsonObject headers = log[0].value("headers").toObject();
  EXPECT_EQ(headers.value("authorization").toString(), "Bearer " + model.key());
  EXPECT_EQ(headers.value("content-type").toString(), "application/json");
  EXPECT_EQ(headers.value("accept").toString(), "text/event-stream, application/json");
  EXPECT_FALSE(headers.contains("cookie"));
  // Besides these three, only what the HTTP client adds itself.
  for (const QString& name : headers.keys())
    EXPECT_TRUE(QStringList({"authorization", "content-type", "accept", "host", "content-length", "connection",
                             "accept-encoding", "accept-language", "user-agent"})
                    .contains(name))
        << name.toStdString();
}

// Qt sends a request once more when the connection closes after it went out
// and before any byte of the answer, if it can read the body again: the
// provider would run (and bill) the turn twice. Both on a new connection and
// on the one kept from the request before.
TEST_F(HTTPModelRelayTest, ARequestIsSentOnceWhenTheServiceClosesBeforeAnswering) {
  const QByteArray body = chat();
  for (const bool reused : {false, true}) {
    SCOPED_TRACE(reused ? "kept connection" : "new connection");
    QNetworkAccessManager fresh;
    fresh.setProxy(QNetworkProxy::NoProxy);
    environment.network = &fresh;
    const qsizetype before = model.log().size();
    if (reused) {
      model.setScript(QJsonArray{QJsonObject{{"text", "Hello"}}});
      ASSERT_EQ(run("POST", "/v1/chat/completions", body).error, "");
    }
    // Anything sent again would be answered by the entry after the dropped one.
    model.setScript(QJsonArray{QJsonObject{{"drop", true}}, QJsonObject{{"text", "again"}}});
    const Outcome dropped = run("POST", "/v1/chat/completions", body);
    EXPECT_EQ(dropped.error, "invalidResponse");
    EXPECT_FALSE(dropped.bytes().contains("again"));
    const QList<QJsonObject> log = model.log();
    ASSERT_EQ(log.size() - before, reused ? 2 : 1);
    EXPECT_EQ(StandInModel::body(log.back()), body);
    // The next request goes out as usual.
    const Outcome next = run("POST", "/v1/chat/completions", body);
    EXPECT_EQ(next.error, "");
    EXPECT_TRUE(next.bytes().contains("again"));
    environment.network = &network;
  }
}

TEST_F(HTTPModelRelayTest, GetGoesWithoutBodyToTheModelsPath) {
  const Outcome outcome = run("GET", "/v1/models", "{\"ignored\":true}");
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.shape().left(1), "H");
  EXPECT_TRUE(outcome.bytes().contains(model.model().toUtf8()));
  const QList<QJsonObject> log = model.log();
  ASSERT_EQ(log.size(), 1);
  EXPECT_EQ(log[0].value("method").toString(), "GET");
  EXPECT_EQ(log[0].value("path").toString(), "/v1/models");
  EXPECT_TRUE(StandInModel::body(log[0]).isEmpty());
  EXPECT_EQ(log[0].value("headers").toObject().value("accept").toString(), "application/json");
}

TEST_F(HTTPModelRelayTest, ReplyBoundaries) {
  const QString key = model.key();
  struct Row {
    const char* name;
    QJsonObject entry;
    QString error;
    QString shape;  // empty: not checked
  };
  const int mib32 = 32 * 1024 * 1024;
  const Row rows[] = {
      {"302 is not followed", {{"status", 302}, {"location", "/v1/models"}, {"body", ""}}, "invalidResponse", ""},
      {"500 is reported with its body", {{"status", 500}, {"json", QJsonObject{{"error", "x"}}}}, "", "HbF"},
      {"429 is reported with its body", {{"status", 429}, {"json", QJsonObject{{"error", "x"}}}}, "", "HbF"},
      {"201 is not a success of this service", {{"status", 201}, {"json", QJsonObject{}}}, "invalidResponse", ""},
      {"a gateway's HTML 502", {{"status", 502}, {"contentType", "text/html"}, {"body", "<p>Bad gateway</p>"}}, "", "HbF"},
      {"a plain-text 429", {{"status", 429}, {"contentType", "text/plain"}, {"body", "slow down\n"}}, "", "HbF"},
      {"text/plain", {{"contentType", "text/plain"}, {"body", "hello\n"}}, "invalidResponse", ""},
      {"empty 200", {{"contentType", "application/json"}, {"body", ""}}, "", "HF"},
      {"declared length over 32 MiB",
       {{"contentType", "application/json"}, {"contentLength", mib32 + 1}, {"body", "{}"}}, "invalidResponse", ""},
      {"body of exactly 32 MiB", {{"bodyBytes", mib32}, {"writes", QJsonArray{1 << 20}}}, "", ""},
      {"body of 32 MiB + 1", {{"bodyBytes", mib32 + 1}, {"writes", QJsonArray{1 << 20}}}, "invalidResponse", ""},
      {"close mid-stream", {{"text", "abcdefghijklmnop"}, {"closeAfter", 150}}, "invalidResponse", ""},
      {"JSON completion", {{"stream", false}, {"text", "hi"}}, "", "HbF"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome outcome = post(row.entry);
    EXPECT_EQ(outcome.error, row.error) << row.name;
    if (!row.shape.isEmpty()) { EXPECT_EQ(outcome.shape(), row.shape) << row.name; }
    if (row.error == "invalidResponse" && row.entry.contains("status")) { EXPECT_EQ(outcome.frames.size(), 0) << row.name; }
  }
  // A refusal of the service comes with its status, for the forwarding to judge.
  for (const int status : {404, 500}) {
    const Outcome refused = post({{"status", status}, {"json", QJsonObject{{"error", "x"}}}});
    ASSERT_FALSE(refused.frames.isEmpty());
    EXPECT_EQ(refused.frames.first().status, status);
    EXPECT_EQ(refused.frames.first().contentType, "application/json");
  }
  // Whatever its media type.
  const Outcome page = post({{"status", 502}, {"contentType", "text/html; charset=utf-8"}, {"body", "<p>Bad gateway</p>"}});
  ASSERT_FALSE(page.frames.isEmpty());
  EXPECT_EQ(page.frames.first().status, 502);
  EXPECT_EQ(page.frames.first().contentType, "text/html");
  // The 302 was the only request of its row: nothing followed the redirect.
  int redirects = 0;
  for (const QJsonObject& entry : model.log()) redirects += entry.value("path").toString() == "/v1/models";
  EXPECT_EQ(redirects, 0);
  const Outcome whole = post({{"bodyBytes", mib32}, {"writes", QJsonArray{1 << 20}}});
  EXPECT_EQ(whole.bytes().size(), mib32);
  for (const ModelRelayFrame& frame : whole.frames)
    if (frame.kind == ModelRelayFrame::Kind::bytes) { EXPECT_LE(frame.data.size(), 65'536); }
}

TEST_F(HTTPModelRelayTest, OwnerKeyInTheReplyIsNeverRelayed) {
  const qsizetype keyLength = model.key().size();
  struct Row {
    const char* name;
    int at;
    QJsonArray writes;
  };
  const Row rows[] = {
      {"in one read", 100, {4096}},
      {"split over two writes", 1000, {1005, 4096}},
      {"across the 64 KiB flush", 65'536 - 5, {65'531, 65'536}},
      {"at the very start", 0, {7, 4096}},
  };
  for (const Row& row : rows) {
    const Outcome outcome =
        post({{"bodyBytes", 200'000}, {"keyAt", row.at}, {"writes", row.writes}, {"dripMs", 20}});
    EXPECT_EQ(outcome.error, "invalidResponse") << row.name;
    const QByteArray relayed = outcome.bytes();
    EXPECT_LE(relayed.size(), row.at) << row.name << ": no byte of the key";
    EXPECT_GE(relayed.size(), row.at - 3 * 65'536) << row.name << ": what came before it was relayed";
    EXPECT_LT(keyLength, 65'536);
  }
}

// Only bytes that may still become the key wait for what follows: an event
// whose end cannot begin the key is relayed whole while the reply goes on.
TEST_F(HTTPModelRelayTest, OnlyATailThatMayBeginTheKeyWaits) {
  const QByteArray key = model.key().toUtf8();
  struct Row {
    const char* name;
    QByteArray body;
    qsizetype held;  // bytes at the end that wait
  };
  // A piece goes at a line feed or at 64 KiB; what follows the last one waits
  // for its own line's end in any case.
  const QByteArray filler(65'536, 'x');
  const Row rows[] = {
      {"a whole event", "data: {\"x\":1}\n\n", 0},
      {"an event split after a line", "data: {\"x\":1}\n", 0},
      {"a 64 KiB piece whose end begins the key", filler.left(65'536 - 5) + key.left(5) + "zz", 5 + 2},
      {"a 64 KiB piece whose end begins the key twice over", filler.left(65'536 - 12) + key.left(3) + key.left(9) + "zz",
       9 + 2},
      {"a 64 KiB piece whose end only looks like the key's end", filler.left(65'536 - 4) + key.right(4) + "zz", 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    model.setScript(QJsonArray{QJsonObject{
        {"body", QString::fromLatin1(row.body)}, {"contentType", "text/event-stream"}, {"stall", true}}});
    auto relay = std::make_shared<HTTPModelRelay>();
    ModelHTTPFrames& frames = relay->frames(upstream, "POST", "/v1/chat/completions", chat(), environment);
    QByteArray relayed;
    const qsizetype expected = row.body.size() - row.held;
    while (relayed.size() < expected) {
      const std::optional<ModelRelayFrame> frame = runSync(frames.next(), std::chrono::seconds(20));
      ASSERT_TRUE(frame);
      if (frame->kind == ModelRelayFrame::Kind::bytes) relayed += frame->data;
    }
    relay->cancel();
    const Outcome rest = runSync(drain(&frames));
    relayed += rest.bytes();
    EXPECT_EQ(relayed, row.body.left(expected));
    runSync(relay->waitForRetirement());
  }
}

// TCP_NODELAY of each connection to the stand-in model that `owner` (the
// relay's network manager) keeps, by descriptor. The stand-in's own control
// requests have connections of their own to the same port. Keyed by local
// port, which a new connection would not share with one just closed.
QMap<int, int> noDelayOfConnectionsTo(QObject& owner, quint16 port) {
  QMap<int, int> delays;
  for (QAbstractSocket* socket : owner.findChildren<QAbstractSocket*>()) {
    const int fd = int(socket->socketDescriptor());
    if (fd < 0 || socket->state() != QAbstractSocket::ConnectedState) continue;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.ss_family != AF_INET) continue;
    if (ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port) != port) continue;
    int on = 0;
    length = sizeof on;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &length) == 0) delays.insert(socket->localPort(), on);
  }
  return delays;
}

// The connection to the service that the next request reuses sends each
// write at once (Qt's HTTP client left Nagle's algorithm on), and the next
// request does reuse it.
TEST_F(HTTPModelRelayTest, TheServicesConnectionSendsEachWriteAtOnce) {
  const Outcome first = post({{"text", "one"}});
  EXPECT_EQ(first.error, "");
  const QMap<int, int> kept = noDelayOfConnectionsTo(network, quint16(model.base().port()));
  ASSERT_FALSE(kept.isEmpty()) << "the connection is kept for the next request";
  for (const int on : kept) EXPECT_EQ(on, 1);
  EXPECT_EQ(post({{"text", "two"}}).error, "");
  EXPECT_EQ(noDelayOfConnectionsTo(network, quint16(model.base().port())).keys(), kept.keys()) << "the same connection";
}

// A head the relay refuses still came over the connection the next request
// reuses: it sends each write at once as well.
TEST_F(HTTPModelRelayTest, AConnectionWhoseHeadWasRefusedSendsEachWriteAtOnce) {
  const Outcome refused = post({{"status", 201}, {"json", QJsonObject{}}});
  EXPECT_NE(refused.error, "");
  const QMap<int, int> delays = noDelayOfConnectionsTo(network, quint16(model.base().port()));
  ASSERT_FALSE(delays.isEmpty()) << "the connection is kept for the next request";
  for (const int on : delays) EXPECT_EQ(on, 1);
  // Once the rest of the refused response has gone by, the next request
  // rides on it. (It goes by after the refusal was reported: a request sent
  // before it has, as on a busy machine, rightly opens another connection.)
  ASSERT_TRUE(sylvarin::testing::waitUntil([&] { return UpstreamConnections::of(&network)->keptCount() == 1; }));
  EXPECT_EQ(post({{"text", "two"}}).error, "");
  EXPECT_EQ(noDelayOfConnectionsTo(network, quint16(model.base().port())).keys(), delays.keys()) << "the same connection";
}

// Each event of the service goes on from the reply's signal itself: a hop
// through the event loop per event (a call queued to the network manager)
// would add a pass of the relay's thread to every event's way.
TEST_F(HTTPModelRelayTest, EventsGoOnWithoutAnotherPassOfTheEventLoop) {
  struct QueuedCalls : QObject {
    int count = 0;
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::MetaCall) ++count;
      return false;
    }
  } queued;
  network.installEventFilter(&queued);
  const Outcome outcome = post({{"text", QString(24, 'a')}, {"textPiece", 1}, {"dripMs", 3}});
  network.removeEventFilter(&queued);
  EXPECT_EQ(outcome.error, "");
  const qsizetype pieces = outcome.shape().count('b');
  ASSERT_GE(pieces, 12) << "the events came in pieces of their own";
  // The end and the reply's destruction may still come through the loop.
  EXPECT_LE(queued.count, 3) << pieces << " pieces";
}

TEST_F(HTTPModelRelayTest, BackPressureHoldsTheFifthFrame) {
  model.setScript(QJsonArray{QJsonObject{{"text", QString(200, 'a')}, {"textPiece", 4}}});
  auto relay = std::make_shared<HTTPModelRelay>();
  ModelHTTPFrames& frames = relay->frames(upstream, "POST", "/v1/chat/completions", chat(), environment);
  QElapsedTimer timer;
  timer.start();
  while (!frames.writerWaiting() && timer.elapsed() < 20'000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  ASSERT_TRUE(frames.writerWaiting());
  EXPECT_EQ(frames.queued(), 4u);
  const Outcome outcome = runSync(drain(&frames));
  EXPECT_EQ(outcome.error, "");
  EXPECT_TRUE(outcome.shape().endsWith("F"));
  runSync(relay->waitForRetirement());
}

TEST_F(HTTPModelRelayTest, CancellationBeforeAndDuring) {
  {
    auto relay = std::make_shared<HTTPModelRelay>();
    relay->cancel();
    EXPECT_THROW(relay->frames(upstream, "GET", "/v1/models", {}, environment), VozaError);
    runSync(relay->waitForRetirement(), std::chrono::milliseconds(100));
    EXPECT_TRUE(model.log().isEmpty());
  }
  {
    model.setScript(QJsonArray{QJsonObject{{"text", "abc"}, {"stall", true}}});
    auto relay = std::make_shared<HTTPModelRelay>();
    ModelHTTPFrames& frames = relay->frames(upstream, "POST", "/v1/chat/completions", chat(), environment);
    EXPECT_EQ(runSync(frames.next())->kind, ModelRelayFrame::Kind::headers);
    relay->cancel();
    const Outcome outcome = runSync(drain(&frames));
    EXPECT_EQ(outcome.error, "cancelled");
    runSync(relay->waitForRetirement());
    EXPECT_THROW(relay->frames(upstream, "GET", "/v1/models", {}, environment), VozaError) << "never twice";
  }
}

// Both bounds are judged against reads, so the stand-in writes each body piece
// only when released: every read then falls between two known moves of the
// clock however slowly either side runs.
TEST_F(HTTPModelRelayTest, IdleAndOverallTimeoutsReadTheClock) {
  const auto spinUntil = [](const std::function<bool()>& done, int timeoutMs = 20'000) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < timeoutMs) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return done();
  };
  const auto events = [](const Outcome& outcome) { return outcome.bytes().count("data: "); };
  // Lets the stand-in write its next piece once it waits for that, and
  // returns once the relay has read it and passed it on.
  const auto releaseOnePiece = [&](const Outcome& outcome) {
    const qsizetype before = events(outcome);
    if (!spinUntil([&] { return model.held() == 1; })) return false;
    model.release();
    return spinUntil([&] { return events(outcome) > before; });
  };
  // Holds the relay, so a case that stops early leaves no reader on a channel
  // that is gone.
  const auto collect = [](std::shared_ptr<HTTPModelRelay> /*kept*/, ModelHTTPFrames* f, std::shared_ptr<Outcome> out,
                          std::shared_ptr<bool> done) -> QCoro::Task<> {
    try {
      while (const std::optional<ModelRelayFrame> frame = co_await f->next()) out->frames.append(*frame);
    } catch (...) {
      out->error = describe(std::current_exception());
    }
    *done = true;
  };
  // Whatever ends the stream too early has had its chance to show by then.
  const auto settle = [&] { spinUntil([] { return false; }, 200); };

  {
    // The idle bound counts from the last read, not from the head.
    model.setScript(QJsonArray{QJsonObject{{"text", "abc"}, {"step", true}}});
    auto relay = std::make_shared<HTTPModelRelay>();
    ModelHTTPFrames& frames = relay->frames(upstream, "POST", "/v1/chat/completions", chat(), environment);
    auto outcome = std::make_shared<Outcome>();
    auto ended = std::make_shared<bool>(false);
    spawn(collect(relay, &frames, outcome, ended));
    ASSERT_TRUE(spinUntil([&] { return !outcome->frames.isEmpty(); }));
    clock.advance(std::chrono::seconds(30));
    ASSERT_TRUE(releaseOnePiece(*outcome));
    clock.advance(std::chrono::seconds(59));
    settle();
    EXPECT_FALSE(*ended) << "89 s after the head, 59 s after the last read: still running";
    clock.advance(std::chrono::seconds(1));
    EXPECT_TRUE(spinUntil([&] { return *ended; })) << "60 s after the last read";
    EXPECT_EQ(outcome->error, "invalidResponse");
    EXPECT_EQ(outcome->shape().left(1), "H");
    EXPECT_FALSE(outcome->shape().endsWith("F"));
    if (!*ended) relay->cancel();
    runSync(relay->waitForRetirement());
  }
  {
    // Bytes keep arriving (and are read) less than 60 s apart, yet 900 s
    // after the start it ends.
    model.setScript(QJsonArray{QJsonObject{{"text", QString(20, 'a')}, {"textPiece", 1}, {"step", true}}});
    auto relay = std::make_shared<HTTPModelRelay>();
    ModelHTTPFrames& frames = relay->frames(upstream, "POST", "/v1/chat/completions", chat(), environment);
    auto outcome = std::make_shared<Outcome>();
    auto ended = std::make_shared<bool>(false);
    spawn(collect(relay, &frames, outcome, ended));
    ASSERT_TRUE(spinUntil([&] { return !outcome->frames.isEmpty(); }));
    for (int i = 0; i < 15; ++i) {
      ASSERT_TRUE(releaseOnePiece(*outcome)) << "piece " << i;
      clock.advance(std::chrono::seconds(59));
    }
    settle();
    EXPECT_FALSE(*ended) << "15 × 59 s = 885 s: still running";
    ASSERT_TRUE(releaseOnePiece(*outcome));  // read at 885 s: idle only at 945 s
    clock.advance(std::chrono::seconds(14));
    settle();
    EXPECT_FALSE(*ended) << "899 s: still running";
    clock.advance(std::chrono::seconds(1));
    EXPECT_TRUE(spinUntil([&] { return *ended; })) << "900 s after the start";
    EXPECT_EQ(outcome->error, "invalidResponse");
    EXPECT_EQ(events(*outcome), 16);
    EXPECT_FALSE(outcome->shape().endsWith("F"));
    if (!*ended) relay->cancel();
    runSync(relay->waitForRetirement());
  }
}

}  // namespace
}  // namespace sylvarin

namespace sylvarin {
namespace {

TEST(NativeModelRelay, CancellationBeforeAnyUpstreamStarts) {
  for (const bool force : {false, true}) {
    NativeModelRelay relay;
    relay.cancel(force);
    relay.cancel(force);  // twice is once
    EXPECT_TRUE(relay.cancelled());
    EXPECT_TRUE(relay.http->cancelled());
    QNetworkAccessManager network;
    ManualClock clock;
    EXPECT_THROW(relay.http->frames({QUrl("https://127.0.0.1:9/v1"), "k", "m"}, "GET", "/v1/models", {},
                                    {&network, {}, &clock}),
                 VozaError);
    runSync(relay.waitForRetirement(), std::chrono::milliseconds(100));  // nothing ever started
  }
}

}  // namespace
}  // namespace sylvarin
