// A local run's road, each as a ratio to a baseline measured in the same run:
//  - the whole road: a queued chat claimed, answered and settled through the
//    executor, the execution runtime, the cloud tool connection, the model
//    bridge, our agent program under the runtime launcher and the MCP proxy,
//    against the stand-in service and the stand-in model (from the start of
//    the claim loop to the settled execution, its reply saved), against our
//    agent program answering the same scripted turn directly over ACP (start,
//    session, prompt) with a bare MCP server that accepts the reply;
//    with the breakdown of the road's steps (start from the claim loop's
//    start and length, medians over the rounds) and of the direct turn's;
//  - the application state's share: the executor's `output` callback for one
//    streamed chunk of agent text (the state compares the conversation and
//    the 3 s throttle and starts no read within it), against calling an
//    empty callback.
#include "agent/native_agent_instructions.h"
#include "agent/voza_agent.h"
#include "state/app_state.h"
#include "cloud/account_directory.h"
#include "cloud/cloud_client.h"
#include "execution/voza_execution_runtime.h"
#include "execution/voza_local_executor.h"
#include "platform/clock.h"
#include "platform/run_sync.h"
#include "platform/step_timeline.h"
#include "platform/user_defaults.h"
#include "stand_in_process.h"
#include "toolconnection/local_worker_identity.h"
#include "toolconnection/vezivud_connection.h"
#include "toolconnection/vezivud_mcp_client.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QMap>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

using namespace sylvarin;

