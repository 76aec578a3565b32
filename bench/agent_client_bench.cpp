// The agent client's costs, each as a ratio to a baseline measured in the
// same run:
//  - connecting to a proved session with our agent program (launch under the
//    runtime launcher, initialize, session/new, the resources polls until the
//    MCP server's tools are known) against the program's bare start to its
//    initialize answer. The session's MCP server is the one an execution
//    gives it: our MCP proxy, joined to a broker in this process whose
//    handler is an execution's tool host;
//  - the delay of a session/update from the agent's write to its delivery on
//    the main thread (median and p99) against a bare pipe read of the same
//    stamped lines on the main thread;
//  - masking the provider's key in a permission request whose 1.26 MB of
//    arguments are one array of short strings (the pass every message of
//    the agent gets on the ACP thread) against parsing the same line.
#include "agent/voza_acp_lines.h"
#include "agent/voza_agent.h"
#include "platform/child_process.h"
#include "platform/run_sync.h"
#include "toolhost/vezivud_execution_gateway.h"
#include "toolhost/vezivud_mcp_broker.h"
#include "median_timing.h"
#include "quiet_tool_client.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSocketNotifier>
#include <QTemporaryDir>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

using namespace sylvarin;

// Used both for the process launches and for the masking and parsing timings. Being odd, it gives
// the median a true middle sample: quantile(values, 0.5) takes index size_t(3.5) = 3, the fourth
// of seven sorted values.
constexpr int rounds = 7;

// The stamps compared with this clock are written by another process, so both sides must read the
// same one. On Linux steady_clock is CLOCK_MONOTONIC, which processes share and which wall-clock
// changes do not move.
qint64 monotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Takes the values by copy, so the sort leaves the caller's samples in the order they were
// measured. No samples give 0.
double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Nearest sample without interpolation: 400 values at q = 0.99 give index 396. The min matters
  // for q = 1, where the product equals the size and would point one past the end.
  return values[std::min(values.size() - 1, static_cast<std::size_t>(q * double(values.size())))];
}

// mkpath accepts a directory that already exists and leaves the mode to the umask, so the mode is
// set separately to owner-only.
QString makeDir(const QTemporaryDir& base, const QString& name) {
  const QString path = base.path() + QLatin1Char('/') + name;
  QDir().mkpath(path);
  ::chmod(QFile::encodeName(path).constData(), 0700);
  return path;
}

