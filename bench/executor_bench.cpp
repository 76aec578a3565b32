// The executor's receipt writer against a bare write, fsync, rename and
// directory fsync of the same bytes, and taking 10,000 agent chunks (under
// the output cap) against a plain append; each prints a `ratio` counter
// measured in the same run; and the window's thread's busy time while one
// execution's six receipt steps go through the receipts' line, against the
// same steps made on it directly. Run: build/bin/executor_bench
#include "execution/execution_receipts.h"
#include "execution/voza_executor_rules.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace {

using namespace sylvarin;

// The static initialiser runs once, so each benchmark in the process writes into the same
// directory and a later call gets the path back without making another.
QString benchDirectory() {
  static const QString path = [] {
    QByteArray pattern = QDir::tempPath().toLocal8Bit() + "/sylvarin-executor-bench-XXXXXX";
    // mkdtemp fills in the trailing X's in place, so it needs the array's writable data, and the
    // finished name is read back from the same array.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    ::chmod(pattern.constData(), 0700);
    return QFile::decodeName(pattern);
  }();
  return path;
}

VozaExecutorRules::Run sampleRun() {
  VozaExecutorRules::Run run;
  run.id = QStringLiteral("33333333-3333-4333-8333-333333333333");
  run.lease = QString(64, u'a');
  run.kind = QStringLiteral("task");
  run.worker = QStringLiteral("11111111-1111-4111-8111-111111111111");
  run.connection = QStringLiteral("22222222-2222-4222-8222-222222222222");
  run.artifactID = QStringLiteral("44444444-4444-4444-8444-444444444444");
  run.output = QString(12000, u'r');
  return run;
}

void BM_ReceiptSaveVersusBareWrite(benchmark::State& state) {
  const QString root = benchDirectory();
  // The receipt is built and serialised before the loop, so the bare side is timed on writing
  // alone, with no JSON work in it.
  const QJsonObject object = VozaExecutorRules::unfinishedExecution(sampleRun(), QStringLiteral("running"), root);
  const QByteArray bytes = VozaExecutorRules::serialise(object);
  const QString target = root + QStringLiteral("/unfinished-execution.json");
  // One directory descriptor serves openat, renameat and the directory's own fsync, and stays open
  // over the whole loop.
  const int dir = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY);
  qint64 saved = 0;
  qint64 bare = 0;
  QElapsedTimer timer;
  for (auto _ : state) {
    timer.start();
    ExecutionReceipts::save(object, target);
    saved += timer.nsecsElapsed();
    timer.start();
    // The temporary file lies beside its target, so the rename stays within one file system. The
    // rename takes the name away, and the next iteration creates it afresh.
    const int fd = ::openat(dir, ".bare-tmp", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A short write aborts the run, because a ratio against fewer bytes would mean nothing.
    if (::write(fd, bytes.constData(), size_t(bytes.size())) != bytes.size()) std::abort();
    ::fsync(fd);
    ::close(fd);
    ::renameat(dir, ".bare-tmp", dir, "bare.json");
    ::fsync(dir);
    bare += timer.nsecsElapsed();
  }
  ::close(dir);
  // This is a ratio of sums over all iterations, not a mean of ratios: 6 ms saved against 4 ms
  // bare gives 1.5.
  state.counters["ratio"] = bare > 0 ? double(saved) / double(bare) : 0;
}

void BM_ReceiveVersusPlainAppend(benchmark::State& state) {
  const QJsonObject chunk{{"sessionUpdate", "agent_message_chunk"},
                          {"content", QJsonObject{{"type", "text"}, {"text", "w"}}}};
  qint64 received = 0;
  qint64 appended = 0;
  QElapsedTimer timer;
  for (auto _ : state) {
    std::optional<VozaExecutorRules::Run> run = sampleRun();
    // The sample's 12,000 characters are dropped, and the session is set to the one passed to
    // receive, before the timer starts. Each iteration thus begins with an empty output.
    run->output.clear();
    run->session = QStringLiteral("s");
    timer.start();
    for (int i = 0; i < 10000; ++i) benchmark::DoNotOptimize(VozaExecutorRules::receive(run, QStringLiteral("s"), chunk));
    received += timer.nsecsElapsed();
    QString plain;
    timer.start();
    for (int i = 0; i < 10000; ++i) {
      // The plain side looks the text up in the chunk each time too, so the ratio shows what
      // receive costs beyond reading and appending.
      const QString text = chunk.value("content").toObject().value("text").toString();
      plain += text;
      benchmark::DoNotOptimize(plain);
    }
    appended += timer.nsecsElapsed();
  }
  state.counters["ratio"] = appended > 0 ? double(received) / double(appended) : 0;
}