namespace {

template <typename F>
double secondsPerRun(F&& f) {
  using clock = std::chrono::steady_clock;
  int runs = 0;
  const auto start = clock::now();
  auto now = start;
  // Both floors must be met before the loop ends. A call of 1 µs runs for the full 200 ms, roughly
  // 200,000 times, while a call of 1 ms runs 1000 times and takes about a second.
  while (runs < 1000 || now - start < std::chrono::milliseconds(200)) {
    f();
    ++runs;
    now = clock::now();
  }
  // The last clock reading closes the span, so the mean holds one clock read per call, the same on
  // both sides of a ratio.
  return std::chrono::duration<double>(now - start).count() / runs;
}

// Reads find no value and saves are dropped, so a Cloud built on this store starts with no saved
// credentials.
CredentialStore nothingStored() {
  CredentialStore store;
  store.read = [](const QString&) { return std::optional<QByteArray>(); };
  store.save = [](const QString&, const QByteArray&) {};
  store.remove = [](const QString&) {};
  return store;
}

void outputPerChunk(benchmark::State& state) {
  QTemporaryDir folder;
  UserDefaults defaults(folder.path() + QStringLiteral("/preferences.json"));
  Cloud cloud(nothingStored());
  ManualClock clock;  // never advanced: after the first re-read every chunk is inside the 3 s
  AppState::Makers makers;
  makers.clock = &clock;
  AppState app(&cloud, nullptr, false, &defaults, std::move(makers));
  const QString id = QStringLiteral("0b6c3e1a-3a4f-4c55-9e0a-5b8f00d2c001");
  // The chunks below carry this same id, so the state's comparison of conversations finds a match
  // on each call.
  app.setSelectedChatID(id);
  const QString chunk = QStringLiteral("a few streamed words ");
  std::function<void(const QString&, const QString&)> output = app.executor().output;
  output(id, chunk);  // the one re-read of the period
  // Lets events posted by the first call run now, outside the timed loop.
  QCoreApplication::processEvents();
  for (auto _ : state) output(id, chunk);
  // Has the same std::function type as `output`, so the indirect call costs both sides alike and
  // the ratio shows the work behind it.
  std::function<void(const QString&, const QString&)> empty = [](const QString&, const QString&) {};
  // The ratio rests on these two timings, taken one after the other, and not on the figure of the
  // loop above.
  const double handled = secondsPerRun([&] { output(id, chunk); });
  const double bare = secondsPerRun([&] { empty(id, chunk); });
  state.counters["ratio_to_empty_callback"] = handled / bare;
}
BENCHMARK(outputPerChunk)->Unit(benchmark::kNanosecond);

// ---- the whole road ---------------------------------------------------------

constexpr int roadRounds = 5;
const QString modelKey = QStringLiteral("bench-model-key");
const QString modelName = QStringLiteral("bench-model");
const QString ownerEmail = QStringLiteral("owner@sylvarin.test");
const QString ownerPassword = QStringLiteral("sylvarin-demo");

// Creates missing parents too, but narrows only the last folder to its owner. The path comes back
// unchanged so that a call can stand in an initialiser.
QString makeDir(const QString& path) {
  QDir().mkpath(path);
  ::chmod(QFile::encodeName(path).constData(), 0700);
  return path;
}

// Sorts its own copy, so the caller's samples keep their order. An even count gives the upper of
// the two middle values: 1, 2, 3, 4 gives index 2, which is 3. No samples give 0.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Tests the condition before running any events, so one that already holds returns at once. It
// must be called on the thread whose event loop delivers the awaited callbacks, since it is this
// loop that runs them.
bool waitFor(const std::function<bool()>& done, int ms = 60'000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

// The stand-in model provider (tools/model) in its demo mode: it answers by
// calling the offered reply tool with what it was told, then says "Done.".
struct ModelProcess {
  QProcess process;
  QUrl base;
  bool start(const QStringList& transport) {
    // Errors go straight to the bench's own error stream, which leaves standard output for the
    // address line read below.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QStandardPaths::findExecutable(QStringLiteral("node")),
                  QStringList{QStringLiteral(SYLVARIN_MODEL_STAND_IN_DIR "/server.js"), QStringLiteral("--port"),
                              QStringLiteral("0"), QStringLiteral("--key"), modelKey, QStringLiteral("--model"),
                              modelName, QStringLiteral("--exit-with-stdin")} +
                      transport);
    // Output may arrive in pieces, so it is gathered up to the first newline. If the process
    // exits, fails to start or stays silent for 30 s, the wait returns false and the prefix test
    // below fails.
    QByteArray line;
    while (!line.contains('\n') && process.waitForReadyRead(30'000)) line += process.readAllStandardOutput();
    if (!line.startsWith("listening ")) return false;
    // The prefix "listening " is ten characters long; the rest of the line is the address, which
    // is known only now because port 0 was asked for.
    base = QUrl(QString::fromUtf8(line.mid(10).trimmed()));
    return true;
  }
  // Closing the channel ends the server's standard input, on which it was told to exit. It gets 10
  // s before it is killed, and the last wait collects the killed process before QProcess is
  // destroyed. If it never started, the waits return at once.
  ~ModelProcess() {
    process.closeWriteChannel();
    if (!process.waitForFinished(10'000)) process.kill();
    process.waitForFinished(10'000);
  }
};

// The three functions share one map and one mutex through shared pointers, so copies of the store
// see the same items and the map lives as long as the last copy. Each call of memoryStore makes a
// separate map.
CredentialStore memoryStore() {
  auto items = std::make_shared<QMap<QString, QByteArray>>();
  auto lock = std::make_shared<std::mutex>();
  CredentialStore store;
  store.read = [items, lock](const QString& key) {
    std::lock_guard hold(*lock);
    // Testing with contains keeps a saved empty value apart from a key that was never saved.
    return items->contains(key) ? std::optional<QByteArray>(items->value(key)) : std::optional<QByteArray>();
  };
  store.save = [items, lock](const QString& key, const QByteArray& value) {
    std::lock_guard hold(*lock);
    items->insert(key, value);
  };
  store.remove = [items, lock](const QString& key) {
    std::lock_guard hold(*lock);
    items->remove(key);
  };
  return store;
}

QJsonObject control(QNetworkAccessManager& network, const bench::StandInProcess& service, const QByteArray& verb,
                    const QString& path, const QJsonObject& body = {}) {
  QUrl url = service.origin;
  url.setPath(path);
  QNetworkRequest request(url);
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  // The service's authority is added to the default ones for this request alone.
  tls.addCaCertificates(service.authority);
  request.setSslConfiguration(tls);
  request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
  QNetworkReply* reply = network.sendCustomRequest(request, verb, QJsonDocument(body).toJson());
  QEventLoop loop;
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  // The timer is bound to the loop, so it does not fire into a loop that has already been
  // destroyed.
  QTimer::singleShot(30'000, &loop, &QEventLoop::quit);
  // A reply that has already finished would never quit a loop entered afterwards, which would then
  // run until the timer. On a timeout or an unreadable body the caller gets an empty object, so an
  // id read from it is an empty string.
  if (!reply->isFinished()) loop.exec();
  const QJsonObject out = QJsonDocument::fromJson(reply->readAll()).object();
  reply->deleteLater();
  return out;
}

const QString question = QStringLiteral("Tell me about the project.");

// Each step's start (from the round's start) and length over the rounds, in
// the order steps first appeared.
struct Breakdown {
  // QMap iterates in key order, so the order of first appearance is kept apart for printing.
  QStringList order;
  QMap<QString, std::vector<double>> starts;
  QMap<QString, std::vector<double>> lengths;
  void add(const QString& name, double startMs, double lengthMs) {
    if (!order.contains(name)) order.append(name);
    starts[name].push_back(startMs);
    lengths[name].push_back(lengthMs);
  }
  void addRound(const StepTimeline& timeline, StepTimeline::Nanoseconds base) {
    // Counts repeats within one round and starts afresh in the next, so the second "x" of each
    // round is gathered under "x #2" and its median compares like with like.
    QMap<QString, int> seen;
    for (const StepTimeline::Step& step : timeline.steps()) {
      const int n = seen[step.name]++;
      add(n ? QStringLiteral("%1 #%2").arg(step.name).arg(n + 1) : step.name, double(step.start - base) / 1e6,
          double(step.end - step.start) / 1e6);
    }
  }
  // Starts and lengths are medianed separately, so one row may combine two rounds. A step that
  // some rounds lack is medianed over those that had it.
  void print(const char* title) const {
    std::printf("%s\n  %-44s %9s %9s\n", title, "step", "start ms", "length ms");
    for (const QString& name : order) {
      std::printf("  %-44s %9.1f %9.1f\n", qPrintable(name), median(starts[name]), median(lengths[name]));
    }
  }
};

// The model bridge's own diagnostics of a run's requests: when each began
// (from the round's start on the wall clock), its first byte and its end.
void addModelRequests(Breakdown& breakdown, const QString& runs, double wallBaseSeconds) {
  struct Request {
    double started;
    double first;
    double elapsed;
  };
  std::vector<Request> requests;
  QDirIterator files(runs, {QStringLiteral("model-request-*.json")}, QDir::Files, QDirIterator::Subdirectories);
  while (files.hasNext()) {
    QFile file(files.next());
    if (!file.open(QIODevice::ReadOnly)) continue;
    const QJsonObject record = QJsonDocument::fromJson(file.readAll()).object();
    requests.push_back(Request{record.value("started_at").toDouble(), record.value("first_chunk_seconds").toDouble(),
                               record.value("elapsed_seconds").toDouble()});
  }
  // The directory walk gives no order by time, and the numbers given below must follow it.
  std::sort(requests.begin(), requests.end(), [](const Request& a, const Request& b) { return a.started < b.started; });
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // Both values are wall-clock seconds: a request begun at 100.25 in a round begun at 100.00
    // starts at 250 ms.
    const double start = (requests[i].started - wallBaseSeconds) * 1e3;
    breakdown.add(QStringLiteral("model request %1 (to first byte)").arg(i + 1), start, requests[i].first * 1e3);
    breakdown.add(QStringLiteral("model request %1").arg(i + 1), start, requests[i].elapsed * 1e3);
  }
}

// One round of the baseline: our agent program started, a session opened
// with the reply server, the same turn prompted and answered.
double directTurn(const QString& base, const QString& folder, int round, Breakdown& breakdown) {
  // Each round has folders of its own, so no files carry over from the last one. QFile::copy below
  // also needs this, as it does not overwrite an existing file.
  const QString root = makeDir(folder + QStringLiteral("/direct-account%1").arg(round));
  const QString workspace = makeDir(folder + QStringLiteral("/direct-workspace%1").arg(round));
  const QString tools = makeDir(folder + QStringLiteral("/direct-tools%1").arg(round));
  const QString server = tools + QStringLiteral("/reply-mcp");
  QFile::copy(QStringLiteral(SYLVARIN_REPLY_MCP_PATH), server);
  ::chmod(QFile::encodeName(server).constData(), 0700);
  VozaAgent agent;
  QElapsedTimer timer;
  // Started after the folders and the server copy are ready, so that preparation is not counted.
  timer.start();
  const auto steps = std::make_shared<StepTimeline>();
  std::optional<StepTimeline::Span> step;
  step.emplace(steps, QStringLiteral("agent launch"));
  runSync(agent.connect(VozaAgent::ConnectOptions{
      QStringLiteral(SYLVARIN_VOZA_PATH), QStringLiteral(SYLVARIN_RUNTIME_LAUNCHER_PATH), root,
      AgentConfiguration{base, modelName, workspace}, modelKey, 131072, std::nullopt, true, false,
      {VozaExecutionRuntime::toolPrefix + QStringLiteral("sylvarin_reply")}}), std::chrono::seconds(60));
  // emplace destroys the span it holds before building the next, so one step closes where the next
  // opens.
  step.emplace(steps, QStringLiteral("ACP session"));
  const VozaAgentSession session =
      runSync(agent.createSession(VozaMCPCommand{QStringLiteral("vezivud"), server, {}}), std::chrono::seconds(60));
  step.emplace(steps, QStringLiteral("agent turn"));
  const QString stop = runSync(agent.prompt(session, question), std::chrono::seconds(60));
  step.reset();
  // Read before the agent is closed, so shutdown stays out of the baseline.
  const double seconds = double(timer.nsecsElapsed()) / 1e9;
  breakdown.addRound(*steps, steps->origin());
  // Another stop reason is only reported; the round's time is still returned and counted.
  if (stop != QStringLiteral("end_turn")) std::fprintf(stderr, "direct turn ended with %s\n", qPrintable(stop));
  runSync(agent.close(), std::chrono::seconds(30));
  return seconds;
}

void wholeRoad(benchmark::State& state) {
  bench::StandInProcess service;
  ModelProcess secure;
  ModelProcess plain;
  if (!service.start() ||
      !secure.start({QStringLiteral("--cert"), service.certificates.path() + QStringLiteral("/certs")}) ||
      !plain.start({QStringLiteral("--http")})) {
    state.SkipWithError("the stand-ins did not start");
    return;
  }
  QNetworkAccessManager network;
  QTemporaryDir folder;

  Cloud::Connection link;
  link.origin = service.origin;
  link.trustedCertificates = service.authority;
  Cloud cloud(memoryStore(), link);
  const QJsonObject login = runSync(cloud.json(QStringLiteral("/api/login"), QStringLiteral("POST"),
                                               QJsonObject{{"email", ownerEmail}, {"password", ownerPassword}}));
  // The account id picks the data folder, and the worker's identity is loaded from there, so
  // sign-in has to come before both.
  const QString account = login.value("account_id").toString();
  const QString root = AgentRuntime::accountDirectory(account);
  const QString worker = LocalWorkerIdentity::load(root);
  ManualClock mcpClock;
  VezivudMCPClient::Connection mcpLink;
  mcpLink.origin = link.origin;
  mcpLink.trustedCertificates = link.trustedCertificates;
  const CredentialStore grants = memoryStore();
  // The maker holds grants, mcpLink and mcpClock by reference; they are declared earlier and so
  // outlive the connection.
  VezivudConnection connection([&] {
    return VezivudMCPClient::make(grants, mcpLink, QStringLiteral("bench"), [] { return QDateTime::currentDateTimeUtc(); },
                                  mcpClock);
  });
  runSync(connection.connect(ownerEmail, &cloud, worker, false, {}), std::chrono::seconds(60));
  control(network, service, "PUT", QStringLiteral("/__control/native/workers/") + worker,
          {{"enabled", true}, {"account_id", account}});

  const QString workspace = makeDir(folder.path() + QStringLiteral("/project"));
  const QString resources = QStringLiteral(SYLVARIN_RESOURCES_PATH);
  QFile guide(resources + QStringLiteral("/AGENTS.md"));
  guide.open(QIODevice::ReadOnly);
  const auto instructions = NativeAgentInstructions::prepare(QString::fromUtf8(guide.readAll()), root,
                                                             resources + QStringLiteral("/VezivudCore"));
  const AgentConfiguration configuration{secure.base.toString(), modelName, workspace};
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
  c.provider = VozaModelProvider::custom(modelKey);
  VextrelBridgeSettings bridge;
  bridge.extraCertificates = service.authority;
  VozaExecutionRuntime runtime(Clock::system(), ExecutionPartMakers::real(bridge));
  runtime.configuration = c;
  // Answers a permission request at once with "cancelled", so no round waits for a person.
  runtime.permission = [](const QJsonObject&, PermissionOrigin, PermissionReply reply) {
    reply(QJsonObject{{"outcome", QJsonObject{{"outcome", "cancelled"}}}});
  };
  ManualClock clock;  // the monitor's 15 s never pass within a round
  clock.setWall(std::chrono::system_clock::now());
  VozaLocalExecutor executor(&runtime, &connection, &cloud, std::chrono::seconds(15), &clock);
  QStringList ended;
  QStringList notices;
  executor.ended = [&](const QString& id) { ended.append(id); };
  executor.notice = [&](const QString& text) { notices.append(text); };

  std::vector<double> road;
  std::vector<double> direct;
  Breakdown roadSteps;
  Breakdown directSteps;
  bool failed = false;
  for (auto _ : state) {
    for (int round = 0; round < roadRounds && !failed; ++round) {
      // Queued before the clocks start, so the claim loop finds the work already waiting.
      const QString id =
          control(network, service, "POST", QStringLiteral("/__control/executions/enqueue"),
                  {{"account_id", account},
                   {"kind", "chat"},
                   {"context", QJsonObject{{"conversation_turn",
                                            QJsonObject{{"message_id", QStringLiteral("m-%1").arg(round)},
                                                        {"instruction", question}}}}}})
              .value("id")
              .toString();
      executor.reset();
      QElapsedTimer timer;
      timer.start();
      // Three clocks are read together: the timer gives the whole length, this one matches the
      // step timeline, and the wall clock matches the bridge's request records.
      const StepTimeline::Nanoseconds base = StepTimeline::now();
      const double wallBase = double(QDateTime::currentMSecsSinceEpoch()) / 1e3;
      executor.startQueue(account, configuration);
      // A notice ends the wait as well, so a failure shows at once instead of after the 60 s
      // limit.
      const bool settled = waitFor([&] { return ended.contains(id) || !notices.isEmpty(); });
      const double seconds = double(timer.nsecsElapsed()) / 1e9;
      // Fetched after the time was taken, so this request is not part of the road.
      const QJsonObject record = control(network, service, "GET", QStringLiteral("/__control/executions/") + id);
      // The ended callback alone does not count: the service must hold the execution as completed,
      // with a result that opens with the model's demo reply.
      if (!settled || !notices.isEmpty() || record.value("state").toString() != QStringLiteral("completed") ||
          !record.value("result").toObject().value("result").toString().startsWith(QStringLiteral("You said: "))) {
        state.SkipWithError(("the road did not save the reply: " + notices.join(u'|')).toUtf8().constData());
        // Stops further rounds but not the closing steps below, which still run before the
        // function returns without figures.
        failed = true;
        break;
      }
      road.push_back(seconds);
      // When the executor has no timeline to give, the round still adds its total below.
      if (const auto steps = executor.lastRoad()) roadSteps.addRound(*steps, base);
      roadSteps.add(QStringLiteral("whole road"), 0, seconds * 1e3);
      addModelRequests(roadSteps, root + QStringLiteral("/WorkspaceRuns/") + id, wallBase);
      // The claim that follows finds the queue empty; let it end first.
      waitFor([&] { return !executor.claiming() && !executor.run; });
      // Each road is followed by its own direct turn, so slow drift in the machine's speed touches
      // both sides.
      direct.push_back(directTurn(plain.base.toString(), folder.path(), round, directSteps));
    }
  }
  executor.reset();
  runSync(runtime.close(), std::chrono::seconds(30));
  // The task may be invalid, and then there is nothing to wait for. Otherwise the wait keeps the
  // event loop running until the close has finished.
  const SharedTask<void> closing = connection.reset();
  if (closing.isValid()) waitFor([&] { return closing.isFinished(); });
  if (failed) return;
  roadSteps.print("The road's steps (medians):");
  directSteps.print("The direct turn's steps (medians):");
  state.counters["road_median_ms"] = median(road) * 1e3;
  state.counters["direct_median_ms"] = median(direct) * 1e3;
  // A ratio of medians, not a median of per-round ratios: 1200 ms against 800 ms gives 1.5.
  state.counters["ratio_to_direct_turn"] = median(road) / median(direct);
}
// One iteration is enough because the body repeats its own rounds. The time in the table spans all
// of them with the direct turns, so the counters carry the figures to read.
BENCHMARK(wholeRoad)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The run's account files live in a home of their own.
  QTemporaryDir home;
  // Set before the application object exists and before any child starts, since children inherit
  // the environment.
  qputenv("HOME", home.path().toUtf8());
  qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
  qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
  qputenv("XDG_CACHE_HOME", (home.path() + "/cache").toUtf8());
  // Needs no display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
