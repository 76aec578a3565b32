// The runtime with every real part: the model bridge in front of the
// stand-in model provider over HTTPS, our agent program under the runtime
// launcher, the MCP proxy and broker, and a tool host assembled from a
// connection to the stand-in service, which holds one running execution.
#include "../cloud/memory_credential_store.h"
#include "../cloud/stand_in_service.h"
#include "../toolconnection/connection_teardown.h"
#include "agent/native_agent_instructions.h"
#include "cloud/account_directory.h"
#include "cloud/cloud_client.h"
#include "execution/runtime_fakes.h"
#include "execution/voza_execution_runtime.h"
#include "modelrelay/loopback_sshd.h"
#include "modelrelay/stand_in_model.h"
#include "platform/private_directory.h"
#include "platform/run_sync.h"
#include "platform/strict_uuid.h"
#include "support/setup_writes.h"
#include "support/temporary_home.h"
#include "toolconnection/vezivud_connection.h"
#include "toolconnection/vezivud_mcp_client.h"
#include "toolhost/vezivud_execution_assembly.h"
#include "toolhost/vezivud_execution_gateway.h"
#include "toolhost/vezivud_mcp_broker.h"
#include "workspace/native_workspace_activity.h"
#include "workspace/volume_test_support.h"
#include "workspace/workspace_isolation.h"
#include "workspace/workspace_volume_store.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QHostAddress>
#include <QJsonDocument>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <mutex>

namespace sylvarin::testing {
namespace {

// SetUp logs in under this address and hands the same one to `connection->connect`, so the cloud
// session and the tool connection belong to one account.
const QString owner = QStringLiteral("owner@sylvarin.test");
const QString installation = QStringLiteral("0f0f0f0f-1111-4222-8333-444444444444");
// SetUp registers the execution at the service under this id, and `gateway()`, the run folder's
// path and the scripted command and file calls use the same one. Changing it in one place alone
// would make them speak of different executions.
const QString executionId = QStringLiteral("6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab");
// Goes to the service when the execution is registered, to the gateway, and into the arguments of
// the scripted command and file calls, so that all of them present one lease.
const QString executionLease = QStringLiteral("a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90");

// Runs this thread's event loop until `done` holds, because sockets, child-process signals and
// resumed coroutines make progress here only while events are handled. The condition is checked
// before the first round, so one that already holds returns at once. The deadline is looked at
// between rounds, so a slow handler can overrun it. With a condition that stays false it serves as
// a plain wait.
bool waitFor(const std::function<bool()>& done, int ms = 30000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > ms) return false;
    // The 10 ms bound one round when many events are waiting; with none pending the call returns
    // straight away, so this is polling and not a sleep.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// Tries the lock through a descriptor of its own and gives it back at once. An flock belongs to
// the open file description, so a lock held by this very process through another descriptor is
// seen as taken too.
bool lockIsFree(const QString& path) {
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
  // A lock file that cannot be opened counts as free, which covers the file that was not created
  // yet. A check that a lock is held therefore also shows that its file exists.
  if (fd < 0) return true;
  // Without LOCK_NB the probe would block until the holder lets go, and a test that expects the
  // lock to be held would hang.
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// Signal 0 delivers nothing and just asks whether the process exists. ESRCH alone means gone:
// EPERM would mean that it exists under another user. A pid of 0 or below counts as gone without
// asking, since `launcherPid()` gives -1 when there is no launcher, and kill() would take such
// numbers as groups of processes.
bool processGone(qint64 pid) { return pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH); }

// Whether no process runs with `folder` as its working directory (the
// launcher and the agent program both run in the workspace).
bool nothingRunsIn(const QString& folder) {
  // The cwd links in /proc hold resolved paths, so the folder has to be resolved as well; a
  // symbolic link anywhere in its path would otherwise keep the two from comparing equal.
  const QString wanted = QFileInfo(folder).canonicalFilePath();
  for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
    bool numeric = false;
    entry.toLongLong(&numeric);
    // /proc also lists folders that are no process, such as "sys"; the numeric names are the
    // process ids.
    if (!numeric) continue;
    if (QFileInfo(QStringLiteral("/proc/") + entry + QStringLiteral("/cwd")).symLinkTarget() == wanted) return false;
  }
  return true;
}

// A missing file, broken JSON or a document that is no object gives an empty object. Looking up a
// key then yields an undefined value, so the caller's comparison fails with a message and nothing
// crashes.
QJsonObject readJson(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(file.readAll()).object();
}

// Script entry in which the model calls the reply tool. Unlike `runProgram`, its arguments carry
// the text alone, without the execution's id or lease.
QJsonObject replyCall(const QString& text) {
  return QJsonObject{
      {QStringLiteral("toolCall"),
       QJsonObject{{QStringLiteral("name"), QStringLiteral("mcp__vezivud__sylvarin_reply")},
                   {QStringLiteral("argumentsObject"), QJsonObject{{QStringLiteral("result"), text}}},
                   {QStringLiteral("splits"), QJsonArray{4, 12, 20, 28}}}}};
}

// Fixture for one live runtime per test. SetUp builds from the outside in: service state, login,
// tool connection, registered execution, account and workspace folders, then the runtime with its
// two callbacks. A test obtains a tool host from `gateway()`, starts the runtime with it and the
// current `artifact`, prompts, and ends the assignment. The callbacks collect previews and
// permission requests in the fixture's lists.
class RuntimeEndToEnd : public ::testing::Test {
 public:
  // Shared by the whole suite, since it is started once; what one test leaves in it is wiped by
  // the reset in the next SetUp.
  static inline StandInService* service = nullptr;
  static void SetUpTestSuite() { service = new StandInService(); }
  static void TearDownTestSuite() {
    delete service;
    service = nullptr;
  }

