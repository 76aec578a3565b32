// Our agent program against the session client, a scripted model endpoint
// and a stdio MCP server: the proof, the turn loop, permissions, the
// conversation it sends, its HTTP requests and cancellation.
#include "agent/voza_agent.h"
#include "agent_test_support.h"
#include "cloud/voza_error.h"
#include "modelrelay/model_bridge_core.h"
#include "platform/run_sync.h"
#include "platform/spawn.h"
#include "platform/strict_uuid.h"
#include "scripted_model.h"
#include "support/temporary_home.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>

#include <gtest/gtest.h>

namespace sylvarin::testing {
namespace {

// Runs the built agent program as a child process and judges it from two sides: what the client
// gets (stop reason, error text, streamed updates, permission requests) and what the scripted
// model endpoint receives. Apart from the two tests on bad arguments and a failing server, a test
// builds a ProgramSetup, whose constructor connects and opens the session. It then queues model
// replies before sending a prompt, because a turn takes one reply per model request in the queued
// order. Message checks go by position: 0 is the system text, 1 the first prompt, 2 the first
// assistant answer, then one result per tool call.
const QString kProgram = QStringLiteral(SYLVARIN_VOZA_PATH);

// Renders an object or array on one line so that a test can compare it with a literal. Any other
// kind of value goes through toArray(), which yields an empty array, so a string or a missing
// field shows as "[]" rather than as its own text.
QString compact(const QJsonValue& value) {
  return value.isObject() ? QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact))
                          : QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
}

// Holds one connected agent with its model endpoint, MCP server command and recorded callbacks.
// The callbacks capture this, so an instance has to stay where it was built. The agent is declared
// after the fixture and the model and is therefore destroyed before them.
struct ProgramSetup {
  AgentFixture fixture;
  ScriptedModel model;
  VozaAgent agent;
  VozaMCPCommand mcp;
  QString instructions = makePrivateDirectory(QStringLiteral("instructions"));
  std::optional<VozaAgentSession> session;
  // Session updates in order of arrival, of every kind; streamedText() picks the text out of them.
  std::vector<QJsonObject> updates;
  // The parameters of each permission request, recorded before it is answered. Its size is how the
  // tests tell whether a call was put before the owner at all.
  std::vector<QJsonObject> asked;
  std::optional<QString> decision;  // optionId the owner picks; none: decline
  bool unanswered = false;          // the request ends "cancelled" (no window, too large, closed)

  // approved lists full tool names, such as mcp__vezivud__echo, that run without a permission
  // request; with the default empty list both tools of the fake server need one. contextLimit is
  // the model's context size handed to the program, and a prompt far past it ends the turn before
  // any model request.
  explicit ProgramSetup(QStringList approved = {}, qint64 contextLimit = 200000) {
    const QString programs = makePrivateDirectory(QStringLiteral("mcp"));
    mcp = VozaMCPCommand{QStringLiteral("vezivud"), programs + QStringLiteral("/fake-mcp"), {QStringLiteral("one"), QStringLiteral("two")}};
    // The fake server is copied into a private directory and started from there. Mode 0700
    // matters: without the execute bit the copy could not be launched as the session's MCP
    // command.
    QFile source(QStringLiteral(SYLVARIN_FAKE_MCP_PATH));
    EXPECT_TRUE(source.open(QIODevice::ReadOnly));
    writeFile(mcp.executable, source.readAll(), 0700);
    // Written before connect(), which is given this directory. The turn test expects this text
    // unchanged at the end of the system message, down to the last newline, so an edit here needs
    // the same edit there.
    writeFile(instructions + QStringLiteral("/AGENTS.md"), "# Composed instructions\n\nBe exact.\n");
    agent.update = [this](const QString&, const QJsonObject& update) { updates.push_back(update); };
    // Answers at once, inside the callback, so a turn never waits for a test to act. unanswered is
    // looked at first and wins over decision. With neither set the answer selects "reject", which
    // is why a test that wants a refusal sets nothing, and one that wants the tool to run must set
    // decision to "allow" before it prompts.
    agent.permission = [this](const QJsonObject& params, VozaAgent::Answer answer) {
      asked.push_back(params);
      if (unanswered) {
        answer(QJsonObject{{QStringLiteral("outcome"), QJsonObject{{QStringLiteral("outcome"), QStringLiteral("cancelled")}}}});
      } else if (decision) {
        answer(QJsonObject{{QStringLiteral("outcome"), QJsonObject{{QStringLiteral("outcome"), QStringLiteral("selected")},
                                                                   {QStringLiteral("optionId"), *decision}}}});
      } else {
        answer(QJsonObject{{QStringLiteral("outcome"), QJsonObject{{QStringLiteral("outcome"), QStringLiteral("selected")},
                                                                   {QStringLiteral("optionId"), QStringLiteral("reject")}}}});
      }
    };
    VozaACPTransport::StartOptions start = fixture.options();
    // The fields are filled by position, so their order has to follow ConnectOptions. The
    // launcher, root, key and workspace come from the fixture, while the base URL is that of this
    // setup's own scripted model.
    const VozaAgent::ConnectOptions options{kProgram, start.launcher, start.root,
        AgentConfiguration{model.baseUrl(), QStringLiteral("model-a"), start.configuration.workspace}, start.key,
        contextLimit, instructions, true, true, approved};
    // The session can be created only on a finished connection, so the two steps run one after the
    // other, each to its end. A failure in either throws out of the constructor and ends the test
    // before its body starts.
    runSync(agent.connect(options));
    session = runSync(agent.createSession(mcp));
  }
  // Joins the text of the agent_message_chunk updates received so far and skips other kinds. It is
  // computed anew on each call, so it can serve as a pumpUntil condition: the test keeps the event
  // loop going until the text is whole, however it was cut into chunks.
  QString streamedText() const {
    QString text;
    for (const QJsonObject& update : updates) {
      if (update.value(QStringLiteral("sessionUpdate")) == QJsonValue(QStringLiteral("agent_message_chunk"))) {
        text += update.value(QStringLiteral("content")).toObject().value(QStringLiteral("text")).toString();
      }
    }
    return text;
  }
};