// The window's thread's busy time: from each wake of its event loop to its
// next wait, and the longest such stretch.
class BusyMeter {
 public:
  // Needs the application object to exist already, since the dispatcher belongs to its thread. The
  // timer starts first because both handlers read it.
  BusyMeter() {
    timer_.start();
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, [this] { since_ = timer_.nsecsElapsed(); });
    QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, [this] { stop(); });
  }
  // Opens a stretch by hand for work done before the loop's first wait, which no wake has
  // announced.
  void start() { since_ = timer_.nsecsElapsed(); }
  void stop() {
    // A negative mark means no stretch is open, so a second stop, or a wait outside the measured
    // part, adds nothing. A wake at 5 µs and a wait at 8 µs add 3 µs once.
    if (since_ < 0) return;
    const qint64 stretch = timer_.nsecsElapsed() - since_;
    busy += stretch;
    longest = std::max(longest, stretch);
    since_ = -1;
  }
  qint64 busy = 0;
  qint64 longest = 0;

 private:
  QElapsedTimer timer_;
  qint64 since_ = -1;
};

// Built once before timing, so both ways of running the steps write the same objects to the same
// paths.
struct ExecutionSteps {
  QString root;
  QJsonObject claim;
  QJsonObject claimed;
  QJsonObject running;
  QJsonObject completion;
  QString path(const char* name) const { return root + u'/' + QLatin1String(name); }
};

ExecutionSteps executionSteps() {
  const QString root = benchDirectory();
  const VozaExecutorRules::Run run = sampleRun();
  return {root,
          VozaExecutorRules::claimIntent(run.worker, run.worker),
          VozaExecutorRules::unfinishedExecution(run, QStringLiteral("claimed"), root),
          VozaExecutorRules::unfinishedExecution(run, QStringLiteral("running"), root),
          VozaExecutorRules::completionIntent(run, run.lease)};
}

// The coroutine holds references, so the steps and the flag must outlive it; the caller keeps both
// until done is true. Each step is awaited before the next is asked for, which keeps the claimed
// receipt from landing after the running one at their shared path.
QCoro::Task<> throughTheLine(const ExecutionSteps& steps, bool& done) {
  co_await ExecutionReceipts::Line::save(steps.claim, steps.path("claim-intent.json"));
  co_await ExecutionReceipts::Line::save(steps.claimed, steps.path("unfinished-execution.json"));
  co_await ExecutionReceipts::Line::remove(steps.path("claim-intent.json"));
  co_await ExecutionReceipts::Line::save(steps.running, steps.path("unfinished-execution.json"));
  co_await ExecutionReceipts::Line::save(steps.completion, steps.path("completion-intent.json"));
  co_await ExecutionReceipts::Line::remove(steps.path("unfinished-execution.json"));
  done = true;
}

// Must keep the same six steps in the same order as throughTheLine, or the ratio compares
// different work.
void onTheWindowsThread(const ExecutionSteps& steps) {
  ExecutionReceipts::save(steps.claim, steps.path("claim-intent.json"));
  ExecutionReceipts::save(steps.claimed, steps.path("unfinished-execution.json"));
  ExecutionReceipts::remove(steps.path("claim-intent.json"));
  ExecutionReceipts::save(steps.running, steps.path("unfinished-execution.json"));
  ExecutionReceipts::save(steps.completion, steps.path("completion-intent.json"));
  ExecutionReceipts::remove(steps.path("unfinished-execution.json"));
}

void BM_WindowThreadBlockedPerExecution(benchmark::State& state) {
  const ExecutionSteps steps = executionSteps();
  BusyMeter line;
  qint64 direct = 0;
  qint64 longestDirect = 0;
  QElapsedTimer timer;
  for (auto _ : state) {
    bool done = false;
    // Opened before the coroutine is called, because its body runs at once up to its first
    // suspension and that time blocks the thread as well.
    line.start();
    QCoro::Task<> executing = throughTheLine(steps, done);
    while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    // Closes the stretch left open by the last wake, so the direct steps below are not counted as
    // the line's busy time.
    line.stop();
    timer.start();
    onTheWindowsThread(steps);
    const qint64 took = timer.nsecsElapsed();
    direct += took;
    longestDirect = std::max(longestDirect, took);
  }
  const double executions = double(state.iterations());
  // Nanoseconds over executions, then to microseconds: 30,000,000 ns over 300 executions gives
  // 100.
  state.counters["blocked_us_per_execution"] = double(line.busy) / executions / 1e3;
  state.counters["direct_us_per_execution"] = double(direct) / executions / 1e3;
  // The longest single stretch over all iterations, so it is not divided by their number.
  state.counters["longest_stall_us"] = double(line.longest) / 1e3;
  state.counters["longest_direct_us"] = double(longestDirect) / 1e3;
  // Below 1, the line keeps the thread busy for less time than the direct steps do.
  state.counters["ratio"] = direct > 0 ? double(line.busy) / double(direct) : 0;
}

}  // namespace

BENCHMARK(BM_ReceiptSaveVersusBareWrite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReceiveVersusPlainAppend)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WindowThreadBlockedPerExecution)->Unit(benchmark::kMillisecond)->Iterations(300);

int main(int argc, char** argv) {
  // Created before the benchmarks run, as BusyMeter connects to this thread's event dispatcher.
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
