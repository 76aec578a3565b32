// End to end: the session client with our agent program, through the real
// runtime launcher, against the model bridge with a context guard in front of
// the stand-in model provider, and the real MCP proxy in front of a broker
// that answers MCP and records each result with the guard, as the tool host
// does.
#include "agent/native_agent_instructions.h"
#include "agent/voza_agent.h"
#include "agent_test_support.h"
#include "modelrelay/model_context_guard.h"
#include "modelrelay/stand_in_model.h"
#include "modelrelay/vextrel_bridge.h"
#include "platform/run_sync.h"
#include "platform/spawn.h"
#include "support/node_stand_in.h"
#include "support/setup_writes.h"
#include "support/temporary_home.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>

#include <gtest/gtest.h>

#include <mutex>

namespace sylvarin::testing {
namespace {

// The tool host's side of the MCP proxy: one length-framed JSON-RPC message
// in, one framed reply out (empty for a notification).
class Broker : public QObject {
 public:
  // Listens as soon as it is built, so the path can be handed to the proxy at any time afterwards.
  // The guard is shared with the bridge, which is how tool results noted here count in its checks.
  explicit Broker(std::shared_ptr<ModelContextGuard> guard) : guard_(std::move(guard)) {
    path_ = makePrivateDirectory(QStringLiteral("broker")) + QStringLiteral("/b.sock");
    server_.listen(path_);
    QObject::connect(&server_, &QLocalServer::newConnection, this, [this] {
      // One signal may stand for several connections, so the queue is drained until it returns
      // null.
      while (QLocalSocket* socket = server_.nextPendingConnection()) {
        QObject::connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readable(socket); });
      }
    });
  }
  const QString& path() const { return path_; }
  // Tool names in the order they were called; the handshake and the listing are not recorded.
  QStringList calls;

 private:
  // Collects bytes per socket and answers each complete frame. A frame is a four-byte length,
  // highest byte first, followed by that many bytes of JSON.
  void readable(QLocalSocket* socket) {
    QByteArray& input = input_[socket];
    input += socket->readAll();
    // A single read may bring several frames or only part of one, so the loop goes on while a
    // length can be read.
    while (input.size() >= 4) {
      // The casts to quint8 matter where char is signed: a byte of 200 would otherwise turn
      // negative and spoil the sum. Bytes 0, 0, 1, 44 give 256 + 44 = 300.
      const quint32 length = (quint32(quint8(input[0])) << 24) | (quint32(quint8(input[1])) << 16) |
                             (quint32(quint8(input[2])) << 8) | quint32(quint8(input[3]));
      // With a length of 300 this waits for 304 bytes. What has arrived stays in the buffer for
      // the next readyRead.
      if (input.size() < 4 + qsizetype(length)) return;
      const QJsonObject message = QJsonDocument::fromJson(input.mid(4, length)).object();
      input.remove(0, 4 + length);
      QByteArray reply;
      // Without an id the message is a notification: answer is not called, and the frame sent back
      // is four zero bytes with no body.
      if (message.contains(QStringLiteral("id"))) {
        const QJsonObject response{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                                   {QStringLiteral("id"), message.value(QStringLiteral("id"))},
                                   {QStringLiteral("result"), answer(message)}};
        reply = QJsonDocument(response).toJson(QJsonDocument::Compact);
      }
      // The length goes out in the same byte order as it came in; each cast to char keeps the
      // lowest eight bits of the shifted value.
      const quint32 n = quint32(reply.size());
      QByteArray frame;
      frame.append(char(n >> 24)).append(char(n >> 16)).append(char(n >> 8)).append(char(n));
      socket->write(frame + reply);
    }
  }
  // Handles initialize and tools/list by name and takes any other method for a tool call.
  // Notifications do not get this far, so they cannot end up in calls.
  QJsonObject answer(const QJsonObject& message) {
    const QString method = message.value(QStringLiteral("method")).toString();
    const QJsonObject params = message.value(QStringLiteral("params")).toObject();
    if (method == QStringLiteral("initialize")) {
      // Echoes the version the caller asked for, so the handshake does not depend on a particular
      // one.
      return QJsonObject{{QStringLiteral("protocolVersion"), params.value(QStringLiteral("protocolVersion"))},
                         {QStringLiteral("capabilities"), QJsonObject{{QStringLiteral("tools"), QJsonObject()}}},
                         {QStringLiteral("serverInfo"), QJsonObject{{QStringLiteral("name"), QStringLiteral("broker")},
                                                                    {QStringLiteral("version"), QStringLiteral("1")}}}};
    }
    if (method == QStringLiteral("tools/list")) {
      // The name doubles as the description, and the schema accepts any object, since the tests
      // look only at the calls and their results.
      auto tool = [](const QString& name) {
        return QJsonObject{{QStringLiteral("name"), name},
                           {QStringLiteral("description"), name},
                           {QStringLiteral("inputSchema"), QJsonObject{{QStringLiteral("type"), QStringLiteral("object")}}}};
      };
      return QJsonObject{{QStringLiteral("tools"), QJsonArray{tool(QStringLiteral("sylvarin_lookup")), tool(QStringLiteral("sylvarin_reply"))}}};
    }
    const QString name = params.value(QStringLiteral("name")).toString();
    calls.append(name);
    // Any name other than sylvarin_lookup gets the saved reply text.
    const QString text = name == QStringLiteral("sylvarin_lookup") ? QStringLiteral("The varrow \"North\" has 3 entities.")
                                                                    : QStringLiteral("Reply saved.");
    const QJsonObject result{{QStringLiteral("content"),
                              QJsonArray{QJsonObject{{QStringLiteral("type"), QStringLiteral("text")}, {QStringLiteral("text"), text}}}}};
    // Noted before the result is returned and written to the socket, so the guard knows it before
    // the agent can put it into its next model request.
    guard_->noteTool(name, result, std::nullopt);
    return result;
  }