// Three ways to get the command line wrong: a full and valid set plus an unknown flag, a set
// without --acp, and --model with no value after it. Each must end the program by itself with 64,
// the conventional usage status, with the reason on standard error and nothing on standard output.
TEST(VozaProgram, RefusesUnknownArgumentsWithUsageStatus) {
  for (const QStringList& arguments :
       {QStringList{QStringLiteral("--acp"), QStringLiteral("--model"), QStringLiteral("m"), QStringLiteral("--openai-base-url"),
                    QStringLiteral("http://127.0.0.1:1/v1"), QStringLiteral("--yolo")},
        QStringList{QStringLiteral("--model"), QStringLiteral("m"), QStringLiteral("--openai-base-url"), QStringLiteral("u")},
        QStringList{QStringLiteral("--acp"), QStringLiteral("--model")}}) {
    QProcess process;
    process.start(kProgram, arguments);
    // An assertion rather than an expectation, because the exit code means nothing while the
    // process still runs.
    ASSERT_TRUE(process.waitForFinished(10000));
    EXPECT_EQ(process.exitCode(), 64);
    EXPECT_TRUE(process.readAllStandardOutput().isEmpty());
    EXPECT_FALSE(process.readAllStandardError().isEmpty());
  }
}

// An MCP server that exits before it speaks must make createSession() fail, not yield a session
// without tools. The connection itself has to succeed first: connect() stands outside the try, so
// a failure there is not mistaken for the expected one.
TEST(VozaProgram, ServerThatFailsIsReportedNotConnected) {
  AgentFixture fixture;
  const VozaACPTransport::StartOptions start = fixture.options();
  VozaAgent agent;
  runSync(agent.connect(VozaAgent::ConnectOptions{kProgram, start.launcher, start.root,
      AgentConfiguration{QStringLiteral("http://127.0.0.1:9/v1"), QStringLiteral("model-a"), start.configuration.workspace},
      start.key, 131072, std::nullopt, true, false, {}}));
  // The script starts properly and then exits with status 1, so this covers a server that dies,
  // not an executable that cannot be found.
  const QString failing = writeScript(QStringLiteral("failing-mcp"), "#!/bin/sh\nexit 1\n");
  try {
    runSync(agent.createSession(VozaMCPCommand{QStringLiteral("vezivud"), failing, {}}));
    // Reached only when createSession() returned normally, which is the outcome this test forbids.
    ADD_FAILURE() << "a session with a failed server was accepted";
  } catch (const VozaError& error) {
    EXPECT_EQ(error.kind(), VozaError::Case::invalidConnection);
  }
  // The agent is still in scope and close() was never called, so the failed session creation
  // itself must have given the lease up.
  EXPECT_TRUE(leaseIsFree(fixture.root));
}

TEST(VozaProgram, ProvesItsSessionWithTheConfiguredValues) {
  ProgramSetup setup;
  ASSERT_TRUE(setup.session);
  EXPECT_EQ(setup.session->contextLimit, 200000);
  EXPECT_EQ(setup.session->modelID, QStringLiteral("model-a"));
  // The session reports the resolved path, so the expected side is made canonical too. Where the
  // temporary directory lies behind a symbolic link, the plain path would differ although it names
  // the same place.
  EXPECT_EQ(setup.session->workspace, QDir(setup.fixture.workspace).canonicalPath());
  EXPECT_TRUE(isStrictUuid(setup.session->id));
  runSync(setup.agent.close());
}

