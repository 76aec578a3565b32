// The application state's share of a local run's road: the executor's
// `output` callback for one streamed chunk of agent text (the state compares
// the conversation and the 3 s throttle and starts no read within it),
// against calling an empty callback, measured in the same run.
#include "app/app_state.h"
#include "cloud/cloud_client.h"
#include "platform/clock.h"
#include "platform/user_defaults.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>

using namespace sylvarin;

namespace {

template <typename F>
double secondsPerRun(F&& f) {
  using clock = std::chrono::steady_clock;
  int runs = 0;
  const auto start = clock::now();
  auto now = start;
  while (runs < 1000 || now - start < std::chrono::milliseconds(200)) {
    f();
    ++runs;
    now = clock::now();
  }
  return std::chrono::duration<double>(now - start).count() / runs;
}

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
  app.setSelectedChatID(id);
  const QString chunk = QStringLiteral("a few streamed words ");
  std::function<void(const QString&, const QString&)> output = app.executor().output;
  output(id, chunk);  // the one re-read of the period
  QCoreApplication::processEvents();
  for (auto _ : state) output(id, chunk);
  std::function<void(const QString&, const QString&)> empty = [](const QString&, const QString&) {};
  const double handled = secondsPerRun([&] { output(id, chunk); });
  const double bare = secondsPerRun([&] { empty(id, chunk); });
  state.counters["ratio_to_empty_callback"] = handled / bare;
}
BENCHMARK(outputPerChunk)->Unit(benchmark::kNanosecond);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
