// The headless core of one account's local worker, for the executor's crash
// matrix: a signed-in cloud client, the cloud tool connection, the execution
// runtime (over stand-in agent parts) and the executor, claiming until idle.
//   executor-crash-child ORIGIN CA-FILE EMAIL PASSWORD WORKSPACE BOUNDARY
//                        [MODEL-BASE MODEL-KEY MODEL MODEL-CA-FILE]
// With the model's four arguments the runtime runs every real part instead:
// our agent program under the runtime launcher, the MCP proxy and the model
// bridge in front of that model; the model's script decides what the agent
// does (a held answer keeps its turn running, the reply tool saves a reply).
// BOUNDARY names the receipt boundary at which the process kills itself with
// SIGKILL ("-" for none). For "stopRequested" and "needsReview" the agent's
// turn never returns and the owner stops the run once it is prompted; for
// "needsReview" the clock then runs on until the stop watch gives up (the
// real agent program is frozen instead and its status poll, which the test
// makes fail, gives the run up). For
// "stop-held" the same stop runs and the process waits to be killed. For
// "reply-intent" the agent saves its reply through the tool host instead and
// the process waits to be killed. Exit 0 with the notices on standard output once the
// queue is idle; 1 and the error text when the core cannot start.
#include "../cloud/memory_credential_store.h"
#include "cloud/account_directory.h"
#include "cloud/cloud_client.h"
#include "agent/native_agent_instructions.h"
#include "execution/runtime_fakes.h"
#include "execution/voza_local_executor.h"
#include "platform/run_sync.h"
#include "platform/spawn.h"
#include "toolconnection/local_worker_identity.h"
#include "toolconnection/vezivud_connection.h"
#include "toolconnection/vezivud_mcp_client.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSslCertificate>

#include <csignal>
#include <signal.h>
#include <cstdio>

using namespace sylvarin;
using namespace sylvarin::testing;