// One turn of three model requests: text with a call of echo, a call of fail, then the closing
// text. The last request carries the whole conversation, so the checks on messages read that one,
// while the checks on headers and tools read the first.
TEST(VozaProgram, TurnWithAToolCallAPermissionAndTheConversationItSends) {
  ProgramSetup setup;
  // Selects the "allow" option for both permission requests; left empty, the setup would reject
  // them and neither tool would run.
  setup.decision = QStringLiteral("allow");
  // The arguments arrive in two deltas with the same index 0, and the second has neither id nor
  // name. Joined, {"te and xt":"hi"} give {"text":"hi"}; neither half is valid JSON alone, so the
  // program must not parse before the call is complete.
  setup.model.script({200,
                      {ScriptedModel::text(QStringLiteral("Let me look. ")),
                       ScriptedModel::toolCall(0, QStringLiteral("call_1"), QStringLiteral("mcp__vezivud__echo"), QStringLiteral("{\"te")),
                       ScriptedModel::toolCall(0, QString(), QString(), QStringLiteral("xt\":\"hi\"}")),
                       ScriptedModel::finish(QStringLiteral("tool_calls"))},
                      false});
  // The model repeats the id: it must be replaced in the call and its result.
  setup.model.script({200,
                      {ScriptedModel::toolCall(0, QStringLiteral("call_1"), QStringLiteral("mcp__vezivud__fail"), QStringLiteral("{}")),
                       ScriptedModel::finish(QStringLiteral("tool_calls"))},
                      false});
  setup.model.script({200, {ScriptedModel::text(QStringLiteral("Done.")), ScriptedModel::finish(QStringLiteral("stop"))}, false});
  // The quotes, the line break and the non-ASCII letter have to survive JSON encoding on the way
  // to the program and again on the way to the model; the check on messages[1] compares the text
  // exactly.
  const QString prompt = QStringLiteral("Please echo \"hi\"\n\u00e9");
  EXPECT_EQ(runSync(setup.agent.prompt(*setup.session, prompt)), QStringLiteral("end_turn"));
  ASSERT_EQ(setup.model.requests().size(), 3u);
  EXPECT_EQ(setup.asked.size(), 2u);  // neither tool is allowed in advance
  // What the owner is shown must be the joined arguments as a parsed object, not the raw pieces
  // the model streamed.
  EXPECT_EQ(compact(setup.asked[0].value(QStringLiteral("toolCall")).toObject().value(QStringLiteral("rawInput"))),
            QStringLiteral("{\"text\":\"hi\"}"));
  pumpUntil([&] { return setup.streamedText() == QStringLiteral("Let me look. Done."); });

  const auto& first = setup.model.requests()[0];
  EXPECT_EQ(first.head[0], QByteArray("POST /v1/chat/completions HTTP/1.1"));
  // Counted rather than just found, since a repeated Host header makes an HTTP/1.1 request
  // invalid.
  int hosts = 0;
  for (const QByteArray& line : first.head) {
    const QByteArray lower = line.toLower();
    if (lower.startsWith("host:")) {
      ++hosts;
      EXPECT_EQ(line.mid(5).trimmed(), setup.model.baseUrl().mid(7, setup.model.baseUrl().size() - 10).toUtf8());
    }
    EXPECT_FALSE(lower.startsWith("transfer-encoding:"));
    EXPECT_FALSE(lower.startsWith("origin:"));
    EXPECT_FALSE(lower.startsWith("cookie:"));
    if (lower.startsWith("authorization:")) {
      // 14 is the length of "authorization:" with its colon; the name is matched in lower case,
      // but the value is taken from the original line because the key is case-sensitive.
      EXPECT_EQ(line.mid(14).trimmed(), "Bearer " + setup.fixture.key.toUtf8());
    }
  }
  EXPECT_EQ(hosts, 1);
  EXPECT_EQ(first.body.value(QStringLiteral("model")).toString(), QStringLiteral("model-a"));
  EXPECT_TRUE(first.body.value(QStringLiteral("stream")).toBool());
  QStringList toolNames;
  for (const QJsonValue& tool : first.body.value(QStringLiteral("tools")).toArray()) {
    toolNames.append(tool.toObject().value(QStringLiteral("function")).toObject().value(QStringLiteral("name")).toString());
  }
  // The offered names are built from the server's name in the MCP command, "vezivud", and the
  // tool's own name. The comparison covers order and count too, so an extra tool would fail it.
  EXPECT_EQ(toolNames, (QStringList{QStringLiteral("mcp__vezivud__echo"), QStringLiteral("mcp__vezivud__fail")}));

  // Six messages: system, user, and twice an assistant call followed by its result. The closing
  // "Done." is not among them, because it is the answer to this very request.
  const QJsonArray messages = setup.model.requests()[2].body.value(QStringLiteral("messages")).toArray();
  ASSERT_EQ(messages.size(), 6);
  // The built-in system prompt comes first, then a blank line, then AGENTS.md as the setup wrote
  // it.
  EXPECT_EQ(messages[0].toObject().value(QStringLiteral("content")).toString(),
            QString::fromUtf8(VozaACPTransport::systemPrompt()) + QStringLiteral("\n\n# Composed instructions\n\nBe exact.\n"));
  EXPECT_EQ(messages[1].toObject().value(QStringLiteral("content")).toString(), prompt);
  const QJsonObject call = messages[2].toObject().value(QStringLiteral("tool_calls")).toArray().at(0).toObject();
  EXPECT_EQ(call.value(QStringLiteral("id")).toString(), QStringLiteral("call_1"));
  EXPECT_EQ(call.value(QStringLiteral("function")).toObject().value(QStringLiteral("arguments")).toString(), QStringLiteral("{\"text\":\"hi\"}"));
  EXPECT_EQ(messages[2].toObject().value(QStringLiteral("content")).toString(), QStringLiteral("Let me look. "));
  EXPECT_EQ(messages[3].toObject().value(QStringLiteral("tool_call_id")).toString(), QStringLiteral("call_1"));
  // The fake server answers echo with three content items. They are joined by line breaks, and the
  // image is replaced by its type and size, so the tool message stays plain text.
  EXPECT_EQ(messages[3].toObject().value(QStringLiteral("content")).toString(),
            QStringLiteral("echo: hi\n[image content: image/png, 3 bytes]\nsecond item"));
  // The new id may be anything but call_1. What counts is that the call and its result carry the
  // same one: with call_1 twice in the conversation, a result could no longer be matched to its
  // call.
  const QString replaced = messages[4].toObject().value(QStringLiteral("tool_calls")).toArray().at(0).toObject().value(QStringLiteral("id")).toString();
  EXPECT_NE(replaced, QStringLiteral("call_1"));
  EXPECT_EQ(messages[5].toObject().value(QStringLiteral("tool_call_id")).toString(), replaced);
  EXPECT_EQ(messages[5].toObject().value(QStringLiteral("content")).toString(), QStringLiteral("The tool reported an error:\nit failed"));
  // Append-only: every earlier request is a prefix of the next.
  for (std::size_t i = 1; i < setup.model.requests().size(); ++i) {
    // Compares message by message at equal positions. The requests here hold 2, 4 and 6 messages,
    // so the first two must still be the same in the second request, and the first four in the
    // third.
    const QJsonArray before = setup.model.requests()[i - 1].body.value(QStringLiteral("messages")).toArray();
    const QJsonArray after = setup.model.requests()[i].body.value(QStringLiteral("messages")).toArray();
    for (qsizetype m = 0; m < before.size(); ++m) EXPECT_EQ(before[m], after[m]);
  }
  runSync(setup.agent.close());
}

