// The executor with every real part of a run: the stand-in service over the
// real cloud tool connection, the execution runtime with the model bridge in
// front of the stand-in model provider, our agent program under the runtime
// launcher, the MCP proxy and broker and the execution's tool host. The
// monitor's and the stop watch's timers run on a manual clock. One service
// and one model serve the whole binary.
#include "../toolconnection/service_fixture.h"
#include "modelrelay/stand_in_model.h"

#include "agent/native_agent_instructions.h"
#include "cloud/account_directory.h"
#include "execution/voza_execution_runtime.h"
#include "execution/voza_local_executor.h"
#include "platform/private_directory.h"
#include "platform/run_sync.h"
#include "platform/spawn.h"
#include "support/setup_writes.h"
#include "support/temporary_home.h"
#include "toolconnection/local_worker_identity.h"
#include "toolconnection/vezivud_connection.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMap>
#include <QProcess>
#include <QSslCertificate>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace sylvarin;
using namespace sylvarin::testing;
using namespace std::chrono_literals;

namespace {

QJsonObject readJsonFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(file.readAll()).object();
}

QJsonObject replyCall(const QString& text) {
  return QJsonObject{{"toolCall", QJsonObject{{"name", "mcp__vezivud__sylvarin_reply"},
                                              {"argumentsObject", QJsonObject{{"result", text}}},
                                              {"splits", QJsonArray{4, 12}}}}};
}

// Whether no process runs with `folder` as its working directory (the
// runtime launcher and the agent program run in the workspace).
bool nothingRunsIn(const QString& folder) {
  const QString wanted = QFileInfo(folder).canonicalFilePath();
  for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
    bool numeric = false;
    entry.toLongLong(&numeric);
    if (!numeric) continue;
    if (QFileInfo(QStringLiteral("/proc/") + entry + QStringLiteral("/cwd")).symLinkTarget() == wanted) return false;
  }
  return true;
}

class ExecutorOnAgent : public ServiceTest {
 public:
  static inline StandInModel* model = nullptr;
  static void SetUpTestSuite() {
    ServiceTest::SetUpTestSuite();
    model = new StandInModel();
  }
  static void TearDownTestSuite() {
    delete model;
    model = nullptr;
    ServiceTest::TearDownTestSuite();
  }

 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    ASSERT_TRUE(model->started());
    model->setScript({});
    model->setDialect({});
    model->release();
    modelSeen = model->log().size();
    connectWorker(root, worker, connection);
    if (HasFatalFailure()) return;

    workspace = makePrivateDirectory(QStringLiteral("project"));
    writeFile(workspace + QStringLiteral("/readme.txt"), "The demo project.\n");
    const QString resources = QStringLiteral(SYLVARIN_RESOURCES_PATH);
    QFile guide(resources + QStringLiteral("/AGENTS.md"));
    ASSERT_TRUE(guide.open(QIODevice::ReadOnly));
    const auto instructions = SetupWrites::around([&] {
      return NativeAgentInstructions::prepare(QString::fromUtf8(guide.readAll()), root,
                                              resources + QStringLiteral("/VezivudCore"));
    });
    configuration = AgentConfiguration{model->base().toString(), model->model(), workspace};
    VozaExecutionRuntime::Configuration c;
    c.executable = QStringLiteral(SYLVARIN_VOZA_PATH);
    c.launcher = QStringLiteral(SYLVARIN_RUNTIME_LAUNCHER_PATH);
    c.proxy = QStringLiteral(SYLVARIN_MCP_PROXY_PATH);
    c.root = root;
    c.node = QStringLiteral("/usr/bin/python3");
    c.commandLauncher = QStringLiteral(SYLVARIN_COMMAND_LAUNCHER_PATH);
    c.instructions = instructions.directory;
    c.instructionText = instructions.text;
    c.protectedLocations = QStringList{AgentRuntime::applicationDataRoot()};
    c.agent = configuration;
    c.provider = VozaModelProvider::custom(model->key());
    VextrelBridgeSettings bridge;
    bridge.extraCertificates = StandInModel::authority();
    runtime = std::make_unique<VozaExecutionRuntime>(Clock::system(), ExecutionPartMakers::real(bridge));
    runtime->configuration = c;
    runtime->permission = [](const QJsonObject&, PermissionOrigin, PermissionReply reply) {
      reply(QJsonObject{{"outcome", QJsonObject{{"outcome", "cancelled"}}}});
    };
    // The stand-in's "next_claim_at" is real time.
    clock.setWall(std::chrono::system_clock::now());
    executor = std::make_unique<VozaLocalExecutor>(runtime.get(), connection.get(), cloud.get(), 15s, &clock);
    executor->began = [this](const QString& id) { events.append(QStringLiteral("began:") + id); };
    executor->ended = [this](const QString& id) { events.append(QStringLiteral("ended:") + id); };
    executor->notice = [this](const QString& text) { notices.append(text); };
    executor->runFailed = [this](const QString& id, const QString& text) {
      failures.insert(id, text);
      toldFailedAfterItsEnd = toldFailedAfterItsEnd || events.contains(QStringLiteral("ended:") + id);
    };
    executor->quarantined = [this] { events.append(QStringLiteral("quarantined")); };
    executor->output = [this](const QString& id, const QString& text) { outputs.append(id + u':' + text); };
    executor->preview = [this](const QString& id, const QString& text) { previews.append(id + u':' + text); };
  }

  void TearDown() override {
    model->release();
    service->setFaults({});
    service->control("POST", QStringLiteral("/__control/release"));
    executor.reset();
    if (runtime) runSync(runtime->close(), 30s);
    runtime.reset();
    releaseConnection(connection);
    ServiceTest::TearDown();
  }

  QString enqueue(const QJsonObject& extra = {}) {
    QJsonObject body{{"account_id", account}};
    for (auto it = extra.begin(); it != extra.end(); ++it) body.insert(it.key(), it.value());
    return service->control("POST", QStringLiteral("/__control/executions/enqueue"), body).value("id").toString();
  }
  static QJsonObject chat(const QString& messageID, const QString& text) {
    return {{"kind", "chat"},
            {"context", QJsonObject{{"conversation_turn", QJsonObject{{"message_id", messageID}, {"instruction", text}}}}}};
  }
  QJsonArray calls(const QString& tool) {
    QJsonArray out;
    for (const QJsonValue& call : service->control("GET", QStringLiteral("/__control/executions/calls")).value("calls").toArray())
      if (call.toObject().value("tool").toString() == tool) out.append(call);
    return out;
  }
  int callsFor(const QString& tool, const QString& id) {
    int count = 0;
    for (const QJsonValue& call : calls(tool)) count += call.toObject().value("id").toString() == id;
    return count;
  }
  int toolRequests(const QString& tool) {
    int count = 0;
    for (const QJsonObject& entry : requests(QStringLiteral("/mcp"))) {
      const QJsonObject body = bodyOf(entry);
      count += body.value("method").toString() == QStringLiteral("tools/call") &&
               body.value("params").toObject().value("name").toString() == tool;
    }
    return count;
  }
  QJsonObject record(const QString& id) { return service->control("GET", QStringLiteral("/__control/executions/") + id); }
  void message(const QString& id, const QString& text, const QString& messageID) {
    service->control("POST", QStringLiteral("/__control/executions/") + id + QStringLiteral("/message"),
                     {{"message", text}, {"message_id", messageID}});
  }
  bool exists(const QString& name) const { return QFile::exists(root + u'/' + name); }
  QJsonObject receipt(const QString& name) const { return readJsonFile(root + u'/' + name); }
  bool idle() const { return !executor->claiming() && !executor->run; }
  bool prompted() const { return executor->run && executor->run->session && executor->hasMonitor(); }

  // The model's requests since this test began (one model serves the binary).
  QList<QJsonObject> modelRequests() const { return model->log().mid(modelSeen); }

  // The text of every user message the model was sent, request by request.
  QList<QStringList> userTexts() const {
    QList<QStringList> out;
    for (const QJsonObject& logged : modelRequests()) {
      const QJsonObject body = QJsonDocument::fromJson(StandInModel::body(logged)).object();
      if (!body.contains("messages")) continue;
      QStringList texts;
      for (const QJsonValue& m : body.value("messages").toArray()) {
        const QJsonObject message = m.toObject();
        if (message.value("role").toString() != QStringLiteral("user")) continue;
        const QJsonValue content = message.value("content");
        if (content.isString()) texts.append(content.toString());
        for (const QJsonValue& part : content.toArray()) texts.append(part.toObject().value("text").toString());
      }
      out.append(texts);
    }
    return out;
  }
  bool someoneSaid(const QString& text) const {
    for (const QStringList& texts : userTexts())
      for (const QString& t : texts)
        if (t.contains(text)) return true;
    return false;
  }

  std::string story() {
    QString files;
    QDirIterator it(root + QStringLiteral("/WorkspaceRuns"), {QStringLiteral("*.json")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
      const QString path = it.next();
      if (path.endsWith(QStringLiteral("claim.json"))) continue;
      QFile file(path);
      if (file.open(QIODevice::ReadOnly)) files += u'\n' + QFileInfo(path).fileName() + u' ' + QString::fromUtf8(file.readAll().left(600));
    }
    return (events.join(u'|') + QStringLiteral(" / notices: ") + notices.join(u'|') + files).toStdString();
  }

  // The demo model speaking `dialect` fails the chat's pass, and the owner
  // is told `expected`: the provider's own words, once, without the key.
  void failsInTheProvidersWords(const QString& dialect, const QString& expected) {
    model->setDialect(dialect);
    const QString id = enqueue(chat(QStringLiteral("m-1"), QStringLiteral("Summarise the project.")));
    executor->startQueue(account, configuration);
    // Told to the run's own conversation, not as the queue's notice.
    ASSERT_TRUE(waitUntil([&] { return failures.contains(id) && idle(); })) << story();
    EXPECT_TRUE(notices.isEmpty()) << story();
    EXPECT_EQ(failures.value(id).toStdString(), expected.toStdString());
    EXPECT_FALSE(failures.value(id).contains(model->key()));
    EXPECT_EQ(record(id).value("state").toString(), QStringLiteral("failed"));
    EXPECT_EQ(callsFor(QStringLiteral("vezivud_complete_task"), id), 1);
    // The failed run saved for the owner's conversation says the same.
    for (const QJsonValue& call : calls(QStringLiteral("vezivud_complete_task")))
      if (call.toObject().value("id").toString() == id) {
        EXPECT_EQ(call.toObject().value("error").toString().toStdString(), expected.toStdString());
      }
    int asked = 0;
    for (const QJsonObject& logged : modelRequests())
      asked += logged.value("path").toString().endsWith(QStringLiteral("/chat/completions"));
    EXPECT_EQ(asked, 1) << "the failed request is not sent again";
  }

  ManualClock clock;
  qsizetype modelSeen = 0;
  QString root;
  QString worker;
  QString workspace;
  std::unique_ptr<VezivudConnection> connection;
  std::unique_ptr<VozaExecutionRuntime> runtime;
  std::unique_ptr<VozaLocalExecutor> executor;
  AgentConfiguration configuration;
  QStringList events;
  QStringList notices;
  QMap<QString, QString> failures;  // the runs told failed, with their reasons
  bool toldFailedAfterItsEnd = false;
  QStringList outputs;
  QStringList previews;
};