  std::shared_ptr<ModelContextGuard> guard_;
  QLocalServer server_;
  QString path_;
  // Bytes of frames that are not complete yet, kept apart for each connection.
  std::map<QLocalSocket*, QByteArray> input_;
};

// A function, because the model member is initialised before the constructor body of EndToEnd
// could set an option.
StandInModel::Options optionalStandIn() {
  StandInModel::Options options;
  options.optionalOutsideCi = true;
  return options;
}

// Builds the whole chain for one test: model, guard, bridge, broker, agent and session. The order
// of the members matters: the guard takes the model's name and the broker takes the guard, so each
// must be declared after what it uses.
struct EndToEnd {
  AgentFixture fixture;
  StandInModel model{optionalStandIn()};
  std::shared_ptr<ModelContextGuard> guard = std::make_shared<ModelContextGuard>(model.model());
  VextrelBridge bridge{VextrelBridgeSettings{&Clock::system(), StandInModel::authority(), {}}};
  Broker broker{guard};
  VozaAgent agent;
  LocalModelEndpoint endpoint;
  VozaAgentSession session;
  // Guards previews, which the bridge's callback appends to while the test may be reading.
  std::mutex previewLock;
  QStringList previews;
  std::vector<QJsonObject> asked;
  QString streamed;

  // Brings the parts up in order of need: instructions, guard, bridge, then the agent with its
  // session. After it returns, a test only has to set the script and note its prompt.
  EndToEnd() {
    // A constructor cannot skip a test, so it leaves the agent unconnected and the macro at the
    // head of each test decides.
    if (!model.started()) return;
    const QString resources = QStringLiteral(SYLVARIN_RESOURCES_PATH);
    QFile guideFile(resources + QStringLiteral("/AGENTS.md"));
    EXPECT_TRUE(guideFile.open(QIODevice::ReadOnly));
    const auto instructions = SetupWrites::around([&] {
      return NativeAgentInstructions::prepare(QString::fromUtf8(guideFile.readAll()), fixture.root,
                                              resources + QStringLiteral("/VezivudCore"));
    });
    // The guard has to know the instructions before the bridge passes it a first request that
    // contains them.
    guard->noteInstructions(instructions.text);
    // The returned endpoint carries the address and key the agent is given below, so the agent
    // talks to the bridge and not directly to the provider.
    endpoint = runSync(bridge.start(model.base(), model.key(), model.model(), makePrivateDirectory(QStringLiteral("runtime")) +
                                                                                 QStringLiteral("/model-relay"),
                                    guard));
    runSync(bridge.setReplyPreview([this](const QString& text) {
      std::lock_guard hold(previewLock);
      previews.append(text);
    }));
    // Updates whose content is not an object with a text add an empty string, so only message text
    // gathers here.
    agent.update = [this](const QString&, const QJsonObject& update) {
      streamed += update.value(QStringLiteral("content")).toObject().value(QStringLiteral("text")).toString();
    };
    // Allows each request at once and keeps it, so a test can count which tools asked.
    agent.permission = [this](const QJsonObject& params, VozaAgent::Answer answer) {
      asked.push_back(params);
      answer(QJsonObject{{QStringLiteral("outcome"), QJsonObject{{QStringLiteral("outcome"), QStringLiteral("selected")},
                                                                 {QStringLiteral("optionId"), QStringLiteral("allow")}}}});
    };
    const VozaACPTransport::StartOptions start = fixture.options();
    // Filled by position, so the order must follow the fields of ConnectOptions. The last entry
    // allows sylvarin_reply in advance, which leaves sylvarin_lookup as the one that has to ask.
    const VozaAgent::ConnectOptions options{
        QStringLiteral(SYLVARIN_VOZA_PATH),
        start.launcher,
        start.root,
        AgentConfiguration{endpoint.url.toString(), model.model(), start.configuration.workspace},
        endpoint.key,
        131072,
        instructions.directory,
        true,
        false,
        {QStringLiteral("mcp__vezivud__sylvarin_reply")}};
    runSync(agent.connect(options));
    // The proxy receives the broker's socket path as its argument; the broker has been listening
    // since its construction.
    session = runSync(agent.createSession(
        VozaMCPCommand{QStringLiteral("vezivud"), QStringLiteral(SYLVARIN_MCP_PROXY_PATH), {broker.path()}}));
  }
  // The agent is closed before the bridge it sends its requests to. Both calls finish before any
  // member is destroyed, while the objects their hooks write to still exist.
  ~EndToEnd() {
    if (!model.started()) return;
    runSync(agent.close());
    runSync(bridge.stop());
  }
};

