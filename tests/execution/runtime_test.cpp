/*
 * Drives the execution runtime through its life: a warm model connection, the start of an
 * assignment, prompts, approvals, pauses and retirement. A test usually closes a gate in one of
 * the fakes to hold an asynchronous step, pumps the event loop until the log shows that step,
 * acts, and then releases the gate. Results are read from the shared log, from the callbacks the
 * harness recorded and from the files in the run folder. Where work is asynchronous, the pumping
 * between steps is what lets it move on, so removing it can change which case is tested.
 */
#include "execution/runtime_harness.h"

#include "cloud/sylvarin_error.h"
#include "cloud/voza_error.h"
#include "platform/run_sync.h"

#include <gtest/gtest.h>

#include <QFileInfo>

#include <sys/stat.h>

using namespace std::chrono_literals;

namespace sylvarin::testing {
namespace {

// These four are the general sentences a prompt can end with: for a failed upstream without a
// reason, a refused tool source, an interrupted local command and a refused context. They are
// compared word for word, so a change of wording in the runtime has to be repeated here.
const QString upstreamText = QStringLiteral("The AI response was interrupted. Review this conversation before retrying.");
const QString sourceText = QStringLiteral(
    "The task failed because an operation could not be confirmed. Review the conversation before continuing.");
const QString interruptedText = QStringLiteral(
    "A local command was interrupted by the owner. Review its retained result before continuing.");
const QString refusedText = QStringLiteral(
    "The agent no longer has the complete original context. Review this conversation before continuing.");

unsigned modeOf(const QString& path) {
  struct stat st {};
  if (::stat(path.toLocal8Bit().constData(), &st) != 0) return 0;
  // The mask drops the file type and keeps the permission, set-id and sticky bits: a directory
  // with st_mode 040700 gives 0700. A missing path gives 0, which matches none of the expected
  // modes.
  return st.st_mode & 07777;
}

// ---- warm model connection ------------------------------------------------

TEST(ExecutionRuntimeWarm, LivesThirtySecondsFromCreationAndIsNotExtended) {
  RuntimeHarness h;
  h.runtime->prepareModelConnection();
  ASSERT_TRUE(h.runtime->prepared());
  EXPECT_EQ(h.runtime->prepared()->approved, RuntimeHarness::nativeNames());
  // Lets queued work run before the clock moves.
  pump();
  h.clock.advance(20s);
  h.runtime->prepareModelConnection();  // warm: changes nothing
  EXPECT_EQ(h.agents.size(), 1u);
  // 20 s and 9.999 s make 29.999 s since creation, so the preparation is still there. The last
  // millisecond reaches 30 s and ends it. Had the second call restarted the time, it would have
  // lived until 50 s.
  h.clock.advance(9999ms);
  pump();
  EXPECT_TRUE(h.runtime->prepared());
  EXPECT_FALSE(h.log->has(QStringLiteral("agent1.close")));
  h.clock.advance(1ms);
  // The bridge's stopped entry comes last in this retirement, so waiting for it makes both entries
  // compared below present.
  ASSERT_TRUE(pumpUntil([&] { return h.log->has(QStringLiteral("bridge1.stopped")); }));
  EXPECT_FALSE(h.runtime->prepared());
  EXPECT_LT(h.log->indexOf(QStringLiteral("agent1.close")), h.log->indexOf(QStringLiteral("bridge1.stop")));
}

TEST(ExecutionRuntimeWarm, ATakenPreparationIsNotExpired) {
  RuntimeHarness h;
  h.runtime->prepareModelConnection();
  pump();
  auto host = h.host();
  ASSERT_TRUE(h.startNow(host));
  // Twice the life of an unused preparation. The start has taken agent1 over, so the expiry must
  // not close it under the running assignment.
  h.clock.advance(60s);
  pump();
  EXPECT_FALSE(h.log->has(QStringLiteral("agent1.close")));
  EXPECT_TRUE(h.runtime->current());
}

TEST(ExecutionRuntimeWarm, MakesNothingWhileRunningOrWithoutConfiguration) {
  RuntimeHarness h;
  auto host = h.host();
  ASSERT_TRUE(h.startNow(host));
  // With an assignment current there is nothing to warm up: neither a preparation nor a timer for
  // its expiry may appear.
  h.runtime->prepareModelConnection();
  EXPECT_FALSE(h.runtime->prepared());
  EXPECT_FALSE(h.runtime->hasPreparationExpiry());

  // The second case is a closed runtime. The count of agents stays at the one the start made, and
  // no sleeper is left on the clock.
  runSync(h.runtime->close());
  h.runtime->prepareModelConnection();
  EXPECT_FALSE(h.runtime->prepared());
  EXPECT_EQ(h.agents.size(), 1u);
  EXPECT_EQ(h.clock.sleeperCount(), 0u);
}

TEST(ExecutionRuntimeWarm, AgentGetsTheBridgesEndpointAndEachProviderItsUpstream) {
  struct Row {
    const char* name;
    VozaModelProvider provider;
    bool vextrel;
  };
  // The custom provider is reached over HTTPS, the other through a command. This difference
  // decides the bridge's upstream and whether the agent has to verify its context limit.
  const Row rows[] = {{"custom", VozaModelProvider::custom(QStringLiteral("provider-key")), false},
                      {"vextrel", VozaModelProvider::vextrel(QStringLiteral("print('relay')")), true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RuntimeHarness h(row.provider);
    h.runtime->prepareModelConnection();
    // The options exist only once the set-up has reached the agent's connect, which happens after
    // the call above has returned.
    ASSERT_TRUE(pumpUntil([&] { return h.agents[0]->lastOptions.has_value(); }));
    const VozaAgent::ConnectOptions& options = *h.agents[0]->lastOptions;
    // The agent is given the bridge's local address and key in place of the configured service
    // address and provider key. The model and workspace pass through unchanged.
    EXPECT_EQ(options.configuration.serviceURL, QStringLiteral("http://127.0.0.1:4321/v1"));
    EXPECT_EQ(options.key, QStringLiteral("bridge-key"));
    EXPECT_EQ(options.configuration.model, QStringLiteral("model-x"));
    EXPECT_EQ(options.configuration.workspace, h.workspace);
    EXPECT_TRUE(options.hostTools);
    EXPECT_EQ(options.verifyContextLimit, row.vextrel);
    // The limit is the same number for both providers; only the demand to verify it differs.
    EXPECT_EQ(options.contextLimit, 131072);
    EXPECT_EQ(options.approvedMCPTools, RuntimeHarness::nativeNames());
    EXPECT_EQ(*h.bridges[0]->root, h.root + QStringLiteral("/model-relay"));
    EXPECT_EQ(h.bridges[0]->https, !row.vextrel);
    EXPECT_EQ(h.bridges[0]->command.has_value(), row.vextrel);
  }
}

TEST(ExecutionRuntimeWarm, ASetupFailureStaysInItsTaskAndFailsTheStart) {
  RuntimeHarness h;
  h.onMake = [](FakeAgent& agent, FakeBridge&) {
    agent.connectError = std::make_exception_ptr(VozaError::invalidConnection());
  };
  // The error has no reader until a start waits for it.
  h.runtime->prepareModelConnection();
  pump();
  // The failed preparation stays in place with its set-up finished. The error is kept in that
  // task, and the start below takes the preparation over and fails with it.
  ASSERT_TRUE(h.runtime->prepared());
  EXPECT_TRUE(h.runtime->prepared()->setup.isFinished());
  auto host = h.host();
  Running<VozaAgentSession> start(h.runtime->start(std::shared_ptr<ExecutionToolHost>(host),
                                                   RuntimeHarness::artifact(), std::nullopt));
  // The start can report its error before the clean-up is over, so the test waits for the bridge
  // as well before it looks at the host and the current assignment.
  ASSERT_TRUE(pumpUntil([&] { return start.done() && h.log->has(QStringLiteral("bridge1.stopped")); }));
  EXPECT_EQ(start.errorText(), QStringLiteral("Reconnect the local agent."));
  EXPECT_FALSE(h.runtime->current());
  EXPECT_TRUE(host->retired);
}

TEST(ExecutionRuntimeWarm, ASetUpWaitsForTheRetirementInProgress) {
  RuntimeHarness h;
  h.runtime->prepareModelConnection();
  pump();
  // Holds the first agent's close, and with it the whole first retirement, open.
  h.agents[0]->closeGate.close();
  h.runtime->beginRetirement();
  pump();
  h.runtime->prepareModelConnection();
  pump();
  // The second pair of parts is made at once; only their set-up waits. That is why bridge2 exists
  // here without having started.
  ASSERT_EQ(h.bridges.size(), 2u);
  EXPECT_FALSE(h.log->has(QStringLiteral("bridge2.start")));
  h.agents[0]->closeGate.release();
  ASSERT_TRUE(pumpUntil([&] { return h.agents[1]->running; }));
  EXPECT_LT(h.log->indexOf(QStringLiteral("bridge1.stopped")), h.log->indexOf(QStringLiteral("bridge2.start")));
}

TEST(ExecutionRuntimeWarm, APreparationCancelledWhileItsAgentStartsStopsThatAgent) {
  RuntimeHarness h;
  // The connect is logged and then held, which leaves a moment where the agent is being started
  // and the set-up has not gone on yet.
  h.onMake = [](FakeAgent& agent, FakeBridge&) { agent.connectGate.close(); };
  h.runtime->prepareModelConnection();
  ASSERT_TRUE(pumpUntil([&] { return h.log->has(QStringLiteral("agent1.connect")); }));
  // Cancelled without closing the agent first: the set-up itself must stop
  // the program its connect just started.
  h.runtime->prepared()->cancelled = true;
  h.agents[0]->connectGate.release();
  pump();
  EXPECT_FALSE(h.agents[0]->running);
  EXPECT_TRUE(h.log->has(QStringLiteral("agent1.close")));
}

// ---- starting ---------------------------------------------------------

TEST(ExecutionRuntimeStart, RefusesABadArtifactIdOrASecondStartAndWritesNothing) {
  RuntimeHarness h;
  // An id must be a lower-case UUID without braces. The first and third values name the same UUID
  // as the valid one and are still refused, so one run cannot get two folder names.
  for (const QString& id : {RuntimeHarness::artifact().toUpper(), QStringLiteral("not-a-uuid"),
                            QStringLiteral("{0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d}")}) {
    SCOPED_TRACE(id.toStdString());
    Running<VozaAgentSession> start(h.runtime->start(std::shared_ptr<ExecutionToolHost>(h.host()), id, std::nullopt));
    // No pumping comes before this check: a refused id ends the start at once, before a folder or
    // a part is made.
    ASSERT_TRUE(start.done());
    EXPECT_EQ(start.errorText(), QStringLiteral("Reconnect the local agent."));
  }
  EXPECT_FALSE(QFileInfo::exists(h.root + QStringLiteral("/WorkspaceRuns")));
  EXPECT_TRUE(h.agents.empty());

  // A valid start now makes an assignment current, and the next one fails for that reason although
  // its id is good.
  ASSERT_TRUE(h.startNow(h.host()));
  Running<VozaAgentSession> second(
      h.runtime->start(std::shared_ptr<ExecutionToolHost>(h.host()), RuntimeHarness::artifact(), std::nullopt));
  EXPECT_EQ(second.errorText(), QStringLiteral("Reconnect the local agent."));
}

TEST(ExecutionRuntimeStart, WritesTheRunFilesForEachProvider) {
  struct Row {
    const char* name;
    VozaModelProvider provider;
    const char* authority;
  };
  // The authority written to session.json depends on the provider, while the reported limit is
  // 131072 in both rows.
  const Row rows[] = {{"custom", VozaModelProvider::custom(QStringLiteral("k")), "voza-runtime-assumption"},
                      {"vextrel", VozaModelProvider::vextrel(QStringLiteral("s")), "verified-private-model"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RuntimeHarness h(row.provider);
    auto host = h.host();
    // Seconds, as in created_at. One second is taken off so that the strict comparison below also
    // holds when the file is written within the same instant or its time is rounded.
    const double before = QDateTime::currentMSecsSinceEpoch() / 1000.0 - 1;
    ASSERT_TRUE(h.startNow(host));
    const QString folder = h.runFolder(*host);
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(h.root + QStringLiteral("/WorkspaceRuns/") + host->id), 0700u);
    const QJsonObject assignment = readJson(folder + QStringLiteral("/assignment.json"));
    // QJsonObject returns its keys sorted, so this comparison does not depend on the order in
    // which they were inserted.
    EXPECT_EQ(assignment.keys(), (QStringList{"created_at", "execution_id", "workspace"}));
    EXPECT_GT(assignment.value(QStringLiteral("created_at")).toDouble(), before);
    EXPECT_EQ(assignment.value(QStringLiteral("execution_id")).toString(), host->id);
    EXPECT_EQ(assignment.value(QStringLiteral("workspace")).toString(), h.workspace);
    // Read as bytes and not through readJson, so that the compact form and the key order are
    // checked too, and a further key would be noticed.
    QFile raw(folder + QStringLiteral("/session.json"));
    ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
    EXPECT_EQ(raw.readAll(), QStringLiteral("{\"context_limit_authority\":\"%1\",\"execution_id\":\"%2\","
                                            "\"reported_context_limit\":131072,\"voza_session_id\":\"session-1\"}")
                                 .arg(QLatin1String(row.authority), host->id)
                                 .toUtf8());
    EXPECT_EQ(modeOf(folder + QStringLiteral("/session.json")), 0600u);
    // The bridge's diagnostics go to the same folder as the run files.
    EXPECT_EQ(h.bridges[0]->diagnostics, folder);
    ASSERT_TRUE(h.agents[0]->lastMCP);
    // The session's tool server is the configured proxy, and its one argument is a socket path.
    EXPECT_EQ(h.agents[0]->lastMCP->name, QStringLiteral("vezivud"));
    EXPECT_EQ(h.agents[0]->lastMCP->executable, QStringLiteral("/opt/proxy"));
    EXPECT_EQ(h.agents[0]->lastMCP->arguments, QStringList{QStringLiteral("/tmp/sylvarin-mcp.test/socket")});
  }
}

TEST(ExecutionRuntimeStart, KeepsAWarmAgentOnlyWhenItsToolsCoverTheAllowedOnes) {
  struct Row {
    const char* name;
    bool warm;
    bool extraTool;
    int connects;
  };
  // A warm agent was approved for the host's own tools. An allowed list within those keeps its
  // single connection; a name outside them needs a second connect. A fresh agent gets the right
  // list on its first connect.
  const Row rows[] = {{"warm, covered", true, false, 1},
                      {"warm, a tool beyond the host's own", true, true, 2},
                      {"fresh, started with exactly the allowed list", false, true, 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RuntimeHarness h;
    if (row.warm) h.runtime->prepareModelConnection();
    pump();
    auto host = h.host();
    // This name is not one of the native tools, so the approval of a warm agent does not cover it.
    if (row.extraTool) host->names.append(QStringLiteral("vezivud_lookup"));
    ASSERT_TRUE(h.startNow(host));
    EXPECT_EQ(h.agents[0]->connects, row.connects);
    QStringList allowed;
    for (const QString& name : host->names) allowed.append(VozaExecutionRuntime::toolPrefix + name);
    // Without the extra tool the warm agent keeps its wider approval of the native tools, which
    // differs from the two names allowed here. The lists are therefore compared only in the rows
    // where they must be equal.
    if (row.extraTool) {
      EXPECT_EQ(h.agents[0]->lastOptions->approvedMCPTools, allowed);
    }
  }
}

TEST(ExecutionRuntimeStart, AMalformedFirstInstructionFailsAndRetires) {
  // In turn: no message_id, no instruction, and a message_id that is a number instead of a string.
  const QJsonObject rows[] = {QJsonObject{{"instruction", "hi"}}, QJsonObject{{"message_id", "m1"}},
                              QJsonObject{{"message_id", 1}, {"instruction", "hi"}}};
  for (const QJsonObject& instruction : rows) {
    RuntimeHarness h;
    auto host = h.host();
    Running<VozaAgentSession> start(
        h.runtime->start(std::shared_ptr<ExecutionToolHost>(host), RuntimeHarness::artifact(), instruction));
    // The start's error and the host's retirement are separate events, so both are awaited.
    ASSERT_TRUE(pumpUntil([&] { return start.done() && host->retired; }));
    EXPECT_EQ(start.errorText(), QStringLiteral("The local agent returned an invalid response."));
    EXPECT_FALSE(h.runtime->current());
  }
  // Two string fields are enough for a valid instruction; the additional files key does not make
  // the start fail.
  RuntimeHarness h;
  ASSERT_TRUE(h.startNow(h.host(), QJsonObject{{"message_id", "m1"}, {"instruction", "hi"}, {"files", "x"}}));
}

TEST(ExecutionRuntimeStart, AGuardThatRefusedBeforehandStillCancels) {
  RuntimeHarness h;
  // The guard refuses inside the maker, before the runtime has seen it, so no handler of the
  // runtime can have been told. The start still has to end with an error and revoke the host.
  h.refuseGuards = true;
  auto host = h.host();
  Running<VozaAgentSession> start(
      h.runtime->start(std::shared_ptr<ExecutionToolHost>(host), RuntimeHarness::artifact(), std::nullopt));
  ASSERT_TRUE(pumpUntil([&] { return start.done(); }));
  EXPECT_FALSE(start.errorText().isEmpty());
  EXPECT_TRUE(host->revoked);
  EXPECT_FALSE(h.runtime->current());
}

TEST(ExecutionRuntimeStart, ARetirementDuringEachWaitCancelsAndLeavesNothingRunning) {
  // Each value names one step at which a start can be suspended. The loop holds the start there
  // and begins a retirement.
  enum class At { previousRetirement, bridgeStart, agentConnect, reconnect, session };
  const std::pair<const char*, At> rows[] = {{"previous retirement", At::previousRetirement},
                                             {"bridge start", At::bridgeStart},
                                             {"transport start", At::agentConnect},
                                             {"reconnect", At::reconnect},
                                             {"session", At::session}};
  for (const auto& [name, at] : rows) {
    SCOPED_TRACE(name);
    RuntimeHarness h;
    auto host = h.host();
    QString reached;
    // A first preparation is retired with its agent's close held, so the start has an unfinished
    // retirement to wait for.
    if (at == At::previousRetirement) {
      h.runtime->prepareModelConnection();
      pump();
      h.agents[0]->closeGate.close();
      h.runtime->beginRetirement();
      reached = QStringLiteral("agent1.close");
    }
    // The warm connect runs through an open gate first. The extra tool then forces a second
    // connect, and the gate is closed for that one below.
    if (at == At::reconnect) {
      h.runtime->prepareModelConnection();
      pump();
      host->names.append(QStringLiteral("vezivud_lookup"));
    }
    if (at == At::reconnect) {
      h.agents[0]->connectGate.close();
      reached = QStringLiteral("agent1.connect");
    }
    // Set after the warm preparations above, so it sees only parts made from here on. The
    // reference to reached stays valid because both live until the end of this round.
    h.onMake = [at, &reached](FakeAgent& agent, FakeBridge& bridge) {
      if (at == At::bridgeStart) {
        bridge.startGate.close();
        reached = QStringLiteral("bridge1.start");
      }
      if (at == At::agentConnect) {
        agent.connectGate.close();
        reached = QStringLiteral("agent1.connect");
      }
      if (at == At::session) {
        agent.sessionGate.close();
        reached = QStringLiteral("agent1.session");
      }
    };
    Running<VozaAgentSession> start(
        h.runtime->start(std::shared_ptr<ExecutionToolHost>(host), RuntimeHarness::artifact(), std::nullopt));
    // The warm connect has already logged agent1.connect, so the log cannot show that the second
    // one has begun. The count of connects can.
    if (at == At::reconnect) {
      ASSERT_TRUE(pumpUntil([&] { return h.agents[0]->connects == 2; }));
    }
    ASSERT_FALSE(start.done());
    ASSERT_TRUE(pumpUntil([&] { return reached.isEmpty() || h.log->has(reached) || start.done(); }));
    h.runtime->beginRetirement();
    // This gate holds the earlier retirement, which has to finish before the chain can. In the
    // other cases the test releases no gate: the start has to end while its step is held.
    if (at == At::previousRetirement) h.agents[0]->closeGate.release();
    ASSERT_TRUE(pumpUntil([&] { return start.done(); }));
    // Ending as cancelled is different from ending with an error; the error text is printed to
    // tell them apart when this fails.
    EXPECT_TRUE(start.cancelled()) << start.errorText().toStdString();
    ASSERT_TRUE(pumpUntil([&] { return h.runtime->retirement().isFinished(); }));
    EXPECT_FALSE(h.runtime->current());
    // Covers the retired first preparation as well as the parts the start made.
    for (const auto& agent : h.agents) EXPECT_FALSE(agent->running);
    for (const auto& bridge : h.bridges) EXPECT_FALSE(bridge->listening);
  }
}

// ---- prompting ----------------------------------------------------------

struct Started {
  // Declared before host, because host is initialised from h.
  RuntimeHarness h;
  std::shared_ptr<FakeToolHost> host;
  explicit Started(bool standard = true) : host(h.host()) {
    host->standard = standard;
    // EXPECT and not ASSERT, since a fatal assertion returns from its function and cannot be used
    // in a constructor.
    EXPECT_TRUE(h.startNow(host));
  }
  Running<QString> prompt(const QString& text = QStringLiteral("Do the task.")) {
    return Running<QString>(h.runtime->prompt(text));
  }
  QString outcome(const Running<QString>& running) {
    EXPECT_TRUE(pumpUntil([&] { return running.done(); }));
    // Folds the reply and the error into one string, so a table row can name its expected outcome
    // whether the prompt returned or threw.
    return running.state->value ? *running.state->value : running.errorText();
  }
};

TEST(ExecutionRuntimePrompt, TheOutcomeFollowsItsPrecedence) {
  // Separate bits, so that a row can combine them: upstream | refused is 9. The two Said values
  // raise the same kinds of failure as upstream and source, but with a reason attached.
  enum Condition { none = 0, upstream = 1, source = 2, interrupted = 4, refused = 8, upstreamSaid = 16, sourceSaid = 32 };
  struct Row {
    const char* name;
    bool threw;
    int conditions;
    bool accepted;
    QString expected;
  };
  const QString turnError = QStringLiteral("The turn failed.");
  // What the bridge heard from the model service replaces the general
  // sentence of a failed upstream, whatever the agent program made of it.
  const QString providerSaid =
      QStringLiteral("The model service refused the request (HTTP 400): The context is too long.");
  // The tool host's own reason for a source it could not pass on replaces
  // the general sentence of an unconfirmed operation.
  const QString hostSaid = QStringLiteral(
      "The full tool result exceeds this agent's input limit. Review this conversation before continuing.");
  // The rows add up to this order: an accepted end wins, then a failed upstream, then a refused
  // source or context, then the turn's own error, then the interruption, and last the agent's stop
  // reason. For example, a turn that threw and was interrupted ends with the turn's error, but one
  // that returned ends with the interruption's sentence.
  const Row rows[] = {
      {"returned, source with its reason", false, sourceSaid, false, hostSaid},
      {"threw, source with its reason", true, sourceSaid, false, hostSaid},
      {"returned, upstream with its reason", false, upstreamSaid, false, providerSaid},
      {"threw, upstream with its reason", true, upstreamSaid, false, providerSaid},
      {"threw, upstream with its reason and refused", true, upstreamSaid | refused, false, providerSaid},
      {"returned, upstream with its reason, accepted end", false, upstreamSaid, true, QStringLiteral("end_turn")},
      {"returned", false, none, false, QStringLiteral("end_turn")},
      {"returned, upstream", false, upstream, false, upstreamText},
      {"returned, source", false, source, false, sourceText},
      {"returned, interrupted", false, interrupted, false, interruptedText},
      {"returned, refused", false, refused, false, refusedText},
      {"returned, upstream and refused", false, upstream | refused, false, upstreamText},
      {"returned, source and interrupted", false, source | interrupted, false, sourceText},
      // The sentence of a failed turn does not look at the interruption, and
      // the interruption's own sentence is an error like any other.
      {"returned, interrupted and refused", false, interrupted | refused, false, refusedText},
      {"threw", true, none, false, turnError},
      {"threw, interrupted", true, interrupted, false, turnError},
      {"threw, upstream", true, upstream, false, upstreamText},
      {"threw, refused and interrupted", true, refused | interrupted, false, refusedText},
      {"returned, upstream, accepted end", false, upstream, true, QStringLiteral("end_turn")},
      {"returned cancelled, accepted end", false, none, true, QStringLiteral("end_turn")},
      {"threw, source, accepted end", true, source, true, QStringLiteral("end_turn")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Started s;
    FakeAgent& agent = *s.h.agents[0];
    if (row.threw) agent.promptError = std::make_exception_ptr(SylvarinError::message(turnError));
    // With the agent itself saying cancelled, an end_turn in these rows can only come from the
    // accepted end.
    if (row.accepted) agent.stopReason = QStringLiteral("cancelled");
    ModelContextGuard& guard = *s.h.guards[0];
    VozaExecutionRuntime& runtime = *s.h.runtime;
    auto host = s.host;
    const Row copy = row;
    // The conditions are raised while the prompt runs, so they count against this turn and not
    // against the start.
    agent.duringPrompt = [&guard, &runtime, host, copy, providerSaid, hostSaid] {
      if (copy.conditions & sourceSaid) guard.rejectToolSource(hostSaid);
      if (copy.conditions & upstream) guard.failUpstream();
      if (copy.conditions & upstreamSaid) guard.failUpstream(providerSaid);
      if (copy.conditions & source) guard.refuse(true);
      if (copy.conditions & refused) guard.refuse(false);
      if (copy.conditions & interrupted) runtime.current()->nativeInterrupted = true;
      host->accepted = copy.accepted;
    };
    EXPECT_EQ(s.outcome(s.prompt()), row.expected);
    // The metadata follows the failure, not the outcome. A turn that threw and had its end
    // accepted yields end_turn and still leaves the file; one that was merely cancelled with an
    // accepted end leaves none.
    const bool failed = row.threw || row.conditions != none;
    EXPECT_EQ(QFileInfo::exists(s.h.runFolder(*s.host) + QStringLiteral("/failure-metadata.json")), failed);
  }
}

TEST(ExecutionRuntimePrompt, FailureMetadataIsWrittenOnceWithItsCounters) {
  Started s;
  s.h.agents[0]->promptError = std::make_exception_ptr(SylvarinError::message(QStringLiteral("x")));
  EXPECT_EQ(s.outcome(s.prompt()), QStringLiteral("x"));
  const QString path = s.h.runFolder(*s.host) + QStringLiteral("/failure-metadata.json");
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray first = file.readAll();
  // The guard's three counters are 0 because this failure came from the agent alone. The status
  // comes from the bridge's metadata.
  EXPECT_EQ(first, QByteArray("{\"context_refused\":0,\"requested_output_budget\":4096,\"tool_source_unavailable\":0,"
                              "\"upstream_status\":500,\"upstream_unavailable\":0}"));
  EXPECT_EQ(modeOf(path), 0600u);

  // The second failure changes the bridge's status and also goes through the guard, so a file
  // written anew would differ from the first. Equal bytes therefore show that the first failure's
  // record was kept.
  s.h.bridges[0]->metadata[QStringLiteral("upstream_status")] = 502;
  ModelContextGuard& guard = *s.h.guards[0];
  s.h.agents[0]->duringPrompt = [&guard] { guard.failUpstream(); };
  EXPECT_EQ(s.outcome(s.prompt()), upstreamText);
  QFile again(path);
  ASSERT_TRUE(again.open(QIODevice::ReadOnly));
  EXPECT_EQ(again.readAll(), first);
}

TEST(ExecutionRuntimePrompt, RefusesWithoutARunningAssignment) {
  RuntimeHarness h;
  Running<QString> prompt(h.runtime->prompt(QStringLiteral("x")));
  EXPECT_EQ(prompt.errorText(), QStringLiteral("Reconnect the local agent."));
}

TEST(ExecutionRuntimePrompt, PreviewsReachTheOwnerOnlyWhileTheyCount) {
  enum class Case { current, olderRevision, nonStandard, afterRefusal };
  struct Row {
    const char* name;
    Case kind;
    std::vector<QString> expected;
  };
  // The leading empty text is sent as a prompt begins and clears the previous preview. The
  // older-prompt row has two of them, one for each prompt, and the text sent in between is
  // dropped.
  const Row rows[] = {{"current prompt", Case::current, {QString(), QStringLiteral("Hel"), QStringLiteral("Hello")}},
                      {"older prompt", Case::olderRevision, {QString(), QString()}},
                      {"non-standard policy", Case::nonStandard, {QString()}},
                      {"after a refusal", Case::afterRefusal, {QString(), QString()}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Started s(row.kind != Case::nonStandard);
    // Holds the prompt open, so that previews arrive while it is still running.
    s.h.agents[0]->promptGate.close();
    Running<QString> first = s.prompt();
    pump();
    // A copy, because the next prompt gives the bridge a callback of its own. The copy still
    // belongs to the first prompt, which the older-prompt case depends on.
    std::function<void(QString)> preview = s.h.bridges[0]->preview;
    // Under a non-standard policy the bridge gets no callback at all, so partial text has no way
    // to the owner.
    EXPECT_EQ(static_cast<bool>(preview), row.kind != Case::nonStandard);
    if (row.kind == Case::olderRevision) {
      s.h.agents[0]->promptGate.release();
      ASSERT_TRUE(pumpUntil([&] { return first.done(); }));
      s.h.agents[0]->promptGate.close();
      Running<QString> second = s.prompt();
      pump();
      preview(QStringLiteral("stale"));
      pump();
      s.h.agents[0]->promptGate.release();
      pumpUntil([&] { return second.done(); });
    } else {
      if (row.kind == Case::afterRefusal) {
        s.h.guards[0]->refuse(false);
        pump();
        // As the moment before the refusal's own handler ran: only the
        // guard's state filters the previews then.
        s.h.runtime->current()->cancelled = false;
      }
      if (preview) {
        preview(QStringLiteral("Hel"));
        preview(row.kind == Case::afterRefusal ? QString() : QStringLiteral("Hello"));
      }
      pump();
      s.h.agents[0]->promptGate.release();
      pumpUntil([&] { return first.done(); });
    }
    EXPECT_EQ(s.h.previewTexts(), row.expected);
  }
}

// ---- approvals ----------------------------------------------------------

TEST(ExecutionRuntimeApproval, OnlyAFreshAllowingAnswerRunsTheCommand) {
  const QJsonObject allow{{"outcome", QJsonObject{{"outcome", "selected"}, {"optionId", "native-allow-once"}}}};
  enum class Then { nothing, pause, retireFirst };
  struct Row {
    const char* name;
    QJsonObject reply;
    Then then;
    bool twice;
    bool expected;
    bool shown;
  };
  // Only the native-allow-once option in the nested form allows the command. A decline, an unknown
  // option, a cancellation and the same fields without the nesting all answer false.
  const Row rows[] = {
      {"allow", allow, Then::nothing, false, true, true},
      {"allow twice", allow, Then::nothing, true, true, true},
      {"decline", QJsonObject{{"outcome", QJsonObject{{"outcome", "selected"}, {"optionId", "native-decline"}}}},
       Then::nothing, false, false, true},
      {"other option", QJsonObject{{"outcome", QJsonObject{{"outcome", "selected"}, {"optionId", "allow_always"}}}},
       Then::nothing, false, false, true},
      {"cancelled", QJsonObject{{"outcome", QJsonObject{{"outcome", "cancelled"}}}}, Then::nothing, false, false,
       true},
      {"malformed", QJsonObject{{"outcome", "selected"}, {"optionId", "native-allow-once"}}, Then::nothing, false,
       false, true},
      {"after a pause", allow, Then::pause, false, false, true},
      {"asked after a retirement began", allow, Then::retireFirst, false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Started s;
    ASSERT_TRUE(s.host->approve);
    ExecutionToolHost::Approve approve = s.host->approve;
    // The approval function was copied above, so it can still be called once the retirement has
    // begun. That request is answered false without being shown to the owner.
    if (row.then == Then::retireFirst) s.h.runtime->beginRetirement();
    Running<bool> answer(approve(NativeCommandApproval{QStringLiteral("call-1"), QStringLiteral("/usr/bin/make"),
                                                       {QStringLiteral("-C"), QStringLiteral("a b")},
                                                       s.h.workspace}));
    pump();
    ASSERT_EQ(s.h.asked.size(), row.shown ? 1u : 0u);
    if (row.shown) {
      const RuntimeHarness::Asked& asked = s.h.asked[0];
      EXPECT_EQ(asked.origin, PermissionOrigin::runtime);
      // The program and its arguments are separate values, so the argument with a space remains
      // one argument. The compact form also pins the two options that the owner may choose from.
      EXPECT_EQ(QJsonDocument(asked.request).toJson(QJsonDocument::Compact),
                QStringLiteral("{\"options\":[{\"kind\":\"allow_once\",\"optionId\":\"native-allow-once\"},"
                               "{\"kind\":\"reject_once\",\"optionId\":\"native-decline\"}],\"toolCall\":"
                               "{\"arguments\":[\"-C\",\"a b\"],\"program\":\"/usr/bin/make\",\"title\":\"Run local "
                               "command?\",\"toolCallId\":\"call-1\",\"workspace\":\"%1\"}}")
                    .arg(s.h.workspace)
                    .toUtf8());
      // The pause comes between the question and the answer. The owner's later allow is then stale
      // and must not run the command.
      if (row.then == Then::pause) {
        s.h.runtime->pauseForInstruction();
        pump();
      }
      asked.reply(row.reply);
      // The first answer stands: a cancellation sent after an allow does not take it back.
      if (row.twice) asked.reply(QJsonObject{{"outcome", QJsonObject{{"outcome", "cancelled"}}}});
    }
    ASSERT_TRUE(pumpUntil([&] { return answer.done(); }));
    // Even a refused request completes with false and not with an error.
    ASSERT_TRUE(answer.state->value);
    EXPECT_EQ(*answer.state->value, row.expected);
  }
}

TEST(ExecutionRuntimeApproval, AgentRequestsCarryTheirOriginAndDieWithTheAssignment) {
  Started s;
  FakeAgent& agent = *s.h.agents[0];
  std::vector<QJsonObject> answers;
  // The title is the one used for the runtime's own command requests. The origin, and not the
  // text, is what tells the two apart.
  agent.permission(QJsonObject{{"toolCall", QJsonObject{{"title", "Run local command?"}}}},
                   [&answers](const QJsonObject& a) { answers.push_back(a); });
  ASSERT_EQ(s.h.asked.size(), 1u);
  EXPECT_EQ(s.h.asked[0].origin, PermissionOrigin::agent);
  const QJsonObject allow{{"outcome", QJsonObject{{"outcome", "selected"}, {"optionId", "allow"}}}};
  s.h.asked[0].reply(allow);
  ASSERT_EQ(answers.size(), 1u);
  // The owner's answer goes back to the agent unchanged.
  EXPECT_EQ(answers[0], allow);

  agent.permission(QJsonObject{}, [&answers](const QJsonObject& a) { answers.push_back(a); });
  ASSERT_EQ(s.h.asked.size(), 2u);
  s.h.runtime->beginCancellation();
  // The owner allows, but the assignment was cancelled in the meantime, so the agent receives
  // cancelled, and receives it exactly once.
  s.h.asked[1].reply(allow);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1].value("outcome").toObject().value("outcome").toString(), QStringLiteral("cancelled"));
  // Once cancelled, nothing more reaches the owner.
  agent.permission(QJsonObject{}, [&answers](const QJsonObject& a) { answers.push_back(a); });
  EXPECT_EQ(s.h.asked.size(), 2u);
  // The third request is still answered, without the owner being asked, so the agent is not left
  // waiting.
  EXPECT_EQ(answers.size(), 3u);
}

// ---- pause, cancellation, retirement ---------------------------------------

TEST(ExecutionRuntimePause, TwoPausesChainAndAPromptWaitsForBoth) {
  Started s;
  FakeBridge& bridge = *s.h.bridges[0];
  // Holds the first pause inside the bridge's interrupt, so the second pause and the prompt have
  // to queue behind it.
  bridge.interruptGate.close();
  s.h.runtime->pauseForInstruction();
  s.h.runtime->pauseForInstruction();
  Running<QString> prompt = s.prompt(QStringLiteral("next"));
  pump();
  EXPECT_FALSE(s.h.log->has(QStringLiteral("agent1.prompt:next")));
  bridge.interruptGate.release();
  EXPECT_EQ(s.outcome(prompt), QStringLiteral("end_turn"));
  QStringList order;
  // Keeps the bridge's entries and the one prompt, so that events of other parts cannot disturb
  // the exact comparison.
  for (const QString& e : s.h.log->entries) {
    if (e.startsWith(QStringLiteral("bridge1.")) || e == QStringLiteral("agent1.prompt:next")) order.append(e);
  }
  EXPECT_EQ(order, (QStringList{"bridge1.start", "bridge1.interrupt", "bridge1.resume", "bridge1.interrupt",
                                "bridge1.resume", "agent1.prompt:next"}));
  // Each pause ends the open permissions once, even while the first is still waiting for the
  // bridge.
  EXPECT_EQ(s.h.permissionsEnded, 2);
  EXPECT_TRUE(s.h.guards[0]->refused() == false);
}

TEST(ExecutionRuntimePause, APromptWaitingForAPauseFailsWithTheRetirement) {
  Started s;
  s.h.bridges[0]->interruptGate.close();
  s.h.runtime->pauseForInstruction();
  Running<QString> prompt = s.prompt(QStringLiteral("next"));
  pump();
  ASSERT_FALSE(prompt.done());
  // The retirement begins before the gate is released, so the pause finishes in an assignment that
  // is already ending. The waiting prompt must then be cancelled and not sent.
  SharedTask<void> retirement = s.h.runtime->beginRetirement();
  s.h.bridges[0]->interruptGate.release();
  ASSERT_TRUE(pumpUntil([&] { return prompt.done() && retirement.isFinished(); }));
  EXPECT_TRUE(prompt.cancelled()) << prompt.errorText().toStdString();
  EXPECT_FALSE(s.h.log->has(QStringLiteral("agent1.prompt:next")));
  // Nothing was written for a prompt that never ran.
  EXPECT_FALSE(QFileInfo::exists(s.h.runFolder(*s.host) + QStringLiteral("/failure-metadata.json")));
}

TEST(ExecutionRuntimePause, ACancelledPauseLeavesTheBridgeInterruptedUntilRetirement) {
  Started s;
  FakeBridge& bridge = *s.h.bridges[0];
  bridge.interruptGate.close();
  s.h.runtime->pauseForInstruction();
  // The cancellation arrives while the pause is still waiting for the bridge's interrupt.
  SharedTask<void> cancellation = s.h.runtime->beginCancellation();
  ASSERT_TRUE(cancellation.isValid());
  bridge.interruptGate.release();
  pump();
  // The interrupt has completed, but the pause skips its resume because the assignment is
  // cancelled. Resuming would let the bridge serve the model again for work that is over.
  EXPECT_TRUE(bridge.interrupted);
  EXPECT_FALSE(s.h.log->has(QStringLiteral("bridge1.resume")));
  runSync(s.h.runtime->endAssignment());
  EXPECT_TRUE(s.h.log->has(QStringLiteral("bridge1.stopped")));
}

TEST(ExecutionRuntimePause, APauseWhileACommandRunsEndsTheAssignmentInstead) {
  Started s;
  // A running local command turns the pause into a cancellation of the assignment.
  s.host->commandRunning = true;
  s.h.runtime->pauseForInstruction();
  const auto& work = s.h.runtime->current();
  ASSERT_TRUE(work);
  EXPECT_TRUE(work->nativeInterrupted);
  EXPECT_TRUE(work->cancelled);
  // No pause is queued in this case, so nothing would resume the bridge later.
  EXPECT_FALSE(work->generationPause.isValid());
  EXPECT_TRUE(s.host->revoked);
  EXPECT_EQ(s.h.agents[0]->cancels, 1);
  // Although the pause leads to a cancellation, the owner is told once and not twice.
  EXPECT_EQ(s.h.permissionsEnded, 1);
}

TEST(ExecutionRuntimePause, WithoutAnAssignmentOnlyThePauseEndsPermissions) {
  RuntimeHarness h;
  // With nothing to cancel, the returned task is not valid, so a caller has to check isValid
  // before waiting on it. A retirement, below, gives a task that finishes even when there is
  // nothing to retire.
  EXPECT_FALSE(h.runtime->beginCancellation().isValid());
  EXPECT_EQ(h.permissionsEnded, 0);
  h.runtime->pauseForInstruction();
  EXPECT_EQ(h.permissionsEnded, 1);
  SharedTask<void> empty = h.runtime->beginRetirement();
  EXPECT_TRUE(pumpUntil([&] { return empty.isFinished(); }));
}

TEST(ExecutionRuntimeRetire, StopsTheSocketBeforeTheAgentAndTheAgentBeforeTheBridge) {
  Started s;
  runSync(s.h.runtime->endAssignment());
  const PartLog& log = *s.h.log;
  // The gateway is retired first, then the broker's socket, the agent and the bridge follow in
  // turn. Each comparison covers one neighbouring pair, and together they fix the whole order.
  EXPECT_LT(log.indexOf(QStringLiteral("gateway.retire")), log.indexOf(QStringLiteral("broker.stop")));
  EXPECT_LT(log.indexOf(QStringLiteral("broker.stop")), log.indexOf(QStringLiteral("agent1.close")));
  EXPECT_LT(log.indexOf(QStringLiteral("agent1.close")), log.indexOf(QStringLiteral("bridge1.stop")));
  EXPECT_FALSE(s.h.runtime->current());
  EXPECT_EQ(log.entries.count(QStringLiteral("agent1.close")), 1);
}

TEST(ExecutionRuntimeRetire, AnAcceptedReplyKeepsItsPreview) {
  for (const bool accepted : {true, false}) {
    SCOPED_TRACE(accepted);
    Started s;
    if (accepted) {
      // The end of the pass starts the retirement by itself. The assignment stays current, marked
      // cancelled, until endAssignment is called, so the accepted end can still be asked for.
      s.host->endPass();
      ASSERT_TRUE(pumpUntil([&] { return s.h.log->has(QStringLiteral("bridge1.stopped")); }));
      EXPECT_TRUE(runSync(s.h.runtime->hasAcceptedEnd()));
      EXPECT_TRUE(s.h.runtime->current()->cancelled);
    }
    // Measured just before the end of the assignment: without an accepted reply one more preview
    // update follows, with one the count stays the same.
    const std::size_t before = s.h.previewTexts().size();
    runSync(s.h.runtime->endAssignment());
    EXPECT_EQ(s.h.previewTexts().size(), before + (accepted ? 0 : 1));
  }
}

TEST(ExecutionRuntimeRetire, RetirementsFormOneChain) {
  Started s;
  // Keeps the first retirement from finishing. The second call must then wait for it, and its task
  // may not report an end while the bridge is still stopping.
  s.h.bridges[0]->stopGate.close();
  SharedTask<void> first = s.h.runtime->beginRetirement();
  SharedTask<void> second = s.h.runtime->beginRetirement();
  pump();
  EXPECT_FALSE(second.isFinished());
  s.h.bridges[0]->stopGate.release();
  ASSERT_TRUE(pumpUntil([&] { return second.isFinished(); }));
  EXPECT_TRUE(first.isFinished());
}

// A runtime destroyed without close() (its owner went without a shutdown),
// holding a warm preparation or an assignment whose prompt still waits: its
// agent program is closed before its bridge is stopped, the bridge is let go
// only once stopped (not by the prompt's end), and none of the owner's
// callbacks is called any more.
TEST(ExecutionRuntimeRetire, ARuntimeGoneWithoutCloseStillRetiresWhatItHolds) {
  for (const bool running : {false, true}) {
    SCOPED_TRACE(running ? "an assignment's prompt waits" : "a warm preparation");
    RuntimeHarness h;
    std::optional<Running<QString>> prompt;
    if (running) {
      ASSERT_TRUE(h.startNow(h.host()));
      // Closed after the start, so the assignment is running and only its prompt is held.
      h.agents[0]->promptGate.close();
      prompt.emplace(h.runtime->prompt(QStringLiteral("Take your time.")));
      ASSERT_TRUE(pumpUntil([&] { return h.log->has(QStringLiteral("agent1.prompt:Take your time.")); }));
    } else {
      h.runtime->prepareModelConnection();
      ASSERT_TRUE(pumpUntil([&] { return h.agents[0]->running; }));
    }
    // Opens a gap between the bridge's stop and its stopped entry, in which the checks below can
    // see who still holds it.
    h.bridges[0]->stopGate.close();
    const int permissionsEnded = h.permissionsEnded;
    const std::size_t updates = h.updates.size();
    // Destroys the runtime alone; the harness with its log, fakes and recorded callbacks lives on
    // to observe the rest.
    h.runtime.reset();
    ASSERT_TRUE(pumpUntil([&] { return h.log->has(QStringLiteral("bridge1.stop")); }));
    EXPECT_LT(h.log->indexOf(QStringLiteral("agent1.close")), h.log->indexOf(QStringLiteral("bridge1.stop")));
    if (prompt) {
      ASSERT_TRUE(pumpUntil([&] { return prompt->done(); }));
      // The waiting prompt does end, but without a reply.
      EXPECT_FALSE(prompt->state->value);
      EXPECT_LT(h.log->indexOf(QStringLiteral("gateway.retire")), h.log->indexOf(QStringLiteral("agent1.close")));
    }
    pump();
    EXPECT_FALSE(h.agents[0]->running);
    // The harness holds one reference in its vector. A count above 1 means that the retirement
    // still keeps the bridge while it stops, even though the runtime is gone and the prompt has
    // ended.
    EXPECT_GT(h.bridges[0].use_count(), 1);
    h.bridges[0]->stopGate.release();
    // Down to the harness's own reference: the retirement has let the bridge go.
    EXPECT_TRUE(pumpUntil([&] { return h.bridges[0].use_count() == 1; }));
    EXPECT_TRUE(h.log->has(QStringLiteral("bridge1.stopped")));
    EXPECT_EQ(h.permissionsEnded, permissionsEnded);
    EXPECT_EQ(h.updates.size(), updates);
  }
}

}  // namespace
}  // namespace sylvarin::testing