 protected:
  void SetUp() override {
    ASSERT_TRUE(service->started());
    if (!model.started()) GTEST_SKIP() << "the stand-in model did not start";
    // Comes before the login and the registration of the execution, so that both are made on the
    // fresh state and are not wiped by it.
    service->control("POST", QStringLiteral("/__control/reset"));
    cloud = service->makeCloud(cloudKeyring.store());
    runSync(cloud->json(QStringLiteral("/api/login"), QStringLiteral("POST"),
                        QJsonObject{{QStringLiteral("email"), owner},
                                    {QStringLiteral("password"), StandInService::demoPassword}}));
    // The connection gets a function that makes its client, not a finished client. The function
    // reads the fixture's `service`, `keyring` and `clock` whenever it is called, so these have to
    // live as long as the connection. Its date comes from real time, while the clock it is given
    // is the manual one.
    connection = std::make_unique<VezivudConnection>([this] {
      VezivudMCPClient::Connection c;
      c.origin = service->origin();
      c.trustedCertificates = service->authority();
      return VezivudMCPClient::make(keyring.store(), c, QStringLiteral("runtime-e2e"),
                                    [] { return QDateTime::currentDateTimeUtc(); }, clock);
    });
    runSync(connection->connect(owner, cloud.get(), installation, false, {}));
    ASSERT_TRUE(connection->isConnected());
    // Puts the execution into the state the tests assume, already running under a known lease, as
    // no test here goes through claiming one.
    service->control("PUT", QStringLiteral("/__control/executions/") + executionId,
                     QJsonObject{{QStringLiteral("lease"), executionLease},
                                 {QStringLiteral("state"), QStringLiteral("running")}});

    // The counter gives each test in this process its own account directory, "runtime-e2e-1" for
    // the first. Locks, run folders and volumes lie below it, so one test's remains cannot satisfy
    // or block another's checks.
    account = AgentRuntime::accountDirectory(QStringLiteral("runtime-e2e-%1").arg(++counter));
    workspace = makePrivateDirectory(QStringLiteral("project"));
    const QString resources = QStringLiteral(SYLVARIN_RESOURCES_PATH);
    QFile guide(resources + QStringLiteral("/AGENTS.md"));
    ASSERT_TRUE(guide.open(QIODevice::ReadOnly));
    // One call yields both the directory and the text that go into the configuration below, so the
    // two describe the same instructions.
    const auto instructions = SetupWrites::around([&] {
      return NativeAgentInstructions::prepare(QString::fromUtf8(guide.readAll()), account,
                                              resources + QStringLiteral("/VezivudCore"));
    });

    VozaExecutionRuntime::Configuration config;
    config.executable = QStringLiteral(SYLVARIN_VOZA_PATH);
    config.launcher = QStringLiteral(SYLVARIN_RUNTIME_LAUNCHER_PATH);
    config.proxy = QStringLiteral(SYLVARIN_MCP_PROXY_PATH);
    config.root = account;
    config.node = QStringLiteral("/usr/bin/python3");
    config.commandLauncher = QStringLiteral(SYLVARIN_COMMAND_LAUNCHER_PATH);
    config.instructions = instructions.directory;
    config.instructionText = instructions.text;
    config.protectedLocations = QStringList{account};
    // Takes the workspace path as it is now. `useVolume()` changes the path later and has to
    // correct this copy inside the runtime.
    config.agent = AgentConfiguration{model.base().toString(), model.model(), workspace};
    config.provider = VozaModelProvider::custom(model.key());

    VextrelBridgeSettings bridge;
    bridge.extraCertificates = StandInModel::authority();
    // The broker's sockets in a folder of this test's own, so that what is
    // left there after a retirement is ours to answer for.
    brokerParent = makePrivateDirectory(QStringLiteral("mcp"));
    // The runtime runs on the system clock, unlike the connection's client, because the programs
    // it drives are real processes that take real time.
    runtime = std::make_unique<VozaExecutionRuntime>(Clock::system(), ExecutionPartMakers::real(bridge, brokerParent));
    runtime->configuration = config;
    // Keeps the reply previews and drops the other updates. The two lists grow together, so
    // `previewSessions[i]` is the session of `previews[i]`.
    runtime->update = [this](const QString& session, const QJsonObject& update) {
      if (update.value(QStringLiteral("sessionUpdate")).toString() == QStringLiteral("sylvarin_reply_preview")) {
        previews.append(update.value(QStringLiteral("text")).toString());
        previewSessions.append(session);
      }
    };
    // Records the request before answering, so `asked` is complete whichever way it is answered.
    // With `holdReplies` set the request stays open until the test calls the stored `reply`.
    // Otherwise it is answered at once with `answer` as the bare outcome, without an option id,
    // which fits "cancelled" but not a selected option.
    runtime->permission = [this](const QJsonObject& request, PermissionOrigin origin, PermissionReply reply) {
      asked.push_back({request, origin, reply});
      if (!holdReplies) {
        reply(QJsonObject{{QStringLiteral("outcome"), QJsonObject{{QStringLiteral("outcome"), answer}}}});
      }
    };
  }

  void TearDown() override {
    // The runtime goes first, since its programs have the workspace as working directory and talk
    // through the connection; the volume and the connection are released after it. It is null when
    // SetUp stopped early, because GoogleTest calls TearDown even then, and when a test has
    // already destroyed it.
    if (runtime) runSync(runtime->close(), std::chrono::seconds(30));
    runtime.reset();
    // Set by `useVolume()` alone; tests that stay in the plain folder have nothing to detach. The
    // handle is dropped before the volumes are detached.
    if (isolation) {
      isolation.reset();
      detachTestVolumes();
    }
    releaseConnection(connection);
  }

  // Builds the tool host of the registered execution over the live connection. Each call makes a
  // new one and reads `workspace` and `artifact` at that moment, so a test must call `useVolume()`
  // and draw a new artifact beforehand. The skill catalogue comes from the service, while the
  // execution's own context names no skills.
  std::shared_ptr<VezivudExecutionGateway> gateway() {
    std::unique_ptr<VezivudExecutionGateway> made =
        executionGateway(*connection, executionId, executionLease, QUrl::fromLocalFile(workspace),
                         QUrl::fromLocalFile(account + QStringLiteral("/execution-files/") + executionId),
                         VezivudExecutionPolicy::standard());
    std::shared_ptr<VezivudExecutionGateway> shared(made.release());
    const QJsonObject catalog = runSync(connection->tool(QStringLiteral("vezivud_get_skills"), {}));
    const QString run = account + QStringLiteral("/WorkspaceRuns/") + executionId + QStringLiteral("/") + artifact;
    // The run folder has to exist before `configureSkills` receives its path. It is the folder
    // `runFolder()` names, WorkspaceRuns/<execution>/<artifact>.
    SetupWrites::around([&] { makePrivateDirectories(run); });
    shared->configureSkills(
        catalog, QJsonObject{{QStringLiteral("context"), QJsonObject{{QStringLiteral("skills"), QJsonObject()}}}}, run);
    return shared;
  }

  // The launcher of the assignment if there is one, otherwise that of the warm program, otherwise
  // -1. The answer changes as a start takes over or replaces the warm program and is lost when the
  // assignment ends, so tests store it before they end anything.
  qint64 launcherPid() const {
    const auto& work = runtime->current();
    if (work) return work->preparation->agent->launcherPid();
    const auto& warm = runtime->prepared();
    return warm ? warm->agent->launcherPid() : -1;
  }

  // The service's own record of the execution. Results and uploads are checked against what
  // arrived there, not against what the runtime claims to have sent.
  QJsonObject execution() { return service->control("GET", QStringLiteral("/__control/executions/") + executionId); }
  // Follows `artifact`, so after a new one is drawn it names the new run's folder, and files of
  // the earlier run are no longer looked at.
  QString runFolder() const {
    return account + QStringLiteral("/WorkspaceRuns/") + executionId + QStringLiteral("/") + artifact;
  }