// One turn with two tool calls, followed through each part of the chain: the broker's calls, the
// permission requests, the guard, the provider's log, the streamed text and the reply preview.
TEST(AgentEndToEnd, ProvedSessionToolCallsThroughTheGuardAndTheReplyTool) {
  EndToEnd run;
  SYLVARIN_REQUIRE_STAND_IN(run.model);
  // Three answers make three model requests: text with a lookup, the reply tool, the closing text.
  // The splits entry has the reply's arguments arrive in pieces, which gives the preview something
  // to grow from.
  run.model.setScript(QJsonArray{
      QJsonObject{{QStringLiteral("text"), QStringLiteral("Looking it up. ")},
                  {QStringLiteral("toolCall"), QJsonObject{{QStringLiteral("name"), QStringLiteral("mcp__vezivud__sylvarin_lookup")},
                                                           {QStringLiteral("argumentsObject"), QJsonObject{{QStringLiteral("varrow"), QStringLiteral("North")}}}}}},
      QJsonObject{{QStringLiteral("toolCall"),
                   QJsonObject{{QStringLiteral("name"), QStringLiteral("mcp__vezivud__sylvarin_reply")},
                               {QStringLiteral("argumentsObject"), QJsonObject{{QStringLiteral("result"), QStringLiteral("North has three entities.")}}},
                               {QStringLiteral("splits"), QJsonArray{4, 12, 25, 33}}}}},
      QJsonObject{{QStringLiteral("text"), QStringLiteral("Done.")}}});
  const QString prompt = QStringLiteral("How many entities does North have?");
  // Comes before the prompt is sent, because the guard judges the first model request against what
  // it has been told.
  run.guard->notePrompt(prompt);
  EXPECT_EQ(runSync(run.agent.prompt(run.session, prompt), std::chrono::seconds(60)), QStringLiteral("end_turn"));

  EXPECT_EQ(run.broker.calls, (QStringList{QStringLiteral("sylvarin_lookup"), QStringLiteral("sylvarin_reply")}));
  // Permission only for the tool that was not allowed in advance.
  ASSERT_EQ(run.asked.size(), 1u);
  // The one request is for the lookup, recognised by the arguments from the script.
  EXPECT_EQ(run.asked[0].value(QStringLiteral("toolCall")).toObject().value(QStringLiteral("rawInput")).toObject(),
            (QJsonObject{{QStringLiteral("varrow"), QStringLiteral("North")}}));
  // Every model request was admitted by the guard and reached the provider.
  EXPECT_FALSE(run.guard->refused());
  // The log may hold requests to other paths, so only chat completions count: the prompt, then one
  // request after each of the two tool results.
  int chats = 0;
  for (const QJsonObject& logged : run.model.log()) {
    if (logged.value(QStringLiteral("path")).toString().endsWith(QStringLiteral("/chat/completions"))) ++chats;
  }
  EXPECT_EQ(chats, 3);
  // Updates may still be on their way when the prompt call returns, so the test waits for the last
  // piece of text.
  pumpUntil([&] { return run.streamed.contains(QStringLiteral("Done.")); });
  // The second answer was a tool call without text, so only the first and the third show up here.
  EXPECT_EQ(run.streamed, QStringLiteral("Looking it up. Done."));
  // The reply tool's text grew as it streamed.
  std::lock_guard hold(run.previewLock);
  // With fewer than two previews the loop below would compare nothing and pass.
  ASSERT_GE(run.previews.size(), 2);
  // Each preview repeats the whole text so far, so the one before must be its beginning.
  for (qsizetype i = 1; i < run.previews.size(); ++i) EXPECT_TRUE(run.previews[i].startsWith(run.previews[i - 1]));
  EXPECT_EQ(run.previews.last(), QStringLiteral("North has three entities."));
}

