// The official ACP TypeScript SDK on both sides: our transport and session
// client's requests against an agent written on the SDK (started through the
// real runtime launcher), and our agent program against a client written on
// the SDK with an MCP server on the official MCP SDK and the stand-in model.
#include "agent/voza_acp_transport.h"
#include "agent/voza_agent.h"
#include "agent_test_support.h"
#include "cloud/voza_error.h"
#include "modelrelay/stand_in_model.h"
#include "platform/run_sync.h"
#include "platform/spawn.h"
#include "support/node_stand_in.h"
#include "support/temporary_home.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

namespace sylvarin::testing {
namespace {

const QString kAcpTools = QStringLiteral(SYLVARIN_ACP_TOOLS_DIR);

// Empty when node is not on the PATH, which is what NodePresence tests.
QString node() { return QStandardPaths::findExecutable(QStringLiteral("node")); }

// The SDK sides run on node: without it these tests fail under CI and skip
// elsewhere.
struct NodePresence {
  // Gives SYLVARIN_REQUIRE_STAND_IN the same started() question that StandInModel answers.
  bool started() const { return !node().isEmpty(); }
  QString error() const { return QStringLiteral("node is not installed, so the ACP SDK cannot run"); }
};

// The launch's PATH is closed, so the agent is a wrapper that names node by
// its absolute path.
QString sdkAgentWrapper() {
  // Both paths go into one arg call, so a percent sign in the first is not taken for a
  // placeholder. With exec, node replaces the shell and stays the process the launcher started.
  return writeScript(QStringLiteral("sdk-agent"), QStringLiteral("#!/bin/sh\nexec '%1' '%2/sdk-agent.mjs' \"$@\"\n")
                                                      .arg(node(), kAcpTools)
                                                      .toUtf8());
}

// Reads the record the SDK agent leaves in the workspace. A file that cannot be opened or parsed
// gives an empty object, so the expectations on it fail rather than crash.
QJsonObject seen(const AgentFixture& fixture) {
  QFile file(fixture.workspace + QStringLiteral("/sdk-agent-seen.json"));
  return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object() : QJsonObject();
}

// Outcome of a call that runs while the test goes on. Both fields empty means it has not ended;
// track fills one of them.
struct Pending {
  std::optional<QJsonObject> result;
  std::exception_ptr error;
};

// Parameters are taken by value, so the coroutine frame owns them after the caller's statement
// ends. The exception is stored because a spawned task has no awaiter to receive it.
QCoro::Task<> track(QCoro::Task<QJsonObject> task, std::shared_ptr<Pending> pending) {
  try {
    pending->result = co_await std::move(task);
  } catch (...) {
    pending->error = std::current_exception();
  }
}

// Runs one full turn and then a cancelled one on the same session. The first turn is checked from
// both ends: the agent's record file for what it parsed, the two hooks for what came back.
TEST(ACPSdk, SdkAgentTakesOurRequestsAndItsUpdatesReachOurHooks) {
  SYLVARIN_REQUIRE_STAND_IN(NodePresence{});
  AgentFixture fixture;
  VozaACPTransport::StartOptions options = fixture.options();
  options.executable = sdkAgentWrapper();
  VozaACPTransport transport;
  std::vector<QJsonObject> updates;
  std::vector<QJsonObject> requests;
  // Both hooks are set before start, so no early message goes by unseen.
  transport.event = [&](const QJsonObject& message) { updates.push_back(message); };
  // Answers on the spot with the allow option; the same outcome object is later looked up in the
  // agent's record.
  transport.approval = [&](const QJsonObject& message, VozaACPTransport::Reply reply) {
    requests.push_back(message);
    reply(QJsonObject{{QStringLiteral("outcome"), QJsonObject{{QStringLiteral("outcome"), QStringLiteral("selected")},
                                                              {QStringLiteral("optionId"), QStringLiteral("allow")}}}});
  };
  const QJsonObject initialized = runSync(transport.start(options));
  EXPECT_EQ(initialized.value(QStringLiteral("protocolVersion")).toInt(), 1);

  const VozaMCPCommand mcp{QStringLiteral("vezivud"), QStringLiteral(SYLVARIN_MCP_PROXY_PATH), {QStringLiteral("/run/b.sock")}};
  const QJsonObject created = runSync(transport.call(
      QStringLiteral("session/new"),
      QJsonObject{{QStringLiteral("cwd"), fixture.workspace}, {QStringLiteral("mcpServers"), QJsonArray{mcp.wire()}}}, 60));
  const QString sessionId = created.value(QStringLiteral("sessionId")).toString();
  // The prompts and the cancel below carry this id, so there is no point in going on without it.
  ASSERT_FALSE(sessionId.isEmpty());
  const QJsonObject prompt{{QStringLiteral("sessionId"), sessionId},
                           {QStringLiteral("prompt"), QJsonArray{QJsonObject{{QStringLiteral("type"), QStringLiteral("text")},
                                                                             {QStringLiteral("text"), QStringLiteral("Read it")}}}}};
  const QJsonObject ended = runSync(transport.call(QStringLiteral("session/prompt"), prompt, 60));
  EXPECT_EQ(ended.value(QStringLiteral("stopReason")).toString(), QStringLiteral("end_turn"));

  // What the SDK parsed from our messages.
  const QJsonObject record = seen(fixture);
  EXPECT_EQ(record.value(QStringLiteral("initialize")).toObject().value(QStringLiteral("clientInfo")).toObject().value(QStringLiteral("name")).toString(),
            QStringLiteral("sylvarin-native"));
  const QJsonObject server = record.value(QStringLiteral("sessions")).toArray().at(0).toObject().value(QStringLiteral("mcpServers")).toArray().at(0).toObject();
  EXPECT_EQ(server.value(QStringLiteral("name")).toString(), QStringLiteral("vezivud"));
  EXPECT_EQ(server.value(QStringLiteral("command")).toString(), mcp.executable);
  // The outcome given in the approval hook must reach the agent unchanged.
  EXPECT_EQ(record.value(QStringLiteral("permissions")).toArray().at(0).toObject(),
            (QJsonObject{{QStringLiteral("outcome"), QJsonObject{{QStringLiteral("outcome"), QStringLiteral("selected")},
                                                                 {QStringLiteral("optionId"), QStringLiteral("allow")}}}}));
  // Its updates and its permission request reached our hooks.
  pumpUntil([&] { return updates.size() >= 4; });
  // The whole list is compared, so a wrong order or an extra update fails as well as a missing
  // one.
  QStringList kinds;
  for (const QJsonObject& update : updates) {
    kinds.append(update.value(QStringLiteral("params")).toObject().value(QStringLiteral("update")).toObject().value(QStringLiteral("sessionUpdate")).toString());
  }
  EXPECT_EQ(kinds, (QStringList{QStringLiteral("agent_message_chunk"), QStringLiteral("tool_call"), QStringLiteral("tool_call_update"),
                                QStringLiteral("agent_message_chunk")}));
  // Stops here on any other count, because the next line indexes the first request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].value(QStringLiteral("method")).toString(), QStringLiteral("session/request_permission"));

  // Cancel: the held turn ends "cancelled".
  QJsonObject waiting = prompt;
  // insert replaces the prompt of the copied object and keeps its session id.
  waiting.insert(QStringLiteral("prompt"), QJsonArray{QJsonObject{{QStringLiteral("type"), QStringLiteral("text")},
                                                                  {QStringLiteral("text"), QStringLiteral("wait for me")}}});
  auto pending = std::make_shared<Pending>();
  // Spawned rather than run to its end, because the cancel has to be sent while this call is still
  // open.
  spawn(track(transport.call(QStringLiteral("session/prompt"), waiting, 60), pending));
  // The first turn left four updates, so the fifth shows that the second turn is under way before
  // it is cancelled.
  pumpUntil([&] { return updates.size() >= 5; });
  // A notification brings no reply of its own; its effect shows in the result of the open prompt
  // call.
  transport.notify(QStringLiteral("session/cancel"), QJsonObject{{QStringLiteral("sessionId"), sessionId}});
  // Waiting for either field lets a failed call end the wait at once, and the next line then
  // reports it.
  pumpUntil([&] { return pending->result || pending->error; });
  ASSERT_TRUE(pending->result);
  EXPECT_EQ(pending->result->value(QStringLiteral("stopReason")).toString(), QStringLiteral("cancelled"));
  runSync(transport.close());
}

// The connection to the SDK agent succeeds, but creating a session must throw unverifiedSession.
// Everything but the executable comes from the usual fixture, so the agent program is what makes
// the difference.
TEST(ACPSdk, OurProofRefusesTheSdkAgent) {
  SYLVARIN_REQUIRE_STAND_IN(NodePresence{});
  AgentFixture fixture;
  const VozaACPTransport::StartOptions start = fixture.options();
  VozaAgent agent;
  // Kept outside the try block, so a failed connection is not mistaken for a refused session.
  runSync(agent.connect(VozaAgent::ConnectOptions{sdkAgentWrapper(), start.launcher, start.root, start.configuration, start.key,
                                                  start.contextLimit, std::nullopt, true, false, {}}));
  try {
    runSync(agent.createSession(VozaMCPCommand{QStringLiteral("vezivud"), QStringLiteral(SYLVARIN_MCP_PROXY_PATH), {}}));
    // Reached only when createSession returned without throwing, which would otherwise pass
    // unnoticed.
    ADD_FAILURE() << "the session was accepted";
  } catch (const VozaError& error) {
    EXPECT_EQ(error.kind(), VozaError::Case::unverifiedSession);
  }
  // The agent object is still alive here, so the lease must have been given up by the refusal
  // itself and not by a destructor.
  EXPECT_TRUE(leaseIsFree(fixture.root));
}

TEST(ACPSdk, OurAgentProgramWithAnSdkClientAnMcpSdkServerAndTheStandInModel) {
  SYLVARIN_REQUIRE_STAND_IN(NodePresence{});
  StandInModel::Options plain;
  plain.https = false;
  plain.key = QStringLiteral("check-key-0123");
  plain.model = QStringLiteral("check-model");
  StandInModel model(plain);
  ASSERT_TRUE(model.started());
  // One entry answers one model request: the first asks for the tool, the second ends the turn
  // with text once the tool's result has come back.
  model.setScript(QJsonArray{
      QJsonObject{{QStringLiteral("toolCall"), QJsonObject{{QStringLiteral("name"), QStringLiteral("mcp__vezivud__lookup")},
                                                           {QStringLiteral("argumentsObject"), QJsonObject{{QStringLiteral("varrow"), QStringLiteral("North")}}}}}},
      QJsonObject{{QStringLiteral("text"), QStringLiteral("North has 3 entities.")}}});
  const QString workspace = makePrivateDirectory(QStringLiteral("workspace"));
  QProcess client;
  // The script gets its values by position: agent program, model address, key, model name,
  // workspace. A change of order has to be made in the script too.
  client.start(node(), {kAcpTools + QStringLiteral("/sdk-client.mjs"), QStringLiteral(SYLVARIN_VOZA_PATH), model.base().toString(),
                        model.key(), model.model(), workspace});
  ASSERT_TRUE(client.waitForFinished(60000)) << client.readAllStandardError().toStdString();
  // Kept in a variable because the output can be read from the process only once, and the failure
  // message below needs it again.
  const QByteArray out = client.readAllStandardOutput();
  const QJsonObject result = QJsonDocument::fromJson(out).object();
  // Output that is not a JSON object also ends up empty here, and the raw text is then printed.
  ASSERT_FALSE(result.isEmpty()) << out.toStdString() << client.readAllStandardError().toStdString();
  EXPECT_EQ(result.value(QStringLiteral("protocolVersion")).toInt(), 1);
  EXPECT_EQ(result.value(QStringLiteral("stopReason")).toString(), QStringLiteral("end_turn"));
  EXPECT_EQ(result.value(QStringLiteral("text")).toString(), QStringLiteral("North has 3 entities."));
  const QJsonArray permissions = result.value(QStringLiteral("permissions")).toArray();
  ASSERT_EQ(permissions.size(), 1);
  // The scripted tool arguments have travelled from the model through the agent to the client's
  // permission request unchanged.
  EXPECT_EQ(permissions[0].toObject().value(QStringLiteral("toolCall")).toObject().value(QStringLiteral("rawInput")).toObject(),
            (QJsonObject{{QStringLiteral("varrow"), QStringLiteral("North")}}));
  const QJsonObject status = result.value(QStringLiteral("status")).toObject();
  // The temporary directory may sit behind a symbolic link, so the resolved path is compared.
  EXPECT_EQ(status.value(QStringLiteral("workspaceCwd")).toString(), QDir(workspace).canonicalPath());
  // McpClient reaches completed only after the handshake and the last tool page, so this proves
  // the whole listing went through.
  EXPECT_EQ(status.value(QStringLiteral("mcp")).toObject().value(QStringLiteral("servers")).toArray().at(0).toObject().value(QStringLiteral("discoveryState")).toString(),
            QStringLiteral("completed"));
  // The tool's two text items reached the model, joined by a line feed.
  const QList<QJsonObject> log = model.log();
  ASSERT_GE(log.size(), 2);
  // The last logged request is the one that followed the tool call, and its final message carries
  // the tool's result.
  const QJsonObject second = QJsonDocument::fromJson(StandInModel::body(log.last())).object();
  const QJsonArray messages = second.value(QStringLiteral("messages")).toArray();
  EXPECT_EQ(messages.last().toObject().value(QStringLiteral("content")).toString(),
            QStringLiteral("Varrow North has 3 entities.\nLooked up."));
}

}  // namespace
}  // namespace sylvarin::testing
