// What the Mail request receipts cost: a start sent through the request
// store beside 999 saved intents, against the same POST through the cloud
// client alone; and recording a new approval receipt in a file of 1,023,
// against one crash-safe write of the same bytes. Each prints its ratio to
// the baseline measured in the same run.
#include "null_credential_store.h"
#include "cloud/account_directory.h"
#include "cloud/cloud_client.h"
#include "cloud/private_json_file.h"
#include "mailreview/draft_receipts.h"
#include "platform/held_file.h"
#include "mailreview/native_mail_requests.h"
#include "platform/run_sync.h"
#include "platform/strict_uuid.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include "stand_in_process.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

namespace {

using namespace sylvarin;
using Clock = std::chrono::steady_clock;

std::shared_ptr<Cloud> cloud;
QString account;
QJsonObject target;

// Two fresh UUIDs per call keep any two intents from being the same request. The worker and
// connection come from `target`, so that must be filled first.
NativeMailIntent startIntent() {
  // A run the review never had: the service refuses the start, so every
  // round sends the same request whatever the previous one did.
  return {randomUuidString(), "start", "gmail", randomUuidString(), target.value("worker_id").toString(),
          target.value("connection_id").toString(), "", "", "", 0};
}

// The saved intents are stops with random ids, unrelated to the starts being sent; they are there
// to give the store its size.
void PerformBeside999(benchmark::State& state) {
  NativeMailRequests::Requests saved;
  for (int i = 0; i < 999; ++i) {
    NativeMailIntent stop{randomUuidString(), "stop", randomUuidString(), "", "", "", "", "", "", 0};
    saved.insert(stop.requestKey(), stop);
  }
  (void)NativeMailRequests::save(saved, account);
  // Lets the set-up's write finish before the clock starts, so that it is not charged to the first
  // round.
  HeldFile::flushAll();
  double performed = 0, baseline = 0;
  for (auto _ : state) {
    const auto a = Clock::now();
    // The refusal comes out of `perform` as an exception. It is the expected end of a round, and
    // the time up to it still counts.
    try {
      runSync(NativeMailRequests::perform(startIntent(), target, cloud, account, [] { return true; },
                                          [] { return true; }));
    } catch (const std::exception&) {
    }
    const auto b = Clock::now();
    // A new intent, so the baseline does not resend the request just performed. Building it and
    // its payload is timed too, as it is on the other side.
    const NativeMailIntent plain = startIntent();
    // 409 is named as an expected answer, since this call stands outside the try and a throw here
    // would end the bench.
    runSync(cloud->json(plain.path(), QStringLiteral("POST"), plain.payload(target), {}, std::nullopt, QSet<int>{409}));
    const auto c = Clock::now();
    performed += std::chrono::duration<double, std::milli>(b - a).count();
    baseline += std::chrono::duration<double, std::milli>(c - b).count();
  }
  state.counters["perform_ms"] = performed / double(state.iterations());
  state.counters["post_ms"] = baseline / double(state.iterations());
  // The iteration count cancels out: 300 ms against 200 ms over 100 rounds is 3 ms against 2 ms,
  // and 1.5 either way.
  state.counters["ratio"] = performed / baseline;
}

// Each saved key holds its own random UUID, so the object really has 1,023 entries, and the id
// requested in a round matches none of them.
void RequestIn1023(benchmark::State& state) {
  const QString directory = AgentRuntime::accountDirectory(account);
  QJsonObject receipts;
  for (int i = 0; i < 1023; ++i)
    receipts.insert(QStringLiteral("approve:%1:1:%2:").arg(randomUuidString(), QString(64, u'a')), randomUuidString());
  const QByteArray full = QJsonDocument(receipts).toJson(QJsonDocument::Compact);
  double requested = 0, baseline = 0;
  for (auto _ : state) {
    // Puts the file back to 1,023 receipts, outside the two timed spans. Otherwise the receipt
    // added in one round would still be there in the next.
    PrivateJSONFile::write(full, directory, DraftReceipts::fileName);
    const auto a = Clock::now();
    benchmark::DoNotOptimize(DraftReceipts::request(account, randomUuidString()).id);
    // Inside the timed span on purpose: the cost of a request includes getting its receipt
    // written.
    HeldFile::flushAll();
    const auto b = Clock::now();
    // Goes to another file name, so the baseline leaves the receipts alone.
    PrivateJSONFile::write(full, directory, QStringLiteral("baseline.json"));
    const auto c = Clock::now();
    requested += std::chrono::duration<double, std::milli>(b - a).count();
    baseline += std::chrono::duration<double, std::milli>(c - b).count();
  }
  state.counters["request_ms"] = requested / double(state.iterations());
  state.counters["write_ms"] = baseline / double(state.iterations());
  state.counters["ratio"] = requested / baseline;
}

}  // namespace

int main(int argc, char** argv) {
  QTemporaryDir home;
  // Set before anything asks for the account directory, so all files land in the temporary home,
  // which is removed when `home` goes out of scope.
  qputenv("HOME", home.path().toUtf8());
  qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
  QCoreApplication app(argc, argv);
  bench::StandInProcess running;
  if (!running.start()) {
    std::fprintf(stderr, "the stand-in cloud service did not start\n");
    return 1;
  }
  CloudConnection connection;
  connection.origin = running.origin;
  connection.trustedCertificates = running.authority;
  cloud = std::make_shared<Cloud>(sylvarin::bench::nullCredentialStore(), connection);
  const QJsonObject login = runSync(cloud->json(QStringLiteral("/api/login"), QStringLiteral("POST"),
                                                QJsonObject{{"email", "owner@sylvarin.test"}, {"password", "sylvarin-demo"}}));
  account = login.value("account_id").toString();
  const QString worker = randomUuidString();
  const QJsonObject mint = runSync(cloud->json(
      QStringLiteral("/api/native/connection"), QStringLiteral("POST"),
      QJsonObject{{"installation", worker}, {"additional_scopes", QJsonArray{QStringLiteral("vezivud:mail:read")}}}));
  const QString connectionId = mint.value("connection_id").toString();
  // Registration names the connection, so the mint has to come first. The revision in the answer,
  // not the 0 sent here, goes into `target`.
  const QJsonObject registered = runSync(cloud->json(
      QStringLiteral("/api/native/workers/") + worker, QStringLiteral("PUT"),
      QJsonObject{{"request_id", randomUuidString()}, {"connection_id", connectionId}, {"revision", 0}, {"enabled", true}}));
  target = QJsonObject{{"worker_id", worker},
                       {"connection_id", connectionId},
                       {"worker_revision", registered.value("worker").toObject().value("revision")}};

  benchmark::RegisterBenchmark("PerformStart/beside_999_saved", PerformBeside999)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("DraftReceiptsRequest/new_key_in_1023", RequestIn1023)->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Drops the global client while the application object and the service still exist, rather than
  // during static destruction after `main`.
  cloud.reset();
  return 0;
}