// A model that streams a lone UTF-16 half, in its text and in a tool call's
// arguments, and a provider that breaks the connection after the last
// answer's terminator: every request of the agent program still passes the
// bridge's strict reader and the guard, the reply is saved, the turn ends.
TEST(AgentEndToEnd, LoneSurrogatesAndACutAfterTheTerminatorStillEndTheTurn) {
  EndToEnd run;
  SYLVARIN_REQUIRE_STAND_IN(run.model);
  // Each value is one half of a UTF-16 pair and stands for no character alone. U+FFFD is the
  // replacement character expected in their place.
  const QChar high(char16_t(0xD83D));
  const QChar low(char16_t(0xDC00));
  const QString replacement(QChar(char16_t(0xFFFD)));
  // The halves sit in separate fields, so they cannot join into a pair. The lookup's arguments are
  // given as raw JSON text, and the last answer closes the connection after its end marker.
  run.model.setScript(QJsonArray{
      QJsonObject{{QStringLiteral("text"), QStringLiteral("Half ") + high + QStringLiteral(" here. ")},
                  {QStringLiteral("toolCall"),
                   QJsonObject{{QStringLiteral("name"), QStringLiteral("mcp__vezivud__sylvarin_lookup")},
                               {QStringLiteral("arguments"), QStringLiteral("{\"varrow\":\"N") + low + QStringLiteral("\"}")}}}},
      QJsonObject{{QStringLiteral("toolCall"),
                   QJsonObject{{QStringLiteral("name"), QStringLiteral("mcp__vezivud__sylvarin_reply")},
                               {QStringLiteral("argumentsObject"), QJsonObject{{QStringLiteral("result"), QStringLiteral("Saved.")}}}}}},
      QJsonObject{{QStringLiteral("text"), QStringLiteral("Done.")}, {QStringLiteral("cutAfterEnd"), true}}});
  const QString prompt = QStringLiteral("Look North up.");
  run.guard->notePrompt(prompt);
  EXPECT_EQ(runSync(run.agent.prompt(run.session, prompt), std::chrono::seconds(60)), QStringLiteral("end_turn"));
  // The lookup still runs although its argument held a broken character.
  EXPECT_EQ(run.broker.calls, (QStringList{QStringLiteral("sylvarin_lookup"), QStringLiteral("sylvarin_reply")}));
  EXPECT_FALSE(run.guard->refused());
  // The cut came after a complete answer, so it must not count as a failed provider.
  EXPECT_FALSE(run.guard->upstreamFailed());
  // Whole requests are kept here, because the body of the second one is examined below.
  QList<QJsonObject> chats;
  for (const QJsonObject& logged : run.model.log()) {
    if (logged.value(QStringLiteral("path")).toString().endsWith(QStringLiteral("/chat/completions"))) chats.append(logged);
  }
  ASSERT_EQ(chats.size(), 3);
  const QJsonArray messages =
      QJsonDocument::fromJson(StandInModel::body(chats[1])).object().value(QStringLiteral("messages")).toArray();
  // The second request ends with the tool's result, so the assistant message that asked for it is
  // the one before: index 3 of five messages.
  const QJsonObject assistant = messages.at(messages.size() - 2).toObject();
  // The agent sends its own earlier text back to the model, now with one replacement character
  // where the half stood.
  EXPECT_EQ(assistant.value(QStringLiteral("content")).toString(), QStringLiteral("Half ") + replacement + QStringLiteral(" here. "));
  // Tool arguments travel as a string of JSON, so the replacement is checked in that string and
  // not in a parsed object.
  EXPECT_EQ(assistant.value(QStringLiteral("tool_calls")).toArray().at(0).toObject().value(QStringLiteral("function"))
                .toObject().value(QStringLiteral("arguments")).toString(),
            QStringLiteral("{\"varrow\":\"N") + replacement + QStringLiteral("\"}"));
  pumpUntil([&] { return run.streamed.endsWith(QStringLiteral("Done.")); });
  // The client sees the same replacement as the model, so both hold the same text.
  EXPECT_EQ(run.streamed, QStringLiteral("Half ") + replacement + QStringLiteral(" here. Done."));
}

