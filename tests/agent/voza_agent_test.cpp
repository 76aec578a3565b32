// The ACP session client against scripted agent programs: the session's
// proof, the resources polls, prompts, cancellation and permission answers.
#include "agent/voza_agent.h"
#include "agent_test_support.h"
#include "cloud/voza_error.h"
#include "platform/run_sync.h"
#include "platform/spawn.h"
#include "support/temporary_home.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace sylvarin::testing {
namespace {

const QString kSession = QStringLiteral("7c9e6679-7425-40de-944b-e07fc1f0b8a1");
// The three texts tell the failures apart: kReconnect when the connection or the MCP server is
// gone, kUnverified when the answers do not prove the requested setup, and kInvalid when the
// prompt's result cannot be used.
const QString kReconnect = QStringLiteral("Reconnect the local agent.");
const QString kUnverified = QStringLiteral("Could not verify the selected workspace and model.");
const QString kInvalid = QStringLiteral("The local agent returned an invalid response.");

QString compact(const QJsonObject& object) { return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)); }

// Builds the agent's line for a successful answer, with $ID left for the fake agent to fill in.
// For {"a":1} it gives {"jsonrpc":"2.0","id":$ID,"result":{"a":1}} and a line feed, without which
// the line would not be complete.
QString response(const QJsonObject& result) {
  return QStringLiteral("{\"jsonrpc\":\"2.0\",\"id\":$ID,\"result\":%1}\n").arg(compact(result));
}

// An answer to session/new that passes the proof; the rows of SessionProof each spoil one detail
// of it. The entry "other" stands before model-a on purpose: the client has to find the entry
// whose modelId equals currentModelId and cannot just take the first.
QJsonObject sessionResult(qint64 contextLimit = 131072) {
  const QJsonObject meta{{QStringLiteral("baseModelId"), QStringLiteral("model-a")},
                         {QStringLiteral("authType"), QStringLiteral("openai")},
                         {QStringLiteral("baseUrl"), QStringLiteral("http://127.0.0.1:9/v1")},
                         {QStringLiteral("contextLimit"), contextLimit}};
  return QJsonObject{
      {QStringLiteral("sessionId"), kSession},
      {QStringLiteral("models"),
       QJsonObject{{QStringLiteral("currentModelId"), QStringLiteral("model-a")},
                   {QStringLiteral("availableModels"),
                    QJsonArray{QJsonObject{{QStringLiteral("modelId"), QStringLiteral("other")}},
                               QJsonObject{{QStringLiteral("modelId"), QStringLiteral("model-a")},
                                           {QStringLiteral("name"), QStringLiteral("model-a")},
                                           {QStringLiteral("_meta"), meta}}}}}},
      {QStringLiteral("modes"), QJsonObject{{QStringLiteral("currentModeId"), QStringLiteral("default")}}}};
}

// Describes the server exactly as the command would start it, because the proof compares the
// executable and the arguments with those of the command passed to createSession().
QJsonObject serverStatus(const VozaMCPCommand& command, const QString& discovery = QStringLiteral("completed")) {
  return QJsonObject{{QStringLiteral("name"), command.name},
                     {QStringLiteral("transport"), QStringLiteral("stdio")},
                     {QStringLiteral("disabled"), false},
                     {QStringLiteral("config"),
                      QJsonObject{{QStringLiteral("command"), command.executable},
                                  {QStringLiteral("args"), QJsonArray::fromStringList(command.arguments)}}},
                     {QStringLiteral("discoveryState"), discovery},
                     {QStringLiteral("mcpStatus"), QStringLiteral("connected")},
                     {QStringLiteral("status"), QStringLiteral("ok")}};
}

// There are two version numbers, one for the whole answer and one inside mcp. The row "status
// version 2" changes the outer one.
QJsonObject resources(const QString& workspace, const QJsonArray& servers) {
  return QJsonObject{{QStringLiteral("v"), 1},
                     {QStringLiteral("sessionId"), kSession},
                     {QStringLiteral("workspaceCwd"), workspace},
                     {QStringLiteral("mcp"), QJsonObject{{QStringLiteral("v"), 1},
                                                         {QStringLiteral("initialized"), true},
                                                         {QStringLiteral("servers"), servers}}}};
}