TEST_F(ExecutorOnAgent, QueuedWorkIsAnsweredByTheAgentProgramSavedAndSettledOneAfterTheOther) {
  const QString first = enqueue(chat(QStringLiteral("m-1"), QStringLiteral("Tell me about the project.")));
  const QString second = enqueue();
  executor->startQueue(account, configuration);
  ASSERT_TRUE(waitUntil([&] { return events.contains(QStringLiteral("ended:") + second) && idle(); })) << story();
  EXPECT_TRUE(notices.isEmpty()) << story();
  EXPECT_EQ(events, (QStringList{QStringLiteral("began:") + first, QStringLiteral("ended:") + first,
                                 QStringLiteral("began:") + second, QStringLiteral("ended:") + second}));
  for (const QString& id : {first, second}) {
    SCOPED_TRACE(id.toStdString());
    const QJsonObject saved = record(id);
    EXPECT_EQ(saved.value("state").toString(), QStringLiteral("completed"));
    // The demo model answers through the reply tool with what it was told.
    EXPECT_TRUE(saved.value("result").toObject().value("result").toString().startsWith(QStringLiteral("You said: ")))
        << QJsonDocument(saved).toJson().toStdString();
    EXPECT_EQ(callsFor(QStringLiteral("vezivud_complete_task"), id), 0);
    // The claim is kept whole beside the run, with the lease it was given.
    const QStringList runs = QDir(root + QStringLiteral("/WorkspaceRuns/") + id).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_EQ(runs.size(), 1);
    EXPECT_EQ(readJsonFile(root + QStringLiteral("/WorkspaceRuns/") + id + u'/' + runs.first() + QStringLiteral("/claim.json"))
                  .value("lease").toString(),
              saved.value("lease").toString());
  }
  // The chat's request reached the model as the owner's own words.
  EXPECT_TRUE(someoneSaid(QStringLiteral("Tell me about the project.")));
  // The streamed reply showed as growing previews of the first execution.
  QStringList firstPreviews;
  for (const QString& p : previews)
    if (p.startsWith(first + u':')) firstPreviews.append(p.mid(first.size() + 1));
  ASSERT_FALSE(firstPreviews.isEmpty());
  EXPECT_TRUE(firstPreviews.last().startsWith(QStringLiteral("You said: ")));
  EXPECT_FALSE(exists(QStringLiteral("unfinished-execution.json")));
  EXPECT_FALSE(exists(QStringLiteral("claim-intent.json")));
  EXPECT_TRUE(QDir(root).entryList({QStringLiteral("completion-intent-*")}).isEmpty());
  // Each claim came at once after the one before was settled; the third found
  // the queue empty and set the next claim at least 25 s on.
  EXPECT_EQ(calls(QStringLiteral("vezivud_claim_task")).size(), 3);
  EXPECT_GE(executor->nextClaim(), clock.now() + 24s);
  // Every model request carried the owner's key, and nothing else saw it.
  ASSERT_FALSE(modelRequests().isEmpty());
  for (const QJsonObject& logged : modelRequests())
    EXPECT_TRUE(QJsonDocument(logged).toJson().contains(("Bearer " + model->key()).toUtf8()));
}