// Cancels while the model's answer is still open and expects the turn to end as a normal result
// with its own stop reason.
TEST(AgentEndToEnd, CancelMidStreamEndsTheTurnCancelled) {
  EndToEnd run;
  SYLVARIN_REQUIRE_STAND_IN(run.model);
  // The stall entry holds the answer open after its text, so the turn cannot end by itself before
  // the cancel.
  run.model.setScript(QJsonArray{QJsonObject{{QStringLiteral("text"), QStringLiteral("Thinking about it")}, {QStringLiteral("stall"), true}}});
  const QString prompt = QStringLiteral("Take your time.");
  run.guard->notePrompt(prompt);
  // Stays empty while the turn runs. An exception from prompt would leave it empty too, and the
  // last wait would then fail.
  std::optional<QString> stop;
  // Captures nothing: parameters are copied into the coroutine's frame, while captures would live
  // in the lambda object.
  auto turn = [](VozaAgent* agent, VozaAgentSession session, QString text, std::optional<QString>* out) -> QCoro::Task<> {
    QCoro::Task<QString> running = agent->prompt(session, text);
    *out = co_await std::move(running);
  };
  spawn(turn(&run.agent, run.session, prompt, &stop));
  // Text that has arrived proves the turn is in the middle of its stream before it is cancelled.
  ASSERT_TRUE(pumpUntil([&] { return !run.streamed.isEmpty(); }));
  run.agent.cancel();
  ASSERT_TRUE(pumpUntil([&] { return stop.has_value(); }));
  EXPECT_EQ(*stop, QStringLiteral("cancelled"));
}

}  // namespace
}  // namespace sylvarin::testing
