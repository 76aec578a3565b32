// Reading a 5,000-event conversation of 50 pages with `Conversations::read`
// (paging, merging by key, building and sorting the messages) against
// fetching and parsing the same 50 pages through `Cloud::json` alone, both
// over one in-process network whose replies are ready at once. The counter
// `ratio` is read time over fetch time, measured in the same run.
#include "null_credential_store.h"
#include "ratio_counters.h"
#include "chat/conversations.h"
#include "cloud/cloud_client.h"
#include "cloud/query_path.h"
#include "fake_network.h"
#include "platform/run_sync.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

namespace {

using namespace sylvarin;
using testing::FakeNetwork;
using testing::FakeResponse;
using testing::SeenRequest;

// The pages are chained by index: page() writes the next index as its cursor, pagePath() sends it
// back as `reports_after`, and the handler in main uses it to pick the body from `pages`. main
// builds all the bodies, installs the handler and signs in before the benchmark runs, so making
// the data is not timed. Each iteration then does the read and the plain fetch one after the other
// through the same Cloud.
const QString kID = QStringLiteral("5b0c7f5e-1f7a-4a4e-8d55-6a3f0c2e9b11");
// The registered benchmark name spells out 5000 events and 50 pages, so it has to change together
// with these two numbers.
constexpr int kPages = 50;
constexpr int kEventsPerPage = 100;

std::shared_ptr<Cloud> cloud;
QList<QByteArray> pages;

// Page 0 holds seq 1 to 100 and page 49 holds 4901 to 5000, so no seq occurs twice. Time runs the
// other way between pages: page 0 starts 50,000 seconds after the base and page 49 only 1,000,
// while inside a page it rises by one second an event. Sorting by time and sorting by seq
// therefore give different orders.
QByteArray page(int index) {
  QJsonArray events;
  QJsonArray results;
  for (int i = 0; i < kEventsPerPage; ++i) {
    const int seq = index * kEventsPerPage + i + 1;
    // Pages arrive newest first, as a service pages backwards through history.
    const double at = 1773000000.0 + (kPages - index) * 1000 + i;
    events.append(QJsonObject{{"seq", seq},
                              {"kind", i % 3 == 0 ? "user" : "progress"},
                              {"text", QStringLiteral("Event %1 with some words of text in it").arg(seq)},
                              {"created_at", at}});
    // Ten results a page, 500 in all, each tied to its event by `result_seq` and carrying the same
    // time.
    if (i % 10 == 0)
      results.append(QJsonObject{{"id", QStringLiteral("r-%1").arg(seq)},
                                 {"text", QStringLiteral("Result %1").arg(seq)},
                                 {"created_at", at},
                                 {"result_seq", seq}});
  }
  QJsonObject body{{"job", QJsonObject{{"task", "A long conversation"}, {"state", "completed"}}},
                   {"events", events},
                   {"results", results},
                   {"files", QJsonArray{QJsonObject{{"id", QStringLiteral("f-%1").arg(index)}}}}};
  // Page 48 is the last to name a cursor, 49. Page 49 leaves both fields out, which marks the end
  // of the history.
  if (index + 1 < kPages) {
    body.insert("reports_more", true);
    body.insert("reports_cursor", index + 1);
  }
  return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

QString pagePath(int index) {
  QMap<QString, QString> query{{QStringLiteral("conversation"), QStringLiteral("1")}};
  // The first page is asked for without a cursor, and the handler takes a missing `reports_after`
  // as page 0.
  if (index > 0) {
    query.insert(QStringLiteral("reports_after"), QString::number(index));
    query.insert(QStringLiteral("reports_plan"), QString());
  }
  return queryPath(QStringLiteral("/api/agents/") + kID, query);
}

void ReadAgainstFetch(benchmark::State& state) {
  Conversations conversations(cloud.get());
  double readSeconds = 0;
  double fetchSeconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const Conversation read = runSync(conversations.read(kID, std::nullopt), std::chrono::minutes(2));
    const auto middle = std::chrono::steady_clock::now();
    // The sum only gives the fetched replies a use, so that the work cannot be dropped as dead
    // code.
    qsizetype fetched = 0;
    for (int i = 0; i < kPages; ++i)
      fetched += runSync(cloud->json(pagePath(i)), std::chrono::minutes(1)).size();
    const auto end = std::chrono::steady_clock::now();
    // A lower bound, because the pages carry 500 results beside the 5,000 events. It is checked
    // after `end`, so it adds to neither sum.
    if (read.messages.size() < kPages * kEventsPerPage) state.SkipWithError("messages missing");
    benchmark::DoNotOptimize(fetched);
    // Both times are summed over all iterations, so the ratio compares totals and is not an
    // average of ratios.
    readSeconds += std::chrono::duration<double>(middle - start).count();
    fetchSeconds += std::chrono::duration<double>(end - middle).count();
  }
  bench::reportRatio(state, "read", readSeconds, "fetch", fetchSeconds);
}

}  // namespace

int main(int argc, char** argv) {
  QTemporaryDir home;
  qputenv("HOME", home.path().toUtf8());
  qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
  QCoreApplication app(argc, argv);
  for (int i = 0; i < kPages; ++i) pages.append(page(i));
  auto* network = new FakeNetwork;
  network->handler = [](const SeenRequest& request) {
    if (request.url().path() == QLatin1String("/api/login")) {
      FakeResponse r = FakeResponse::json(200, R"({"authenticated":true,"csrf":"t","account_id":"acct-bench"})");
      r.add("Set-Cookie", "__Host-vezivud_session=s1; Path=/; Secure; HttpOnly");
      return r;
    }
    if (request.url().path().startsWith(QLatin1String("/api/native/"))) return FakeResponse::json(404, "{}");
    // Any path not answered above gets a conversation page, whatever its id. An index outside the
    // list would give an empty body.
    const QString after = QUrlQuery(request.url()).queryItemValue(QStringLiteral("reports_after"));
    return FakeResponse::json(200, pages.value(after.isEmpty() ? 0 : after.toInt()));
  };
  CloudConnection connection;
  connection.origin = QUrl(QStringLiteral("https://cloud.test"));
  connection.network = network;
  cloud = std::make_shared<Cloud>(sylvarin::bench::nullCredentialStore(), connection);
  runSync(cloud->request(QStringLiteral("/api/login"), QStringLiteral("POST"), QByteArray("{}")));

  benchmark::RegisterBenchmark("ConversationRead/5000_events_50_pages", ReadAgainstFetch)
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  cloud.reset();
  return 0;
}
