/*
 * Builds an execution runtime over fake agents, bridges and brokers and a clock that tests move by
 * hand, and records what the runtime reports to its owner. The makers given to the runtime put
 * each new part into a vector before handing it over, so a test can close its gates or read its
 * state. The fakes share one log, which lets a test compare the order of events across parts.
 * Hooks such as onMake and refuseGuards must be set before the preparation they are to affect.
 */
#pragma once

#include "execution/runtime_fakes.h"
#include "support/temporary_home.h"
#include "toolhost/vezivud_execution_gateway.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>

#include <ostream>
#include <vector>

namespace sylvarin::testing {

}  // namespace sylvarin::testing

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to sit in the namespace of
// QString, which is Qt's own when Qt is built with one.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
QT_END_NAMESPACE

namespace sylvarin::testing {

// A file that cannot be opened, malformed JSON and a root that is not an object all give an empty
// object, so a caller notices them as missing keys.
inline QJsonObject readJson(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(file.readAll()).object();
}

// A runtime over fake parts and a manual clock, with the owner's side
// recorded.
struct RuntimeHarness {
  // The reply is kept uncalled, so a test chooses when to answer, even after a pause or a
  // cancellation.
  struct Asked {
    QJsonObject request;
    PermissionOrigin origin;
    PermissionReply reply;
  };

  std::shared_ptr<PartLog> log = std::make_shared<PartLog>();
  ManualClock clock;
  std::vector<std::shared_ptr<FakeAgent>> agents;
  std::vector<std::shared_ptr<FakeBridge>> bridges;
  std::vector<std::shared_ptr<ModelContextGuard>> guards;
  std::vector<std::shared_ptr<FakeBroker>> brokers;
  bool refuseGuards = false;
  // Called with each preparation's parts as they are made (to close gates).
  std::function<void(FakeAgent&, FakeBridge&)> onMake;
  // Declared after the clock it is built with, so it is destroyed before that clock.
  std::unique_ptr<VozaExecutionRuntime> runtime;
  QString root = makePrivateDirectory(QStringLiteral("account"));
  QString workspace = makePrivateDirectory(QStringLiteral("workspace"));
  std::vector<std::pair<QString, QJsonObject>> updates;
  std::vector<Asked> asked;
  int permissionsEnded = 0;

  // The makers and callbacks capture this, so a harness has to stay at the address where it was
  // constructed.
  explicit RuntimeHarness(VozaModelProvider provider = VozaModelProvider::custom(QStringLiteral("provider-key"))) {
    ExecutionPartMakers makers;
    makers.preparation = [this](const QString& model) {
      // Counted before the push, so agents[0] logs as agent1 and bridges[0] as bridge1.
      const QString n = QString::number(agents.size() + 1);
      ExecutionPreparationParts parts;
      auto agent = std::make_shared<FakeAgent>(log, QStringLiteral("agent") + n);
      auto bridge = std::make_shared<FakeBridge>(log, QStringLiteral("bridge") + n);
      auto guard = std::make_shared<ModelContextGuard>(model);
      if (refuseGuards) guard->refuse(false);
      // Runs before the runtime receives the parts, so a gate closed here holds even their first
      // step. The new parts are not in the vectors yet.
      if (onMake) onMake(*agent, *bridge);
      agents.push_back(agent);
      bridges.push_back(bridge);
      guards.push_back(guard);
      parts.agent = agent;
      parts.bridge = bridge;
      parts.context = guard;
      return parts;
    };
    makers.broker = [this] {
      brokers.push_back(std::make_shared<FakeBroker>(log));
      return brokers.back();
    };
    runtime = std::make_unique<VozaExecutionRuntime>(clock, makers);
    runtime->configuration = configuration(std::move(provider));
    runtime->update = [this](const QString& session, const QJsonObject& body) { updates.emplace_back(session, body); };
    runtime->permission = [this](const QJsonObject& request, PermissionOrigin origin, PermissionReply reply) {
      asked.push_back({request, origin, std::move(reply)});
    };
    runtime->permissionsEnded = [this] { ++permissionsEnded; };
  }

  VozaExecutionRuntime::Configuration configuration(VozaModelProvider provider) const {
    VozaExecutionRuntime::Configuration c;
    c.executable = QStringLiteral("/opt/voza");
    c.launcher = QStringLiteral("/opt/launcher");
    c.proxy = QStringLiteral("/opt/proxy");
    c.root = root;
    c.node = QStringLiteral("/opt/node");
    c.commandLauncher = QStringLiteral("/opt/command-launcher");
    c.instructions = root + QStringLiteral("/instructions");
    c.instructionText = QStringLiteral("Be careful.");
    c.agent = AgentConfiguration{QStringLiteral("https://models.example/v1"), QStringLiteral("model-x"), workspace};
    c.provider = std::move(provider);
    return c;
  }

  // A tool host offering two of the host's own tools.
  std::shared_ptr<FakeToolHost> host() const {
    auto h = std::make_shared<FakeToolHost>(log);
    const QStringList& own = VezivudExecutionGateway::nativeToolNames();
    // Both names are in the list a warm agent is approved for, so a start with this host can keep
    // that agent.
    h->names = QStringList{own.first(), own.last()};
    return h;
  }

  static QString artifact() { return QStringLiteral("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"); }

  // Starts and runs the start to its end.
  std::optional<VozaAgentSession> startNow(const std::shared_ptr<FakeToolHost>& host,
                                           std::optional<QJsonObject> instruction = std::nullopt) {
    Running<VozaAgentSession> running(runtime->start(std::shared_ptr<ExecutionToolHost>(host), artifact(),
                                                     std::move(instruction)));
    pumpUntil([&] { return running.done(); });
    // Empty when the start failed and also when pumping gave up before it ended; a test that needs
    // the error runs the start itself.
    return running.state->value;
  }

  QString runFolder(const FakeToolHost& host) const {
    return root + QStringLiteral("/WorkspaceRuns/") + host.id + QLatin1Char('/') + artifact();
  }

  std::vector<QString> previewTexts() const {
    std::vector<QString> out;
    for (const auto& [session, body] : updates) {
      // A preview without a text reads as an empty string here, the same as a preview that clears
      // the reply.
      if (body.value(QStringLiteral("sessionUpdate")).toString() == QStringLiteral("sylvarin_reply_preview")) {
        out.push_back(body.value(QStringLiteral("text")).toString());
      }
    }
    return out;
  }

  static QStringList nativeNames() {
    QStringList out;
    for (const QString& name : VezivudExecutionGateway::nativeToolNames()) out.append(VozaExecutionRuntime::toolPrefix + name);
    return out;
  }
};

}  // namespace sylvarin::testing
