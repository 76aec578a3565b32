// Our agent program against the stand-in model provider speaking the ways
// real providers differ (errors inside the stream, refusals with a JSON body,
// whole tool calls without an index, parallel calls, a non-streamed answer,
// a provider that hangs), over HTTPS and plain HTTP, with its own time limits
// set short in its settings.
#include "agent_test_support.h"
#include "direct_program.h"
#include "modelrelay/stand_in_model.h"
#include "scripted_model.h"
#include "support/node_stand_in.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <functional>

namespace sylvarin::testing {
namespace {

// These names go to DirectProgram as its tools, into the scripted calls, and are compared with the
// names in the assistant message sent back to the model. The row for a tool call that never ends
// spells the echo name out in its expected error text, so a change here has to be made there too.
const QString kEcho = QStringLiteral("mcp__vezivud__echo");
const QString kFail = QStringLiteral("mcp__vezivud__fail");

// Builds one scripted tool call. Leaving out the id leaves the key out of the JSON, while passing
// QJsonValue::Null writes an explicit null, because isUndefined() is false for null. The row
// without an index relies on that difference for its second call.
QJsonObject call(const QString& name, const QJsonObject& arguments, const QJsonValue& id = QJsonValue::Undefined) {
  QJsonObject out{{QStringLiteral("name"), name}, {QStringLiteral("argumentsObject"), arguments}};
  if (!id.isUndefined()) out.insert(QStringLiteral("id"), id);
  return out;
}
QJsonObject echoText(const QString& text) { return QJsonObject{{QStringLiteral("text"), text}}; }
// The expected tool message for one echo call: the parts of the result joined by newlines, with
// the image reduced to a line giving its type and size. For "one" it starts with "echo: one", and
// the two lines after it are the same for any text.
QString echoed(const QString& text) { return QStringLiteral("echo: %1\n[image content: image/png, 3 bytes]\nsecond item").arg(text); }

// The chat requests the stand-in received, from the `from`-th on, as JSON.
QList<QJsonObject> chats(const StandInModel& model, qsizetype from) {
  QList<QJsonObject> out;
  for (const QJsonObject& logged : model.log()) {
    if (logged.value(QStringLiteral("path")).toString().endsWith(QStringLiteral("/chat/completions"))) {
      out.append(QJsonDocument::fromJson(StandInModel::body(logged)).object());
    }
  }
  // The cut comes after the filter, so `from` counts chat requests and not log entries. If nothing
  // new has arrived, `from` equals the size and the list is empty.
  return out.mid(from);
}

// The tool calls of the assistant message at `at`, as (name, arguments).
std::vector<std::pair<QString, QString>> toolCalls(const QJsonArray& messages, qsizetype at) {
  std::vector<std::pair<QString, QString>> out;
  // An index past the end or a message without tool calls yields undefined JSON values, which turn
  // into empty objects and arrays. The result is then an empty list, and the caller's size check
  // reports it.
  for (const QJsonValue& value : messages.at(at).toObject().value(QStringLiteral("tool_calls")).toArray()) {
    const QJsonObject function = value.toObject().value(QStringLiteral("function")).toObject();
    // The arguments stay the raw string from the request and are not parsed, so comparisons are
    // exact down to spacing and key order.
    out.emplace_back(function.value(QStringLiteral("name")).toString(), function.value(QStringLiteral("arguments")).toString());
  }
  return out;
}

// Two echo calls answered in order, as the second request carries them.
void expectTwoEchoes(const QList<QJsonObject>& requests, const QString& first, const QString& second) {
  // A fatal assertion returns from this function only. It has to come before requests[1] is read,
  // since indexing a shorter list is out of bounds.
  ASSERT_EQ(requests.size(), 2);
  const QJsonArray messages = requests[1].value(QStringLiteral("messages")).toArray();
  ASSERT_EQ(messages.size(), 4);  // the prompt, the calls, two results (no system prompt here)
  const auto calls = toolCalls(messages, 1);
  ASSERT_EQ(calls.size(), 2u);
  // Calls must keep the order in which the model made them, and arguments that arrived in pieces
  // must be joined again to exactly {"text":"one"}, without spaces.
  EXPECT_EQ(calls[0], std::make_pair(kEcho, QStringLiteral("{\"text\":\"%1\"}").arg(first)));
  EXPECT_EQ(calls[1], std::make_pair(kEcho, QStringLiteral("{\"text\":\"%1\"}").arg(second)));
  // The key must be present with an explicit null. A missing content key would read as undefined,
  // for which isNull() is false.
  EXPECT_TRUE(messages[1].toObject().value(QStringLiteral("content")).isNull());
  EXPECT_EQ(messages[2].toObject().value(QStringLiteral("content")).toString(), echoed(first));
  EXPECT_EQ(messages[3].toObject().value(QStringLiteral("content")).toString(), echoed(second));
  // Each result needs its own id even when the provider sent null for one of the calls. Two
  // missing ids would compare equal and fail here as well.
  EXPECT_NE(messages[2].toObject().value(QStringLiteral("tool_call_id")), messages[3].toObject().value(QStringLiteral("tool_call_id")));
}

// Gives an absent value a visible form, so that it differs from an empty string and reads clearly
// in a failure message.
std::string text(const std::optional<QString>& value) { return value ? value->toStdString() : std::string("(none)"); }

// One provider behaviour and the outcome expected of it. Each row sets either stop or error and
// leaves the other empty, and the test compares both, so a turn that reports the two together
// fails.
struct Row {
  const char* name;
  // The model's replies in order. A row whose tool result goes back to the model needs a second
  // entry for the second request.
  QJsonArray script;
  std::optional<QString> stop;
  std::optional<QString> error;
  // The text that reached the user, compared for failed turns too: the row with an error inside
  // the stream still expects "Partial ".
  QString streamed;
  QJsonObject generation;
  QJsonObject mcp;
  // An extra look at the chat requests of this row alone. Left empty, it converts to false and is
  // skipped.
  std::function<void(const QList<QJsonObject>&)> check;
};

// Takes the key because one row has the provider repeat it in its refusal, and the expected error
// shows "[API key]" in its place.
std::vector<Row> rows(const QString& key) {
  const QJsonObject done{{QStringLiteral("text"), QStringLiteral("Done.")}};
  // Both limits are set to the same 1500 ms, so the error text tells which of them ended the wait:
  // no first byte for the held reply, nothing more for the one that stops after "Thinking".
  const QJsonObject shortWait{{QStringLiteral("firstByteTimeoutMs"), 1500}, {QStringLiteral("idleTimeoutMs"), 1500}};
  // Fields are filled by position, in the order of Row, and {} for stop or error means no value.
  // Expected errors are the full text shown: the provider's line break and tab in
  // "tokens.\n\tYour" come out as one space, and a body without a JSON message leaves only the
  // status.
  return {
      {"error inside the stream",
       {QJsonObject{{QStringLiteral("text"), QStringLiteral("Partial ")},
                    {QStringLiteral("error"), QJsonObject{{QStringLiteral("message"), QStringLiteral("Rate limit reached for requests per minute.")},
                                                          {QStringLiteral("type"), QStringLiteral("rate_limit_exceeded")}}}}},
       {}, QStringLiteral("Model request failed: Rate limit reached for requests per minute."), QStringLiteral("Partial "), {}, {}, {}},
      {"refusal with a JSON body",
       {QJsonObject{{QStringLiteral("status"), 400},
                    {QStringLiteral("json"),
                     QJsonObject{{QStringLiteral("error"),
                                  QJsonObject{{QStringLiteral("message"), QStringLiteral("This model's maximum context length is 8192 tokens.\n\tYour messages resulted in 9000 tokens.")},
                                              {QStringLiteral("code"), QStringLiteral("context_length_exceeded")}}}}}}},
       {}, QStringLiteral("Model request failed (400): This model's maximum context length is 8192 tokens. Your messages resulted in 9000 tokens."),
       {}, {}, {}, {}},
      {"refusal that names the key",
       {QJsonObject{{QStringLiteral("status"), 401},
                    {QStringLiteral("json"), QJsonObject{{QStringLiteral("error"),
                                                          QJsonObject{{QStringLiteral("message"), QStringLiteral("Incorrect API key provided: %1.").arg(key)}}}}}}},
       {}, QStringLiteral("Model request failed (401): Incorrect API key provided: [API key]."), {}, {}, {}, {}},
      {"refusal without a message",
       {QJsonObject{{QStringLiteral("status"), 503}, {QStringLiteral("body"), QStringLiteral("<html>busy</html>")},
                    {QStringLiteral("contentType"), QStringLiteral("text/html")}}},
       {}, QStringLiteral("Model request failed (503)."), {}, {}, {}, {}},
      {"non-streamed answer",
       {QJsonObject{{QStringLiteral("stream"), false}, {QStringLiteral("text"), QStringLiteral("The whole answer.")}}},
       QStringLiteral("end_turn"), {}, QStringLiteral("The whole answer."), {}, {}, {}},
      {"non-streamed tool call",
       {QJsonObject{{QStringLiteral("stream"), false}, {QStringLiteral("toolCall"), call(kEcho, echoText(QStringLiteral("hi")))}},
        QJsonObject{{QStringLiteral("stream"), false}, {QStringLiteral("text"), QStringLiteral("Done.")}}},
       QStringLiteral("end_turn"), {}, QStringLiteral("Done."), {}, {},
       [](const QList<QJsonObject>& requests) {
         ASSERT_EQ(requests.size(), 2);
         const QJsonArray messages = requests[1].value(QStringLiteral("messages")).toArray();
         // The prompt, the assistant's call and one tool result.
         ASSERT_EQ(messages.size(), 3);
         EXPECT_EQ(toolCalls(messages, 1), (std::vector<std::pair<QString, QString>>{{kEcho, QStringLiteral("{\"text\":\"hi\"}")}}));
         EXPECT_EQ(messages[2].toObject().value(QStringLiteral("content")).toString(), echoed(QStringLiteral("hi")));
       }},
      {"whole calls without an index",
       {QJsonObject{{QStringLiteral("withoutIndex"), true},
                    {QStringLiteral("toolCalls"), QJsonArray{call(kEcho, echoText(QStringLiteral("one")), QStringLiteral("c1")),
                                                             call(kEcho, echoText(QStringLiteral("two")), QJsonValue::Null)}}},
        done},
       QStringLiteral("end_turn"), {}, QStringLiteral("Done."), {}, {},
       [](const QList<QJsonObject>& requests) { expectTwoEchoes(requests, QStringLiteral("one"), QStringLiteral("two")); }},
      {"two calls in one chunk",
       {QJsonObject{{QStringLiteral("callsInOneChunk"), true},
                    {QStringLiteral("toolCalls"), QJsonArray{call(kEcho, echoText(QStringLiteral("one")), QStringLiteral("c1")),
                                                             call(kEcho, echoText(QStringLiteral("two")), QStringLiteral("c2"))}}},
        done},
       QStringLiteral("end_turn"), {}, QStringLiteral("Done."), {}, {},
       [](const QList<QJsonObject>& requests) { expectTwoEchoes(requests, QStringLiteral("one"), QStringLiteral("two")); }},
      {"two calls in interleaved chunks",
       {QJsonObject{{QStringLiteral("interleave"), true},
                    {QStringLiteral("toolCalls"),
                     QJsonArray{QJsonObject{{QStringLiteral("name"), kEcho}, {QStringLiteral("nameSplit"), 7},
                                            {QStringLiteral("argumentsObject"), echoText(QStringLiteral("one"))},
                                            {QStringLiteral("splits"), QJsonArray{3, 9}}},
                                QJsonObject{{QStringLiteral("name"), kEcho},
                                            {QStringLiteral("argumentsObject"), echoText(QStringLiteral("two"))},
                                            {QStringLiteral("splits"), QJsonArray{1, 5, 11}}}}}},
        done},
       QStringLiteral("end_turn"), {}, QStringLiteral("Done."), {}, {},
       [](const QList<QJsonObject>& requests) { expectTwoEchoes(requests, QStringLiteral("one"), QStringLiteral("two")); }},
      {"error result and a part that is not text",
       {QJsonObject{{QStringLiteral("toolCall"), call(kFail, {})}}, done},
       QStringLiteral("end_turn"), {}, QStringLiteral("Done."), {}, {},
       [](const QList<QJsonObject>& requests) {
         ASSERT_EQ(requests.size(), 2);
         const QJsonArray messages = requests[1].value(QStringLiteral("messages")).toArray();
         ASSERT_EQ(messages.size(), 3);
         // A failed tool does not fail the turn. Its text goes back to the model behind a fixed
         // first line, and the model's next reply ends the turn normally.
         EXPECT_EQ(messages[2].toObject().value(QStringLiteral("content")).toString(), QStringLiteral("The tool reported an error:\nit failed"));
       }},
      {"hang before the first byte", {QJsonObject{{QStringLiteral("hold"), true}}}, {},
       QStringLiteral("The model service did not begin its answer within 1.5 seconds."), {}, shortWait, {}, {}},
      {"hang between events",
       {QJsonObject{{QStringLiteral("text"), QStringLiteral("Thinking")}, {QStringLiteral("hangAfter"), 1}}}, {},
       QStringLiteral("The model service sent nothing more for 1.5 seconds."), QStringLiteral("Thinking"), shortWait, {}, {}},
      {"tool call that never ends", {QJsonObject{{QStringLiteral("toolCall"), call(kEcho, echoText(QStringLiteral("hang")))}}}, {},
       QStringLiteral("The tool mcp__vezivud__echo did not answer within 1.5 seconds."), {}, {},
       QJsonObject{{QStringLiteral("toolCallTimeoutMs"), 1500}}, {}},
  };
}

// The parameter is true for HTTPS and false for plain HTTP.
class VozaDialects : public ::testing::TestWithParam<bool> {};

TEST_P(VozaDialects, EachEndsWithTheAnswerOrTheProvidersErrorInTime) {
  const bool https = GetParam();
  StandInModel::Options standIn;
  standIn.https = https;
  standIn.optionalOutsideCi = true;
  StandInModel model(standIn);
  SYLVARIN_REQUIRE_STAND_IN(model);
  for (const Row& row : rows(model.key())) {
    SCOPED_TRACE(row.name);
    const qsizetype before = chats(model, 0).size();
    model.setScript(row.script);
    // The authority file is passed for HTTPS only; plain HTTP gets an empty path.
    DirectProgram program(DirectProgram::Options{model.base().toString(), model.key(), model.model(),
                                                 https ? StandInModel::authorityFile() : QString(), row.generation, row.mcp,
                                                 {kEcho, kFail}, {}});
    if (!program.open()) continue;
    const DirectProgram::Outcome outcome = program.prompt(QStringLiteral("go"));
    if (!outcome.answered()) {
      // A non-fatal failure, so the remaining rows still run. An unanswered turn has no outcome
      // worth comparing.
      ADD_FAILURE() << "the turn never ended";
      continue;
    }
    EXPECT_EQ(text(outcome.stopReason), text(row.stop));
    EXPECT_EQ(text(outcome.error), text(row.error));
    EXPECT_EQ(program.streamed().toStdString(), row.streamed.toStdString());
    // A fatal assertion inside a check leaves only that lambda, and the loop goes on with the next
    // row.
    if (row.check) row.check(chats(model, before));
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, VozaDialects, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "https" : "http"; });

TEST(VozaDialectsConnect, AServiceThatNeverCompletesTheHandshakeEndsTheTurnInTime) {
  // A listener that takes the connection and never speaks: TLS never stands.
  QTcpServer silent;
  // Port 0 lets the system pick a free port, which serverPort() then reports. Listening is enough
  // for the TCP connection to be accepted, so only the TLS handshake is left hanging.
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
  DirectProgram program(DirectProgram::Options{QStringLiteral("https://127.0.0.1:%1/v1").arg(silent.serverPort()),
                                               QStringLiteral("k"), QStringLiteral("m"), {},
                                               QJsonObject{{QStringLiteral("connectTimeoutMs"), 1500}}, {}, {}, {}});
  ASSERT_TRUE(program.open());
  QElapsedTimer elapsed;
  elapsed.start();
  const DirectProgram::Outcome outcome = program.prompt(QStringLiteral("go"));
  EXPECT_EQ(text(outcome.error), "The model service did not take the request within 1.5 seconds.");
  // The lower bound shows that the limit itself ended the turn and not an immediate connection
  // error. It sits 100 ms below the 1500 ms limit to allow for timer inaccuracy.
  EXPECT_GE(elapsed.elapsed(), 1400);
}

TEST(VozaDialectsMcp, AServerThatNeverAnswersItsHandshakeIsReportedFailedInTime) {
  // Reads its input and never writes: the handshake's bound ends the wait.
  const QString silent = writeScript(QStringLiteral("silent-mcp"), "#!/bin/sh\nexec cat >/dev/null\n");
  // No prompt is sent in this test, so the model address only fills its place. The limit that
  // matters is the 1000 ms for MCP requests.
  DirectProgram::Options options{QStringLiteral("http://127.0.0.1:9/v1"), QStringLiteral("k"), QStringLiteral("m"), {}, {},
                                 QJsonObject{{QStringLiteral("requestTimeoutMs"), 1000}}, {}, {}};
  options.mcpServer = silent;
  DirectProgram program(options);
  QElapsedTimer elapsed;
  // Started before open(), so the wait is counted whether it falls there or in the status request.
  elapsed.start();
  ASSERT_TRUE(program.open());
  EXPECT_EQ(program.server().value(QStringLiteral("mcpStatus")).toString().toStdString(), "disconnected");
  EXPECT_EQ(program.server().value(QStringLiteral("status")).toString().toStdString(), "error");
  EXPECT_GE(elapsed.elapsed(), 900);
}

TEST(VozaDialectsMcp, AStatusAskedWhileTheToolsAreBeingDiscoveredIsAnsweredWhenTheyAreKnown) {
  // A server slow to start: its tools are still unknown when the first
  // status is asked, which is answered once they are, not "in progress".
  const QString slow = writeScript(QStringLiteral("slow-mcp"), "#!/bin/sh\nsleep 0.3\nexec /usr/bin/python3 " +
                                                                   QByteArray(SYLVARIN_FAKE_MCP_PATH) + "\n");
  DirectProgram::Options options{QStringLiteral("http://127.0.0.1:9/v1"), QStringLiteral("k"), QStringLiteral("m"), {}, {},
                                 {}, {}, {}};
  options.mcpServer = slow;
  DirectProgram program(options);
  ASSERT_TRUE(program.open());
  EXPECT_EQ(program.server().value(QStringLiteral("discoveryState")).toString().toStdString(), "completed");
  // Exactly one request: asking again until discovery had finished would also reach "completed",
  // but with a higher count.
  EXPECT_EQ(program.statusRequests(), 1);
}

TEST(VozaDialectsChunks, AChunkSizeNoIntegerHoldsFailsTheReplyCleanly) {
  // The answer's framing is Qt's; whatever its reader makes of a size line
  // that overflows or is negative, the turn ends failed, never waiting on.
  struct Row {
    const char* name;
    QByteArray sizeLine;
    QString error;
  };
  const QString idle = QStringLiteral("The model service sent nothing more for 1.5 seconds.");
  // The first size has more than sixteen hex digits and cannot fit in 64 bits, so the reply fails
  // at once. The second is 2^63 - 1, a valid size whose data never arrives in full, so the idle
  // limit ends the turn; the negative size is expected to end the same way.
  const std::vector<Row> rows = {
      {"beyond 64 bits", "fffffffffffffffffffff", QStringLiteral("Model request failed.")},
      {"the largest 64-bit size", "7fffffffffffffff", idle},
      {"negative", "-10", idle},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedModel model;
    // The body carries one short data line after the size line and no closing zero-length chunk,
    // so the reply never reaches a proper end.
    model.script({200, {}, true,
                  "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n" + row.sizeLine +
                      "\r\ndata: {}\r\n"});
    DirectProgram program(DirectProgram::Options{model.baseUrl(), QStringLiteral("k"), QStringLiteral("m"), {},
                                                 QJsonObject{{QStringLiteral("idleTimeoutMs"), 1500}}, {}, {}, {}});
    ASSERT_TRUE(program.open());
    EXPECT_EQ(text(program.prompt(QStringLiteral("go")).error), row.error.toStdString());
    // Called only after the error has been compared, so that it cannot be what ended the turn.
    model.cutHeld();
  }
}

}  // namespace
}  // namespace sylvarin::testing