#ifdef SYLVARIN_VOZA_PATH
// Stops (SIGSTOP) our agent program running in `workspace`.
void freezeAgentProgram(const QString& workspace) {
  const QString wanted = QFileInfo(workspace).canonicalFilePath();
  const QString program = QFileInfo(QStringLiteral(SYLVARIN_VOZA_PATH)).canonicalFilePath();
  for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
    bool numeric = false;
    const qint64 pid = entry.toLongLong(&numeric);
    if (!numeric) continue;
    const QString base = QStringLiteral("/proc/") + entry;
    if (QFileInfo(base + QStringLiteral("/cwd")).symLinkTarget() == wanted &&
        QFileInfo(base + QStringLiteral("/exe")).symLinkTarget() == program)
      ::kill(pid_t(pid), SIGSTOP);
  }
}
#endif

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList a = app.arguments();
  if (a.size() != 7 && a.size() != 11) return 64;
  const bool real = a.size() == 11;
  try {
    MemoryCredentialStore cloudKeyring;
    MemoryCredentialStore keyring;
    Cloud::Connection link;
    link.origin = QUrl(a[1]);
    link.trustedCertificates = QSslCertificate::fromPath(a[2]);
    Cloud cloud(cloudKeyring.store(), link);
    const QJsonObject login = runSync(cloud.json(QStringLiteral("/api/login"), QStringLiteral("POST"),
                                                 QJsonObject{{"email", a[3]}, {"password", a[4]}}));
    const QString account = login.value("account_id").toString();
    const QString root = AgentRuntime::accountDirectory(account);
    const QString worker = LocalWorkerIdentity::load(root);

    ManualClock mcpClock;
    VezivudMCPClient::Connection mcpLink;
    mcpLink.origin = link.origin;
    mcpLink.trustedCertificates = link.trustedCertificates;
    VezivudConnection connection([&] {
      return VezivudMCPClient::make(keyring.store(), mcpLink, QStringLiteral("test-namespace"),
                                    [] { return QDateTime::currentDateTimeUtc(); }, mcpClock);
    });
    runSync(connection.connect(a[3], &cloud, worker, false, {}));

    const QString boundary = a[6];
    const bool replying = boundary == QStringLiteral("reply-intent");
    const bool stopping = boundary == QStringLiteral("stopRequested") || boundary == QStringLiteral("needsReview") ||
                          boundary == QStringLiteral("stop-held");
    auto log = std::make_shared<PartLog>();
    ExecutionPartMakers makers;
    makers.preparation = [log, stopping, replying](const QString& model) {
      ExecutionPreparationParts parts;
      auto agent = std::make_shared<FakeAgent>(log, QStringLiteral("agent"));
      if (stopping || replying) agent->promptGate.close();
      parts.agent = agent;
      parts.bridge = std::make_shared<FakeBridge>(log, QStringLiteral("bridge"));
      parts.context = std::make_shared<ModelContextGuard>(model);
      return parts;
    };
    std::shared_ptr<FakeBroker> broker;
    makers.broker = [log, &broker] {
      broker = std::make_shared<FakeBroker>(log);
      return broker;
    };
    if (real) {
      VextrelBridgeSettings bridge;
      bridge.extraCertificates = QSslCertificate::fromPath(a[10]);
      makers = ExecutionPartMakers::real(bridge);
    }
    VozaExecutionRuntime runtime(Clock::system(), makers);
    VozaExecutionRuntime::Configuration c;
    c.executable = QStringLiteral("/opt/voza");
    c.launcher = QStringLiteral("/opt/launcher");
    c.proxy = QStringLiteral("/opt/proxy");
    c.root = root;
    c.node = QStringLiteral("/opt/node");
    c.commandLauncher = QStringLiteral("/opt/command-launcher");
    c.instructions = root + QStringLiteral("/instructions");
    c.instructionText = QStringLiteral("Be careful.");
    AgentConfiguration agent{QStringLiteral("https://models.example/v1"), QStringLiteral("model-x"), a[5]};
    c.provider = VozaModelProvider::custom(QStringLiteral("provider-key"));
#ifdef SYLVARIN_VOZA_PATH
    if (real) {
      c.executable = QStringLiteral(SYLVARIN_VOZA_PATH);
      c.launcher = QStringLiteral(SYLVARIN_RUNTIME_LAUNCHER_PATH);
      c.proxy = QStringLiteral(SYLVARIN_MCP_PROXY_PATH);
      c.node = QStringLiteral("/usr/bin/python3");
      c.commandLauncher = QStringLiteral(SYLVARIN_COMMAND_LAUNCHER_PATH);
      const QString resources = QStringLiteral(SYLVARIN_RESOURCES_PATH);
      QFile guide(resources + QStringLiteral("/AGENTS.md"));
      if (!guide.open(QIODevice::ReadOnly)) return 1;
      const auto instructions = NativeAgentInstructions::prepare(QString::fromUtf8(guide.readAll()), root,
                                                                 resources + QStringLiteral("/VezivudCore"));
      c.instructions = instructions.directory;
      c.instructionText = instructions.text;
      agent = AgentConfiguration{a[7], a[9], a[5]};
      c.provider = VozaModelProvider::custom(a[8]);
    }
#endif
    c.agent = agent;
    c.protectedLocations = QStringList{AgentRuntime::applicationDataRoot()};
    runtime.configuration = c;
    runtime.permission = [](const QJsonObject&, PermissionOrigin, PermissionReply reply) {
      reply(QJsonObject{{"outcome", QJsonObject{{"outcome", "cancelled"}}}});
    };

    ManualClock clock;
    clock.setWall(std::chrono::system_clock::now());
    VozaLocalExecutor executor(&runtime, &connection, &cloud, std::chrono::seconds(15), &clock,
                               [boundary](const QString& name) {
                                 if (name == boundary) std::raise(SIGKILL);
                               });
    QStringList notices;
    executor.notice = [&](const QString& text) { notices.append(text); };
    executor.startQueue(account, agent);
    QElapsedTimer elapsed;
    elapsed.start();
    bool stopAsked = false;
    while (elapsed.elapsed() < 60'000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      // The real agent program is prompted right after the run is marked
      // running; its own tool calls save a reply.
      const bool prompted = real ? executor.run && executor.run->session.has_value()
                                 : log->entries.join(u'|').contains(QStringLiteral(".prompt:"));
      if ((stopping || (replying && !real)) && !stopAsked && executor.run && prompted) {
        stopAsked = true;
        if (stopping) {
#ifdef SYLVARIN_VOZA_PATH
          // The runtime's own cancellation ends a stopped turn of the real
          // agent program at once, frozen or not, and the run ends as the
          // owner's stop. Frozen, with its status poll failing (the test
          // makes the service fail it), the run is held for review instead.
          if (real && boundary == QStringLiteral("needsReview")) {
            freezeAgentProgram(a[5]);
            continue;
          }
#endif
          spawn(executor.stop(false));
        } else {
          const QJsonObject call{
              {"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
              {"params", QJsonObject{{"name", "sylvarin_reply"},
                                     {"arguments", QJsonObject{{"result", "Done."}, {"title", "Done"}}}}}};
          const QByteArray message = QJsonDocument(call).toJson(QJsonDocument::Compact);
          spawn([](FakeBroker::Handler handler, QByteArray bytes) -> QCoro::Task<> {
            QCoro::Task<std::optional<QByteArray>> answering = handler(bytes);
            co_await std::move(answering);
          }(broker->handler, message));
        }
      }
      if (stopAsked && boundary == QStringLiteral("needsReview")) clock.advance(std::chrono::milliseconds(100));
      const bool idle = !executor.claiming() && !executor.run;
      if (idle && (!notices.isEmpty() || executor.nextClaim() > clock.now())) break;
    }
    std::fputs(notices.join(u'|').toUtf8().constData(), stdout);
    std::fflush(stdout);
    // Shut down in the application's order: the queue, then the runtime (a
    // warm agent program may still be starting), then the connection.
    executor.reset();
    runSync(runtime.close(), std::chrono::seconds(30));
    const SharedTask<void> closing = connection.reset();
    if (closing.isValid()) {
      QElapsedTimer waited;
      waited.start();
      while (!closing.isFinished() && waited.elapsed() < 10'000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return 0;
  } catch (const std::exception& e) {
    std::fputs(e.what(), stdout);
    return 1;
  }
}