  // One permission request as the runtime made it. `reply` is kept so that a test can first
  // inspect the request, or pause the runtime, and answer afterwards.
  struct Asked {
    QJsonObject request;
    PermissionOrigin origin;
    PermissionReply reply;
  };

  // Moves the workspace into a private volume (the workspace tools run
  // commands only there).
  void useVolume() {
    writeFile(workspace + QStringLiteral("/report.txt"), "The figures of the quarter.\n");
    // The report is written into the plain folder before this call. From the next line on
    // `workspace` is the path inside the volume, and that is the path the processes and permission
    // requests are compared with.
    isolation = SetupWrites::around([&] { return WorkspaceVolumeStore(account).prepare(workspace); });
    workspace = isolation->workspace();
    // SetUp filled the configuration with the plain folder; without this the agent would start
    // there while the gateway works in the volume.
    runtime->configuration->agent.workspace = workspace;
  }

  // Members are destroyed in reverse order. The stores and the clock stand before `connection`,
  // whose client factory refers to them, and so outlive it.
  MemoryCredentialStore cloudKeyring;
  MemoryCredentialStore keyring;
  ManualClock clock;
  StandInModel model;
  std::shared_ptr<Cloud> cloud;
  std::unique_ptr<VezivudConnection> connection;
  QString account;
  QString workspace;
  QString brokerParent;
  // Names one run of the execution. Tests that start several assignments draw a new one for each,
  // so that session.json or failure-metadata.json from one round cannot answer for the next.
  QString artifact = randomUuidString();
  std::unique_ptr<VozaExecutionRuntime> runtime;
  QStringList previews;
  QStringList previewSessions;
  std::vector<Asked> asked;
  bool holdReplies = false;
  // Refuses by default: a request that a test did not foresee allows nothing.
  QString answer = QStringLiteral("cancelled");
  std::shared_ptr<WorkspaceIsolation> isolation;
  static inline int counter = 0;
};

TEST_F(RuntimeEndToEnd, ColdStartPromptAndEnd) {
  // Two entries for two model requests: the first is answered with the tool call, the second,
  // which follows once the tool has its result, with plain text. That text lets the turn finish as
  // "end_turn".
  model.setScript(QJsonArray{replyCall(QStringLiteral("The quarter closed with three new entities.")),
                             QJsonObject{{QStringLiteral("text"), QStringLiteral("Done.")}}});
  const VozaAgentSession session = runSync(runtime->start(gateway(), artifact, std::nullopt), std::chrono::seconds(60));
  // Read while the assignment exists; after `endAssignment()` there is no current work to ask, and
  // the check that the process is gone needs the number.
  const qint64 pid = launcherPid();
  EXPECT_GT(pid, 0);
  // A custom provider's context limit is an assumption of the runtime. The relay test below
  // expects the other value, for a limit that was verified.
  EXPECT_EQ(readJson(runFolder() + QStringLiteral("/session.json")).value(QStringLiteral("context_limit_authority")),
            QJsonValue(QStringLiteral("voza-runtime-assumption")));
  EXPECT_EQ(readJson(runFolder() + QStringLiteral("/session.json")).value(QStringLiteral("voza_session_id")),
            QJsonValue(session.id));
  EXPECT_FALSE(lockIsFree(account + QStringLiteral("/runtime-execution.lock")));
  const QDir sockets(VezivudMCPBroker::directory(brokerParent));
  // QDir::System is what makes the listing show sockets, which are neither regular files nor
  // folders. The one entry here gives meaning to the empty listing expected after the end.
  EXPECT_EQ(sockets.entryList(QDir::System).size(), 1);
  // Also proves that the helper finds these processes at all; without it the opposite check after
  // the end could pass for the wrong reason.
  EXPECT_FALSE(nothingRunsIn(workspace));
  ASSERT_TRUE(runtime->current()->preparation->endpoint);
  // Kept for the connection attempt at the end of the test, when the endpoint can no longer be
  // asked.
  const quint16 port = quint16(runtime->current()->preparation->endpoint->url.port());

  EXPECT_EQ(runSync(runtime->prompt(QStringLiteral("Summarise the quarter.")), std::chrono::seconds(60)),
            QStringLiteral("end_turn"));
  EXPECT_TRUE(runSync(runtime->hasAcceptedEnd()));
  const QJsonArray results = execution().value(QStringLiteral("results")).toArray();
  ASSERT_EQ(results.size(), 1);
  EXPECT_EQ(results.first().toObject().value(QStringLiteral("result")).toString(),
            QStringLiteral("The quarter closed with three new entities."));
  // The preview was cleared once, then grew with the streamed arguments.
  waitFor([&] { return previews.contains(QStringLiteral("The quarter closed with three new entities.")); }, 5000);
  // The empty text that clears the preview and at least two growing ones; fewer would mean that
  // the reply showed up in one piece.
  ASSERT_GE(previews.size(), 3);
  EXPECT_EQ(previews.first(), QString());
  // Each text must begin with the one before it, so the preview may grow but not be rewritten. The
  // loop starts at 2 because index 1 is compared with the empty first entry, which every text
  // starts with.
  for (qsizetype i = 2; i < previews.size(); ++i) EXPECT_TRUE(previews[i].startsWith(previews[i - 1]));
  EXPECT_EQ(previews.last(), QStringLiteral("The quarter closed with three new entities."));
  for (const QString& id : previewSessions) EXPECT_EQ(id, session.id);

  const qsizetype kept = previews.size();
  runSync(runtime->endAssignment(), std::chrono::seconds(30));
  EXPECT_EQ(previews.size(), kept);  // the accepted reply's preview stays
  EXPECT_FALSE(runtime->current());
  EXPECT_TRUE(waitFor([&] { return processGone(pid); }, 10000));
  EXPECT_TRUE(lockIsFree(account + QStringLiteral("/runtime-execution.lock")));
  EXPECT_TRUE(waitFor([&] { return nothingRunsIn(workspace); }, 10000));
  EXPECT_TRUE(sockets.entryList(QDir::System).isEmpty());
  // The model endpoint must go away with the assignment: nothing may accept a connection on its
  // old port.
  QTcpSocket probe;
  probe.connectToHost(QHostAddress::LocalHost, port);
  EXPECT_FALSE(probe.waitForConnected(2000));
}

TEST_F(RuntimeEndToEnd, AWarmAgentIsKeptWhenItsToolsCoverTheAllowedOnesAndRestartedWhenNot) {
  // The covered round leaves the warm program's approved tools alone and expects the same launcher
  // pid before and after the start. The other round cuts the list down to the reply tool, which
  // does not cover what the gateway allows, so a different pid must appear and the old process
  // must end.
  for (const bool covered : {true, false}) {
    SCOPED_TRACE(covered);
    artifact = randomUuidString();
    runtime->prepareModelConnection();
    // `prepareModelConnection()` returns before the program is ready. Waiting for the setup to
    // finish makes the pid read next that of a fully warm program.
    ASSERT_TRUE(waitFor([&] { return runtime->prepared() && runtime->prepared()->setup.isFinished(); }));
    const qint64 warm = launcherPid();
    ASSERT_GT(warm, 0);
    // As if the warm program had been started with fewer tools.
    if (!covered) runtime->prepared()->approved = QStringList{VozaExecutionRuntime::toolPrefix + QStringLiteral("sylvarin_reply")};
    runSync(runtime->start(gateway(), artifact, std::nullopt), std::chrono::seconds(60));
    const qint64 used = launcherPid();
    if (covered) {
      EXPECT_EQ(used, warm);
    } else {
      EXPECT_NE(used, warm);
      EXPECT_TRUE(waitFor([&] { return processGone(warm); }, 10000));
    }
    runSync(runtime->endAssignment(), std::chrono::seconds(30));
    EXPECT_TRUE(waitFor([&] { return processGone(used); }, 10000));
  }
}

// Declared ahead because `commandScript` uses it before its definition.
QJsonObject runProgram(const QString& code);

QJsonObject readSkill(const QString& id) {
  return QJsonObject{
      {QStringLiteral("toolCall"),
       QJsonObject{{QStringLiteral("name"), QStringLiteral("mcp__vezivud__sylvarin_read_skill")},
                   {QStringLiteral("argumentsObject"), QJsonObject{{QStringLiteral("skill_id"), id}}}}}};
}

// The model reads the two skills that gate business work, then runs `code`.
QJsonArray commandScript(const QString& code) {
  return QJsonArray{readSkill(QStringLiteral("builtin:codex-work")), readSkill(QStringLiteral("builtin:varrows-work")),
                    runProgram(code), QJsonObject{{QStringLiteral("text"), QStringLiteral("Done.")}}};
}

// The program and its arguments travel as a list, not as a shell line, so `code` needs no shell
// quoting. Each call draws a new command id, which keeps commands of different rounds apart.
QJsonObject runProgram(const QString& code) {
  return QJsonObject{
      {QStringLiteral("toolCall"),
       QJsonObject{{QStringLiteral("name"), QStringLiteral("mcp__vezivud__sylvarin_run_program")},
                   {QStringLiteral("argumentsObject"),
                    QJsonObject{{QStringLiteral("id"), executionId},
                                {QStringLiteral("lease"), executionLease},
                                {QStringLiteral("command_id"), randomUuidString()},
                                {QStringLiteral("program"), QStringLiteral("/usr/bin/python3")},
                                {QStringLiteral("arguments"), QJsonArray{QStringLiteral("-c"), code}}}}}}};
}

TEST_F(RuntimeEndToEnd, AModelDrivenCommandRunsOnlyWithTheOwnersFreshAllowance) {
  if (!canRunCommands()) GTEST_SKIP() << "the real workspace chain needs /dev/fuse, python3 and the right to mount (canMountVolumes)";
  useVolume();
  // Whether the answer is given straight away or after the runtime has been paused.
  enum class Then { reply, pauseThenAllow };
  struct Row {
    const char* name;
    QString answer;
    Then then;
    bool runs;
  };
  // The first and last rows give the same answer and differ in the pause alone: an allowance that
  // arrives after `pauseForInstruction()` must not start the command.
  const Row rows[] = {{"allowed once", QStringLiteral("native-allow-once"), Then::reply, true},
                      {"declined", QStringLiteral("native-decline"), Then::reply, false},
                      {"cancelled", QStringLiteral("cancelled"), Then::reply, false},
                      {"allowed after a pause", QStringLiteral("native-allow-once"), Then::pauseThenAllow, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    artifact = randomUuidString();
    asked.clear();
    // A new name in each round, since all rounds share one workspace and the file from the allowed
    // round would otherwise pass for a later command's.
    const QString marker = QStringLiteral("ran-") + randomUuidString() + QStringLiteral(".txt");
    model.setScript(commandScript(QStringLiteral("open('%1', 'w').write('42')").arg(marker)));
    holdReplies = true;
    runSync(runtime->start(gateway(), artifact, std::nullopt), std::chrono::seconds(60));
    // Started without waiting for its end. A blocking `runSync` would never return here, because
    // the turn waits for the permission that this test gives further down.
    Running<QString> turn(runtime->prompt(QStringLiteral("Write the marker.")));
    // Also stops when the turn ends without asking, so such a failure shows at once and not after
    // the full 30 seconds.
    waitFor([&] { return !asked.empty() || turn.done(); });
    ASSERT_FALSE(asked.empty());
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].origin, PermissionOrigin::runtime);
    const QJsonObject call = asked[0].request.value(QStringLiteral("toolCall")).toObject();
    EXPECT_EQ(call.value(QStringLiteral("title")).toString(), QStringLiteral("Run local command?"));
    // The program as the workspace tools resolved it.
    EXPECT_EQ(call.value(QStringLiteral("program")).toString(), QFileInfo(QStringLiteral("/usr/bin/python3")).canonicalFilePath());
    EXPECT_EQ(call.value(QStringLiteral("arguments")).toArray(),
              (QJsonArray{QStringLiteral("-c"), QStringLiteral("open('%1', 'w').write('42')").arg(marker)}));
    EXPECT_EQ(call.value(QStringLiteral("workspace")).toString(), workspace);
    EXPECT_FALSE(call.value(QStringLiteral("toolCallId")).toString().isEmpty());
    EXPECT_EQ(asked[0].request.value(QStringLiteral("options")).toArray().size(), 2);
    // The request is still unanswered at this point, so the pause comes before the allowance.
    if (row.then == Then::pauseThenAllow) runtime->pauseForInstruction();
    // Cancelling is an outcome of its own and carries no option id, whereas allowing and declining
    // are both "selected" and differ in the option.
    const QJsonObject outcome = row.answer == QStringLiteral("cancelled")
                                    ? QJsonObject{{QStringLiteral("outcome"), QStringLiteral("cancelled")}}
                                    : QJsonObject{{QStringLiteral("outcome"), QStringLiteral("selected")},
                                                  {QStringLiteral("optionId"), row.answer}};
    asked[0].reply(QJsonObject{{QStringLiteral("outcome"), outcome}});
    ASSERT_TRUE(waitFor([&] { return turn.done(); }, 60000));
    // The file is the proof that the command ran. Whether the turn itself ended well or with an
    // error is not judged here; its error text is merely printed on a mismatch.
    EXPECT_EQ(QFile::exists(workspace + QLatin1Char('/') + marker), row.runs) << turn.errorText().toStdString();
    runSync(runtime->endAssignment(), std::chrono::seconds(30));
  }
}