// Sets `path` in a JSON object ("a.b.c"; "-" removes the member).
QJsonObject edited(QJsonObject object, const QStringList& path, const QJsonValue& value, bool remove = false) {
  // The last name of the path is where the change happens. The path must hold at least one name,
  // since path[0] is read without a check.
  if (path.size() == 1) {
    if (remove) {
      object.remove(path[0]);
    } else {
      object.insert(path[0], value);
    }
    return object;
  }
  // Values taken out of a QJsonObject are copies, so the changed child has to be inserted again at
  // each level. With the path mcp, errors the call on the outer object edits a copy of mcp and
  // stores it back. A member missing on the way is created as an empty object by toObject().
  object.insert(path[0], edited(object.value(path[0]).toObject(), path.mid(1), value, remove));
  return object;
}

struct AgentSetup {
  AgentFixture fixture;
  VozaMCPCommand command;
  QString workspace;
  AgentSetup() {
    // The executable must be a real program that can be run, because building the wire form of a
    // command refuses a path that is not executable.
    command = VozaMCPCommand{QStringLiteral("vezivud"), QStringLiteral(SYLVARIN_MCP_PROXY_PATH),
                             {QStringLiteral("/run/broker.sock")}};
    // The workspace is compared as text, and even a trailing slash makes it a different one.
    // Resolving links here gives the same spelling as the session is expected to report.
    workspace = QDir(fixture.workspace).canonicalPath();
  }
  VozaAgent::ConnectOptions options(bool verify = false) const {
    const VozaACPTransport::StartOptions start = fixture.options();
    // The values are given by position and must follow the order of ConnectOptions. verify decides
    // whether the reported context has to equal start.contextLimit or may be any value within the
    // accepted range.
    return VozaAgent::ConnectOptions{start.executable, start.launcher, start.root, start.configuration, start.key,
                                     start.contextLimit, std::nullopt, true, verify, {}};
  }
  // The agent gets the session id besides the rules, so what it sends by itself belongs to the
  // same session as the scripted answers.
  void rules(const QJsonObject& on) const {
    fixture.scenario(QJsonObject{{QStringLiteral("session"), kSession}, {QStringLiteral("on"), on}});
  }
};

// Returns an empty string when nothing was thrown, which lets the rows below use an empty error
// for success.
QString failureOf(const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& error) {
    return QString::fromUtf8(error.what());
  }
  return QString();
}