// Until `done` holds, for work of hundreds of model requests: the bound
// only keeps a broken run from hanging the suite.
bool waitLong(const std::function<bool()>& done) {
  QElapsedTimer elapsed;
  elapsed.start();
  while (!done()) {
    if (elapsed.elapsed() > 600'000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

QJsonArray toolSteps(int count) {
  const QJsonObject step{{"toolCall", QJsonObject{{"name", "mcp__vezivud__sylvarin_list_skills"}, {"argumentsObject", QJsonObject()}}}};
  QJsonArray script;
  for (int i = 0; i < count; ++i) script.append(step);
  return script;
}

// Real work takes many tool steps: a hundred of them end in a saved reply.
TEST_F(ExecutorOnAgent, AHundredToolStepsCompleteWithTheReply) {
  QJsonArray script = toolSteps(100);
  script.append(replyCall(QStringLiteral("All hundred steps are done.")));
  model->setScript(script);
  const QString id = enqueue(chat(QStringLiteral("m-1"), QStringLiteral("Go through every skill.")));
  executor->startQueue(account, configuration);
  ASSERT_TRUE(waitLong([&] { return events.contains(QStringLiteral("ended:") + id) && idle(); })) << story();
  const QJsonObject saved = record(id);
  EXPECT_EQ(saved.value("state").toString(), QStringLiteral("completed")) << story();
  EXPECT_EQ(saved.value("result").toObject().value("result").toString(), QStringLiteral("All hundred steps are done."));
  EXPECT_EQ(callsFor(QStringLiteral("vezivud_complete_task"), id), 0);
  EXPECT_TRUE(notices.isEmpty()) << story();
}

// A model that never stops is ended at the agent's budget, and the owner
// reads which limit that was and that the conversation can go on.
TEST_F(ExecutorOnAgent, ARunawayTurnEndsAtItsLimitAndTheOwnerIsToldWhichOne) {
  model->setScript(toolSteps(300));
  const QString id = enqueue(chat(QStringLiteral("m-1"), QStringLiteral("Go through every skill.")));
  executor->startQueue(account, configuration);
  ASSERT_TRUE(waitLong([&] { return events.contains(QStringLiteral("ended:") + id) && idle(); })) << story();
  EXPECT_EQ(record(id).value("state").toString(), QStringLiteral("failed")) << story();
  const QJsonArray completions = calls(QStringLiteral("vezivud_complete_task"));
  ASSERT_EQ(completions.size(), 1);
  const QString limit =
      QStringLiteral("The local agent stopped at its limit of 256 model requests for one turn before it saved a "
                     "reply. The conversation is kept: send \"continue\" to let it go on, or shorten the request "
                     "or split it into smaller ones.");
  EXPECT_EQ(completions[0].toObject().value("error").toString(), limit);
  // The same words go to the run's own conversation, before its end.
  EXPECT_EQ(failures, (QMap<QString, QString>{{id, limit}}));
  EXPECT_FALSE(toldFailedAfterItsEnd);
  int asked = 0;
  for (const QJsonObject& logged : modelRequests())
    asked += logged.value("path").toString().endsWith(QStringLiteral("/chat/completions"));
  EXPECT_EQ(asked, 256);
}

// A tool name the model makes up is answered at once with the offered
// tools: no sheet for the owner, and the run goes on to its reply.
TEST_F(ExecutorOnAgent, AMadeUpToolNameCostsOneToolErrorAndNoSheet) {
  model->setScript(QJsonArray{
      QJsonObject{{"toolCall", QJsonObject{{"name", "mcp__vezivud__sylvarin_search"}, {"argumentsObject", QJsonObject{{"q", "x"}}}}}},
      replyCall(QStringLiteral("I could not search; here is what I know."))});
  int asked = 0;
  runtime->permission = [&asked](const QJsonObject&, PermissionOrigin, PermissionReply reply) {
    ++asked;
    reply(QJsonObject{{"outcome", QJsonObject{{"outcome", "cancelled"}}}});
  };
  const QString id = enqueue(chat(QStringLiteral("m-1"), QStringLiteral("Search the web.")));
  executor->startQueue(account, configuration);
  ASSERT_TRUE(waitUntil([&] { return events.contains(QStringLiteral("ended:") + id) && idle(); })) << story();
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(record(id).value("state").toString(), QStringLiteral("completed")) << story();
  // The model was told which tools there are.
  bool told = false;
  for (const QJsonObject& logged : modelRequests()) {
    const QJsonObject body = QJsonDocument::fromJson(StandInModel::body(logged)).object();
    for (const QJsonValue& m : body.value("messages").toArray()) {
      const QString content = m.toObject().value("content").toString();
      told = told || (m.toObject().value("role").toString() == QStringLiteral("tool") &&
                      content.startsWith(QStringLiteral("There is no tool named mcp__vezivud__sylvarin_search. The tools offered are: ")) &&
                      content.contains(QStringLiteral("mcp__vezivud__sylvarin_reply")));
    }
  }
  EXPECT_TRUE(told);
}

TEST_F(ExecutorOnAgent, EachStepOfTheRoadIsTimedInTheOrderItRan) {
  const QString id = enqueue(chat(QStringLiteral("m-1"), QStringLiteral("Tell me about the project.")));
  executor->startQueue(account, configuration);
  ASSERT_TRUE(waitUntil([&] { return events.contains(QStringLiteral("ended:") + id) && idle(); })) << story();
  const std::shared_ptr<const StepTimeline> road = executor->lastRoad();
  ASSERT_TRUE(road);
  QMap<QString, StepTimeline::Step> steps;
  for (const StepTimeline::Step& step : road->steps()) {
    EXPECT_LE(step.start, step.end) << step.name.toStdString();
    EXPECT_FALSE(steps.contains(step.name)) << "twice: " << step.name.toStdString();
    steps.insert(step.name, step);
  }
  // One after the other, as the road runs them.
  const QStringList sequence{QStringLiteral("leftover check"),
                             QStringLiteral("worker id"),
                             QStringLiteral("discovery"),
                             QStringLiteral("claim intent"),
                             QStringLiteral("claim"),
                             QStringLiteral("unfinished-execution receipt"),
                             QStringLiteral("tool host assembly"),
                             QStringLiteral("run folder"),
                             QStringLiteral("skills"),
                             QStringLiteral("assignment"),
                             QStringLiteral("workspace tools"),
                             QStringLiteral("broker"),
                             QStringLiteral("waiting for the warm connection"),
                             QStringLiteral("bridge diagnostics"),
                             QStringLiteral("ACP session"),
                             QStringLiteral("session record"),
                             QStringLiteral("running receipt"),
                             QStringLiteral("agent turn"),
                             QStringLiteral("retirement"),
                             QStringLiteral("settlement: service state"),
                             QStringLiteral("settlement: receipt removal")};
  for (qsizetype i = 0; i < sequence.size(); ++i) {
    ASSERT_TRUE(steps.contains(sequence[i])) << sequence[i].toStdString();
    if (i > 0) {
      EXPECT_LE(steps[sequence[i - 1]].end, steps[sequence[i]].start) << sequence[i].toStdString();
    }
  }
  // The warm connection, made beside the claim, before the runtime waits for it.
  for (const char* name : {"model bridge", "agent launch"}) ASSERT_TRUE(steps.contains(QLatin1String(name))) << name;
  EXPECT_LE(steps[QStringLiteral("model bridge")].end, steps[QStringLiteral("agent launch")].start);
  EXPECT_LE(steps[QStringLiteral("agent launch")].end, steps[QStringLiteral("waiting for the warm connection")].end);
  // And the steps that hold others.
  const auto holds = [&](const char* outer, const char* first, const char* last) {
    ASSERT_TRUE(steps.contains(QLatin1String(outer))) << outer;
    EXPECT_LE(steps[QLatin1String(outer)].start, steps[QLatin1String(first)].start) << outer;
    EXPECT_GE(steps[QLatin1String(outer)].end, steps[QLatin1String(last)].end) << outer;
  };
  holds("runtime start", "assignment", "session record");
  holds("prompt", "agent turn", "agent turn");
  holds("settlement", "settlement: service state", "settlement: receipt removal");
}

TEST_F(ExecutorOnAgent, AnOwnerMessageBecomesOneSteeringTurnOfTheSameSession) {
  // The first answer is held: the turn is still running when the owner writes.
  model->setScript(QJsonArray{QJsonObject{{"hold", true}, {"text", "Looking at the files."}}});
  const QString id = enqueue(chat(QStringLiteral("m-1"), QStringLiteral("Summarise the project.")));
  executor->startQueue(account, configuration);
  ASSERT_TRUE(waitUntil([&] { return prompted() && model->held() == 1; })) << story();
  // The monitor pauses the held turn for the message. In the steering turn
  // the agent's first reply is turned back with the owner's waiting message;
  // once the agent has read it, its next reply acknowledges the message and
  // is saved.
  const QJsonObject answer = replyCall(QStringLiteral("The summary, with the figures."));
  model->setScript(QJsonArray{answer, answer});
  message(id, QStringLiteral("Also add the figures."), QStringLiteral("m-9"));
  clock.advance(15s);
  ASSERT_TRUE(waitUntil([&] { return events.contains(QStringLiteral("ended:") + id); })) << story();
  ASSERT_TRUE(notices.isEmpty()) << story();
  EXPECT_EQ(events, (QStringList{QStringLiteral("began:") + id, QStringLiteral("ended:") + id}));
  // One steering turn, in the same conversation as the first.
  const QList<QStringList> asked = userTexts();
  ASSERT_FALSE(asked.isEmpty());
  EXPECT_EQ(asked.last().count(VozaExecutorRules::steeringPrompt(QStringLiteral("m-9"))), 1);
  EXPECT_EQ(asked.last().size(), 2);
  const QJsonObject saved = record(id);
  EXPECT_EQ(saved.value("state").toString(), QStringLiteral("completed"));
  EXPECT_EQ(saved.value("results").toArray().size(), 1);
  EXPECT_EQ(saved.value("result").toObject().value("result").toString(), QStringLiteral("The summary, with the figures."));
  EXPECT_EQ(callsFor(QStringLiteral("vezivud_complete_task"), id), 0);
  EXPECT_FALSE(exists(QStringLiteral("unfinished-execution.json")));
  // The stop watch of the pause never fired: nothing was quarantined.
  clock.advance(5s);
  QCoreApplication::processEvents();
  EXPECT_FALSE(events.contains(QStringLiteral("quarantined")));
}

// A client that cut an emoji in half leaves a lone surrogate escape in the
// service's text. It reaches the agent, the context guard and the model as
// U+FFFD, in the first instruction and in the owner's message that a status
// tool result carries, and the run completes instead of being refused.
TEST_F(ExecutorOnAgent, ServiceTextWithALoneSurrogateIsCarriedAsAReplacementCharacter) {
  const QString cut = QStringLiteral("Half an emoji: ") + QChar(0xD83D) + QStringLiteral(" here.");
  const QString mended = QStringLiteral("Half an emoji: ") + QChar(QChar::ReplacementCharacter) + QStringLiteral(" here.");
  model->setScript(QJsonArray{QJsonObject{{"hold", true}, {"text", "Looking at the files."}}});
  const QString id = enqueue(chat(QStringLiteral("m-1"), cut));
  executor->startQueue(account, configuration);
  ASSERT_TRUE(waitUntil([&] { return prompted() && model->held() == 1; })) << story();
  const QJsonObject answer = replyCall(QStringLiteral("Answered."));
  model->setScript(QJsonArray{answer, answer});
  message(id, QStringLiteral("Also: ") + cut, QStringLiteral("m-9"));
  clock.advance(15s);
  ASSERT_TRUE(waitUntil([&] { return events.contains(QStringLiteral("ended:") + id); })) << story();
  EXPECT_TRUE(notices.isEmpty()) << story();
  const QJsonObject saved = record(id);
  EXPECT_EQ(saved.value("state").toString(), QStringLiteral("completed")) << story();
  EXPECT_EQ(saved.value("result").toObject().value("result").toString(), QStringLiteral("Answered."));
  EXPECT_EQ(callsFor(QStringLiteral("vezivud_complete_task"), id), 0);
  EXPECT_TRUE(someoneSaid(mended));
  // The owner's message reached the model inside the status tool's result.
  bool carried = false;
  for (const QJsonObject& logged : modelRequests()) {
    const QString body = QString::fromUtf8(StandInModel::body(logged));
    carried = carried || body.contains(QStringLiteral("Also: Half an emoji: "));
    EXPECT_FALSE(body.contains(QStringLiteral("\\ud83d"), Qt::CaseInsensitive));
  }
  EXPECT_TRUE(carried);
}

TEST_F(ExecutorOnAgent, AnOwnerMessageSeenWhileTheReplyIsBeingSavedGetsNoSteeringTurn) {
  model->setScript(QJsonArray{replyCall(QStringLiteral("The project has three parts."))});
  // The reply's save reaches the service and waits there before it is
  // committed; meanwhile the monitor sees the owner's message.
  service->setFaults(QJsonArray{QJsonObject{{"path", "/mcp"}, {"tool_name", "vezivud_update_task"}, {"times", 1},
                                            {"action", QJsonObject{{"stall_ms", 3000}}}}});
  const QString id = enqueue(chat(QStringLiteral("m-1"), QStringLiteral("Summarise the project.")));
  executor->startQueue(account, configuration);
  ASSERT_TRUE(waitUntil([&] { return prompted() && toolRequests(QStringLiteral("vezivud_update_task")) == 1; })) << story();
  message(id, QStringLiteral("One more thing."), QStringLiteral("m-3"));
  clock.advance(15s);
  ASSERT_TRUE(waitUntil([&] { return !executor->run || executor->run->steering == QStringLiteral("m-3"); })) << story();
  ASSERT_TRUE(executor->run) << "the run ended before the owner's message was seen";
  ASSERT_TRUE(waitUntil([&] { return events.contains(QStringLiteral("ended:") + id); })) << story();
  EXPECT_TRUE(notices.isEmpty()) << story();
  // The saved reply ended the pass: the message got no turn of its own.
  EXPECT_FALSE(someoneSaid(VozaExecutorRules::steeringPrompt(QStringLiteral("m-3"))));
  const QJsonObject saved = record(id);
  EXPECT_EQ(saved.value("state").toString(), QStringLiteral("completed"));
  EXPECT_EQ(saved.value("result").toObject().value("result").toString(), QStringLiteral("The project has three parts."));
  EXPECT_EQ(callsFor(QStringLiteral("vezivud_complete_task"), id), 0);
  EXPECT_FALSE(exists(QStringLiteral("unfinished-execution.json")));
}

TEST_F(ExecutorOnAgent, TheOwnersStopEndsTheTurnAndIsReportedAsTerminated) {
  model->setScript(QJsonArray{QJsonObject{{"hold", true}, {"text", "Working."}}});
  const QString id = enqueue();
  executor->startQueue(account, configuration);
  ASSERT_TRUE(waitUntil([&] { return prompted() && model->held() == 1; })) << story();
  runSync(executor->stop(false));
  // The service was told of the stop; the cancelled turn may already have
  // ended it meanwhile.
  EXPECT_FALSE(requests(QStringLiteral("/api/agents/") + id + QStringLiteral("/control")).isEmpty()) << story();
  const QString state = record(id).value("state").toString();
  EXPECT_TRUE(state == QStringLiteral("stopping") || state == QStringLiteral("terminated")) << state.toStdString();
  // The agent program's turn is cancelled; nothing waits for the held answer.
  ASSERT_TRUE(waitUntil([&] { return events.contains(QStringLiteral("ended:") + id); })) << story();
  EXPECT_EQ(record(id).value("state").toString(), QStringLiteral("terminated"));
  const QJsonArray completions = calls(QStringLiteral("vezivud_complete_task"));
  ASSERT_EQ(completions.size(), 1);
  EXPECT_EQ(completions[0].toObject().value("state").toString(), QStringLiteral("terminated"));
  EXPECT_EQ(completions[0].toObject().value("error").toString(), QStringLiteral("Stopped by the owner."));
  EXPECT_FALSE(exists(QStringLiteral("unfinished-execution.json")));
  EXPECT_TRUE(notices.isEmpty()) << story();
  EXPECT_TRUE(record(id).value("results").toArray().isEmpty());
  clock.advance(3s);
  QCoreApplication::processEvents();
  EXPECT_FALSE(events.contains(QStringLiteral("quarantined")));
}

TEST_F(ExecutorOnAgent, ALostClaimReplyIsAskedAgainAndTheSameExecutionIsAnswered) {
  const QString id = enqueue(chat(QStringLiteral("m-1"), QStringLiteral("Tell me about the project.")));
  service->setFaults(QJsonArray{QJsonObject{{"path", "/mcp"}, {"tool_name", "vezivud_claim_task"}, {"times", 1},
                                            {"action", QJsonObject{{"drop", true}}}}});
  executor->startQueue(account, configuration);
  // Asked again a second later, quietly.
  ASSERT_TRUE(waitUntil([&] { return idle() && executor->nextClaim() > clock.now(); })) << story();
  EXPECT_EQ(executor->nextClaim(), clock.now() + 1s);
  EXPECT_TRUE(notices.isEmpty()) << story();
  const QString claim = receipt(QStringLiteral("claim-intent.json")).value("claim_id").toString();
  ASSERT_FALSE(claim.isEmpty());
  EXPECT_EQ(record(id).value("state").toString(), QStringLiteral("running"));  // claimed at the service
  const QString lease = record(id).value("lease").toString();
  EXPECT_TRUE(modelRequests().isEmpty());

  // A reset forgets the claim id in memory; the receipt brings it back, and
  // the same execution runs on the agent program.
  executor->reset();
  notices.clear();
  executor->startQueue(account, configuration);
  ASSERT_TRUE(waitUntil([&] { return events.contains(QStringLiteral("ended:") + id) && idle(); })) << story();
  EXPECT_TRUE(notices.isEmpty()) << story();
  const QJsonArray sent = calls(QStringLiteral("vezivud_claim_task"));
  ASSERT_GE(sent.size(), 2);
  EXPECT_EQ(sent[0].toObject().value("claim_id").toString(), claim);
  EXPECT_EQ(sent[1].toObject().value("claim_id").toString(), claim);
  const QJsonObject saved = record(id);
  EXPECT_EQ(saved.value("lease").toString(), lease);  // one claim, one lease
  EXPECT_EQ(saved.value("state").toString(), QStringLiteral("completed"));
  EXPECT_EQ(saved.value("results").toArray().size(), 1);
  EXPECT_FALSE(exists(QStringLiteral("claim-intent.json")));
}

TEST_F(ExecutorOnAgent, AnAgentProgramThatCannotStartFailsTheClaimedExecutionAlone) {
  // Not executable: the launcher cannot start it.
  const QString broken = workspace + QStringLiteral("/../voza-not-executable");
  writeFile(broken, "#!/bin/sh\nexit 1\n");
  runtime->configuration->executable = broken;
  const QString id = enqueue(chat(QStringLiteral("m-1"), QStringLiteral("Hello.")));
  executor->startQueue(account, configuration);
  ASSERT_TRUE(waitUntil([&] { return failures.contains(id) && idle(); })) << story();
  EXPECT_TRUE(notices.isEmpty()) << story();
  EXPECT_EQ(record(id).value("state").toString(), QStringLiteral("failed"));
  const QJsonArray completions = calls(QStringLiteral("vezivud_complete_task"));
  ASSERT_EQ(completions.size(), 1);
  EXPECT_EQ(completions[0].toObject().value("error").toString(),
            QStringLiteral("The AI task ended without a confirmed result. Review this conversation before retrying."));
  EXPECT_EQ(QDir(root).entryList({QStringLiteral("completion-intent-") + id + QStringLiteral("-*.json")}).size(), 1);
  EXPECT_FALSE(exists(QStringLiteral("unfinished-execution.json")));
  // Known and over at the service: the queue goes on.
  EXPECT_EQ(events, (QStringList{QStringLiteral("began:") + id, QStringLiteral("ended:") + id}));
  // Its conversation is told why, as the service was.
  EXPECT_EQ(failures, (QMap<QString, QString>{{id, completions[0].toObject().value("error").toString()}}));
  EXPECT_TRUE(executor->hasQueue());
  EXPECT_TRUE(modelRequests().isEmpty());
  EXPECT_TRUE(waitUntil([&] { return nothingRunsIn(workspace); }));
}

TEST_F(ExecutorOnAgent, AQuestionForTheOwnerSettlesWithoutCompleting) {
  struct Row {
    const char* name;
    bool question;
    QString notice;
  };
  const Row rows[] = {{"queued with a question", true, {}},
                      {"queued without one", false,
                       QStringLiteral("Could not verify the Sylvarin response. Sylvarin is checking with the service "
                                      "again how the local task ended; queued tasks go on by themselves once it "
                                      "knows. Retry checks now.")}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const QString& name : QDir(root).entryList({QStringLiteral("*.json")}, QDir::Files)) QFile::remove(root + u'/' + name);
    events.clear();
    notices.clear();
    model->setScript(QJsonArray{QJsonObject{{"hold", true}, {"text", "Which quarter do you mean?"}}});
    const QString id = enqueue(chat(QStringLiteral("m-1"), QStringLiteral("Summarise the quarter.")));
    executor->startQueue(account, configuration);
    ASSERT_TRUE(waitUntil([&] { return prompted() && model->held() == 1; })) << story();
    // The service put the execution back in the queue (with the owner's
    // question, or without one) while the agent was answering.
    QJsonObject force{{"state", "queued"}};
    if (row.question) force.insert("question", QJsonObject{{"text", "Which quarter?"}});
    service->control("POST", QStringLiteral("/__control/executions/") + id + QStringLiteral("/force"), force);
    model->release();
    ASSERT_TRUE(waitUntil([&] { return events.contains(QStringLiteral("ended:") + id) && idle(); })) << story();
    EXPECT_EQ(callsFor(QStringLiteral("vezivud_complete_task"), id), 0);
    if (row.notice.isEmpty()) {
      EXPECT_TRUE(notices.isEmpty()) << story();
      EXPECT_FALSE(exists(QStringLiteral("unfinished-execution.json")));
    } else {
      EXPECT_EQ(notices, QStringList{row.notice});
      EXPECT_EQ(receipt(QStringLiteral("unfinished-execution.json")).value("phase").toString(), QStringLiteral("needsReview"));
      EXPECT_TRUE(events.contains(QStringLiteral("quarantined")));
    }
    EXPECT_TRUE(waitUntil([&] { return nothingRunsIn(workspace); }));
    executor->reset();
    service->control("POST", QStringLiteral("/__control/executions/") + id + QStringLiteral("/force"), {{"state", "failed"}});
  }
}

// The processes running in `folder` (the runtime launcher and the agent
// program).
QList<pid_t> processesIn(const QString& folder) {
  QList<pid_t> out;
  const QString wanted = QFileInfo(folder).canonicalFilePath();
  for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
    bool numeric = false;
    const qint64 pid = entry.toLongLong(&numeric);
    if (numeric && QFileInfo(QStringLiteral("/proc/") + entry + QStringLiteral("/cwd")).symLinkTarget() == wanted)
      out.append(pid_t(pid));
  }
  return out;
}

TEST_F(ExecutorOnAgent, AFrozenAgentProgramThatIgnoresTheStopIsClosedAfter3SecondsAndTheRunKeptForReview) {
  model->setScript(QJsonArray{QJsonObject{{"hold", true}, {"text", "Working."}}});
  const QString id = enqueue();
  executor->startQueue(account, configuration);
  ASSERT_TRUE(waitUntil([&] { return prompted() && model->held() == 1; })) << story();
  // The agent program stops answering: its turn never returns.
  QList<pid_t> frozen;
  const QString program = QFileInfo(QStringLiteral(SYLVARIN_VOZA_PATH)).canonicalFilePath();
  for (const pid_t pid : processesIn(workspace))
    if (QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget() == program) frozen.append(pid);
  ASSERT_EQ(frozen.size(), 1);
  for (const pid_t pid : frozen) ::kill(pid, SIGSTOP);
  spawn(executor->stop(false));
  ASSERT_TRUE(waitUntil([&] { return record(id).value("state").toString() == QStringLiteral("stopping"); }));
  clock.advance(2900ms);
  QCoreApplication::processEvents();
  EXPECT_TRUE(executor->run);
  clock.advance(100ms);
  const bool closed = waitUntil([&] { return !executor->run; });
  if (!closed)
    for (const pid_t pid : frozen) ::kill(pid, SIGCONT);
  ASSERT_TRUE(closed) << story();
  EXPECT_EQ(events, (QStringList{QStringLiteral("began:") + id, QStringLiteral("quarantined"),
                                 QStringLiteral("ended:") + id}));
  EXPECT_EQ(notices, QStringList{QStringLiteral("The local agent did not answer the stop and was closed. Sylvarin is "
                                                "checking with the service again how the local task ended; queued "
                                                "tasks go on by themselves once it knows. Retry checks now.")});
  const QJsonObject kept = receipt(QStringLiteral("unfinished-execution.json"));
  EXPECT_EQ(kept.value("phase").toString(), QStringLiteral("needsReview"));
  EXPECT_TRUE(kept.value("stopped").toBool());
  EXPECT_FALSE(executor->hasQueue());
  EXPECT_EQ(callsFor(QStringLiteral("vezivud_complete_task"), id), 0);
  // The retirement ended the frozen processes too.
  const bool gone = waitUntil([&] { return processesIn(workspace).isEmpty(); });
  for (const pid_t pid : processesIn(workspace)) {
    ::kill(pid, SIGCONT);
    ::kill(pid, SIGKILL);
  }
  EXPECT_TRUE(gone);
}

TEST_F(ExecutorOnAgent, AFailedStatusPollInterruptsTheAgentAndSettlesAsFailed) {
  model->setScript(QJsonArray{QJsonObject{{"hold", true}, {"text", "Working."}}});
  const QString id = enqueue();
  executor->startQueue(account, configuration);
  ASSERT_TRUE(waitUntil([&] { return prompted() && model->held() == 1; })) << story();
  service->setFaults(QJsonArray{QJsonObject{{"path", "/mcp"}, {"tool_name", "vezivud_task_status"}, {"times", 0},
                                            {"action", QJsonObject{{"status", 500}, {"body", QJsonObject{{"error", "down"}}}}}}});
  // The poll and its retries 1, 2, 4, 8 and 15 s later all fail.
  const std::size_t sleeping = clock.sleeperCount();
  int polls = toolRequests(QStringLiteral("vezivud_task_status"));
  clock.advance(15s);
  for (const auto delay : {1s, 2s, 4s, 8s, 15s}) {
    ++polls;
    ASSERT_TRUE(waitUntil([&] {
      return toolRequests(QStringLiteral("vezivud_task_status")) == polls && clock.sleeperCount() == sleeping;
    })) << story();
    EXPECT_TRUE(notices.isEmpty()) << story();
    clock.advance(delay);
  }
  ASSERT_TRUE(waitUntil([&] { return !notices.isEmpty(); })) << story();
  EXPECT_EQ(notices, QStringList{QStringLiteral(
                         "Execution authority could not be verified. Review this conversation before continuing.")});
  service->setFaults({});
  ASSERT_TRUE(waitUntil([&] { return events.contains(QStringLiteral("ended:") + id) && idle(); })) << story();
  const QJsonArray completions = calls(QStringLiteral("vezivud_complete_task"));
  ASSERT_EQ(completions.size(), 1);
  EXPECT_EQ(completions[0].toObject().value("state").toString(), QStringLiteral("failed"));
  EXPECT_EQ(record(id).value("state").toString(), QStringLiteral("failed"));
  EXPECT_TRUE(record(id).value("results").toArray().isEmpty());
}

TEST_F(ExecutorOnAgent, AnImmediateClaimAskedWhileABusyAnswerIsInFlightRunsTheWorkAtOnce) {
  // The first claim's answer is "worker_busy" and held at the service; a
  // second start asks for a claim at once; the next claim gets the work.
  service->control("PUT", QStringLiteral("/__control/executions/script"),
                   {{"answers", QJsonArray{QJsonObject{{"work", QJsonValue::Null}, {"reason", "worker_busy"}}}}});
  service->setFaults(QJsonArray{QJsonObject{{"path", "/mcp"}, {"tool_name", "vezivud_claim_task"}, {"times", 1},
                                            {"action", QJsonObject{{"hold", true}}}}});
  executor->startQueue(account, configuration);
  ASSERT_TRUE(waitUntil([&] { return calls(QStringLiteral("vezivud_claim_task")).size() == 1; }));
  const QString id = enqueue(chat(QStringLiteral("m-1"), QStringLiteral("Hello there.")));
  executor->startQueue(account, configuration);
  service->control("POST", QStringLiteral("/__control/release"));
  // No clock moves: the work is claimed and answered without a wait.
  ASSERT_TRUE(waitUntil([&] { return events.contains(QStringLiteral("ended:") + id); })) << story();
  EXPECT_TRUE(notices.isEmpty()) << story();
  EXPECT_EQ(record(id).value("state").toString(), QStringLiteral("completed"));
  EXPECT_TRUE(record(id).value("result").toObject().value("result").toString().startsWith(QStringLiteral("You said: ")));
  EXPECT_FALSE(executor->serverPause());
  const QJsonArray claims = calls(QStringLiteral("vezivud_claim_task"));
  ASSERT_GE(claims.size(), 2);
  // A fresh claim id for the new claim: the busy answer was an answer.
  EXPECT_NE(claims[0].toObject().value("claim_id").toString(), claims[1].toObject().value("claim_id").toString());
}

TEST_F(ExecutorOnAgent, AMailReviewPromptsTheAgentAndShowsTheOwnerNothing) {
  model->setScript(QJsonArray{QJsonObject{{"hold", true}, {"text", "Private notes about the mail."}}});
  const QString id = enqueue({{"kind", "mail_review:scan"},
                              {"context", QJsonObject{{"mail_review", QJsonObject{{"kind", "scan"}, {"account", "gmail"}}}}}});
  // The review saves nothing by itself; the service ends it.
  executor->startQueue(account, configuration);
  ASSERT_TRUE(waitUntil([&] { return prompted() && model->held() == 1; })) << story();
  service->control("POST", QStringLiteral("/__control/executions/") + id + QStringLiteral("/force"), {{"state", "completed"}});
  model->release();
  ASSERT_TRUE(waitUntil([&] { return events.contains(QStringLiteral("ended:") + id) && idle(); })) << story();
  EXPECT_TRUE(outputs.isEmpty()) << outputs.join(u'|').toStdString();
  EXPECT_TRUE(previews.isEmpty()) << previews.join(u'|').toStdString();
  EXPECT_TRUE(someoneSaid(QStringLiteral("Execute this already-claimed private Sylvarin Mail assignment")));
  EXPECT_FALSE(requests(QStringLiteral("/api/native/executions/") + id).isEmpty());
  EXPECT_TRUE(requests(QStringLiteral("/api/agents/") + id).isEmpty());
}

TEST_F(ExecutorOnAgent, AModelThatRefusesTheKeyFailsThatPass) {
  runtime->configuration->provider = VozaModelProvider::custom(QStringLiteral("not-the-owners-key"));
  const QString id = enqueue(chat(QStringLiteral("m-1"), QStringLiteral("Hello.")));
  executor->startQueue(account, configuration);
  ASSERT_TRUE(waitUntil([&] { return failures.contains(id) && idle(); })) << story();
  EXPECT_TRUE(notices.isEmpty()) << story();
  EXPECT_FALSE(failures.value(id).isEmpty());
  EXPECT_EQ(record(id).value("state").toString(), QStringLiteral("failed"));
  EXPECT_EQ(callsFor(QStringLiteral("vezivud_complete_task"), id), 1);
  EXPECT_TRUE(record(id).value("results").toArray().isEmpty());
  // Reported once; the completion intent stays as the record of the report.
  // The failure is known, so the queue goes on.
  EXPECT_FALSE(exists(QStringLiteral("unfinished-execution.json")));
  EXPECT_EQ(QDir(root).entryList({QStringLiteral("completion-intent-") + id + QStringLiteral("-*.json")}).size(), 1);
  EXPECT_TRUE(executor->hasQueue());
  EXPECT_FALSE(events.contains(QStringLiteral("quarantined")));
}

TEST_F(ExecutorOnAgent, AProviderThatRefusesTheRequestIsHeardInItsOwnWords) {
  failsInTheProvidersWords(QStringLiteral("refusal"),
                           QStringLiteral("The model service refused the request (HTTP 400): This model's maximum "
                                          "context length is 8192 tokens. However, your messages resulted in 9000 "
                                          "tokens."));
}

TEST_F(ExecutorOnAgent, AProviderThatEndsItsStreamWithAnErrorIsHeardInItsOwnWords) {
  failsInTheProvidersWords(QStringLiteral("error-mid-stream"),
                           QStringLiteral("The model service ended its answer with an error: The demo model is "
                                          "overloaded right now. Try again in a minute."));
}

bool lockIsFree(const QString& path) {
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return true;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// The headless core in a second process, killed at each receipt boundary or
// while the service holds a committed reply, then started again on the same
// home, service and model until its queue is idle.
class ExecutorOnAgentCrash : public ExecutorOnAgent {
 protected:
  void SetUp() override {
    ExecutorOnAgent::SetUp();
    // One core per account at a time: the child's.
    executor.reset();
    runSync(runtime->close(), 30s);
    runtime.reset();
    releaseConnection(connection);
    files = makePrivateDirectory(QStringLiteral("crash"));
    writeCertificates(files + QStringLiteral("/ca.pem"), service->authority());
    writeCertificates(files + QStringLiteral("/model-ca.pem"), StandInModel::authority());
  }

  static void writeCertificates(const QString& path, const QList<QSslCertificate>& certificates) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    for (const QSslCertificate& c : certificates) file.write(c.toPem());
  }

  QStringList childArguments(const QString& boundary) const {
    return {service->origin().toString(), files + QStringLiteral("/ca.pem"), ownerEmail, StandInService::demoPassword,
            workspace, boundary, model->base().toString(), model->key(), model->model(),
            files + QStringLiteral("/model-ca.pem")};
  }

  // Runs the child to its end: (exit code or -1 when killed, its output).
  std::pair<int, QString> runChild(const QString& boundary) {
    awaitPreviousAgent();
    QProcess child;
    child.start(QStringLiteral(SYLVARIN_EXECUTOR_CRASH_CHILD), childArguments(boundary));
    EXPECT_TRUE(child.waitForStarted());
    EXPECT_TRUE(waitUntil([&] { return child.state() == QProcess::NotRunning; }));
    child.waitForFinished();
    return {child.exitStatus() == QProcess::CrashExit ? -1 : child.exitCode(),
            QString::fromUtf8(child.readAllStandardOutput())};
  }

  // The agent program of a process that was killed, or that just ended,
  // may still be closing; a new one would find the account's runtime busy.
  void awaitPreviousAgent() {
    EXPECT_TRUE(waitUntil([&] { return lockIsFree(root + QStringLiteral("/runtime-execution.lock")); }));
  }

  void clearReceipts() {
    for (const QString& name : QDir(root).entryList({QStringLiteral("*.json")}, QDir::Files)) QFile::remove(root + u'/' + name);
  }

  QString files;
  const QString review =
      QStringLiteral("The previous local execution is still open. Stop it from its conversation, on any device; queued tasks go on by themselves once it has ended.");
};

TEST_F(ExecutorOnAgentCrash, KilledAtEachReceiptBoundaryAndRestarted) {
  // The agent answers in text without saving a reply, so the pass ends with
  // the execution still running and is reported as failed; a held answer
  // keeps the turn running for the owner's stop. For "needsReview" the child
  // freezes the agent program and its status poll fails, so the run is held
  // for review.
  struct Row {
    const char* boundary;
    bool holdAnswer;
  };
  const Row rows[] = {{"claim-intent-written", false}, {"claimed", false}, {"claim-intent-removed", false},
                      {"running", false}, {"stopRequested", true}, {"needsReview", true},
                      {"completion-intent-written", false},
                      {"receipt-removed", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.boundary);
    clearReceipts();
    model->release();
    model->setScript(QJsonArray{QJsonObject{{"hold", row.holdAnswer}, {"text", "I looked at it."}},
                                QJsonObject{{"text", "I looked at it again."}}});
    const int completesBefore = calls(QStringLiteral("vezivud_complete_task")).size();
    const QString id = enqueue();
    const bool frozen = QLatin1String(row.boundary) == QLatin1String("needsReview");
    if (frozen)
      service->setFaults(QJsonArray{QJsonObject{{"path", "/mcp"}, {"tool_name", "vezivud_task_status"}, {"times", 0},
                                                {"action", QJsonObject{{"status", 500}}}}});
    const auto killed = runChild(QString::fromLatin1(row.boundary));
    if (frozen) service->setFaults({});
    EXPECT_EQ(killed.first, -1) << killed.second.toStdString();
    // The agent program and its launcher went with the process.
    EXPECT_TRUE(waitUntil([&] { return nothingRunsIn(workspace); }));
    const QString claimAfterKill = receipt(QStringLiteral("claim-intent.json")).value("claim_id").toString();
    const int claimsAtKill = calls(QStringLiteral("vezivud_claim_task")).size();
    model->release();
    const auto again = runChild(QStringLiteral("-"));
    EXPECT_EQ(again.first, 0) << again.second.toStdString();

    const QString state = record(id).value("state").toString();
    const bool final = state == QStringLiteral("completed") || state == QStringLiteral("failed") ||
                       state == QStringLiteral("terminated");
    if (!final) {
      EXPECT_EQ(receipt(QStringLiteral("unfinished-execution.json")).value("id").toString(), id) << state.toStdString();
      EXPECT_EQ(again.second, review);
    }
    const QJsonArray claims = calls(QStringLiteral("vezivud_claim_task"));
    if (!claimAfterKill.isEmpty() && claims.size() > claimsAtKill) {
      EXPECT_EQ(claims[claimsAtKill].toObject().value("claim_id").toString(), claimAfterKill);
    }
    int completes = 0;
    const QJsonArray all = calls(QStringLiteral("vezivud_complete_task"));
    for (int i = completesBefore; i < all.size(); ++i) completes += all[i].toObject().value("id").toString() == id;
    EXPECT_LE(completes, 1);
    // No reply was ever saved, and nothing runs once the queue is idle.
    EXPECT_TRUE(record(id).value("results").toArray().isEmpty());
    EXPECT_TRUE(QDir(root).entryList({QStringLiteral(".execution-receipt-*")}, QDir::Files | QDir::Hidden).isEmpty());
    EXPECT_TRUE(waitUntil([&] { return nothingRunsIn(workspace); }));
    service->control("POST", QStringLiteral("/__control/executions/") + id + QStringLiteral("/force"), {{"state", "failed"}});
  }
}

TEST_F(ExecutorOnAgentCrash, KilledAfterTheClaimAndStoppedByTheOwnerItIsNeverRunAgain) {
  // Killed right after the "claimed" receipt, its claim intent still there:
  // the restart holds it for review; the owner stops it; the next start
  // completes it as that stop and answers the next chat, and no model
  // request ever carries the stopped one's instruction.
  clearReceipts();
  model->release();
  model->setScript({});
  const QString first = enqueue(chat(QStringLiteral("m-1"), QStringLiteral("Count the oaks by the river.")));
  const auto killed = runChild(QStringLiteral("claimed"));
  EXPECT_EQ(killed.first, -1) << killed.second.toStdString();
  const QString claim = receipt(QStringLiteral("claim-intent.json")).value("claim_id").toString();
  ASSERT_FALSE(claim.isEmpty());
  const qsizetype seen = model->log().size();
  const auto blocked = runChild(QStringLiteral("-"));
  EXPECT_EQ(blocked.second, review);

  runSync(cloud->json(QStringLiteral("/api/agents/") + first + QStringLiteral("/control"), QStringLiteral("POST"),
                      QJsonObject{{"action", "terminate"}}));
  ASSERT_EQ(record(first).value("state").toString(), QStringLiteral("stopping"));
  const QString second = enqueue(chat(QStringLiteral("m-2"), QStringLiteral("Name the tallest beech.")));
  const int claimsBefore = calls(QStringLiteral("vezivud_claim_task")).size();
  const auto settled = runChild(QStringLiteral("-"));
  EXPECT_EQ(settled.first, 0) << settled.second.toStdString();
  EXPECT_TRUE(settled.second.isEmpty()) << settled.second.toStdString();

  EXPECT_EQ(record(first).value("state").toString(), QStringLiteral("terminated"));
  EXPECT_EQ(callsFor(QStringLiteral("vezivud_complete_task"), first), 1);
  EXPECT_TRUE(record(first).value("results").toArray().isEmpty());
  const QJsonArray claims = calls(QStringLiteral("vezivud_claim_task"));
  for (int i = claimsBefore; i < claims.size(); ++i)
    EXPECT_NE(claims[i].toObject().value("claim_id").toString().toStdString(), claim.toStdString());
  EXPECT_EQ(record(second).value("state").toString(), QStringLiteral("completed"));
  EXPECT_EQ(record(second).value("results").toArray().size(), 1);
  bool secondAsked = false;
  for (const QJsonObject& logged : model->log().mid(seen)) {
    const QByteArray body = StandInModel::body(logged);
    EXPECT_FALSE(body.contains("Count the oaks by the river."));
    secondAsked = secondAsked || body.contains("Name the tallest beech.");
  }
  EXPECT_TRUE(secondAsked);
  EXPECT_FALSE(exists(QStringLiteral("claim-intent.json")));
  EXPECT_FALSE(exists(QStringLiteral("unfinished-execution.json")));
  EXPECT_TRUE(waitUntil([&] { return nothingRunsIn(workspace); }));
}

TEST_F(ExecutorOnAgentCrash, KilledWhileACommittedReplyIsHeld) {
  struct Held {
    const char* name;
    QString boundary;
    QJsonArray script;  // the model's; empty: the demo model saves a reply
    QJsonObject fault;
    QString state;  // at the service after the restart
    int completes;
  };
  const auto mcpHold = [](const char* tool) {
    return QJsonObject{{"path", "/mcp"}, {"tool_name", tool}, {"action", QJsonObject{{"hold", true}}}};
  };
  const QJsonArray text{QJsonObject{{"text", "I looked at it."}}};
  const std::vector<Held> rows = {
      {"the claim", QStringLiteral("-"), text, mcpHold("vezivud_claim_task"), QStringLiteral("failed"), 1},
      {"the completion", QStringLiteral("-"), text, mcpHold("vezivud_complete_task"), QStringLiteral("failed"), 1},
      {"the agent's reply", QStringLiteral("reply-intent"), {}, mcpHold("vezivud_update_task"),
       QStringLiteral("completed"), 0},
      // Completed at the restart, on its new connection, as the owner's stop.
      {"the owner's stop", QStringLiteral("stop-held"), QJsonArray{QJsonObject{{"hold", true}, {"text", "Working."}}},
       QJsonObject{{"method", "POST"}, {"path", "/api/agents/*"}, {"action", QJsonObject{{"hold", true}}}},
       QStringLiteral("terminated"), 1},
  };
  for (const Held& row : rows) {
    SCOPED_TRACE(row.name);
    clearReceipts();
    model->release();
    model->setScript(row.script);
    const QString id = enqueue(chat(QStringLiteral("m-1"), QStringLiteral("Tell me about the project.")));
    service->setFaults(QJsonArray{row.fault});
    const int before = calls(QStringLiteral("vezivud_claim_task")).size();
    const int completesBefore = calls(QStringLiteral("vezivud_complete_task")).size();
    const QString tool = row.fault.value("tool_name").toString();
    const int toolBefore = tool.isEmpty() ? 0 : calls(tool).size();
    {
      awaitPreviousAgent();
      QProcess child;
      child.start(QStringLiteral(SYLVARIN_EXECUTOR_CRASH_CHILD), childArguments(row.boundary));
      ASSERT_TRUE(child.waitForStarted());
      const bool reached = waitUntil([&] {
        return tool.isEmpty() ? record(id).value("state").toString() == QStringLiteral("stopping")
                              : calls(tool).size() > toolBefore;
      });
      if (!reached) {
        child.kill();
        child.waitForFinished();
      }
      ASSERT_TRUE(reached) << child.readAllStandardOutput().toStdString() << " / "
                           << QJsonDocument(record(id)).toJson().toStdString();
      child.kill();
      child.waitForFinished();
    }
    EXPECT_TRUE(waitUntil([&] { return nothingRunsIn(workspace); }));
    service->setFaults({});
    service->control("POST", QStringLiteral("/__control/release"));
    model->release();
    const QString lease = record(id).value("lease").toString();
    const QString claim = receipt(QStringLiteral("claim-intent.json")).value("claim_id").toString();
    const bool claimHeld = tool == QStringLiteral("vezivud_claim_task");
    if (claimHeld) {
      ASSERT_FALSE(claim.isEmpty());
    }
    const auto again = runChild(QStringLiteral("-"));
    EXPECT_EQ(again.first, 0) << again.second.toStdString();
    if (claimHeld) {
      const QJsonArray claims = calls(QStringLiteral("vezivud_claim_task"));
      ASSERT_GT(claims.size(), before + 1);
      EXPECT_EQ(claims[before + 1].toObject().value("claim_id").toString(), claim);
    }
    EXPECT_EQ(record(id).value("lease").toString(), lease);
    const QString state = record(id).value("state").toString();
    EXPECT_EQ(state, row.state);
    if (row.boundary == QStringLiteral("reply-intent")) {
      // The reply the agent saved before the kill is the result, once.
      const QStringList runs = QDir(root + QStringLiteral("/WorkspaceRuns/") + id).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
      ASSERT_EQ(runs.size(), 1);
      EXPECT_TRUE(QFile::exists(root + QStringLiteral("/WorkspaceRuns/") + id + u'/' + runs.first() +
                                QStringLiteral("/reply-intent.json")));
      EXPECT_EQ(record(id).value("results").toArray().size(), 1);
      EXPECT_TRUE(record(id).value("result").toObject().value("result").toString().startsWith(QStringLiteral("You said: ")));
    }
    if (state == QStringLiteral("stopping")) {
      // Killed right after the stop was committed, or a moment later, once
      // the cancelled turn had returned and the unconfirmed stop was kept
      // for review.
      const QJsonObject kept = receipt(QStringLiteral("unfinished-execution.json"));
      EXPECT_TRUE(kept.value("phase").toString() == QStringLiteral("stopRequested") ||
                  kept.value("phase").toString() == QStringLiteral("needsReview"))
          << kept.value("phase").toString().toStdString();
      EXPECT_TRUE(kept.value("stopped").toBool());
      EXPECT_EQ(again.second, review);
      service->control("POST", QStringLiteral("/__control/executions/") + id + QStringLiteral("/force"), {{"state", "failed"}});
    } else {
      EXPECT_FALSE(exists(QStringLiteral("unfinished-execution.json")));
    }
    int completes = 0;
    const QJsonArray all = calls(QStringLiteral("vezivud_complete_task"));
    for (int i = completesBefore; i < all.size(); ++i) completes += all[i].toObject().value("id").toString() == id;
    EXPECT_EQ(completes, row.completes);
    EXPECT_FALSE(exists(QStringLiteral("claim-intent.json")));
    EXPECT_TRUE(QDir(root).entryList({QStringLiteral(".execution-receipt-*")}, QDir::Files | QDir::Hidden).isEmpty());
  }
}

TEST_F(ExecutorOnAgentCrash, KilledWhileTheRepliesSaveWaitsToBeAskedAgainTheReplyIsSavedOnceAtTheRestart) {
  // The agent's reply is on disk (its receipt) when its save meets a 503 and
  // waits to be asked again; the process is killed there. The restart sends
  // the same save again and is killed right after it; the next start finds
  // the execution completed by that reply and settles it without sending
  // anything again.
  clearReceipts();
  model->release();
  model->setScript({});
  const QString id = enqueue(chat(QStringLiteral("m-1"), QStringLiteral("Tell me about the project.")));
  const QString saveTool = QStringLiteral("vezivud_update_task");
  // One 503, then no answer at all: nothing of the reply reaches the
  // service before the kill, however late it comes.
  service->setFaults(QJsonArray{
      QJsonObject{{"path", "/mcp"}, {"tool_name", saveTool}, {"action", QJsonObject{{"status", 503}}}},
      QJsonObject{{"path", "/mcp"}, {"tool_name", saveTool}, {"times", 0}, {"action", QJsonObject{{"hang", true}}}}});
  const int savesBefore = toolRequests(saveTool);
  {
    awaitPreviousAgent();
    QProcess child;
    child.start(QStringLiteral(SYLVARIN_EXECUTOR_CRASH_CHILD), childArguments(QStringLiteral("-")));
    ASSERT_TRUE(child.waitForStarted());
    const bool reached = waitUntil([&] { return toolRequests(saveTool) > savesBefore; });
    child.kill();
    child.waitForFinished();
    ASSERT_TRUE(reached) << child.readAllStandardOutput().toStdString();
  }
  EXPECT_TRUE(waitUntil([&] { return nothingRunsIn(workspace); }));
  service->setFaults({});
  service->control("POST", QStringLiteral("/__control/release"));
  ASSERT_EQ(record(id).value("state").toString(), QStringLiteral("running"));
  EXPECT_TRUE(record(id).value("results").toArray().isEmpty());
  const QString lease = record(id).value("lease").toString();
  const QStringList runs =
      QDir(root + QStringLiteral("/WorkspaceRuns/") + id).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  ASSERT_EQ(runs.size(), 1);
  const QJsonObject intent =
      readJsonFile(root + QStringLiteral("/WorkspaceRuns/") + id + u'/' + runs.first() + QStringLiteral("/reply-intent.json"));
  ASSERT_TRUE(intent.value("result").toObject().value("result").toString().startsWith(QStringLiteral("You said: ")));
  const qsizetype asked = model->log().size();

  // The restart saves the reply again, with the same lease and content.
  const auto resent = runChild(QStringLiteral("reply-sent-again"));
  EXPECT_EQ(resent.first, -1) << resent.second.toStdString();
  const int savesAfterResend = toolRequests(saveTool);
  EXPECT_EQ(record(id).value("state").toString(), QStringLiteral("completed"));
  ASSERT_EQ(record(id).value("results").toArray().size(), 1);
  EXPECT_EQ(record(id).value("result").toObject(), intent.value("result").toObject());
  EXPECT_EQ(record(id).value("lease").toString(), lease);
  EXPECT_EQ(receipt(QStringLiteral("unfinished-execution.json")).value("id").toString(), id);

  // The next start finds it over and settles it: nothing is sent again.
  const auto settled = runChild(QStringLiteral("-"));
  EXPECT_EQ(settled.first, 0) << settled.second.toStdString();
  EXPECT_TRUE(settled.second.isEmpty()) << settled.second.toStdString();
  EXPECT_EQ(toolRequests(saveTool), savesAfterResend);
  EXPECT_EQ(record(id).value("results").toArray().size(), 1);
  EXPECT_EQ(callsFor(QStringLiteral("vezivud_complete_task"), id), 0);
  EXPECT_FALSE(exists(QStringLiteral("unfinished-execution.json")));
  EXPECT_FALSE(exists(QStringLiteral("claim-intent.json")));
  // The execution was never run again: the model heard nothing more.
  EXPECT_EQ(model->log().size(), asked);
  EXPECT_TRUE(waitUntil([&] { return nothingRunsIn(workspace); }));
}

TEST_F(ExecutorOnAgentCrash, AnUnreadableReceiptLeftByACrashIsKeptAndStopsTheQueue) {
  // Killed with a receipt on disk; the receipt is then damaged or opened up
  // to others. The restart keeps it byte for byte, claims nothing, runs
  // nothing and asks for a review.
  enum class Damage { garbage, shared, truncated };
  struct Row {
    const char* name;
    const char* boundary;
    QString file;
    Damage damage;
    QString notice;
  };
  const QString execution = QStringLiteral("Review the saved execution before continuing.");
  const QString claim = QStringLiteral("Review the pending claim receipt before continuing.");
  const Row rows[] = {
      {"execution receipt not JSON", "running", QStringLiteral("unfinished-execution.json"), Damage::garbage, execution},
      {"execution receipt cut short", "running", QStringLiteral("unfinished-execution.json"), Damage::truncated, execution},
      {"execution receipt readable by others", "running", QStringLiteral("unfinished-execution.json"), Damage::shared,
       execution},
      {"claim receipt not JSON", "claim-intent-written", QStringLiteral("claim-intent.json"), Damage::garbage, claim},
      {"claim receipt readable by others", "claim-intent-written", QStringLiteral("claim-intent.json"), Damage::shared,
       claim},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    clearReceipts();
    model->release();
    model->setScript(QJsonArray{QJsonObject{{"text", "I looked at it."}}});
    const QString id = enqueue();
    const auto killed = runChild(QString::fromLatin1(row.boundary));
    ASSERT_EQ(killed.first, -1) << killed.second.toStdString();
    const QString path = root + u'/' + row.file;
    ASSERT_TRUE(QFile::exists(path));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    const QByteArray whole = file.readAll();
    if (row.damage == Damage::garbage) {
      file.resize(0);
      file.write("\x01\xfe not a receipt");
    } else if (row.damage == Damage::truncated) {
      file.resize(whole.size() / 2);
    }
    file.close();
    if (row.damage == Damage::shared) {
      ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0644), 0);
    }
    QFile kept(path);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    const QByteArray damaged = kept.readAll();
    kept.close();
    const int claims = calls(QStringLiteral("vezivud_claim_task")).size();
    const int requestsBefore = int(model->log().size());
    const QString stateBefore = record(id).value("state").toString();

    const auto again = runChild(QStringLiteral("-"));
    EXPECT_EQ(again.first, 0) << again.second.toStdString();
    EXPECT_EQ(again.second, row.notice);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), damaged);
    kept.close();
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, row.damage == Damage::shared ? 0644u : 0600u);
    EXPECT_EQ(calls(QStringLiteral("vezivud_claim_task")).size(), claims);
    EXPECT_EQ(int(model->log().size()), requestsBefore);
    EXPECT_EQ(record(id).value("state").toString(), stateBefore);
    EXPECT_EQ(callsFor(QStringLiteral("vezivud_complete_task"), id), 0);
    ::chmod(QFile::encodeName(path).constData(), 0600);
    service->control("POST", QStringLiteral("/__control/executions/") + id + QStringLiteral("/force"), {{"state", "failed"}});
  }
}

}  // namespace