// Models cut a character between its UTF-16 halves, or send a half alone.
// Joined deltas keep a split pair whole; a lone half becomes U+FFFD once, in
// the text, in each call's arguments and in what is shown, so the next
// request is one a strict reader accepts.
TEST(VozaProgram, LoneSurrogatesFromTheModelAreReplacedOnceTheDeltasAreJoined) {
  ProgramSetup setup({QStringLiteral("mcp__vezivud__echo")});
  // The two UTF-16 halves of U+1F600. In the right order they are one character; either one alone
  // is not valid text and cannot be encoded as UTF-8.
  const QChar high(char16_t(0xD83D));
  const QChar low(char16_t(0xDE00));
  const QString replacement(QChar(char16_t(0xFFFD)));
  const QString emoji = QString(high) + low;
  // The text deltas join to a, high, low, b, high, c: the first pair becomes whole again and the
  // last high half is alone, giving a, emoji, b, U+FFFD, c. Call 0 holds a bare low half. Call 1
  // spells its halves as JSON escapes, cut between the two of a pair, and ends with a lone high
  // one. Replacing within each delta would break the pairs.
  setup.model.script({200,
                      {ScriptedModel::text(QStringLiteral("a") + high),
                       ScriptedModel::text(QString(low) + QStringLiteral("b")),
                       ScriptedModel::text(QString(high) + QStringLiteral("c")),
                       // A half alone in the delta, and one as an escape in the arguments' own JSON text.
                       ScriptedModel::toolCall(0, QStringLiteral("call_1"), QStringLiteral("mcp__vezivud__echo"),
                                               QStringLiteral("{\"text\":\"x") + low + QStringLiteral("\"}")),
                       ScriptedModel::toolCall(1, QStringLiteral("call_2"), QStringLiteral("mcp__vezivud__echo"),
                                               QStringLiteral("{\"text\":\"y\\ud83d")),
                       ScriptedModel::toolCall(1, QString(), QString(), QStringLiteral("\\ude00\\ud83d\"}")),
                       ScriptedModel::finish(QStringLiteral("tool_calls"))},
                      false});
  setup.model.script({200, {ScriptedModel::finish(QStringLiteral("stop"))}, false});
  EXPECT_EQ(runSync(setup.agent.prompt(*setup.session, QStringLiteral("go"))), QStringLiteral("end_turn"));
  ASSERT_EQ(setup.model.requests().size(), 2u);
  const QJsonArray messages = setup.model.requests()[1].body.value(QStringLiteral("messages")).toArray();
  // System, user, one assistant message that holds both calls, and a result for each call.
  ASSERT_EQ(messages.size(), 5);
  const QJsonObject assistant = messages[2].toObject();
  EXPECT_EQ(assistant.value(QStringLiteral("content")).toString(), QStringLiteral("a") + emoji + QStringLiteral("b") + replacement + QStringLiteral("c"));
  const QJsonArray calls = assistant.value(QStringLiteral("tool_calls")).toArray();
  ASSERT_EQ(calls.size(), 2);
  EXPECT_EQ(calls[0].toObject().value(QStringLiteral("function")).toObject().value(QStringLiteral("arguments")).toString(),
            QStringLiteral("{\"text\":\"x") + replacement + QStringLiteral("\"}"));
  // The escapes are gone: the arguments are sent back with the real characters, the pair as one
  // emoji and the lone half after it as U+FFFD.
  EXPECT_EQ(calls[1].toObject().value(QStringLiteral("function")).toObject().value(QStringLiteral("arguments")).toString(),
            QStringLiteral("{\"text\":\"y") + emoji + replacement + QStringLiteral("\"}"));
  // Only the start is compared, because the echo result goes on with the image line and the second
  // item. It proves that the server received the repaired arguments, not merely that the model is
  // sent them.
  EXPECT_TRUE(messages[3].toObject().value(QStringLiteral("content")).toString().startsWith(QStringLiteral("echo: x") + replacement));
  EXPECT_TRUE(messages[4].toObject().value(QStringLiteral("content")).toString().startsWith(QStringLiteral("echo: y") + emoji + replacement));
  const QString shown = QStringLiteral("a") + emoji + QStringLiteral("b") + replacement + QStringLiteral("c");
  EXPECT_TRUE(pumpUntil([&] { return setup.streamedText() == shown; })) << setup.streamedText().toStdString();
  runSync(setup.agent.close());
}