TEST_F(RuntimeEndToEnd, APauseWhileACommandRunsEndsThePromptWithTheInterruption) {
  if (!canRunCommands()) GTEST_SKIP() << "the real workspace chain needs /dev/fuse, python3 and the right to mount (canMountVolumes)";
  useVolume();
  answer = QStringLiteral("native-allow-once");
  const auto allow = [](const PermissionReply& reply) {
    reply(QJsonObject{{QStringLiteral("outcome"), QJsonObject{{QStringLiteral("outcome"), QStringLiteral("selected")},
                                                              {QStringLiteral("optionId"),
                                                               QStringLiteral("native-allow-once")}}}});
  };
  holdReplies = true;
  model.setScript(commandScript(QStringLiteral("import time; time.sleep(30)")));
  // Held by the test as well as by the runtime, so that the workspace activity behind it can be
  // watched during the turn.
  std::shared_ptr<VezivudExecutionGateway> host = gateway();
  runSync(runtime->start(host, artifact, std::nullopt), std::chrono::seconds(60));
  Running<QString> turn(runtime->prompt(QStringLiteral("Wait a while.")));
  ASSERT_TRUE(waitFor([&] { return !asked.empty(); }));
  allow(asked[0].reply);
  const std::shared_ptr<NativeWorkspaceActivity> activity = host->workspaceActivity();
  // The pause has to meet a running command. Without this wait it could arrive before the command
  // starts, which is the case of the previous test. The field is read under the activity's lock
  // because it changes while the command is being started.
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard hold(activity->lock);
    return activity->command != nullptr;
  }));
  runtime->pauseForInstruction();
  ASSERT_TRUE(waitFor([&] { return turn.done(); }, 30000));
  // Compared word for word, so this wording has to change together with the runtime's.
  EXPECT_EQ(turn.errorText(), QStringLiteral(
      "A local command was interrupted by the owner. Review its retained result before continuing."));
}

