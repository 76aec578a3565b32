// The execution runtime's start of an assignment, from start() to the
// returned agent session: with a warm model connection (bridge listening,
// agent program running) as a ratio to a cold start (bridge and agent
// program started by the start itself), both measured in this run. The tool
// host is a minimal MCP server on the real broker and proxy; the bridge's
// upstream is never contacted before the first prompt.
#include "agent/native_agent_instructions.h"
#include "execution/voza_execution_runtime.h"
#include "platform/run_sync.h"
#include "platform/strict_uuid.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

using namespace sylvarin;

// main prepares the directories and the instructions, fills one configuration and takes pairs of
// samples from a single runtime: a start with nothing prepared, then a start after the model
// connection has been set up and awaited. timedStart gives each start a fresh BenchToolHost and
// ends the assignment again, so that the next start does not meet an open one. The samples are
// kept in seconds in two vectors, and the medians are printed only when all rounds succeed; an
// exception ends the program with status 1.
constexpr int rounds = 7;

// Missing parents are created too, but only the last directory is set to owner-only access. The
// explicit chmod makes the mode independent of the umask.
QString makeDir(const QString& path) {
  QDir().mkpath(path);
  ::chmod(QFile::encodeName(path).constData(), 0700);
  return path;
}

// Takes its own copy, so sorting leaves the caller's samples in order. Seven samples give index 3,
// the true middle; an even count would give the upper of the two middle values, and an empty list
// gives 0.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Answers initialize and tools/list with the one reply tool.
class BenchToolHost final : public ExecutionToolHost {
 public:
  QString executionID() const override { return id; }
  bool isStandard() const override { return false; }
  void installWorkspaceTools(const QString&, const QString&, const QString&, const QString&, const QStringList&,
                             const QStringList&, Approve) override {}
  void enforceContext(std::shared_ptr<ModelContextGuard>, std::function<void()>) override {}
  // The same name is listed in the tools/list reply below, so the two have to change together.
  QStringList modelToolNames() const override { return {QStringLiteral("sylvarin_reply")}; }
  QCoro::Task<std::optional<QByteArray>> receive(QByteArray message) override {
    const QJsonObject request = QJsonDocument::fromJson(message).object();
    // A JSON-RPC message without an id is a notification and must not be answered. Bytes that do
    // not parse become an empty object and end here as well.
    if (!request.contains(QStringLiteral("id"))) co_return std::nullopt;
    const QString method = request.value(QStringLiteral("method")).toString();
    QJsonObject result;
    // The protocol version is echoed from the request, so the client gets back the one it
    // proposed.
    if (method == QStringLiteral("initialize")) {
      result = QJsonObject{
          {QStringLiteral("protocolVersion"),
           request.value(QStringLiteral("params")).toObject().value(QStringLiteral("protocolVersion"))},
          {QStringLiteral("capabilities"), QJsonObject{{QStringLiteral("tools"), QJsonObject()}}},
          {QStringLiteral("serverInfo"),
           QJsonObject{{QStringLiteral("name"), QStringLiteral("bench")}, {QStringLiteral("version"), QStringLiteral("1")}}}};
    } else if (method == QStringLiteral("tools/list")) {
      result = QJsonObject{
          {QStringLiteral("tools"),
           QJsonArray{QJsonObject{{QStringLiteral("name"), QStringLiteral("sylvarin_reply")},
                                  {QStringLiteral("description"), QStringLiteral("Reply.")},
                                  {QStringLiteral("inputSchema"), QJsonObject{{QStringLiteral("type"), QStringLiteral("object")}}}}}}};
    }
    // The id is copied as a JSON value, so a number stays a number and a string stays a string, as
    // the caller needs to match the reply. Other methods with an id get an empty result, not an
    // error.
    const QJsonObject reply{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                            {QStringLiteral("id"), request.value(QStringLiteral("id"))},
                            {QStringLiteral("result"), result}};
    co_return QJsonDocument(reply).toJson(QJsonDocument::Compact);
  }
  bool hasAcceptedEnd() const override { return false; }
  bool interruptWorkspace() override { return false; }
  void revokeAdmission() override {}
  QCoro::Task<> retire() override { co_return; }

  // Made once per host, so the id stays the same through an assignment and differs between starts.
  QString id = randomUuidString();
};

double timedStart(VozaExecutionRuntime& runtime) {
  QElapsedTimer timer;
  timer.start();
  runSync(runtime.start(std::shared_ptr<ExecutionToolHost>(std::make_shared<BenchToolHost>()), randomUuidString(),
                        std::nullopt),
          std::chrono::seconds(60));
  // Read before endAssignment, so the teardown is not part of the sample.
  const double seconds = double(timer.nsecsElapsed()) / 1e9;
  runSync(runtime.endAssignment(), std::chrono::seconds(60));
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // Declared before the runtime and so destroyed after it, which keeps the account and workspace
  // directories in place for as long as the runtime exists.
  QTemporaryDir base;
  const QString root = makeDir(base.path() + QStringLiteral("/account"));
  const QString workspace = makeDir(base.path() + QStringLiteral("/workspace"));
  const QString resources = QStringLiteral(SYLVARIN_RESOURCES_PATH);
  QFile guide(resources + QStringLiteral("/AGENTS.md"));
  if (!guide.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "The resources are missing.\n");
    return 1;
  }
  const auto instructions = NativeAgentInstructions::prepare(QString::fromUtf8(guide.readAll()), root,
                                                             resources + QStringLiteral("/VezivudCore"));
  VozaExecutionRuntime::Configuration config;
  config.executable = QStringLiteral(SYLVARIN_VOZA_PATH);
  config.launcher = QStringLiteral(SYLVARIN_RUNTIME_LAUNCHER_PATH);
  config.proxy = QStringLiteral(SYLVARIN_MCP_PROXY_PATH);
  config.root = root;
  config.node = QStringLiteral("/usr/bin/python3");
  config.commandLauncher = QStringLiteral("/bin/false");
  config.instructions = instructions.directory;
  config.instructionText = instructions.text;
  // The `.invalid` domain is reserved and does not resolve, so a request that did go upstream
  // would fail without reaching a real service.
  config.agent = AgentConfiguration{QStringLiteral("https://models.invalid/v1"), QStringLiteral("bench-model"), workspace};
  config.provider = VozaModelProvider::custom(QStringLiteral("bench-key"));

  VozaExecutionRuntime runtime;
  runtime.configuration = config;
  std::vector<double> cold;
  std::vector<double> warm;
  try {
    for (int round = 0; round < rounds; ++round) {
      // This sample is cold only as long as the previous round's endAssignment leaves no ready
      // connection behind. If it kept one, the later rounds would compare warm with warm.
      cold.push_back(timedStart(runtime));
      runtime.prepareModelConnection();
      SharedTask<void> setup = runtime.prepared()->setup;
      // Without this wait the start could overlap the setup, and the rest of the setup would be
      // counted as warm time.
      runSync(setup.wait(), std::chrono::seconds(60));
      warm.push_back(timedStart(runtime));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "The start failed: %s\n", e.what());
    return 1;
  }
  runSync(runtime.close(), std::chrono::seconds(60));
  const double c = median(cold);
  const double w = median(warm);
  std::printf("cold start (baseline): median %.1f ms over %d\n", c * 1000, rounds);
  std::printf("warm start:            median %.1f ms over %d\n", w * 1000, rounds);
  // Below 1 the warm start is faster: 0.2 s against 0.8 s prints 0.250. The check avoids dividing
  // by a zero median.
  std::printf("ratio warm / cold:     %.3f\n", c > 0 ? w / c : 0);
  return 0;
}
