// The Tasks page of a 5,000-task filter (25 pages of 200 from the stand-in over
// TLS on loopback): from refreshTasks until the page shows its rows (the first
// block; the rest are built as the list is scrolled), as a
// ratio to fetching the same pages through the cloud client alone, measured
// in the same run. Prints "ratio page / fetch".
#include "shell/application_delegate.h"
#include "state/app_state.h"
#include "shell/main_window.h"
#include "cloud/cloud_client.h"
#include "cloud/cloud_records.h"
#include "platform/run_sync.h"
#include "tasks/views/task_page.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <vector>

#include "bench_home.h"
#include "shell_bench_support.h"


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

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Removed last, after the shell and the stand-in are gone, volumes and all.
  bench::BenchHome home;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  Service running;
  // 10,000 tasks, half of them in "next".
  if (!running.start({QStringLiteral("--seed"), QStringLiteral("bench:100:10000")})) {
    std::fprintf(stderr, "the stand-in cloud service did not start\n");
    return 1;
  }
  service = &running;
  {
    auto cloud = makeCloud();
    runSync(cloud->json(QStringLiteral("/api/login"), QStringLiteral("POST"),
                        QJsonObject{{"email", "owner@sylvarin.test"}, {"password", "sylvarin-demo"}}));
    waitUntil([] {
      std::lock_guard lock(keyring->mutex);
      return keyring->items.count(Cloud::sessionItemKey) == 1;
    });
  }
  auto delegate = std::make_unique<ApplicationDelegate>(makeCloud(), nullptr);
  delegate->terminate = [] {};
  delegate->applicationDidFinishLaunching();
  AppState& state = delegate->state();
  if (!waitUntil([&] { return state.authenticated() && !state.loading(); })) {
    std::fprintf(stderr, "the session was not restored\n");
    return 1;
  }
  state.navigate(Page::Tasks);
  waitUntil([&] { return !state.tasksLoading(); });
  TaskPage* page = delegate->window()->findChild<TaskPage*>();
  if (!page) {
    std::fprintf(stderr, "the Tasks page is not shown\n");
    return 1;
  }
  const auto rows = [&] {
    page->refreshNow();
    return page->list()->findChildren<QWidget*>(QStringLiteral("task-row"), Qt::FindDirectChildrenOnly).size();
  };
  // The page builds its first block of rows at once, the rest as the list
  // is scrolled.
  const qsizetype firstBlock = 150;
  std::vector<double> pageTimes, fetchTimes;
  // Whatever the page left for the event loop (deferred deletions of old
  // rows) is done before a measurement starts.
  const auto flush = [] {
    for (int i = 0; i < 3; ++i) {
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      QCoreApplication::processEvents();
    }
  };
  for (int round = 0; round < 5; ++round) {
    flush();
    auto begun = std::chrono::steady_clock::now();
    CloudRecords records(state.sessionCloud());
    const QList<CloudRecord> fetched = runSync(records.tasks(QStringLiteral("next")), std::chrono::minutes(2));
    fetchTimes.push_back(seconds(std::chrono::steady_clock::now() - begun));
    if (fetched.size() != 5000) {
      std::fprintf(stderr, "unexpected task count %lld\n", static_cast<long long>(fetched.size()));
      return 1;
    }
    flush();
    begun = std::chrono::steady_clock::now();
    runSync(state.refreshTasks(QStringLiteral("next")), std::chrono::minutes(2));
    const qsizetype shown = rows();
    pageTimes.push_back(seconds(std::chrono::steady_clock::now() - begun));
    if (shown != firstBlock || state.tasks().size() != 5000) {
      std::fprintf(stderr, "the page shows %lld rows\n", static_cast<long long>(shown));
      return 1;
    }
  }
  const double pageMedian = median(pageTimes), fetchMedian = median(fetchTimes);
  std::printf("fetch of 25 pages: %.3f s (median of 5)\n", fetchMedian);
  std::printf("refreshTasks of 5000 tasks until the page shows its first 150 rows: %.3f s (median of 5)\n", pageMedian);
  std::printf("ratio page / fetch: %.2f\n", pageMedian / fetchMedian);
  delegate.reset();
  return 0;
}