// A 30,000-character answer, as a model writes one: refused as a reply, and
// the advice followed through our agent program: the full text written to a
// workspace file, that file published, a summary that names it saved as the
// reply. The owner has the whole text in the chat.
TEST_F(RuntimeEndToEnd, AThirtyThousandCharacterAnswerReachesTheOwnerWholeAsAChatFile) {
  if (!canRunCommands()) GTEST_SKIP() << "the real workspace chain needs /dev/fuse, python3 and the right to mount (canMountVolumes)";
  useVolume();
  // A local text that hides the fixture's `answer` in this test; it has nothing to do with
  // permission answers.
  QString answer;
  // Lines are 59 to 61 characters long, depending on the digits of the number. Section 494 brings
  // the text to 30,026 characters, and the cut below takes off the last 26.
  for (int part = 1; answer.size() < 30000; ++part)
    answer += QStringLiteral("Section %1: what the quarter's figures show, one line each.\n").arg(part);
  answer.truncate(30000);
  const QString summary = QStringLiteral("The quarter in brief; the full answer is the chat file answer.md.");
  const QString fileId = randomUuidString();
  // The text is passed as an argument of its own and not inside the Python code, so its
  // apostrophes and line breaks need no escaping. Its 30,000 bytes stay well under Linux's limit
  // of 128 KiB for a single argument.
  const QJsonObject write{
      {QStringLiteral("toolCall"),
       QJsonObject{{QStringLiteral("name"), QStringLiteral("mcp__vezivud__sylvarin_run_program")},
                   {QStringLiteral("argumentsObject"),
                    QJsonObject{{QStringLiteral("id"), executionId},
                                {QStringLiteral("lease"), executionLease},
                                {QStringLiteral("command_id"), randomUuidString()},
                                {QStringLiteral("program"), QStringLiteral("/usr/bin/python3")},
                                {QStringLiteral("arguments"),
                                 QJsonArray{QStringLiteral("-c"),
                                            QStringLiteral("import sys; open('answer.md', 'w').write(sys.argv[1])"), answer}}}}}}};
  // The relative path names the file that the command before it wrote in the workspace. The file
  // id is drawn here so that the upload can be recognised in the service's record.
  const QJsonObject publish{
      {QStringLiteral("toolCall"),
       QJsonObject{{QStringLiteral("name"), QStringLiteral("mcp__vezivud__sylvarin_publish_chat_file")},
                   {QStringLiteral("argumentsObject"),
                    QJsonObject{{QStringLiteral("id"), executionId},
                                {QStringLiteral("lease"), executionLease},
                                {QStringLiteral("file_id"), fileId},
                                {QStringLiteral("local_path"), QStringLiteral("answer.md")}}}}}};
  // The order is fixed in advance: the long reply, the two skills, write, publish, then the
  // summary as a second reply. The scripted model does not react to the refusal, which is why the
  // advice is looked for separately in its request log.
  model.setScript(QJsonArray{replyCall(answer), readSkill(QStringLiteral("builtin:codex-work")),
                             readSkill(QStringLiteral("builtin:varrows-work")), write, publish, replyCall(summary),
                             QJsonObject{{QStringLiteral("text"), QStringLiteral("Done.")}}});
  // Replaces SetUp's handler, whose immediate answer carries no option id. The request has to be
  // answered within the callback, since the test body is blocked in `runSync` while the prompt
  // runs.
  runtime->permission = [this](const QJsonObject& request, PermissionOrigin origin, PermissionReply reply) {
    asked.push_back({request, origin, reply});
    reply(QJsonObject{{QStringLiteral("outcome"), QJsonObject{{QStringLiteral("outcome"), QStringLiteral("selected")},
                                                              {QStringLiteral("optionId"), QStringLiteral("native-allow-once")}}}});
  };
  runSync(runtime->start(gateway(), artifact, std::nullopt), std::chrono::seconds(60));
  EXPECT_EQ(runSync(runtime->prompt(QStringLiteral("Write up the whole quarter.")), std::chrono::seconds(120)),
            QStringLiteral("end_turn"));
  EXPECT_TRUE(runSync(runtime->hasAcceptedEnd()));
  // The model heard the way to a whole answer.
  bool advised = false;
  // Searches every message of every request the model received, because a tool's answer reaches
  // the model as a message in a later request.
  for (const QJsonObject& logged : model.log()) {
    const QJsonObject body = QJsonDocument::fromJson(StandInModel::body(logged)).object();
    for (const QJsonValue& m : body.value(QStringLiteral("messages")).toArray())
      advised = advised || m.toObject().value(QStringLiteral("content")).toString().contains(
                               QStringLiteral("publish it with sylvarin_publish_chat_file and reply with a summary"));
  }
  EXPECT_TRUE(advised);
  const QJsonObject record = execution();
  const QJsonArray results = record.value(QStringLiteral("results")).toArray();
  // One result, not two: the refused long reply must not have been stored beside the summary.
  ASSERT_EQ(results.size(), 1);
  EXPECT_EQ(results.first().toObject().value(QStringLiteral("result")).toString(), summary);
  const QJsonArray uploads = record.value(QStringLiteral("uploads")).toArray();
  ASSERT_EQ(uploads.size(), 1);
  // The text is plain ASCII, so its 30,000 characters are 30,000 bytes. Size and hash together
  // show that the file arrived whole and unchanged.
  const QByteArray whole = answer.toUtf8();
  EXPECT_EQ(uploads.first().toObject().value(QStringLiteral("file_id")).toString(), fileId);
  EXPECT_EQ(uploads.first().toObject().value(QStringLiteral("size")).toInteger(), whole.size());
  EXPECT_EQ(uploads.first().toObject().value(QStringLiteral("sha256")).toString(),
            QString::fromLatin1(QCryptographicHash::hash(whole, QCryptographicHash::Sha256).toHex()));
  runSync(runtime->endAssignment(), std::chrono::seconds(30));
}