TEST(VozaAgent, SessionProof) {
  // The table is built once with this setup's workspace, while every row later runs in a setup of
  // its own; the loop replaces the path for that reason.
  AgentSetup base;
  const QJsonObject okServer = serverStatus(base.command);
  struct Row {
    const char* name;
    QJsonObject session;
    QJsonObject status;
    // When true, the reported context must be exactly the requested one. When false, a value
    // within the permitted range is enough, and the session takes over what was reported.
    bool verify;
    QString error;
    qint64 limit;
  };
  auto status = [&](const QJsonArray& servers) { return resources(base.workspace, servers); };
  const QJsonObject good = status(QJsonArray{okServer});
  const QStringList meta{QStringLiteral("models"), QStringLiteral("availableModels")};
  // Changes one member of _meta in the entry at index 1, the model-a entry of sessionResult().
  // Each level is a copy, so entry, list and models are put back one after the other; leaving out
  // one of these steps would lose the change.
  auto withMeta = [&](const QString& key, const QJsonValue& value) {
    QJsonObject result = sessionResult();
    QJsonObject models = result.value(QStringLiteral("models")).toObject();
    QJsonArray available = models.value(QStringLiteral("availableModels")).toArray();
    QJsonObject model = available.at(1).toObject();
    model.insert(QStringLiteral("_meta"), edited(model.value(QStringLiteral("_meta")).toObject(), {key}, value));
    available[1] = model;
    models.insert(QStringLiteral("availableModels"), available);
    result.insert(QStringLiteral("models"), models);
    return result;
  };
  // Applies a change to the one server in an otherwise good status. With remove set the member is
  // taken out instead, because a missing "disabled" must fail just as a wrong value does.
  auto server = [&](const QStringList& path, const QJsonValue& value, bool remove = false) {
    return status(QJsonArray{edited(okServer, path, value, remove)});
  };
  // The context may lie between 8,192 and 2,097,152, both included, and the rows test one step
  // outside at either end. With verify set, 131,072 passes and 131,073 fails although it is within
  // that range. A server that is the right one but not working gives kReconnect instead of
  // kUnverified, as the last two rows show.
  const std::vector<Row> rows = {
      {"proved", sessionResult(), good, false, {}, 131072},
      {"context 8,192", sessionResult(8192), good, false, {}, 8192},
      {"context 2,097,152", sessionResult(2097152), good, false, {}, 2097152},
      {"context 8,191", sessionResult(8191), good, false, kUnverified, 0},
      {"context 2,097,153", sessionResult(2097153), good, false, kUnverified, 0},
      {"exact context required and met", sessionResult(131072), good, true, {}, 131072},
      {"exact context required and missed", sessionResult(131073), good, true, kUnverified, 0},
      {"session id not a UUID", edited(sessionResult(), {QStringLiteral("sessionId")}, QStringLiteral("s-1")), good, false,
       kUnverified, 0},
      {"base URL with a trailing slash", withMeta(QStringLiteral("baseUrl"), QStringLiteral("http://127.0.0.1:9/v1/")), good,
       false, kUnverified, 0},
      {"other base model", withMeta(QStringLiteral("baseModelId"), QStringLiteral("model-b")), good, false, kUnverified, 0},
      {"other auth type", withMeta(QStringLiteral("authType"), QStringLiteral("key")), good, false, kUnverified, 0},
      {"fractional context", withMeta(QStringLiteral("contextLimit"), 131072.5), good, false, kUnverified, 0},
      {"current model not offered",
       edited(sessionResult(), {QStringLiteral("models"), QStringLiteral("currentModelId")}, QStringLiteral("gone")), good,
       false, kUnverified, 0},
      {"other mode", edited(sessionResult(), {QStringLiteral("modes"), QStringLiteral("currentModeId")}, QStringLiteral("plan")),
       good, false, kUnverified, 0},
      {"two servers", sessionResult(), status(QJsonArray{okServer, okServer}), false, kUnverified, 0},
      {"errors key, even empty", sessionResult(), edited(good, {QStringLiteral("mcp"), QStringLiteral("errors")}, QJsonArray()),
       false, kUnverified, 0},
      {"not initialized", sessionResult(), edited(good, {QStringLiteral("mcp"), QStringLiteral("initialized")}, false), false,
       kUnverified, 0},
      {"status version 2", sessionResult(), edited(good, {QStringLiteral("v")}, 2), false, kUnverified, 0},
      {"other workspace", sessionResult(), edited(good, {QStringLiteral("workspaceCwd")}, base.workspace + QStringLiteral("/")),
       false, kUnverified, 0},
      {"other session", sessionResult(), edited(good, {QStringLiteral("sessionId")}, QStringLiteral("x")), false, kUnverified, 0},
      {"server disabled missing", sessionResult(), server({QStringLiteral("disabled")}, {}, true), false, kUnverified, 0},
      {"other command", sessionResult(), server({QStringLiteral("config"), QStringLiteral("command")}, QStringLiteral("/bin/true")),
       false, kUnverified, 0},
      {"other arguments", sessionResult(), server({QStringLiteral("config"), QStringLiteral("args")}, QJsonArray()), false,
       kUnverified, 0},
      {"server disconnected", sessionResult(), server({QStringLiteral("mcpStatus")}, QStringLiteral("disconnected")), false,
       kReconnect, 0},
      {"server status error", sessionResult(), server({QStringLiteral("status")}, QStringLiteral("error")), false, kReconnect, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AgentSetup setup;
    // Only the part that names the base workspace is replaced. If that is /a and the row's own is
    // /b, "/a" becomes "/b" and the spoiled "/a/" becomes "/b/", so the row with the wrong
    // workspace stays wrong.
    const QJsonObject statusFor = edited(row.status, {QStringLiteral("workspaceCwd")},
                                         row.status.value(QStringLiteral("workspaceCwd")).toString().replace(base.workspace, setup.workspace));
    setup.rules(QJsonObject{{QStringLiteral("session/new"), QJsonArray{response(row.session)}},
                            {QStringLiteral("voza/status/session/resources"), QJsonArray{response(statusFor)}}});
    VozaAgent agent;
    int disconnects = 0;
    agent.disconnected = [&] { ++disconnects; };
    // Connecting succeeds in every row, the ones with a fault included: the proof is made in
    // createSession(), from the answers to session/new and to the resources request.
    runSync(agent.connect(setup.options(row.verify)));
    std::optional<VozaAgentSession> session;
    const QString error = failureOf([&] { session = runSync(agent.createSession(setup.command)); });
    EXPECT_EQ(error, row.error);
    if (row.error.isEmpty()) {
      ASSERT_TRUE(session);
      // The session reports the limit the agent named, not the one asked for: 8,192 in the second
      // row, although the options are the same as in the first.
      EXPECT_EQ(*session, (VozaAgentSession{kSession, setup.workspace, QStringLiteral("model-a"), row.limit}));
      EXPECT_FALSE(leaseIsFree(setup.fixture.root));
    } else {
      // A failed proof gives up the whole connection: no transport is left, the owner is told
      // exactly once, and the lease is free before the test calls close().
      EXPECT_EQ(agent.transport(), nullptr);
      EXPECT_EQ(disconnects, 1);
      EXPECT_TRUE(leaseIsFree(setup.fixture.root));
    }
    runSync(agent.close());
  }
}

TEST(VozaAgent, DiscoveryInProgressIsPolledEvery25msUntilThe15sDeadline) {
  for (const bool completes : {true, false}) {
    SCOPED_TRACE(completes);
    AgentSetup setup;
    const QJsonObject waiting = resources(setup.workspace, QJsonArray{serverStatus(setup.command, QStringLiteral("in_progress"))});
    const QJsonObject ready = resources(setup.workspace, QJsonArray{serverStatus(setup.command)});
    // The second answer has no discoveryState at all. It must count as not yet finished, like
    // in_progress, and not as a failure.
    QJsonArray seq{QJsonArray{response(waiting)}, QJsonArray{response(edited(waiting, {QStringLiteral("mcp")},
        edited(waiting.value(QStringLiteral("mcp")).toObject(), {QStringLiteral("servers")},
               QJsonArray{edited(serverStatus(setup.command), {QStringLiteral("discoveryState")}, {}, true)})))}};
    // The last entry of the sequence goes on answering once the others are used up, so "waiting"
    // in this place means that discovery never completes.
    seq.append(QJsonArray{response(completes ? ready : waiting)});
    setup.rules(QJsonObject{{QStringLiteral("session/new"), QJsonArray{response(sessionResult())}},
                            {QStringLiteral("voza/status/session/resources"), QJsonObject{{QStringLiteral("seq"), seq}}}});
    ManualClock clock;
    VozaAgent agent(clock);
    runSync(agent.connect(setup.options()));
    bool done = false;
    QString error;
    // The lambda captures nothing and receives everything as parameters. A coroutine copies its
    // parameters into its frame, whereas captures would be lost with the lambda object. The
    // pointers still require agent, done and error to outlive the run.
    auto run = [](VozaAgent* a, VozaMCPCommand c, bool* d, QString* e) -> QCoro::Task<> {
      try {
        QCoro::Task<VozaAgentSession> creating = a->createSession(c);
        co_await std::move(creating);
      } catch (const std::exception& failure) {
        *e = QString::fromUtf8(failure.what());
      }
      *d = true;
    };
    spawn(run(&agent, setup.command, &done, &error));
    int polls = 0;
    // The bound of 700 lies above the 600 rounds expected, so a client that never gave up would
    // end the loop and fail the checks instead of hanging.
    while (!done && polls < 700) {
      // Moves the clock only while the client sleeps between two polls. An advance during a
      // request would pass before the next sleep begins, and the rounds would no longer match the
      // polls.
      pumpUntil([&] { return done || clock.sleeperCount() == 1; });
      if (done) break;
      clock.advance(std::chrono::milliseconds(25));
      ++polls;
    }
    if (completes) {
      EXPECT_EQ(error, QString());
      // The first two answers are unfinished and each is followed by one sleep; the third
      // completes discovery. That makes two advances of 25 ms.
      EXPECT_EQ(polls, 2);
    } else {
      EXPECT_EQ(error, kReconnect);
      // 600 advances of 25 ms are 15,000 ms, so the client gives up exactly at its deadline and
      // not one poll later.
      EXPECT_EQ(polls, 600);
    }
    runSync(agent.close());
  }
}

TEST(VozaAgent, ConnectFailuresLeaveNoTransport) {
  AgentSetup setup;
  VozaAgent agent;
  VozaAgent::ConnectOptions options = setup.options();
  // This launcher exits at once without starting the agent, and although its exit code is 0 the
  // connect has to fail.
  options.launcher = writeScript(QStringLiteral("launcher"), "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(failureOf([&] { runSync(agent.connect(options)); }), kReconnect);
  EXPECT_EQ(agent.transport(), nullptr);
  EXPECT_TRUE(leaseIsFree(setup.fixture.root));
  // Without a connection nothing else starts.
  EXPECT_EQ(failureOf([&] { runSync(agent.createSession(setup.command)); }), kReconnect);

  // A second connect while one is under way is refused; the first goes on.
  bool done = false;
  QString error;
  // Parameters instead of captures again, because the coroutine goes on after this statement; the
  // options are copied into its frame.
  auto run = [](VozaAgent* a, VozaAgent::ConnectOptions o, bool* d, QString* e) -> QCoro::Task<> {
    try {
      QCoro::Task<> connecting = a->connect(o);
      co_await std::move(connecting);
    } catch (const std::exception& failure) {
      *e = QString::fromUtf8(failure.what());
    }
    *d = true;
  };
  // The task runs up to its first wait within this call, so the first connect is already under way
  // when the next line tries a second one.
  spawn(run(&agent, setup.options(), &done, &error));
  EXPECT_EQ(failureOf([&] { runSync(agent.connect(setup.options())); }), kReconnect);
  pumpUntil([&] { return done; });
  EXPECT_EQ(error, QString());
  // The refused attempt has not disturbed the first: it finished without an error and its
  // transport is in place.
  EXPECT_NE(agent.transport(), nullptr);
  // A new connect abandons the old connection and its lease first.
  runSync(agent.connect(setup.options()));
  EXPECT_NE(agent.transport(), nullptr);
  // There is one lease for the root, so the new connection could only take it after the old one
  // had let go. It is held now and becomes free with close().
  EXPECT_FALSE(leaseIsFree(setup.fixture.root));
  runSync(agent.close());
  EXPECT_TRUE(leaseIsFree(setup.fixture.root));
}

TEST(VozaAgent, MCPCommandWire) {
  const QString exe = QStringLiteral(SYLVARIN_MCP_PROXY_PATH);
  struct Row {
    const char* name;
    VozaMCPCommand command;
    bool accepted;
  };
  // The rows mark the limits from both sides: a name of 1 to 100 bytes without dots or non-ASCII
  // letters, at most 16 arguments, and at most 4,096 bytes for each, with no NUL. /dev/null exists
  // but cannot be executed, so existing is not enough for the executable.
  const std::vector<Row> rows = {
      {"100-byte name", {QString(100, QLatin1Char('n')), exe, {}}, true},
      {"101-byte name", {QString(101, QLatin1Char('n')), exe, {}}, false},
      {"empty name", {QString(), exe, {}}, false},
      {"dot in the name", {QStringLiteral("a.b"), exe, {}}, false},
      {"non-ASCII letter", {QStringLiteral("v\u00e9"), exe, {}}, false},
      {"16 arguments", {QStringLiteral("v"), exe, QStringList(16, QStringLiteral("a"))}, true},
      {"17 arguments", {QStringLiteral("v"), exe, QStringList(17, QStringLiteral("a"))}, false},
      {"argument of 4,096 bytes", {QStringLiteral("v"), exe, {QString(4096, QLatin1Char('a'))}}, true},
      {"argument of 4,097 bytes", {QStringLiteral("v"), exe, {QString(4097, QLatin1Char('a'))}}, false},
      {"argument with a NUL", {QStringLiteral("v"), exe, {QStringLiteral("a") + QChar(0)}}, false},
      {"not executable", {QStringLiteral("v"), QStringLiteral("/dev/null"), {}}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.accepted) {
      const QJsonObject wire = row.command.wire();
      EXPECT_EQ(wire.value(QStringLiteral("command")).toString(), row.command.executable);
      // The environment is sent as an empty list, so the command adds no variables of its own.
      EXPECT_EQ(wire.value(QStringLiteral("env")).toArray().size(), 0);
      EXPECT_EQ(wire.value(QStringLiteral("args")).toArray().size(), row.command.arguments.size());
    } else {
      // A command out of bounds throws when its wire form is built, before there is any message to
      // send.
      EXPECT_THROW(row.command.wire(), VozaError);
    }
  }
}

// A prompt whose agent asks for permission, then reports the answer it got.
QJsonObject permissionRules(const QString& requestParams, const QString& stop = QStringLiteral("end_turn")) {
  // The order matters: the agent asks, waits for one message with $RECV, reports it with $ECHO,
  // and only then ends the turn. A client that left the request unanswered would keep the agent
  // waiting, and prompt() would not return.
  return QJsonObject{
      {QStringLiteral("session/prompt"),
       QJsonArray{QStringLiteral("{\"jsonrpc\":\"2.0\",\"id\":\"p-1\",\"method\":\"session/request_permission\",\"params\":%1}\n")
                      .arg(requestParams),
                  QStringLiteral("$RECV"), QStringLiteral("$ECHO"),
                  QStringLiteral("{\"jsonrpc\":\"2.0\",\"id\":$ID,\"result\":{\"stopReason\":\"%1\"}}\n").arg(stop)}}};
}

// Offers exactly two options, "allow" and "reject"; the tests depend on "always" not being among
// them. Another session id turns this into a request that the client must not show to its owner.
QString permissionParams(const QString& session = kSession) {
  return QStringLiteral(
             "{\"sessionId\":\"%1\",\"toolCall\":{\"toolCallId\":\"c1\",\"title\":\"Use tool\"},\"options\":[{\"optionId\":"
             "\"allow\",\"kind\":\"allow_once\"},{\"optionId\":\"reject\",\"kind\":\"reject_once\"}]}")
      .arg(session);
}

// The update callback holds this, so a Ready must stay where it was built and must not be copied
// or moved. setup comes before agent so that it exists first and is destroyed after it.
struct Ready {
  AgentSetup setup;
  VozaAgent agent;
  VozaAgentSession session;
  std::vector<QJsonObject> updates;
  explicit Ready(const QJsonObject& promptRules) {
    QJsonObject rules = promptRules;
    // Inserted after the caller's rules and therefore replacing any rule of the same name: the
    // session is always the valid one, and the tests using Ready can concentrate on the prompt.
    rules.insert(QStringLiteral("session/new"), QJsonArray{response(sessionResult())});
    rules.insert(QStringLiteral("voza/status/session/resources"),
                 QJsonArray{response(resources(setup.workspace, QJsonArray{serverStatus(setup.command)}))});
    setup.rules(rules);
    agent.update = [this](const QString& id, const QJsonObject& update) {
      // Checked for each update in every test that uses Ready, so an update passed on under
      // another session id fails there too.
      EXPECT_EQ(id, kSession);
      updates.push_back(update);
    };
    runSync(agent.connect(setup.options()));
    session = runSync(agent.createSession(setup.command));
  }
  // Finds the first message that the agent reported back. Without one it returns an empty object,
  // whose missing id makes the comparisons in the tests fail.
  QJsonObject received() const {
    for (const QJsonObject& update : updates) {
      if (update.contains(QStringLiteral("received"))) return update.value(QStringLiteral("received")).toObject();
    }
    return {};
  }
};

TEST(VozaAgent, PermissionAnswers) {
  // The outcome is nested: an outer member named outcome holds an object with its own outcome. An
  // answer without the outer object is malformed, which one of the rows uses.
  const QJsonObject cancelled{{QStringLiteral("outcome"), QJsonObject{{QStringLiteral("outcome"), QStringLiteral("cancelled")}}}};
  auto selected = [](const QString& option) {
    return QJsonObject{{QStringLiteral("outcome"), QJsonObject{{QStringLiteral("outcome"), QStringLiteral("selected")},
                                                               {QStringLiteral("optionId"), option}}}};
  };
  struct Row {
    const char* name;
    QString params;
    bool install;
    std::optional<QJsonObject> answer;  // none: answered after the prompt
    QJsonObject sent;
    bool reachesCallback;
  };
  // An answer is passed on unchanged when it selects an option that was offered. The other rows
  // all send "cancelled", even when the owner's answer was malformed or nobody was asked, so the
  // agent gets a reply in each case.
  const std::vector<Row> rows = {
      {"offered option", permissionParams(), true, selected(QStringLiteral("allow")), selected(QStringLiteral("allow")), true},
      {"option not offered", permissionParams(), true, selected(QStringLiteral("always")), cancelled, true},
      {"inner outcome cancelled", permissionParams(), true, cancelled, cancelled, true},
      {"no outcome object", permissionParams(), true, QJsonObject{{QStringLiteral("x"), 1}}, cancelled, true},
      {"no permission callback", permissionParams(), false, std::nullopt, cancelled, false},
      {"other session", permissionParams(QStringLiteral("00000000-0000-4000-8000-000000000000")), true, std::nullopt, cancelled,
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Ready ready(permissionRules(row.params));
    int asked = 0;
    if (row.install) {
      const std::optional<QJsonObject> answer = row.answer;
      ready.agent.permission = [&asked, answer](const QJsonObject& params, VozaAgent::Answer reply) {
        ++asked;
        EXPECT_EQ(params.value(QStringLiteral("toolCall")).toObject().value(QStringLiteral("toolCallId")).toString(),
                  QStringLiteral("c1"));
        // Answers from within the callback, which the client has to support: the request must
        // already be registered when the owner is asked.
        if (answer) reply(*answer);
      };
    }
    // The turn ends normally in all rows. A refused permission is an answer to the agent and no
    // failure of the prompt.
    EXPECT_EQ(runSync(ready.agent.prompt(ready.session, QStringLiteral("hello"))), QStringLiteral("end_turn"));
    EXPECT_EQ(asked, row.reachesCallback ? 1 : 0);
    const QJsonObject received = ready.received();
    // The reply must carry the id of the agent's request, or the agent could not tell what was
    // answered.
    EXPECT_EQ(received.value(QStringLiteral("id")).toString(), QStringLiteral("p-1"));
    EXPECT_EQ(compact(received.value(QStringLiteral("result")).toObject()), compact(row.sent));
    runSync(ready.agent.close());
  }
}

TEST(VozaAgent, LateAnswerFindsTheRequestCancelledAndSendsNothingMore) {
  // The agent asks, then ends the turn itself once it got its answer; the
  // owner's late answer must not produce a second reply.
  Ready ready(permissionRules(permissionParams()));
  // Declared outside the callback so that the answer function can be used after the prompt is
  // over, as an owner with a slow dialog would do.
  VozaAgent::Answer kept;
  int ended = 0;
  ready.agent.permissionsEnded = [&] { ++ended; };
  ready.agent.permission = [&](const QJsonObject&, VozaAgent::Answer reply) {
    kept = reply;
    ready.agent.cancel();  // the owner stops the turn while the sheet is up
  };
  EXPECT_EQ(runSync(ready.agent.prompt(ready.session, QStringLiteral("x"))), QStringLiteral("end_turn"));
  EXPECT_EQ(compact(ready.received().value(QStringLiteral("result")).toObject()),
            QStringLiteral("{\"outcome\":{\"outcome\":\"cancelled\"}}"));
  ASSERT_TRUE(kept);
  kept(QJsonObject{{QStringLiteral("outcome"), QJsonObject{{QStringLiteral("outcome"), QStringLiteral("selected")},
                                                           {QStringLiteral("optionId"), QStringLiteral("allow")}}}});
  // The late answer is accepted without an error and changes nothing: no request is left waiting,
  // and the earlier "cancelled" stays the only reply reported.
  EXPECT_EQ(ready.agent.pendingPermissionCount(), 0);
  EXPECT_GE(ended, 2);  // cancel() and the end of the prompt
  // cancel() outside a prompt sends nothing and still tells permissionsEnded.
  const int before = ended;
  ready.agent.cancel();
  // Exactly one more notice, although nothing was pending, so an owner can rely on the callback to
  // close its dialog whatever the state.
  EXPECT_EQ(ended, before + 1);
  runSync(ready.agent.close());
}

TEST(VozaAgent, SeventeenthConcurrentRequestIsCancelledAtOnce) {
  QJsonArray lines;
  // The ids run from 100 to 116. All 17 requests are sent before the agent reads anything, so they
  // are open at the same time.
  for (int i = 0; i < 17; ++i) {
    lines.append(QStringLiteral("{\"jsonrpc\":\"2.0\",\"id\":%1,\"method\":\"session/request_permission\",\"params\":%2}\n")
                     .arg(100 + i)
                     .arg(permissionParams()));
  }
  lines.append(QStringLiteral("$RECV"));
  lines.append(QStringLiteral("$ECHO"));
  lines.append(QStringLiteral("{\"jsonrpc\":\"2.0\",\"id\":$ID,\"result\":{\"stopReason\":\"end_turn\"}}\n"));
  Ready ready(QJsonObject{{QStringLiteral("session/prompt"), lines}});
  int asked = 0;
  // Counts and never answers, which keeps the first 16 requests pending and leaves no room for the
  // 17th.
  ready.agent.permission = [&](const QJsonObject&, VozaAgent::Answer) { ++asked; };
  EXPECT_EQ(runSync(ready.agent.prompt(ready.session, QStringLiteral("x"))), QStringLiteral("end_turn"));
  EXPECT_EQ(asked, 16);
  // The first reply the agent saw is the 17th request's immediate refusal.
  EXPECT_EQ(ready.received().value(QStringLiteral("id")).toInt(), 116);
  runSync(ready.agent.close());
}

TEST(VozaAgent, UpdatesOnlyForTheCurrentSession) {
  const QString update = QStringLiteral("{\"jsonrpc\":\"2.0\",\"method\":\"session/update\",\"params\":%1}\n");
  // Four messages must be dropped: one for another session, one without an update, one whose
  // update is a string and one with another method. The valid one follows them, so once it has
  // arrived the others have had their turn and a single update proves that they were ignored.
  Ready ready(QJsonObject{
      {QStringLiteral("session/prompt"),
       QJsonArray{update.arg(QStringLiteral("{\"sessionId\":\"other\",\"update\":{\"n\":1}}")),
                  update.arg(QStringLiteral("{\"sessionId\":\"%1\"}").arg(kSession)),
                  update.arg(QStringLiteral("{\"sessionId\":\"%1\",\"update\":\"text\"}").arg(kSession)),
                  QStringLiteral("{\"jsonrpc\":\"2.0\",\"method\":\"other/update\",\"params\":{\"sessionId\":\"%1\",\"update\":{}}}\n").arg(kSession),
                  update.arg(QStringLiteral("{\"sessionId\":\"%1\",\"update\":{\"sessionUpdate\":\"agent_message_chunk\",\"n\":2}}").arg(kSession)),
                  QStringLiteral("{\"jsonrpc\":\"2.0\",\"id\":$ID,\"result\":{\"stopReason\":\"max_tokens\"}}\n")}}});
  EXPECT_EQ(runSync(ready.agent.prompt(ready.session, QStringLiteral("x"))), QStringLiteral("max_tokens"));
  // The result of the prompt can be there before the update has been passed on, so the test waits
  // for the update separately.
  pumpUntil([&] { return !ready.updates.empty(); });
  ASSERT_EQ(ready.updates.size(), 1u);
  EXPECT_EQ(ready.updates[0].value(QStringLiteral("n")).toInt(), 2);
  runSync(ready.agent.close());
}

TEST(VozaAgent, UnknownStopReasonDropsTheConnection) {
  Ready ready(QJsonObject{{QStringLiteral("session/prompt"),
                           QJsonArray{QStringLiteral("{\"jsonrpc\":\"2.0\",\"id\":$ID,\"result\":{\"stopReason\":\"done\"}}\n")}}});
  // A stop reason the client does not know counts as an invalid response, here the text "done". It
  // is not handed to the caller.
  EXPECT_EQ(failureOf([&] { runSync(ready.agent.prompt(ready.session, QStringLiteral("x"))); }), kInvalid);
  EXPECT_EQ(ready.agent.transport(), nullptr);
  EXPECT_FALSE(ready.agent.session());
  EXPECT_TRUE(leaseIsFree(ready.setup.fixture.root));
  // The caller still holds the old session value, but the session went with the connection, so
  // using it again gives the reconnect text.
  EXPECT_EQ(failureOf([&] { runSync(ready.agent.prompt(ready.session, QStringLiteral("x"))); }), kReconnect);
}

TEST(VozaAgent, CloseDuringAPromptFailsItWithTheTransportsError) {
  // An empty rule: the agent takes the prompt and never answers, so closing is the one thing that
  // can end it here.
  Ready ready(QJsonObject{{QStringLiteral("session/prompt"), QJsonArray()}});
  bool done = false;
  QString error;
  auto run = [](VozaAgent* a, VozaAgentSession s, bool* d, QString* e) -> QCoro::Task<> {
    try {
      QCoro::Task<QString> turn = a->prompt(s, QStringLiteral("x"));
      co_await std::move(turn);
    } catch (const std::exception& failure) {
      *e = QString::fromUtf8(failure.what());
    }
    *d = true;
  };
  spawn(run(&ready.agent, ready.session, &done, &error));
  // Closing earlier could hit the client before the turn has begun and would test something else.
  pumpUntil([&] { return ready.agent.isPrompting(); });
  runSync(ready.agent.close());
  pumpUntil([&] { return done; });
  EXPECT_EQ(error, kReconnect);
  // The flag must be cleared on the failure path as well; if it stayed set, the client would look
  // busy for good.
  EXPECT_FALSE(ready.agent.isPrompting());
}

}  // namespace
}  // namespace sylvarin::testing