// The program started by hand, timed to its initialize answer.
double bareInitialize(const QString& workspace) {
  // Started before the launch, so the result includes creating the process as well as its answer.
  QElapsedTimer timer;
  timer.start();
  ChildProcess child = ChildProcess::start(ChildProcess::Command{
      QStringLiteral(SYLVARIN_VOZA_PATH),
      {QStringLiteral("--acp"), QStringLiteral("--model"), QStringLiteral("m"), QStringLiteral("--openai-base-url"),
       QStringLiteral("http://127.0.0.1:9/v1")},
      {QStringLiteral("PATH=/usr/bin:/bin")},
      workspace});
  const QByteArray request = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":1}}\n";
  (void)::write(child.input().get(), request.constData(), size_t(request.size()));
  QByteArray got;
  // One newline ends the answer, since each message is a single line. The 10 s limit applies to
  // each wait, not to the whole loop, and a partial line stays in the buffer until the next read.
  while (!got.contains('\n')) {
    pollfd p{child.output().get(), POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    char buffer[4096];
    const ssize_t n = ::read(child.output().get(), buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, n);
  }
  // Taken before the shutdown below, so the child's exit is not part of the figure.
  const double seconds = double(timer.nsecsElapsed()) / 1e9;
  child.input().reset();
  child.wait(5000);
  return seconds;
}

using sylvarin::bench::QuietClient;

// Both parts are in seconds and come from the same round, so whole() is the time of one real
// connection.
struct Proved {
  double connect = 0;  // launch to the initialize answer
  double session = 0;  // session/new to the proved session
  double whole() const { return connect + session; }
};

// The round number goes into the directory names, so no round finds state that an earlier one left
// in its root or workspace.
Proved connectAndProve(const QTemporaryDir& base, int round) {
  const QString root = makeDir(base, QStringLiteral("account%1").arg(round));
  const QString workspace = makeDir(base, QStringLiteral("workspace%1").arg(round));
  VezivudExecutionGateway gateway(std::make_shared<QuietClient>(), {}, QStringLiteral("6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab"),
                                  QString(64, QLatin1Char('a')), VezivudAdmission::make(), nullptr,
                                  VezivudExecutionPolicy::standard());
  VezivudMCPBroker broker(base.path());
  // The broker's handler holds this plain pointer. It stays valid because the gateway is declared
  // before the broker and so is destroyed after it; keep that order.
  VezivudExecutionGateway* host = &gateway;
  // The socket has to exist before the session does, because its path is the proxy's argument in
  // createSession.
  const QString socket = broker.start([host](QByteArray frame) { return host->receive(std::move(frame)); });
  VozaAgent agent;
  Proved proved;
  QElapsedTimer timer;
  // Directories, gateway and broker are ready by now, so only the agent's own launch and
  // initialize are counted.
  timer.start();
  runSync(agent.connect(VozaAgent::ConnectOptions{
      QStringLiteral(SYLVARIN_VOZA_PATH), QStringLiteral(SYLVARIN_RUNTIME_LAUNCHER_PATH), root,
      AgentConfiguration{QStringLiteral("http://127.0.0.1:9/v1"), QStringLiteral("m"), workspace}, QStringLiteral("bench-key"),
      131072, std::nullopt, true, false, {}}));
  proved.connect = double(timer.nsecsElapsed()) / 1e9;
  // Restarted rather than read on, so the session time excludes the connect time and whole() can
  // add the two.
  timer.start();
  runSync(agent.createSession(VozaMCPCommand{QStringLiteral("vezivud"), QStringLiteral(SYLVARIN_MCP_PROXY_PATH), {socket}}));
  proved.session = double(timer.nsecsElapsed()) / 1e9;
  // The agent is closed while the broker still serves its session's socket; only then is the
  // broker stopped.
  runSync(agent.close());
  broker.stop();
  return proved;
}

std::vector<double> transportDelays(const QTemporaryDir& base) {
  const QString root = makeDir(base, QStringLiteral("delivery"));
  const QString workspace = makeDir(base, QStringLiteral("delivery-workspace"));
  VozaACPTransport transport;
  std::vector<double> delays;
  // Set before start(), so that no update can arrive without a receiver.
  transport.event = [&delays](const QJsonObject& message) {
    const qint64 now = monotonicNs();
    // The stamp must be a JSON string: toString() on a number gives an empty string, which would
    // read as 0 and turn the whole clock value into a delay.
    const qint64 sent = message.value(QStringLiteral("params")).toObject().value(QStringLiteral("update")).toObject()
                            .value(QStringLiteral("sent_ns")).toString().toLongLong();
    // Nanoseconds to milliseconds: a difference of 250,000 ns is recorded as 0.25.
    delays.push_back(double(now - sent) / 1e6);
  };
  VozaACPTransport::StartOptions options;
  options.executable = QStringLiteral(SYLVARIN_STAMP_AGENT_PATH);
  options.launcher = QStringLiteral(SYLVARIN_RUNTIME_LAUNCHER_PATH);
  options.root = root;
  options.configuration = AgentConfiguration{QStringLiteral("http://127.0.0.1:9/v1"), QStringLiteral("m"), workspace};
  options.key = QStringLiteral("bench-key");
  options.contextLimit = 131072;
  runSync(transport.start(options));
  runSync(transport.call(QStringLiteral("go"), QJsonObject(), 60), std::chrono::seconds(60));
  // Updates may still be queued for this thread when the call returns, so events are run until 400
  // have arrived or 10 s have passed.
  QElapsedTimer settle;
  settle.start();
  while (delays.size() < 400 && settle.elapsed() < 10000) QCoreApplication::processEvents();
  runSync(transport.close());
  return delays;
}

std::vector<double> pipeDelays() {
  ChildProcess child = ChildProcess::start(ChildProcess::Command{
      QStringLiteral(SYLVARIN_STAMP_AGENT_PATH), {QStringLiteral("bare")}, {QStringLiteral("PATH=/usr/bin:/bin")}, QString()});
  std::vector<double> delays;
  QByteArray buffer;
  bool ended = false;
  QSocketNotifier notifier(child.output().get(), QSocketNotifier::Read);
  QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
    char chunk[65536];
    // Empties the pipe before the clock is read. Only a read of 0 means the child has closed its
    // output; a negative result just ends this turn.
    for (;;) {
      const ssize_t n = ::read(child.output().get(), chunk, sizeof chunk);
      if (n > 0) {
        buffer.append(chunk, n);
        continue;
      }
      if (n == 0) ended = true;
      break;
    }
    // Read once for the whole batch and before any parsing, so JSON work does not count as delay.
    // Three lines that arrive together share this time and differ only by their own stamps.
    const qint64 now = monotonicNs();
    // Takes complete lines only: "a\nb" yields one delay and leaves "b" for the next activation to
    // finish.
    for (qsizetype end; (end = buffer.indexOf('\n')) >= 0;) {
      const QJsonObject message = QJsonDocument::fromJson(buffer.left(end)).object();
      buffer.remove(0, end + 1);
      const qint64 sent = message.value(QStringLiteral("params")).toObject().value(QStringLiteral("update")).toObject()
                              .value(QStringLiteral("sent_ns")).toString().toLongLong();
      delays.push_back(double(now - sent) / 1e6);
    }
    // A pipe at its end stays readable, so the notifier would otherwise keep firing.
    if (ended) notifier.setEnabled(false);
  });
  QElapsedTimer settle;
  settle.start();
  while (!ended && settle.elapsed() < 20000) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  child.wait(5000);
  return delays;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QTemporaryDir base;
  ::chmod(QFile::encodeName(base.path()).constData(), 0700);
  const QString workspace = makeDir(base, QStringLiteral("bare"));

  std::vector<double> bare;
  std::vector<double> proved;
  std::vector<double> connected;
  std::vector<double> sessions;
  // Baseline and full connection alternate within each round, so a slow spell of the machine
  // weighs on both and not on one side of the ratio.
  for (int round = 0; round < rounds; ++round) {
    bare.push_back(bareInitialize(workspace));
    const Proved one = connectAndProve(base, round);
    // Summed per round before the median is taken. The median of sums need not equal the sum of
    // medians, so the two parts printed below may not add up to the total.
    proved.push_back(one.whole());
    connected.push_back(one.connect);
    sessions.push_back(one.session);
  }
  const double bareMedian = quantile(bare, 0.5);
  const double provedMedian = quantile(proved, 0.5);
  std::printf("agent start to initialize (bare): median %.1f ms\n", bareMedian * 1e3);
  std::printf("connect to a proved session:      median %.1f ms (launch to initialize %.1f ms, session/new to proved %.1f ms)\n",
              provedMedian * 1e3, quantile(connected, 0.5) * 1e3, quantile(sessions, 0.5) * 1e3);
  std::printf("ratio proved session / bare initialize: %.2f\n", provedMedian / bareMedian);

  {
    // One long array of short strings (the lines of a file, say): masking
    // that element by element in place copied the array once per element.
    QJsonArray rows;
    // Each row costs 8 bytes (quotes, comma, "cell ") plus its digits: 784,000 + 478,890 bytes,
    // about 1.26 MB.
    for (int i = 0; i < 98'000; ++i) rows.append(QStringLiteral("cell %1").arg(i));
    const QByteArray line =
        QJsonDocument(QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                                  {QStringLiteral("id"), QStringLiteral("permission-1")},
                                  {QStringLiteral("method"), QStringLiteral("session/request_permission")},
                                  {QStringLiteral("params"), QJsonObject{{QStringLiteral("toolCall"),
                                                                          QJsonObject{{QStringLiteral("rawInput"),
                                                                                       QJsonObject{{QStringLiteral("rows"), rows}}}}}}}})
            .toJson(QJsonDocument::Compact);
    // Parsed outside the timings, so the masking figure covers only the pass over a ready object.
    const QJsonObject message = QJsonDocument::fromJson(line).object();
    const double parse = bench::timed(rounds, [&] { (void)QJsonDocument::fromJson(line).object(); });
    // This key occurs nowhere in the message, so the figure is for a pass that finds nothing to
    // replace.
    const double mask =
        bench::timed(rounds, [&] { (void)VozaACPLines::redacted(message, QStringLiteral("sk-bench-secret")); });
    std::printf("key masking of a %.2f MB request: median %.1f ms; parsing it: median %.1f ms\n", line.size() / 1e6,
                mask * 1e3, parse * 1e3);
    std::printf("ratio masking / parsing: %.2f\n", mask / parse);
  }

  // Both runs return milliseconds, and their line counts are printed so that a run cut short by
  // its time limit shows.
  const std::vector<double> pipe = pipeDelays();
  const std::vector<double> transport = transportDelays(base);
  std::printf("session/update to the main thread: %zu lines, median %.3f ms, p99 %.3f ms\n", transport.size(),
              quantile(transport, 0.5), quantile(transport, 0.99));
  std::printf("bare pipe read on the main thread: %zu lines, median %.3f ms, p99 %.3f ms\n", pipe.size(),
              quantile(pipe, 0.5), quantile(pipe, 0.99));
  std::printf("ratio transport / bare pipe: median %.2f, p99 %.2f\n", quantile(transport, 0.5) / quantile(pipe, 0.5),
              quantile(transport, 0.99) / quantile(pipe, 0.99));
  return 0;
}