// A provider's refusal is told in its own words; a cut that tells nothing is
// the interrupted response.
TEST_F(RuntimeEndToEnd, AnUpstreamFailureIsToldAsTheProviderGaveItWithOneMetadataFile) {
  struct Row {
    const char* name;
    QJsonObject entry;
    QString expected;
  };
  const Row rows[] = {
      {"status 500", QJsonObject{{QStringLiteral("status"), 500},
                                 {QStringLiteral("json"), QJsonObject{{QStringLiteral("error"), QStringLiteral("boom")}}}},
       QStringLiteral("The model service refused the request (HTTP 500): boom")},
      {"broken mid-stream", QJsonObject{{QStringLiteral("text"), QStringLiteral("A partial answer that never ends")},
                                        {QStringLiteral("closeAfter"), 40}},
       QStringLiteral("The AI response was interrupted. Review this conversation before retrying.")}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    artifact = randomUuidString();
    model.setScript(QJsonArray{row.entry});
    runSync(runtime->start(gateway(), artifact, std::nullopt), std::chrono::seconds(60));
    // Stays empty if the prompt ends without throwing, which keeps "no failure" apart from a
    // failure with the wrong words.
    std::optional<QString> error;
    try {
      runSync(runtime->prompt(QStringLiteral("Summarise the quarter.")), std::chrono::seconds(60));
    } catch (const std::exception& e) {
      error = QString::fromUtf8(e.what());
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, row.expected);
    const QJsonObject metadata = readJson(runFolder() + QStringLiteral("/failure-metadata.json"));
    // Both kinds of failure count as one unavailable upstream and not as a refused context. The
    // new artifact in each round gives each its own metadata file.
    EXPECT_EQ(metadata.value(QStringLiteral("upstream_unavailable")), QJsonValue(1));
    EXPECT_EQ(metadata.value(QStringLiteral("context_refused")), QJsonValue(0));
    // Checks just that a number is there, in either round; a missing key is undefined and would
    // fail.
    EXPECT_TRUE(metadata.value(QStringLiteral("upstream_status")).isDouble());
    EXPECT_TRUE(metadata.value(QStringLiteral("requested_output_budget")).isDouble());
    runSync(runtime->endAssignment(), std::chrono::seconds(30));
  }
}

TEST_F(RuntimeEndToEnd, ARetirementDuringAColdStartLeavesNothingRunning) {
  struct Outcome {
    bool done = false;
    bool cancelled = false;
  };
  // Runs the start in the background and notes how it ended. It captures nothing and takes
  // everything as parameters, because a coroutine keeps copies of its parameters but not of its
  // lambda's captures. The shared `Outcome` stays valid even if a failed assertion leaves the test
  // before the start is over. Other exceptions set `done` without `cancelled`, and the check for
  // an early retirement reports that.
  auto drive = [](QCoro::Task<VozaAgentSession> task, std::shared_ptr<Outcome> out) -> QCoro::Task<> {
    try {
      co_await std::move(task);
    } catch (const OperationCancelled&) {
      out->cancelled = true;
    } catch (...) {
    }
    out->done = true;
  };
  // At the bridge's start (nothing has run yet), then once the agent
  // program's launcher is up.
  for (const bool waitForProgram : {false, true}) {
    SCOPED_TRACE(waitForProgram);
    artifact = randomUuidString();
    auto outcome = std::make_shared<Outcome>();
    drive(runtime->start(gateway(), artifact, std::nullopt), outcome);
    if (waitForProgram) waitFor([&] { return launcherPid() > 0 || outcome->done; }, 20000);
    // If the start was already over, there was nothing left to cancel; the cancellation is
    // demanded just for a start still under way.
    const bool early = !outcome->done;
    // In the first round there may be no launcher yet. The value is then 0 or below, which
    // `processGone` accepts, and `nothingRunsIn` covers a program that appeared afterwards.
    const qint64 pid = launcherPid();
    runSync(runtime->endAssignment(), std::chrono::seconds(30));
    // The end of the assignment and the end of the start are separate tasks, so the latter is
    // awaited too before its outcome is read.
    ASSERT_TRUE(waitFor([&] { return outcome->done; }));
    if (early) {
      EXPECT_TRUE(outcome->cancelled);
    }
    EXPECT_FALSE(runtime->current());
    EXPECT_TRUE(waitFor([&] { return processGone(pid); }, 10000));
    EXPECT_TRUE(waitFor([&] { return nothingRunsIn(workspace); }, 10000));
    EXPECT_TRUE(lockIsFree(account + QStringLiteral("/runtime-execution.lock")));
    EXPECT_TRUE(QDir(VezivudMCPBroker::directory(brokerParent)).entryList(QDir::System).isEmpty());
  }
}

TEST_F(RuntimeEndToEnd, ARetirementDuringAReconnectLeavesNothingRunning) {
  runtime->prepareModelConnection();
  // The test needs a finished warm program, as otherwise the start below would have no old program
  // to replace.
  ASSERT_TRUE(waitFor([&] { return runtime->prepared() && runtime->prepared()->setup.isFinished(); }));
  const qint64 warm = launcherPid();
  ASSERT_GT(warm, 0);
  // As if the warm program had been started with fewer tools: the start
  // closes it and starts another.
  runtime->prepared()->approved = QStringList{VozaExecutionRuntime::toolPrefix + QStringLiteral("sylvarin_reply")};
  auto done = std::make_shared<bool>(false);
  auto cancelled = std::make_shared<bool>(false);
  // Like the helper in the test above, it takes its flags as shared parameters, so that the
  // coroutine can still set them after an early exit from the test.
  auto drive = [](QCoro::Task<VozaAgentSession> task, std::shared_ptr<bool> finished,
                  std::shared_ptr<bool> wasCancelled) -> QCoro::Task<> {
    try {
      co_await std::move(task);
    } catch (const OperationCancelled&) {
      *wasCancelled = true;
    } catch (...) {
    }
    *finished = true;
  };
  drive(runtime->start(gateway(), artifact, std::nullopt), done, cancelled);
  // While the old program closes or the new one starts.
  ASSERT_TRUE(waitFor([&] { return launcherPid() != warm || *done; }, 20000));
  const bool early = !*done;
  // May be -1 if the old program is gone and the new one has no launcher yet. The check on the
  // workspace's processes then finds a program started after this reading.
  const qint64 fresh = launcherPid();
  runSync(runtime->endAssignment(), std::chrono::seconds(30));
  ASSERT_TRUE(waitFor([&] { return *done; }));
  if (early) {
    EXPECT_TRUE(*cancelled);
  }
  EXPECT_TRUE(waitFor([&] { return processGone(warm) && processGone(fresh); }, 10000));
  EXPECT_TRUE(waitFor([&] { return nothingRunsIn(workspace); }, 10000));
  EXPECT_TRUE(lockIsFree(account + QStringLiteral("/runtime-execution.lock")));
}