// Every event and the terminator arrived, then the connection broke before
// the chunked transfer's last chunk: the answer is whole.
TEST(VozaProgram, AStreamCutAfterItsTerminatorEndsComplete) {
  ProgramSetup setup;
  QByteArray raw = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  // Frames data as one HTTP chunk: the length in hexadecimal, a line break, the data, a line
  // break. "data: [DONE]" with its two newlines is 14 bytes, so its chunk starts with "e".
  const auto chunk = [&raw](const QByteArray& data) { raw += QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n"; };
  chunk("data: " + QJsonDocument(ScriptedModel::text(QStringLiteral("Whole."))).toJson(QJsonDocument::Compact) + "\n\n");
  chunk("data: " + QJsonDocument(ScriptedModel::finish(QStringLiteral("stop"))).toJson(QJsonDocument::Compact) + "\n\n");
  // The bytes end here on purpose. The zero-length chunk that closes a chunked body is never
  // appended, so the HTTP layer sees a broken transfer while the event stream is complete.
  chunk("data: [DONE]\n\n");
  setup.model.script({200, {}, false, raw});
  EXPECT_EQ(runSync(setup.agent.prompt(*setup.session, QStringLiteral("x"))), QStringLiteral("end_turn"));
  pumpUntil([&] { return setup.streamedText() == QStringLiteral("Whole."); });
  EXPECT_EQ(setup.streamedText(), QStringLiteral("Whole."));
  runSync(setup.agent.close());
}

// Two calls in one answer, of which only echo is approved in advance. decision stays empty, so the
// setup rejects the other call. The turn must go on after that: the refusal goes to the model as
// the result of call b, and the model's next reply ends the turn.
TEST(VozaProgram, AllowedToolsRunWithoutAskingAndDeclinedCallsAreToldToTheModel) {
  ProgramSetup setup({QStringLiteral("mcp__vezivud__echo")});
  setup.model.script({200,
                      {ScriptedModel::toolCall(0, QStringLiteral("a"), QStringLiteral("mcp__vezivud__echo"), QStringLiteral("{\"text\":\"x\"}")),
                       ScriptedModel::toolCall(1, QStringLiteral("b"), QStringLiteral("mcp__vezivud__fail"), QStringLiteral("{}")),
                       ScriptedModel::finish(QStringLiteral("tool_calls"))},
                      false});
  setup.model.script({200, {ScriptedModel::finish(QStringLiteral("stop"))}, false});
  EXPECT_EQ(runSync(setup.agent.prompt(*setup.session, QStringLiteral("go"))), QStringLiteral("end_turn"));
  ASSERT_EQ(setup.asked.size(), 1u);
  // The one request must be for call b; a count of one alone would also fit a program that asked
  // about the wrong call.
  EXPECT_EQ(setup.asked[0].value(QStringLiteral("toolCall")).toObject().value(QStringLiteral("toolCallId")).toString(), QStringLiteral("b"));
  const QJsonArray messages = setup.model.requests()[1].body.value(QStringLiteral("messages")).toArray();
  EXPECT_EQ(messages[3].toObject().value(QStringLiteral("content")).toString(),
            QStringLiteral("echo: x\n[image content: image/png, 3 bytes]\nsecond item"));
  // Tool calls without text: a null content beside them.
  EXPECT_TRUE(messages[2].toObject().value(QStringLiteral("content")).isNull());
  EXPECT_EQ(messages[4].toObject().value(QStringLiteral("content")).toString(), QStringLiteral("The owner declined this tool call."));
  runSync(setup.agent.close());
}

TEST(VozaProgram, StopReasonsAndModelFailures) {
  // A row expects either a stop reason or an error text. The field left empty is checked as well,
  // so a turn that should fail cannot pass by returning a stop reason.
  struct Row {
    const char* name;
    ScriptedModel::Reply reply;
    QString stop;
    QString error;
  };
  // The error text depends on how the request failed. A bare bad status gives just the number, as
  // in (502); an error event inside a 200 stream gives the provider's words without a number; the
  // bridge's refusal gives both. The handwritten response states a Content-Length of 55, the exact
  // byte count of its data line with the two newlines, so a change to the message needs a new
  // count.
  const std::vector<Row> rows = {
      {"stop", {200, {ScriptedModel::text(QStringLiteral("a")), ScriptedModel::finish(QStringLiteral("stop"))}, false},
       QStringLiteral("end_turn"), {}},
      {"length", {200, {ScriptedModel::text(QStringLiteral("a")), ScriptedModel::finish(QStringLiteral("length"))}, false},
       QStringLiteral("max_tokens"), {}},
      {"content filter", {200, {ScriptedModel::finish(QStringLiteral("content_filter"))}, false}, QStringLiteral("refusal"), {}},
      {"model unavailable", {502, {}, false}, {}, QStringLiteral("Voza (-32603): Model request failed (502).")},
      // A lone half in the provider's words would make the saved completion
      // unreadable: it is replaced, as in the replies.
      {"provider error with a lone surrogate",
       {200, {}, false,
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 55\r\nConnection: close\r\n\r\n"
        "data: {\"error\": {\"message\": \"Overloaded \\ud83d now\"}}\n\n"},
       {}, QStringLiteral("Voza (-32603): Model request failed: Overloaded \ufffd now")},
      // The model bridge's refusal of a body over its limit: its words reach
      // the run's failure.
      {"the bridge refuses a body over its limit",
       {200, {}, false, ModelBridgeIntake::tooLarge(3'200'000)},
       {},
       QStringLiteral("Voza (-32603): Model request failed (401): ") + ModelBridgeIntake::tooLargeSentence(3'200'000)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh setup per row, so that no conversation or leftover reply carries over from the row
    // before.
    ProgramSetup setup;
    setup.model.script(row.reply);
    QString stop;
    QString error;
    try {
      stop = runSync(setup.agent.prompt(*setup.session, QStringLiteral("x")));
    } catch (const std::exception& failure) {
      error = QString::fromUtf8(failure.what());
    }
    // Compared as standard strings so that a mismatch prints as readable text.
    EXPECT_EQ(stop.toStdString(), row.stop.toStdString());
    EXPECT_EQ(error.toStdString(), row.error.toStdString());
    runSync(setup.agent.close());
  }
}

// A conversation of 2.8 MB is far past the model's context: the program
// ends the turn itself, in words, and the model is never asked; a request
// within the context goes as always.
TEST(VozaProgram, AConversationPastTheContextEndsTheTurnBeforeAnyRequest) {
  // errorStart is only the beginning of the expected error; an empty one means that no error may
  // occur. requests is the number of requests that may reach the model.
  struct Row {
    const char* name;
    qsizetype promptBytes;
    QString stop;
    QString errorStart;
    std::size_t requests;
  };
  // The expected text is an estimate of about four bytes per token: 2,800,000 bytes make some
  // 700,000, far over the setup's limit of 200,000, while 100,000 bytes make about 25,000. The
  // expected start breaks off after "700," because the system prompt and the tools add a little to
  // the last digits.
  const Row rows[] = {
      {"well within the context", 100'000, QStringLiteral("end_turn"), {}, 1u},
      {"a 2.8 MB conversation", 2'800'000, {},
       QStringLiteral("Voza (-32603): The conversation is too long for the model: its next request holds about 700,"), 0u},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ProgramSetup setup;
    // Queued for the long conversation too, although it must stay unused. If the program did ask
    // the model, the turn would end normally and the row would fail on its stop reason and its
    // request count.
    setup.model.script({200, {ScriptedModel::text(QStringLiteral("a")), ScriptedModel::finish(QStringLiteral("stop"))}, false});
    QString stop;
    QString error;
    try {
      // The letter takes one byte in UTF-8, so the character count is also the byte count of the
      // prompt.
      stop = runSync(setup.agent.prompt(*setup.session, QString(row.promptBytes, QLatin1Char('w'))));
    } catch (const std::exception& failure) {
      error = QString::fromUtf8(failure.what());
    }
    EXPECT_EQ(stop.toStdString(), row.stop.toStdString());
    EXPECT_TRUE(row.errorStart.isEmpty() ? error.isEmpty() : error.startsWith(row.errorStart)) << error.toStdString();
    if (!row.errorStart.isEmpty()) {
      EXPECT_TRUE(error.endsWith(QStringLiteral("Start a new conversation for the rest of the work, or split the task "
                                                "into smaller ones.")))
          << error.toStdString();
    }
    EXPECT_EQ(setup.model.requests().size(), row.requests);
    runSync(setup.agent.close());
  }
}

TEST(VozaProgram, AnAnswerWithoutTextOrCallsIsKeptAsEmptyText) {
  // Several providers refuse an assistant message whose content is null and
  // that carries no tool calls; the next turn must not send one.
  ProgramSetup setup;
  setup.model.script({200, {ScriptedModel::finish(QStringLiteral("stop"))}, false});
  setup.model.script({200, {ScriptedModel::text(QStringLiteral("Here.")), ScriptedModel::finish(QStringLiteral("stop"))}, false});
  EXPECT_EQ(runSync(setup.agent.prompt(*setup.session, QStringLiteral("first"))), QStringLiteral("end_turn"));
  EXPECT_EQ(runSync(setup.agent.prompt(*setup.session, QStringLiteral("second"))), QStringLiteral("end_turn"));
  ASSERT_EQ(setup.model.requests().size(), 2u);
  const QJsonArray messages = setup.model.requests()[1].body.value(QStringLiteral("messages")).toArray();
  // System, first prompt, the empty answer, second prompt.
  ASSERT_EQ(messages.size(), 4);
  EXPECT_EQ(messages[2].toObject().value(QStringLiteral("role")).toString(), QStringLiteral("assistant"));
  // The type is checked apart from the value, because toString() returns an empty string for null
  // as well and the next check alone would let a null through.
  EXPECT_TRUE(messages[2].toObject().value(QStringLiteral("content")).isString());
  EXPECT_EQ(messages[2].toObject().value(QStringLiteral("content")).toString(), QString());
  EXPECT_FALSE(messages[2].toObject().contains(QStringLiteral("tool_calls")));
  runSync(setup.agent.close());
}

// A real task takes many tool steps: a hundred end as the model ends them,
// and only a runaway turn meets the program's own budget of 256 requests.
TEST(VozaProgram, ATurnRunsUpTo256ModelRequests) {
  // toolSteps is the number of scripted replies that call a tool. One more reply with the final
  // text follows them, which is why 100 steps make 101 requests.
  struct Row {
    const char* name;
    int toolSteps;
    QString stop;
    std::size_t requests;
  };
  // The second row scripts 300 calls, more than the budget, so the turn must stop at 256 with
  // replies still queued. With fewer scripted steps than the budget the row would end on the final
  // text and prove nothing about the limit.
  const Row rows[] = {
      {"a hundred tool steps, then the answer", 100, QStringLiteral("end_turn"), 101u},
      {"a model that never stops calling tools", 300, QStringLiteral("max_turn_requests"), 256u},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // echo is approved in advance so that the steps run without permission requests; the check on
    // asked below holds the program to that.
    ProgramSetup setup({QStringLiteral("mcp__vezivud__echo")});
    // Each step has its own id, c0, c1 and so on, and its own text, so no id is repeated within
    // the turn.
    for (int i = 0; i < row.toolSteps; ++i) {
      setup.model.script({200,
                          {ScriptedModel::toolCall(0, QStringLiteral("c%1").arg(i), QStringLiteral("mcp__vezivud__echo"),
                                                   QStringLiteral("{\"text\":\"step %1\"}").arg(i)),
                           ScriptedModel::finish(QStringLiteral("tool_calls"))},
                          false});
    }
    setup.model.script({200, {ScriptedModel::text(QStringLiteral("All done.")), ScriptedModel::finish(QStringLiteral("stop"))}, false});
    // Hundreds of requests and tool calls run inside this one wait, hence a time limit of its own.
    EXPECT_EQ(runSync(setup.agent.prompt(*setup.session, QStringLiteral("work")), std::chrono::seconds(300)), row.stop);
    EXPECT_EQ(setup.model.requests().size(), row.requests);
    EXPECT_TRUE(setup.asked.empty());
    runSync(setup.agent.close());
  }
}

// A name the model makes up, with the server's prefix or without, costs one
// tool error naming the offered tools: no permission request, no wait.
TEST(VozaProgram, AToolThatIsNotOfferedIsAnsweredAtOnceWithTheOfferedTools) {
  ProgramSetup setup;
  // Three made-up names in one answer: the right prefix with a tool the server lacks, a name
  // without the prefix, and one of 1000 letters, which the result must cut to 200 letters and an
  // ellipsis.
  setup.model.script({200,
                      {ScriptedModel::toolCall(0, QStringLiteral("a"), QStringLiteral("mcp__vezivud__sylvarin_search"), QStringLiteral("{\"q\":\"x\"}")),
                       ScriptedModel::toolCall(1, QStringLiteral("b"), QStringLiteral("web_search"), QStringLiteral("{}")),
                       ScriptedModel::toolCall(2, QStringLiteral("c"), QString(1000, u'n'), QStringLiteral("{}")),
                       ScriptedModel::finish(QStringLiteral("tool_calls"))},
                      false});
  setup.model.script({200, {ScriptedModel::text(QStringLiteral("Sorry.")), ScriptedModel::finish(QStringLiteral("stop"))}, false});
  EXPECT_EQ(runSync(setup.agent.prompt(*setup.session, QStringLiteral("search"))), QStringLiteral("end_turn"));
  // No tool is approved in this setup, so a known tool would have led to a request here. The name
  // must therefore be checked before the permission.
  EXPECT_TRUE(setup.asked.empty());
  ASSERT_EQ(setup.model.requests().size(), 2u);
  const QJsonArray messages = setup.model.requests()[1].body.value(QStringLiteral("messages")).toArray();
  // System, user, one assistant message with three calls, and three results in the order of the
  // calls.
  ASSERT_EQ(messages.size(), 6);
  EXPECT_EQ(messages[3].toObject().value(QStringLiteral("content")).toString(),
            QStringLiteral("There is no tool named mcp__vezivud__sylvarin_search. The tools offered are: "
                           "mcp__vezivud__echo, mcp__vezivud__fail."));
  EXPECT_EQ(messages[4].toObject().value(QStringLiteral("content")).toString(),
            QStringLiteral("There is no tool named web_search. The tools offered are: mcp__vezivud__echo, mcp__vezivud__fail."));
  // A runaway name is quoted only in part: it goes into every later request.
  EXPECT_EQ(messages[5].toObject().value(QStringLiteral("content")).toString(),
            QStringLiteral("There is no tool named ") + QString(200, u'n') +
                QStringLiteral("…. The tools offered are: mcp__vezivud__echo, mcp__vezivud__fail."));
  runSync(setup.agent.close());
}

// What the model is told when a call that needs the owner does not run: the
// owner's own Reject is a decline; arguments too large to put before the
// owner are refused before asking; a request that ended without an answer
// is not passed off as the owner's decline.
TEST(VozaProgram, ACallThatDidNotRunIsToldAsWhatHappened) {
  // 10 characters of opening, 130,000 times 10 characters, and 3 to close make 1,300,013, above
  // the limit of 1,048,576 bytes. It is plain ASCII, so size() is also the byte count that the
  // expected sentence quotes. At about four bytes per token it comes to some 325,000, more than
  // the default context of 200,000 would hold.
  const QString large = QStringLiteral("{\"items\":[") + QStringLiteral("123456789,").repeated(130000) + QStringLiteral("0]}");
  // unanswered goes to the setup and decides how a permission request ends, asked is how many
  // requests may be made, and told is the exact text the model gets as the call's result.
  struct Row {
    const char* name;
    QString arguments;
    bool unanswered;
    std::size_t asked;
    QString told;
  };
  const Row rows[] = {
      {"rejected by the owner", QStringLiteral("{\"text\":\"x\"}"), false, 1u, QStringLiteral("The owner declined this tool call.")},
      {"ended without an answer", QStringLiteral("{\"text\":\"x\"}"), true, 1u,
       QStringLiteral("The call was not made: its permission request ended without the owner's answer.")},
      {"1.3 MB of arguments", large, false, 0u,
       QStringLiteral("The call was not made: its arguments are %1 bytes, and a call of mcp__vezivud__echo that needs the "
                      "owner's permission may carry at most 1048576 bytes of arguments. Send it again with smaller arguments.")
           .arg(large.size())},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A context that holds the 1.3 MB the second request carries.
    ProgramSetup setup({}, 1000000);
    // Where this is false the setup selects "reject", since decision is never set here. The two
    // small calls are thus the same but for the way their request ends, and must still be told
    // apart in the result.
    setup.unanswered = row.unanswered;
    setup.model.script({200,
                        {ScriptedModel::toolCall(0, QStringLiteral("a"), QStringLiteral("mcp__vezivud__echo"), row.arguments),
                         ScriptedModel::finish(QStringLiteral("tool_calls"))},
                        false});
    setup.model.script({200, {ScriptedModel::finish(QStringLiteral("stop"))}, false});
    EXPECT_EQ(runSync(setup.agent.prompt(*setup.session, QStringLiteral("go"))), QStringLiteral("end_turn"));
    EXPECT_EQ(setup.asked.size(), row.asked);
    ASSERT_EQ(setup.model.requests().size(), 2u);
    const QJsonArray messages = setup.model.requests()[1].body.value(QStringLiteral("messages")).toArray();
    ASSERT_EQ(messages.size(), 4);
    EXPECT_EQ(messages[3].toObject().value(QStringLiteral("content")).toString().toStdString(), row.told.toStdString());
    runSync(setup.agent.close());
  }
}

TEST(VozaProgram, CancelMidStreamClosesTheModelRequestAndEndsCancelled) {
  ProgramSetup setup;
  // The last value keeps the reply open after its one delta, so the turn cannot finish by itself
  // and is still running when the cancellation comes.
  setup.model.script({200, {ScriptedModel::text(QStringLiteral("partial"))}, true});
  std::optional<QString> stop;
  // The coroutine captures nothing and takes what it needs as parameters, which are kept in its
  // own frame across the suspension; captures would live in the lambda object instead. stop is
  // written through the pointer, so it has to outlive the turn.
  auto run = [](VozaAgent* agent, VozaAgentSession session, std::optional<QString>* out) -> QCoro::Task<> {
    QCoro::Task<QString> turn = agent->prompt(session, QStringLiteral("long"));
    *out = co_await std::move(turn);
  };
  // Starts the turn without waiting for it. runSync would block here until the turn ended, and the
  // test could not cancel it midway.
  spawn(run(&setup.agent, *setup.session, &stop));
  // Seeing the partial text proves that the model request is under way and its stream is being
  // read; a cancellation sent earlier would test another case.
  ASSERT_TRUE(pumpUntil([&] { return setup.streamedText() == QStringLiteral("partial"); })) << setup.streamedText().toStdString();
  setup.agent.cancel();
  ASSERT_TRUE(pumpUntil([&] { return stop.has_value(); }));
  EXPECT_EQ(stop.value_or(QString()), QStringLiteral("cancelled"));
  pumpUntil([&] { return setup.model.requests()[0].closedByClient; });
  runSync(setup.agent.close());
}

TEST(VozaProgram, AStreamCutJustBeforeTheCancellationEndsCancelled) {
  // A client that cancels a turn may cut the model stream in front of the
  // program first; the cancellation that follows wins over the failure. A cut
  // with no cancellation is still a failure.
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel);
    ProgramSetup setup;
    setup.model.script({200, {ScriptedModel::text(QStringLiteral("partial"))}, true});
    std::optional<QString> stop;
    std::optional<QString> error;
    // As in the test before, but a failure is caught and kept as text, so that exactly one of stop
    // and error is set once the turn is over. The wait below relies on this to end in both cases.
    auto run = [](VozaAgent* agent, VozaAgentSession session, std::optional<QString>* out,
                  std::optional<QString>* failed) -> QCoro::Task<> {
      try {
        QCoro::Task<QString> turn = agent->prompt(session, QStringLiteral("long"));
        *out = co_await std::move(turn);
      } catch (const std::exception& e) {
        *failed = QString::fromUtf8(e.what());
      }
    };
    spawn(run(&setup.agent, *setup.session, &stop, &error));
    ASSERT_TRUE(pumpUntil([&] { return setup.streamedText() == QStringLiteral("partial"); }));
    // Breaks the held stream from the model's side, with neither a finish reason nor the
    // terminator sent, so the answer is not whole.
    setup.model.cutHeld();
    if (cancel) {
      // Let the program see the cut before the cancellation arrives.
      QElapsedTimer later;
      later.start();
      while (later.elapsed() < 50) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      setup.agent.cancel();
    }
    // Waits for either outcome, so a wrong one shows up at once in the checks below rather than as
    // a timeout.
    ASSERT_TRUE(pumpUntil([&] { return stop.has_value() || error.has_value(); }));
    if (cancel) {
      EXPECT_EQ(stop.value_or(QString()), QStringLiteral("cancelled")) << error.value_or(QString()).toStdString();
    } else {
      // The stream had begun with status 200 and the provider sent no error words, so the message
      // has neither a number nor a reason after it.
      EXPECT_EQ(error.value_or(QString()), QStringLiteral("Voza (-32603): Model request failed."));
    }
    runSync(setup.agent.close());
  }
}

}  // namespace
}  // namespace sylvarin::testing
