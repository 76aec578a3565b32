// From launch to the first painted frame of the signed-in window, restoring a
// saved session from the stand-in cloud service over TLS on loopback (the
// delegate, state and window as the program makes them, offscreen), and the
// resident memory once the window is idle.
#include "state/app_state.h"
#include "shell/application_delegate.h"
#include "shell/main_window.h"
#include "shell/root_view.h"
#include "cloud/cloud_client.h"
#include "platform/run_sync.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QSslCertificate>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "bench_home.h"
#include "shell_bench_support.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include <unistd.h>

namespace {

using namespace sylvarin;

using Service = bench::StandInProcess;

Service* service = nullptr;

// A keyring in memory that every launch shares, as the desktop's would be.
std::shared_ptr<bench::SharedKeyring> keyring = std::make_shared<bench::SharedKeyring>();

std::unique_ptr<Cloud> makeCloud() { return bench::makeCloud(*service, keyring); }

using bench::waitUntil;

double residentMegabytes() {
  QFile statm(QStringLiteral("/proc/self/statm"));
  if (!statm.open(QIODevice::ReadOnly)) return 0;
  const QList<QByteArray> fields = statm.readAll().split(' ');
  if (fields.size() < 2) return 0;
  return fields[1].toDouble() * double(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void LaunchToSignedInFrame(benchmark::State& state) {
  double resident = 0;
  for (auto _ : state) {
    auto delegate = std::make_unique<ApplicationDelegate>(makeCloud(), nullptr);
    delegate->terminate = [] {};
    delegate->applicationDidFinishLaunching();
    RootView* root = delegate->window()->rootView();
    if (!waitUntil([&] { return root->content() == RootView::Content::SignedIn; })) {
      state.SkipWithError("the window did not reach the signed-in state");
      break;
    }
    // The first frame of the signed-in window.
    benchmark::DoNotOptimize(delegate->window()->grab().size());
    state.PauseTiming();
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    resident = residentMegabytes();
    delegate.reset();
    QCoreApplication::processEvents();
    state.ResumeTiming();
  }
  state.counters["idle_resident_MiB"] = resident;
}

}  // namespace

int main(int argc, char** argv) {
  // Removed last, after the shell and the stand-in are gone, volumes and all.
  bench::BenchHome home;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  Service running;
  if (!running.start()) {
    std::fprintf(stderr, "the stand-in cloud service did not start\n");
    return 1;
  }
  service = &running;
  {
    // Sign in once, so that every launch restores the saved session.
    auto cloud = makeCloud();
    runSync(cloud->json(QStringLiteral("/api/login"), QStringLiteral("POST"),
                        QJsonObject{{"email", "owner@sylvarin.test"}, {"password", "sylvarin-demo"}}));
    waitUntil([] {
      std::lock_guard lock(keyring->mutex);
      return keyring->items.count(Cloud::sessionItemKey) == 1;
    });
  }
  benchmark::RegisterBenchmark("LaunchToSignedInFrame/demo_workspace", LaunchToSignedInFrame)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(10);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