// The relay command the runtime asks for, sent to the loopback sshd instead
// (same script, same persistent mode); everything else is the real bridge.
class LoopbackRelayBridge final : public ExecutionBridge {
 public:
  // The sshd is not owned and has to outlive this bridge, which the runtime holds through its
  // preparation parts. The test therefore destroys the runtime before its own locals go.
  LoopbackRelayBridge(std::shared_ptr<ExecutionBridge> inner, const LoopbackSSHD* sshd)
      : inner_(std::move(inner)), sshd_(sshd) {}
  // Empty until the runtime asks for a relay connection, so it shows both that this route was
  // taken and with which command.
  std::optional<ModelRelayCommand> asked;

  QCoro::Task<LocalModelEndpoint> start(QUrl base, QString key, QString model, QString root,
                                        std::shared_ptr<ModelContextGuard> context) override {
    return inner_->start(std::move(base), std::move(key), std::move(model), std::move(root), std::move(context));
  }
  QCoro::Task<LocalModelEndpoint> startConnection(ModelRelayCommand command, QString launcher, QString root,
                                                  std::shared_ptr<ModelContextGuard> context) override {
    // Records the runtime's command unchanged and then passes on a different one. Launcher, folder
    // and context guard go through as given, so the replaced command is the sole difference from
    // the real route.
    asked = command;
    return inner_->startConnection(sshd_->command(relayScript(), true), std::move(launcher), std::move(root),
                                   std::move(context));
  }
  QCoro::Task<> setDiagnostics(QString folder) override { return inner_->setDiagnostics(std::move(folder)); }
  QCoro::Task<> setReplyPreview(std::function<void(QString)> preview) override {
    return inner_->setReplyPreview(std::move(preview));
  }
  QCoro::Task<QMap<QString, qint64>> failureMetadata() override { return inner_->failureMetadata(); }
  QCoro::Task<> interruptGeneration() override { return inner_->interruptGeneration(); }
  QCoro::Task<> resumeGeneration() override { return inner_->resumeGeneration(); }
  QCoro::Task<> stop() override { return inner_->stop(); }

  // A plain EXPECT, since ASSERT needs a function that returns void. The provider, the expected
  // arguments and the sshd's command all read the script here, so they use the same text.
  static QString relayScript() {
    QFile file(QStringLiteral(SYLVARIN_RELAY_SCRIPT));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return QString::fromUtf8(file.readAll());
  }

 private:
  std::shared_ptr<ExecutionBridge> inner_;
  const LoopbackSSHD* sshd_;
};

TEST_F(RuntimeEndToEnd, VextrelOverTheRelayHoldsItsLeaseWhileWarmAndReportsAVerifiedLimit) {
  StandInModel::Options options;
  // This model sits behind the relay and is reached over plain HTTP; the fixture's HTTPS model
  // plays no part in this test.
  options.https = false;
  options.key = QString();
  StandInModel plain(options);
  ASSERT_TRUE(plain.started());
  LoopbackSSHD sshd(plain.base().toString());
  ASSERT_TRUE(sshd.problem().isEmpty()) << sshd.problem().toStdString();

  ExecutionPartMakers makers = ExecutionPartMakers::real();
  std::vector<std::shared_ptr<LoopbackRelayBridge>> bridges;
  // A copy of the original maker, taken before it is replaced. The wrapper calls this copy;
  // calling `makers.preparation` would make it call itself without end.
  const auto real = makers.preparation;
  makers.preparation = [real, &sshd, &bridges](const QString& model) {
    ExecutionPreparationParts parts = real(model);
    auto bridge = std::make_shared<LoopbackRelayBridge>(parts.bridge, &sshd);
    bridges.push_back(bridge);
    parts.bridge = bridge;
    return parts;
  };
  // Copied out before the fixture's runtime is destroyed along with its configuration; it keeps
  // the same account, workspace and programs.
  VozaExecutionRuntime::Configuration config = *runtime->configuration;
  config.provider = VozaModelProvider::vextrel(LoopbackRelayBridge::relayScript());
  config.agent.model = plain.model();
  // The first runtime is closed before a second one works in the same account directory, as both
  // would use the same lock files.
  runSync(runtime->close());
  runtime = std::make_unique<VozaExecutionRuntime>(Clock::system(), makers);
  runtime->configuration = config;

  const QString lease = account + QStringLiteral("/model-relay/model-relay.lock");
  runtime->prepareModelConnection();
  ASSERT_TRUE(waitFor([&] { return runtime->prepared()->setup.isFinished(); }, 60000));
  // Warming up makes one set of parts, so one wrapper, and its recorded command is the one
  // compared below.
  ASSERT_EQ(bridges.size(), 1u);
  ASSERT_TRUE(bridges[0]->asked);
  EXPECT_EQ(bridges[0]->asked->arguments,
            ModelRelayCommand::vextrel(LoopbackRelayBridge::relayScript(), true).arguments);
  // The lease must be held while the connection is merely warm, before any assignment exists.
  ASSERT_TRUE(waitFor([&] { return !lockIsFree(lease); }, 20000));

  plain.setScript(QJsonArray{replyCall(QStringLiteral("Three new entities.")),
                             QJsonObject{{QStringLiteral("text"), QStringLiteral("Done.")}}});
  const VozaAgentSession session = runSync(runtime->start(gateway(), artifact, std::nullopt), std::chrono::seconds(60));
  // Over this route the limit is a verified one, so the session carries a definite number and
  // session.json names a different authority than for a custom provider.
  EXPECT_EQ(session.contextLimit, 131072);
  EXPECT_EQ(readJson(runFolder() + QStringLiteral("/session.json")).value(QStringLiteral("context_limit_authority")),
            QJsonValue(QStringLiteral("verified-private-model")));
  EXPECT_EQ(runSync(runtime->prompt(QStringLiteral("Summarise the quarter.")), std::chrono::seconds(60)),
            QStringLiteral("end_turn"));
  const qint64 pid = launcherPid();
  runSync(runtime->endAssignment(), std::chrono::seconds(60));
  EXPECT_TRUE(waitFor([&] { return lockIsFree(lease); }, 20000));
  EXPECT_TRUE(waitFor([&] { return processGone(pid); }, 10000));
  // Before the relay's sshd and model go away with this scope.
  runSync(runtime->close());
  // The makers refer to this test's sshd and list of bridges, so the runtime cannot be left to
  // TearDown, which runs after those locals are gone. TearDown finds a null pointer and skips its
  // own close.
  runtime.reset();
}

