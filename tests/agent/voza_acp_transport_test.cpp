// The ACP transport against scripted agent programs started through the real
// runtime launcher: framing, limits, masking, replies, time-outs and closing.
#include "agent/voza_acp_lines.h"
#include "agent/voza_acp_transport.h"
#include "agent_test_support.h"
#include "cloud/sylvarin_error.h"
#include "cloud/voza_error.h"
#include "platform/run_sync.h"
#include "platform/spawn.h"
#include "platform/strict_uuid.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <optional>

namespace sylvarin::testing {
namespace {

// Each string is one step for the scripted agent and need not be one whole line: it may hold two
// lines, a fragment without a line feed, or a directive such as $EXIT.
QJsonArray lines(std::initializer_list<QString> items) {
  QJsonArray array;
  for (const QString& item : items) array.append(item);
  return array;
}

// An empty result means that the work did not throw, so comparing with a text checks both that it
// failed and how. Anything not derived from std::exception passes through to the test runner.
QString errorText(const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& error) {
    return QString::fromUtf8(error.what());
  }
  return QString();
}

// The generation is remembered beside the transport because the tests detect a closed channel by
// comparison: once transport->generation() differs from this value, the channel that startWith()
// opened is gone.
struct Started {
  std::unique_ptr<VozaACPTransport> transport;
  QUuid generation;
};

Started startWith(const AgentFixture& fixture, Clock& clock = Clock::system()) {
  Started started{std::make_unique<VozaACPTransport>(clock), {}};
  runSync(started.transport->start(fixture.options()));
  // Read only after start() has finished. A value taken before that would not be the generation of
  // the running channel, and every later comparison would be against the wrong one.
  started.generation = started.transport->generation();
  return started;
}

// A call that the test awaits later, after it has moved time or traffic.
struct Pending {
  // Once done is true, exactly one of result and error is set. Before that both are empty, which
  // is how a test recognises a call that never ended.
  std::optional<QJsonObject> result;
  std::exception_ptr error;
  bool done = false;
};

// Both arguments are taken by value so that they live in the coroutine frame: the task can be
// awaited after begin() has returned, and the shared Pending outlives whichever of test and
// coroutine lets go first.
QCoro::Task<> track(QCoro::Task<QJsonObject> task, std::shared_ptr<Pending> pending) {
  try {
    pending->result = co_await std::move(task);
  } catch (...) {
    // The exception is stored rather than rethrown, because nobody awaits this coroutine; the test
    // rethrows it later through errorText() to read its text.
    pending->error = std::current_exception();
  }
  // Set last, after either branch, so a test that sees done can read the outcome without waiting
  // again.
  pending->done = true;
}

// QCoro tasks start running when they are created, so the call is already under way when it gets
// here. spawn() lets it go on by itself, and the returned Pending is the test's view of it.
std::shared_ptr<Pending> begin(QCoro::Task<QJsonObject> task) {
  auto pending = std::make_shared<Pending>();
  spawn(track(std::move(task), pending));
  return pending;
}

TEST(VozaACPTransport, ResponsesAndProtocolFaults) {
  // The key comes from a throwaway fixture while each row below starts its own. The masking row
  // therefore relies on all fixtures carrying the same key.
  const QString key = AgentFixture().key;
  const QString longMessage = QStringLiteral("%1 ").arg(key) + QString(2500, QLatin1Char('x'));
  // Masking comes before cutting. "[API key] " takes 10 characters, so 1,990 of the 2,500 x remain
  // within the limit of 2,000. Cutting first would keep a number of x that depends on the length
  // of the real key.
  const QString maskedLong = (QStringLiteral("[API key] ") + QString(2500, QLatin1Char('x'))).left(2000);
  struct Row {
    const char* name;
    QJsonArray probe;        // the agent's lines for the "probe" request
    int nudges;              // notifications the test sends after the call
    QString result;          // compact JSON of the expected result, or empty
    QString error;           // the expected error text, or empty
    bool closes;             // whether the channel is closed afterwards
  };
  // The two texts separate two kinds of failure. In the table below a line that breaks the
  // protocol fails the call with the reconnect text and closes the channel, while a response that
  // matches the call but has unusable contents gives the invalid text and leaves the channel open.
  // End of output is the exception: reconnect, yet not closed.
  const QString reconnect = QStringLiteral("Reconnect the local agent.");
  const QString invalid = QStringLiteral("The local agent returned an invalid response.");
  // $ID becomes the id of the request being answered. The handshake uses id 1, so the probe has id
  // 2; the "string id" row thus carries the right digits and is refused for its type alone. In the
  // row with two responses the first one completes the call with {}, and the second then finds no
  // waiting call and closes the channel.
  const std::vector<Row> rows = {
      {"plain result", lines({QStringLiteral("{\"jsonrpc\":\"2.0\",\"id\":$ID,\"result\":{\"a\":1}}\n")}), 0,
       QStringLiteral("{\"a\":1}"), {}, false},
      {"response in three chunks",
       QJsonArray{lines({QStringLiteral("{\"jsonrpc\":\"2.0\","), QStringLiteral("\"id\":$ID,\"result\":"),
                         QStringLiteral("{\"b\":2}}\n")})},
       3, QStringLiteral("{\"b\":2}"), {}, false},
      {"empty object line", lines({QStringLiteral("{}\n")}), 0, {}, reconnect, true},
      {"jsonrpc with a trailing blank", lines({QStringLiteral("{\"jsonrpc\":\"2.0 \",\"id\":$ID,\"result\":{}}\n")}), 0,
       {}, reconnect, true},
      {"missing jsonrpc", lines({QStringLiteral("{\"id\":$ID,\"result\":{}}\n")}), 0, {}, reconnect, true},
      {"empty line before the response", lines({QStringLiteral("\n{\"jsonrpc\":\"2.0\",\"id\":$ID,\"result\":{}}\n")}),
       0, {}, reconnect, true},
      {"not JSON", lines({QStringLiteral("hello\n")}), 0, {}, reconnect, true},
      {"an array", lines({QStringLiteral("[1]\n")}), 0, {}, reconnect, true},
      {"string id", lines({QStringLiteral("{\"jsonrpc\":\"2.0\",\"id\":\"2\",\"result\":{}}\n")}), 0, {}, reconnect, true},
      {"unknown id", lines({QStringLiteral("{\"jsonrpc\":\"2.0\",\"id\":99,\"result\":{}}\n")}), 0, {}, reconnect, true},
      {"second response for the same id",
       lines({QStringLiteral("{\"jsonrpc\":\"2.0\",\"id\":$ID,\"result\":{}}\n{\"jsonrpc\":\"2.0\",\"id\":$ID,\"result\":{}}\n")}),
       0, QStringLiteral("{}"), {}, true},
      {"agent request with a null id", lines({QStringLiteral("{\"jsonrpc\":\"2.0\",\"id\":null,\"method\":\"x\"}\n")}), 0,
       {}, reconnect, true},
      {"error with code and message",
       lines({QStringLiteral("{\"jsonrpc\":\"2.0\",\"id\":$ID,\"error\":{\"code\":-32603,\"message\":\"Model request failed (502).\"}}\n")}),
       0, {}, QStringLiteral("Voza (-32603): Model request failed (502)."), false},
      {"long error message masked and cut to 2,000 characters",
       lines({QStringLiteral("{\"jsonrpc\":\"2.0\",\"id\":$ID,\"error\":{\"code\":7,\"message\":\"%1\"}}\n").arg(longMessage)}), 0,
       {}, QStringLiteral("Voza (7): ") + maskedLong, false},
      {"error with an empty message",
       lines({QStringLiteral("{\"jsonrpc\":\"2.0\",\"id\":$ID,\"error\":{\"code\":1,\"message\":\"\"}}\n")}), 0, {}, invalid,
       false},
      {"error with a fractional code",
       lines({QStringLiteral("{\"jsonrpc\":\"2.0\",\"id\":$ID,\"error\":{\"code\":1.5,\"message\":\"m\"}}\n")}), 0, {},
       invalid, false},
      {"error null", lines({QStringLiteral("{\"jsonrpc\":\"2.0\",\"id\":$ID,\"error\":null}\n")}), 0, {}, invalid, false},
      {"null result", lines({QStringLiteral("{\"jsonrpc\":\"2.0\",\"id\":$ID,\"result\":null}\n")}), 0, {}, invalid, false},
      {"array result", lines({QStringLiteral("{\"jsonrpc\":\"2.0\",\"id\":$ID,\"result\":[]}\n")}), 0, {}, invalid, false},
      {"no result", lines({QStringLiteral("{\"jsonrpc\":\"2.0\",\"id\":$ID}\n")}), 0, {}, invalid, false},
      {"end of output", lines({QStringLiteral("$EXIT")}), 0, {}, reconnect, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh fixture and transport for each row, since many rows end with a closed channel and a
    // transport cannot be started a second time.
    AgentFixture fixture;
    fixture.scenario(QJsonObject{{QStringLiteral("on"), QJsonObject{{QStringLiteral("probe"), row.probe}}}});
    Started started = startWith(fixture);
    // Begun rather than awaited: the row with three chunks has to send its nudges while the call
    // is still open, or the response would never be completed.
    auto pending = begin(started.transport->call(QStringLiteral("probe"), QJsonObject(), 60));
    for (int i = 0; i < row.nudges; ++i) started.transport->notify(QStringLiteral("fake/next"), QJsonObject());
    // The outcome of the wait is not checked here. A call that never ends leaves both result and
    // error empty, so the ASSERT in either branch below reports it.
    pumpUntil([&] { return pending->done; });
    if (!row.result.isEmpty()) {
      ASSERT_TRUE(pending->result.has_value());
      EXPECT_EQ(QJsonDocument(*pending->result).toJson(QJsonDocument::Compact), row.result.toUtf8());
    } else {
      ASSERT_TRUE(pending->error);
      EXPECT_EQ(errorText([&] { std::rethrow_exception(pending->error); }), row.error);
    }
    if (row.closes) {
      // Polled, because the close can come after the call has ended: with two responses for one
      // id, the first already completes the call before the second closes the channel.
      EXPECT_TRUE(pumpUntil([&] { return started.transport->generation() != started.generation; }));
    } else {
      EXPECT_EQ(started.transport->generation(), started.generation);
    }
    // close() also runs on rows whose channel has closed itself, so it has to accept that without
    // throwing. The lease must be free afterwards in both cases.
    runSync(started.transport->close());
    EXPECT_TRUE(leaseIsFree(fixture.root));
  }
}

// Responses are matched by id and not by order. The ids are 1 for initialize, 2 for "first" and 3
// for "second". The agent stays silent on "first", then answers 3 and 2 in a single write, so each
// call must still get its own n: 1 for the first and 2 for the second.
TEST(VozaACPTransport, IdsStartAtOneAndTwoResponsesInOneChunkAreBothHandled) {
  AgentFixture fixture;
  fixture.scenario(QJsonObject{
      {QStringLiteral("on"),
       QJsonObject{{QStringLiteral("initialize"),
                    lines({QStringLiteral("{\"jsonrpc\":\"2.0\",\"id\":$ID,\"result\":{\"protocolVersion\":1,\"seen\":$ID}}\n")})},
                   {QStringLiteral("first"), QJsonArray()},
                   {QStringLiteral("second"),
                    lines({QStringLiteral("{\"jsonrpc\":\"2.0\",\"id\":$ID,\"result\":{\"n\":2}}\n{\"jsonrpc\":\"2.0\","
                                          "\"id\":2,\"result\":{\"n\":1}}\n")})}}}});
  VozaACPTransport transport;
  const QJsonObject initialized = runSync(transport.start(fixture.options()));
  // The agent copies the request's id into "seen", which makes the number chosen by the transport
  // visible in the result.
  EXPECT_EQ(initialized.value(QStringLiteral("seen")).toInt(), 1);
  auto first = begin(transport.call(QStringLiteral("first"), QJsonObject(), 60));
  auto second = begin(transport.call(QStringLiteral("second"), QJsonObject(), 60));
  pumpUntil([&] { return first->done && second->done; });
  ASSERT_TRUE(first->result && second->result);
  EXPECT_EQ(first->result->value(QStringLiteral("n")).toInt(), 1);
  EXPECT_EQ(second->result->value(QStringLiteral("n")).toInt(), 2);
  // Ids are never reused, also across a close.
  runSync(transport.close());
  // A closed transport refuses the call with a VozaError instead of sending it.
  EXPECT_THROW(runSync(transport.call(QStringLiteral("after"), QJsonObject(), 60)), VozaError);
}

TEST(VozaACPTransport, OutgoingLineBoundIsThreeMebibytesWithItsLineFeed) {
  AgentFixture fixture;
  fixture.scenario(QJsonObject{{QStringLiteral("on"), QJsonObject{{QStringLiteral("big"), lines({QStringLiteral(
                                                                       "{\"jsonrpc\":\"2.0\",\"id\":$ID,\"result\":{}}\n")})}}}});
  Started started = startWith(fixture);
  // The request's id is 2 (one digit) for the first and 3 for the second.
  const qsizetype frame =
      QJsonDocument(QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                                {QStringLiteral("id"), 2},
                                {QStringLiteral("method"), QStringLiteral("big")},
                                {QStringLiteral("params"), QJsonObject{{QStringLiteral("s"), QString()}}}})
          .toJson(QJsonDocument::Compact)
          .size() +
      1;
  // The frame is the length of the whole line with an empty s: 57 bytes of compact JSON and the
  // line feed make 58. An "a" is one byte in UTF-8 and needs no escape, so filling up with
  // maximumLine - 58 of them gives a line of exactly maximumLine bytes.
  const QJsonObject fits{{QStringLiteral("s"), QString(VozaACPTransport::maximumLine - frame, QLatin1Char('a'))}};
  EXPECT_NO_THROW(runSync(started.transport->call(QStringLiteral("big"), fits, 60)));
  // One character more gives maximumLine + 1. The comparison holds because the id still has one
  // digit; an id of two digits would lengthen the frame and shift the bound.
  const QJsonObject over{{QStringLiteral("s"), QString(VozaACPTransport::maximumLine - frame + 1, QLatin1Char('a'))}};
  EXPECT_EQ(errorText([&] { runSync(started.transport->call(QStringLiteral("big"), over, 60)); }),
            QStringLiteral("The local agent returned an invalid response."));
  // Nothing was sent, and the channel still works.
  EXPECT_NO_THROW(runSync(started.transport->call(QStringLiteral("big"), QJsonObject(), 60)));
  // A line that is too long is the caller's failure alone: the same generation shows that the
  // channel was neither closed nor replaced.
  EXPECT_EQ(started.transport->generation(), started.generation);
}

TEST(VozaACPTransport, DeliveriesAreMaskedAndRepliesGoBack) {
  AgentFixture fixture;
  const QString key = fixture.key;
  // One arg() call fills in each %1, so the key stands here as a member name, inside a longer
  // string and in a nested array, next to a plain number. These are the places where masking must
  // act or must leave things alone.
  const QString notification =
      QStringLiteral("{\"jsonrpc\":\"2.0\",\"method\":\"session/update\",\"params\":{\"%1\":\"x %1 y\",\"deep\":[{\"k\":[\"%1\"]}],\"n\":5}}\n")
          .arg(key);
  // The response to "go" comes last, after one notification and two requests of the agent's own.
  // Their ids differ in type, the string "r-1" and the number 0, to show that a reply repeats the
  // id as it came and that zero counts as an id.
  fixture.scenario(QJsonObject{
      {QStringLiteral("on"),
       QJsonObject{{QStringLiteral("go"),
                    lines({notification,
                           QStringLiteral("{\"jsonrpc\":\"2.0\",\"id\":\"r-1\",\"method\":\"session/request_permission\",\"params\":{\"t\":\"%1\"}}\n").arg(key),
                           QStringLiteral("{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"other\",\"params\":{}}\n"),
                           QStringLiteral("{\"jsonrpc\":\"2.0\",\"id\":$ID,\"result\":{}}\n")})}}}});
  VozaACPTransport transport;
  std::vector<QJsonObject> events;
  std::vector<QJsonObject> requests;
  transport.event = [&](const QJsonObject& message) { events.push_back(message); };
  // The handler answers at once, from within the callback. It tells the two requests apart by the
  // type of their id and takes the success path for "r-1" and the error path for 0.
  transport.approval = [&](const QJsonObject& message, VozaACPTransport::Reply reply) {
    requests.push_back(message);
    if (message.value(QStringLiteral("id")).isString()) {
      reply(QJsonObject{{QStringLiteral("outcome"), QStringLiteral("ok")}});
    } else {
      // A reply with _rpcError is sent as a JSON-RPC error instead of a result. The members beside
      // it are dropped, which is why "ignored" does not appear in the line expected below.
      reply(QJsonObject{{QStringLiteral("_rpcError"), QJsonObject{{QStringLiteral("code"), 5}, {QStringLiteral("message"), QStringLiteral("no")}}},
                        {QStringLiteral("ignored"), true}});
    }
  };
  runSync(transport.start(fixture.options()));
  runSync(transport.call(QStringLiteral("go"), QJsonObject(), 60));
  // Three events are expected: the notification and the agent's two reports of the replies it
  // read. The reports can arrive after the call has returned, so the test has to keep pumping for
  // them.
  pumpUntil([&] { return events.size() >= 3 && requests.size() == 2; });
  ASSERT_GE(events.size(), 3u);
  const QJsonObject params = events[0].value(QStringLiteral("params")).toObject();
  EXPECT_EQ(params.value(key).toString(), QStringLiteral("x [API key] y"));  // keys stay
  EXPECT_EQ(params.value(QStringLiteral("deep")).toArray().at(0).toObject().value(QStringLiteral("k")).toArray().at(0).toString(),
            QStringLiteral("[API key]"));
  EXPECT_EQ(params.value(QStringLiteral("n")).toInt(), 5);
  EXPECT_EQ(requests[0].value(QStringLiteral("params")).toObject().value(QStringLiteral("t")).toString(),
            QStringLiteral("[API key]"));
  // The fake agent reports the replies it got, in order.
  std::vector<QJsonObject> replies;
  // Starts at 1 to skip the notification, which the agent wrote before it could have read any
  // reply.
  for (std::size_t i = 1; i < events.size(); ++i) replies.push_back(events[i].value(QStringLiteral("params")).toObject());
  ASSERT_EQ(replies.size(), 2u);
  // QJsonObject keeps its members sorted by name, so the compact text is fixed and can be compared
  // whole; any additional member would show up as a difference.
  EXPECT_EQ(QJsonDocument(replies[0]).toJson(QJsonDocument::Compact),
            QByteArray("{\"id\":\"r-1\",\"jsonrpc\":\"2.0\",\"result\":{\"outcome\":\"ok\"}}"));
  EXPECT_EQ(QJsonDocument(replies[1]).toJson(QJsonDocument::Compact),
            QByteArray("{\"error\":{\"code\":5,\"message\":\"no\"},\"id\":0,\"jsonrpc\":\"2.0\"}"));
}

// The key is masked in every string however deep, in large arrays alike;
// keys, numbers and strings without it stay as they were.
TEST(VozaACPLines, RedactionMasksEveryStringThatCarriesTheKey) {
  const QString key = QStringLiteral("sk-secret");
  QJsonArray numbers;
  for (int i = 0; i < 100000; ++i) numbers.append(i);
  // The copy differs from numbers in its last element only. A search that gave up early in a large
  // array would return it unmasked.
  QJsonArray numbersThenKey = numbers;
  numbersThenKey.append(QStringLiteral("a sk-secret b"));
  QJsonArray numbersThenMasked = numbers;
  numbersThenMasked.append(QStringLiteral("a [API key] b"));
  struct Row {
    const char* name;
    QJsonValue in;
    QJsonValue out;
  };
  // The rows cover two hits in one string, a value without the key, and a key used as a member
  // name. That name stays as it is while the same text, as a value two arrays deep, is masked.
  const Row rows[] = {
      {"a string", QStringLiteral("x sk-secret y sk-secret"), QStringLiteral("x [API key] y [API key]")},
      {"no key anywhere", QJsonObject{{QStringLiteral("a"), QJsonArray{1, QStringLiteral("b"), QJsonObject{{QStringLiteral("c"), true}}}}},
       QJsonObject{{QStringLiteral("a"), QJsonArray{1, QStringLiteral("b"), QJsonObject{{QStringLiteral("c"), true}}}}}},
      {"deep, beside what stays",
       QJsonObject{{QStringLiteral("sk-secret"), QJsonArray{QStringLiteral("plain"), QJsonArray{QStringLiteral("sk-secret")}, 5}},
                   {QStringLiteral("n"), QJsonValue::Null}},
       QJsonObject{{QStringLiteral("sk-secret"), QJsonArray{QStringLiteral("plain"), QJsonArray{QStringLiteral("[API key]")}, 5}},
                   {QStringLiteral("n"), QJsonValue::Null}}},
      {"the last of 100,000 elements", QJsonObject{{QStringLiteral("items"), numbersThenKey}},
       QJsonObject{{QStringLiteral("items"), numbersThenMasked}}},
      {"a large array without it", QJsonObject{{QStringLiteral("items"), numbers}}, QJsonObject{{QStringLiteral("items"), numbers}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(VozaACPLines::redacted(row.in, key), row.out);
    // Without a key to look for, the value must come back unchanged, even in rows whose text
    // contains sk-secret.
    EXPECT_EQ(VozaACPLines::redacted(row.in, QString()), row.in);
  }
}

// With no approval handler installed the transport answers by itself, using -32601, the JSON-RPC
// code for an unknown method. Leaving the request open would make the agent wait for a reply that
// nobody is going to give.
TEST(VozaACPTransport, RequestWithoutApprovalIsRefusedAutomatically) {
  AgentFixture fixture;
  fixture.scenario(QJsonObject{{QStringLiteral("on"),
                                QJsonObject{{QStringLiteral("go"),
                                             lines({QStringLiteral("{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"fs/read\"}\n"),
                                                    QStringLiteral("{\"jsonrpc\":\"2.0\",\"id\":$ID,\"result\":{}}\n")})}}}});
  VozaACPTransport transport;
  std::vector<QJsonObject> events;
  // The event handler is there to see the agent's report of the reply; nothing else in this test
  // shows what was sent back.
  transport.event = [&](const QJsonObject& message) { events.push_back(message); };
  runSync(transport.start(fixture.options()));
  runSync(transport.call(QStringLiteral("go"), QJsonObject(), 60));
  pumpUntil([&] { return !events.empty(); });
  EXPECT_EQ(QJsonDocument(events[0].value(QStringLiteral("params")).toObject()).toJson(QJsonDocument::Compact),
            QByteArray("{\"error\":{\"code\":-32601,\"message\":\"This client capability is unavailable.\"},\"id\":7,"
                       "\"jsonrpc\":\"2.0\"}"));
}

TEST(VozaACPTransport, SixtyFifthUndeliveredMessageClosesTheChannel) {
  // The two counts enclose the bound: 64 waiting messages are accepted, and the 65th closes the
  // channel.
  for (const int count : {64, 65}) {
    SCOPED_TRACE(count);
    AgentFixture fixture;
    QJsonArray burst;
    for (int i = 0; i < count; ++i) {
      burst.append(QStringLiteral("{\"jsonrpc\":\"2.0\",\"method\":\"session/update\",\"params\":{\"i\":%1}}\n").arg(i));
    }
    fixture.scenario(QJsonObject{{QStringLiteral("on"), QJsonObject{{QStringLiteral("burst"), burst}}}});
    Started started = startWith(fixture);
    int seen = 0;
    // Messages count as undelivered even when nobody listens for them, so the bound must hold
    // without an event handler as well.
    started.transport->event = nullptr;
    // The main thread runs nothing while the burst is read: the deliveries wait.
    started.transport->notify(QStringLiteral("burst"), QJsonObject());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Sleeps instead of calling pumpUntil(), which would run the deliveries and empty the count
    // being tested. The loop ends when the channel closes or the full count is reached; the 20
    // seconds keep a failure from hanging the test.
    while (std::chrono::steady_clock::now() < deadline) {
      if (started.transport->generation() != started.generation) break;
      if (started.transport->deliveryCount() == count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    (void)seen;
    if (count == 64) {
      EXPECT_EQ(started.transport->deliveryCount(), 64);
      EXPECT_EQ(started.transport->generation(), started.generation);
      // Once the main thread ran them, traffic goes on.
      pumpUntil([&] { return started.transport->deliveryCount() == 0; });
      // The count is back at zero and a call gets its answer, so reaching the bound exactly has no
      // lasting effect on the channel.
      EXPECT_NO_THROW(runSync(started.transport->call(QStringLiteral("echo"), QJsonObject(), 60)));
    } else {
      EXPECT_NE(started.transport->generation(), started.generation);
      // The test has not called close() here: the transport gave up the lease by itself when it
      // closed the channel.
      EXPECT_TRUE(leaseIsFree(fixture.root));
    }
  }
}

TEST(VozaACPTransport, EightMebibytesOfUndeliveredMessagesCloseTheChannel) {
  struct Row {
    const char* name;
    int size;  // characters of text in each of two notifications
    bool closes;
  };
  // Each line carries 61 bytes of frame around its text (its line feed is
  // not counted).
  const std::vector<Row> rows = {
      {"two lines of exactly 8 MiB", 4 * 1024 * 1024 - 61, false},
      {"two lines just over 8 MiB", 4 * 1024 * 1024 - 61 + 1, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AgentFixture fixture;
    fixture.scenario(QJsonObject{{QStringLiteral("on"), QJsonObject{{QStringLiteral("burst"),
        lines({QStringLiteral("$BIG %1").arg(row.size), QStringLiteral("$BIG %1").arg(row.size)})}}}});
    Started started = startWith(fixture);
    started.transport->notify(QStringLiteral("burst"), QJsonObject());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Stops at the first sign of either outcome, a new generation or two waiting deliveries, again
    // without running the event loop, so that neither message is delivered in the meantime.
    while (std::chrono::steady_clock::now() < deadline && started.transport->generation() == started.generation &&
           started.transport->deliveryCount() < 2) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(started.transport->generation() != started.generation, row.closes);
  }
}

TEST(VozaACPTransport, EndOfOutputFailsTheWaitingCallsButLaterCallsAreStillSent) {
  AgentFixture fixture;
  fixture.scenario(QJsonObject{{QStringLiteral("on"), QJsonObject{{QStringLiteral("probe"), lines({QStringLiteral("$CLOSE_STDOUT")})},
                                                                  {QStringLiteral("later"), QJsonArray()}}}});
  // The last call below has to run into its 60 second time-out; a clock moved by hand makes that
  // happen without waiting.
  ManualClock clock;
  VozaACPTransport transport(clock);
  auto started = begin(transport.start(fixture.options()));
  pumpUntil([&] { return started->done; }, &clock, &transport);
  ASSERT_FALSE(started->error);
  const QUuid generation = transport.generation();
  auto probe = begin(transport.call(QStringLiteral("probe"), QJsonObject(), 60));
  pumpUntil([&] { return probe->done; });
  ASSERT_TRUE(probe->error);
  EXPECT_EQ(errorText([&] { std::rethrow_exception(probe->error); }), QStringLiteral("Reconnect the local agent."));
  // End of output fails the calls that wait but is no close: the generation is the same, which is
  // what allows the next call to be sent.
  EXPECT_EQ(transport.generation(), generation);
  // The program still runs: the next call is sent and ends by its time-out.
  auto later = begin(transport.call(QStringLiteral("later"), QJsonObject(), 60));
  // The empty job acts as a barrier on the transport's queue, so that the call is taken in before
  // the clock moves. A time-out that began only after the advance would lie another 60 seconds
  // ahead and never come.
  transport.runOnQueue([] {});
  QCoreApplication::processEvents();
  EXPECT_FALSE(later->done);
  transport.runOnQueue([&] { clock.advance(std::chrono::seconds(60)); });
  pumpUntil([&] { return later->done; });
  // In contrast to the end of output, the time-out closes the channel and frees the lease.
  EXPECT_NE(transport.generation(), generation);
  EXPECT_TRUE(leaseIsFree(fixture.root));
}

TEST(VozaACPTransport, SixteenMebibytesWithoutLineFeedCloseTheChannel) {
  AgentFixture fixture;
  // The script answers the first request properly, waits for the second, and then writes 257
  // chunks of 65,536 bytes without a line feed: 256 of them are 16 MiB, and the last goes beyond.
  // The final readline keeps the program running, so its exit is not what ends the call.
  const QString flooder = writeScript(QStringLiteral("flood"), QByteArray(
      "#!/usr/bin/python3\n"
      "import sys, json\n"
      "line = sys.stdin.buffer.readline()\n"
      "m = json.loads(line)\n"
      "sys.stdout.buffer.write(json.dumps({'jsonrpc':'2.0','id':m['id'],'result':{'protocolVersion':1}}).encode() + b'\\n')\n"
      "sys.stdout.buffer.flush()\n"
      "sys.stdin.buffer.readline()\n"
      "chunk = b'a' * 65536\n"
      "for i in range(16 * 16 + 1):\n"
      "    sys.stdout.buffer.write(chunk)\n"
      "sys.stdout.buffer.flush()\n"
      "sys.stdin.buffer.readline()\n"));
  VozaACPTransport::StartOptions options = fixture.options();
  options.executable = flooder;
  VozaACPTransport transport;
  runSync(transport.start(options));
  const QUuid generation = transport.generation();
  EXPECT_EQ(QString::fromUtf8(errorText([&] { runSync(transport.call(QStringLiteral("flood"), QJsonObject(), 60)); }).toUtf8()),
            QStringLiteral("Reconnect the local agent."));
  // Checked without pumping: when the call has failed, the channel must already be closed.
  EXPECT_NE(transport.generation(), generation);
  EXPECT_TRUE(leaseIsFree(fixture.root));
}

TEST(VozaACPTransport, UnansweredCallClosesTheChannelAtItsTimeOnTheClock) {
  AgentFixture fixture;
  fixture.scenario(QJsonObject{{QStringLiteral("on"), QJsonObject{{QStringLiteral("never"), QJsonArray()}}}});
  ManualClock clock;
  VozaACPTransport transport(clock);
  auto started = begin(transport.start(fixture.options()));
  pumpUntil([&] { return started->done; }, &clock, &transport);
  ASSERT_FALSE(started->error);
  const QUuid generation = transport.generation();
  auto first = begin(transport.call(QStringLiteral("never"), QJsonObject(), 60));
  // This time-out is a whole day, so the second call can end in this test only because the first
  // one's time-out closes the channel for both.
  auto second = begin(transport.call(QStringLiteral("never"), QJsonObject(), 86400));
  transport.runOnQueue([] {});
  // One millisecond short of 60 seconds nothing may happen yet; the single millisecond added
  // further down completes the time. Together the two steps fix the exact moment.
  transport.runOnQueue([&] { clock.advance(std::chrono::milliseconds(59999)); });
  // Lets a call that has wrongly ended resume and set done, so that the check below does not pass
  // merely because the event loop had not run.
  QCoreApplication::processEvents();
  EXPECT_FALSE(first->done);
  EXPECT_EQ(transport.generation(), generation);
  transport.runOnQueue([&] { clock.advance(std::chrono::milliseconds(1)); });
  pumpUntil([&] { return first->done && second->done; });
  EXPECT_NE(transport.generation(), generation);
  for (const auto& pending : {first, second}) {
    ASSERT_TRUE(pending->error);
    EXPECT_EQ(errorText([&] { std::rethrow_exception(pending->error); }), QStringLiteral("Reconnect the local agent."));
  }
  EXPECT_TRUE(leaseIsFree(fixture.root));
}

TEST(VozaACPTransport, CloseWithAStaleGenerationDoesNothingAndWithNoneAlwaysCloses) {
  VozaACPTransport never;
  // Closing a transport that was never started is allowed, while a call on it is refused like a
  // call after a close.
  EXPECT_NO_THROW(runSync(never.close()));
  EXPECT_THROW(runSync(never.call(QStringLiteral("x"), QJsonObject(), 1)), VozaError);

  AgentFixture fixture;
  Started started = startWith(fixture);
  // A random id stands for an owner that still holds the generation of an earlier channel. Its
  // close() must not hit the current one, so both the generation and the lease stay.
  runSync(started.transport->close(randomUuid()));
  EXPECT_EQ(started.transport->generation(), started.generation);
  EXPECT_FALSE(leaseIsFree(fixture.root));
  runSync(started.transport->close(started.generation));
  EXPECT_NE(started.transport->generation(), started.generation);
  EXPECT_TRUE(leaseIsFree(fixture.root));
  // A second start of the same object is refused.
  EXPECT_EQ(errorText([&] { runSync(started.transport->start(fixture.options())); }),
            QStringLiteral("Reconnect the local agent."));
}

}  // namespace
}  // namespace sylvarin::testing
