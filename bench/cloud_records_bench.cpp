// Loading a 5,000-entity, 10,000-task workspace from the stand-in cloud
// service over TLS on loopback (time, and peak memory as a counter), and the
// JSON parse and task sort measured apart from the network.
#include "cloud/cloud_client.h"
#include "cloud/cloud_records.h"
#include "platform/run_sync.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSslCertificate>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "stand_in_process.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdio>
#include <memory>

namespace {

using namespace sylvarin;

using Service = bench::StandInProcess;

// main starts the service process, signs one shared Cloud in and fetches both reply bodies before
// any benchmark runs. LoadWorkspaceAndTasks then goes through that Cloud in each iteration, while
// ParseAndSort works on the bytes already in memory. The benchmark functions receive nothing but
// their state, so they reach their input through the globals of this namespace, and main has to
// fill these before RunSpecifiedBenchmarks.
Service* service = nullptr;
std::shared_ptr<Cloud> cloud;

// Reads report nothing stored and saves are dropped, so a run neither picks up nor leaves
// credentials through this store.
CredentialStore nullStore() {
  CredentialStore store;
  store.read = [](const QString&) { return std::optional<QByteArray>(); };
  store.save = [](const QString&, const QByteArray&) {};
  store.remove = [](const QString&) {};
  return store;
}

// Linux gives ru_maxrss in KiB, so 204800 becomes 200.0. It is the high-water mark of the whole
// process and never falls: main's preparation counts, and the benchmark that runs second reports
// at least the first one's peak. RUSAGE_SELF leaves the service's own process out.
double peakMegabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_maxrss) / 1024.0;
}

void LoadWorkspaceAndTasks(benchmark::State& state) {
  CloudRecords records(Cloud::scoped(cloud.get(), cloud->sessionBinding()));
  for (auto _ : state) {
    const WorkspaceSnapshot snapshot = runSync(records.loadWorkspace(), std::chrono::minutes(2));
    const QList<CloudRecord> tasks = runSync(records.tasks(QStringLiteral("all")), std::chrono::minutes(2));
    // A short load would look fast, so a wrong size fails the run instead of giving a time.
    if (snapshot.entities.size() != 5000 || tasks.size() != 10000) state.SkipWithError("unexpected sizes");
    benchmark::DoNotOptimize(tasks.size());
  }
  state.counters["peak_MiB"] = peakMegabytes();
}

QByteArray entitiesBody;
QByteArray taskBody;

void ParseAndSort(benchmark::State& state) {
  for (auto _ : state) {
    const QJsonArray clients = QJsonDocument::fromJson(entitiesBody).object().value("clients").toArray();
    // The lists are rebuilt in each iteration, so the sort starts from the service's order and not
    // from a list it has already sorted.
    QList<CloudRecord> entities;
    entities.reserve(clients.size());
    for (const QJsonValue& v : clients) entities.append(CloudRecord(v.toObject()));
    const QJsonArray taskArray = QJsonDocument::fromJson(taskBody).object().value("tasks").toArray();
    QList<CloudRecord> tasks;
    tasks.reserve(taskArray.size());
    for (const QJsonValue& v : taskArray) tasks.append(CloudRecord(v.toObject()));
    CloudRecords::sortTasks(tasks, QStringLiteral("next"));
    benchmark::DoNotOptimize(entities.size() + tasks.size());
  }
  state.counters["peak_MiB"] = peakMegabytes();
}

}  // namespace

int main(int argc, char** argv) {
  QTemporaryDir home;
  // Set before the application object exists, so that paths derived from these variables fall
  // inside the temporary directory.
  qputenv("HOME", home.path().toUtf8());
  qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
  QCoreApplication app(argc, argv);
  Service running;
  if (!running.start({QStringLiteral("--seed"), QStringLiteral("bench:5000:10000")})) {
    std::fprintf(stderr, "the stand-in cloud service did not start\n");
    return 1;
  }
  service = &running;
  CloudConnection connection;
  connection.origin = running.origin;
  connection.trustedCertificates = running.authority;
  cloud = std::make_shared<Cloud>(nullStore(), connection);
  runSync(cloud->json(QStringLiteral("/api/login"), QStringLiteral("POST"),
                      QJsonObject{{"email", "owner@sylvarin.test"}, {"password", "sylvarin-demo"}}));
  entitiesBody = runSync(cloud->request(QStringLiteral("/api/clients"))).body;
  // The ten thousand tasks as one body, as fifty pages would bring them.
  QJsonArray all;
  QString after;
  // At 200 tasks a page, 10,000 tasks take 50 requests. A missing or empty `next` reads as an
  // empty string and ends the loop.
  while (true) {
    QString path = QStringLiteral("/api/tasks?status=all&limit=200");
    if (!after.isEmpty()) path += QStringLiteral("&after=") + after;
    const QJsonObject page = runSync(cloud->json(path));
    for (const QJsonValue& v : page.value("tasks").toArray()) all.append(v);
    after = page.value("next").toString();
    if (after.isEmpty()) break;
  }
  taskBody = QJsonDocument(QJsonObject{{"tasks", all}}).toJson(QJsonDocument::Compact);

  benchmark::RegisterBenchmark("LoadWorkspaceAndTasks/5000_entities_10000_tasks", LoadWorkspaceAndTasks)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("ParseAndSort/5000_entities_10000_tasks", ParseAndSort)->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Releases the global's hold while the application and the service still exist, not during
  // static destruction after main.
  cloud.reset();
  return 0;
}