// Our agent program straight against a loopback model endpoint. The model
// bridge cuts a request when the owner steers the turn: the connection closes
// before a byte of answer. The agent program must not send that request again
// (its history would miss what came after the cut), nor repeat its body to
// wherever a redirect points; either ends the prompt as failed.
TEST(AgentProgramModelRequests, AModelRequestGoesOutOnceWhateverEndsItsConnection) {
  struct Row {
    const char* name;
    bool redirect;
  };
  const Row rows[] = {{"cut before any answer", false}, {"redirected", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    // An entry is added for every connection, even one that sends nothing, so the size counts
    // attempts and a silent reconnect would show too.
    QList<QByteArray> requests;  // each connection's whole request
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&] {
      // One signal may stand for several waiting connections, hence the loop.
      while (QTcpSocket* socket = server.nextPendingConnection()) {
        socket->setParent(&server);
        const qsizetype index = requests.size();
        requests.append(QByteArray());
        // Socket and index are captured by value, since both are gone from the outer function when
        // data arrives. The index is used and not a reference to the entry, because a later append
        // may move the list's storage.
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [&, socket, index] {
          QByteArray& got = requests[index];
          got += socket->readAll();
          // A request can arrive in several pieces. Nothing is answered until the blank line after
          // the headers and then the whole body are there: with the headers ending at 200 and a
          // length of 500, that is 704 bytes, 4 of them for the blank line.
          const qsizetype head = got.indexOf("\r\n\r\n");
          if (head < 0) return;
          qsizetype length = 0;
          for (const QByteArray& line : got.left(head).split('\n'))
            if (line.toLower().startsWith("content-length:")) length = line.mid(15).trimmed().toLongLong();
          if (got.size() < head + 4 + length) return;
          if (row.redirect) {
            // A client that follows a 307 repeats the same method and body. The target lies on
            // this same server and the connection is closed, so a client that followed would turn
            // up as a second connection.
            socket->write("HTTP/1.1 307 Temporary Redirect\r\nLocation: /v1/again/chat/completions\r\n"
                          "Content-Length: 0\r\nConnection: close\r\n\r\n");
            socket->disconnectFromHost();
          } else {
            // Drops the connection after the full request was read and before any byte of an
            // answer, which is what a cut by the bridge looks like to the agent program.
            socket->abort();
          }
        });
      }
    });

    QProcess agent;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("OPENAI_API_KEY"), QStringLiteral("test-key"));
    // Taken out so that settings from the shell that runs the tests cannot change how the agent
    // program behaves.
    environment.remove(QStringLiteral("VOZA_HOME"));
    environment.remove(QStringLiteral("VOZA_SYSTEM_MD"));
    agent.setProcessEnvironment(environment);
    // Standard output carries the protocol, so the error output is kept apart and goes straight to
    // the test's own.
    agent.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    agent.start(QStringLiteral(SYLVARIN_VOZA_PATH),
                {QStringLiteral("--acp"), QStringLiteral("--model"), QStringLiteral("sylvarin-demo"),
                 QStringLiteral("--openai-base-url"),
                 QStringLiteral("http://127.0.0.1:%1/v1").arg(server.serverPort())});
    ASSERT_TRUE(agent.waitForStarted());
    QByteArray output;
    QList<QJsonObject> answers;
    QObject::connect(&agent, &QProcess::readyReadStandardOutput, &agent, [&] {
      output += agent.readAllStandardOutput();
      // Each message is one line. A read may end in the middle of one, so the unfinished rest
      // stays in `output` until more arrives.
      for (qsizetype end = output.indexOf('\n'); end >= 0; end = output.indexOf('\n')) {
        const QJsonObject message = QJsonDocument::fromJson(output.left(end)).object();
        output.remove(0, end + 1);
        // An answer has an id and no method. Notifications have no id, and the agent's own
        // requests have both; neither may be taken for the answer to a call.
        if (message.contains(QStringLiteral("id")) && !message.contains(QStringLiteral("method"))) answers.append(message);
      }
    });
    // Sends one request and waits for its answer, so calls must follow one another and the last
    // answer is the one to match by id. The JSON has to be compact because a line break ends a
    // message. After a timeout the failure is recorded and the latest answer, or an empty object,
    // is returned.
    const auto call = [&](int id, const QString& method, const QJsonObject& params) {
      agent.write(QJsonDocument(QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                                            {QStringLiteral("id"), id},
                                            {QStringLiteral("method"), method},
                                            {QStringLiteral("params"), params}})
                      .toJson(QJsonDocument::Compact) +
                  '\n');
      EXPECT_TRUE(waitFor([&] { return !answers.isEmpty() && answers.last().value("id").toInt() == id; }, 20000))
          << method.toStdString();
      return answers.isEmpty() ? QJsonObject() : answers.last();
    };
    call(1, QStringLiteral("initialize"), QJsonObject{{QStringLiteral("protocolVersion"), 1}});
    const QString session = call(2, QStringLiteral("session/new"),
                                 QJsonObject{{QStringLiteral("cwd"), folder.path()}, {QStringLiteral("mcpServers"), QJsonArray()}})
                                .value("result")
                                .toObject()
                                .value("sessionId")
                                .toString();
    ASSERT_FALSE(session.isEmpty());
    const QJsonObject ended = call(
        3, QStringLiteral("session/prompt"),
        QJsonObject{{QStringLiteral("sessionId"), session},
                    {QStringLiteral("prompt"), QJsonArray{QJsonObject{{QStringLiteral("type"), QStringLiteral("text")},
                                                                     {QStringLiteral("text"), QStringLiteral("Hello.")}}}}});
    // Whatever Qt would still send goes out at once; a short wait shows it.
    waitFor([] { return false; }, 300);
    EXPECT_EQ(requests.size(), 1);
    // Shows that the one request counted is the model request for this prompt and not some other
    // call to the server.
    EXPECT_TRUE(!requests.isEmpty() && requests[0].contains("\"content\":\"Hello.\""));
    // -32603 is JSON-RPC's code for an internal error. An answer without an error would give 0
    // here, so a prompt that ended normally fails the check.
    EXPECT_EQ(ended.value("error").toObject().value("code").toInt(), -32603) << QJsonDocument(ended).toJson().toStdString();
    // The end of its input tells the agent program to finish. If it does not do so within five
    // seconds it is killed, so that no round leaves a process behind.
    agent.closeWriteChannel();
    if (!agent.waitForFinished(5000)) {
      agent.kill();
      agent.waitForFinished(5000);
    }
  }
}

}  // namespace
}  // namespace sylvarin::testing
