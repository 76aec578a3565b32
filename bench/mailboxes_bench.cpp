// Reply trees and the LinkedIn outbox, each against a baseline measured in
// the same run:
//   - MailThreadOrder::build over a 2,000-message reply chain and over 2,000
//     unrelated messages, against a stable sort of the same headers by time
//     and id (the build's own first step);
//   - begin plus settle on an outbox of 1,023 receipts near 2 MiB, against
//     one crash-safe private-file write of the same bytes.
// Run: build/bin/mailboxes_bench (prints the ratios after the table).
#include "cloud/account_directory.h"
#include "cloud/private_json_file.h"
#include "mailboxes/linkedin_outbox.h"
#include "platform/held_file.h"
#include "mailboxes/mail_thread_order.h"
#include "platform/plain_name_order.h"
#include "ratio_reporter.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

using namespace sylvarin;

namespace {

QList<MailThreadHeader> headers(bool chain) {
  QList<MailThreadHeader> list;
  for (int i = 0; i < 2000; ++i) {
    MailThreadHeader h;
    h.id = QStringLiteral("m%1").arg(i, 5, 10, QChar(u'0'));
    h.header = QStringLiteral("<%1@bench.test>").arg(i);
    if (chain && i) {
      h.reply = QStringLiteral("<%1@bench.test>").arg(i - 1);
      h.references = QStringLiteral("<0@bench.test> <%1@bench.test>").arg(i - 1);
    }
    h.time = double(i);
    list.append(h);
  }
  return list;
}

void BM_BuildChain(benchmark::State& state) {
  const auto list = headers(true);
  for (auto _ : state) benchmark::DoNotOptimize(MailThreadOrder::build(list));
}

void BM_BuildFlat(benchmark::State& state) {
  const auto list = headers(false);
  for (auto _ : state) benchmark::DoNotOptimize(MailThreadOrder::build(list));
}

void BM_StableSortHeaders(benchmark::State& state) {
  const auto list = headers(true);
  for (auto _ : state) {
    std::vector<QString> keys;
    keys.reserve(size_t(list.size()));
    for (const auto& h : list) keys.push_back(plainNameKey(h.id));
    std::vector<int> order(size_t(list.size()));
    for (int i = 0; i < int(order.size()); ++i) order[size_t(i)] = i;
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
      if (list[a].time != list[b].time) return list[a].time < list[b].time;
      return codePointCompare(keys[size_t(a)], keys[size_t(b)]) < 0;
    });
    benchmark::DoNotOptimize(order);
  }
}

const QString account = QStringLiteral("bench-account");

// 1,023 pending receipts, one per conversation, whose texts bring the file
// close to 2 MiB.
QByteArray fullOutbox() {
  QJsonArray array;
  for (int i = 0; i < 1023; ++i)
    array.append(QJsonObject{{"id", QStringLiteral("00000000-0000-4000-8000-%1").arg(i, 12, 10, QChar(u'0'))},
                             {"connection", "k"},
                             {"conversation", QStringLiteral("c%1").arg(i)},
                             {"text", QString(1930, u'x')},
                             {"state", "pending"}});
  return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

void plant(const QByteArray& bytes) {
  const QString directory = AgentRuntime::accountDirectory(account);
  if (!PrivateJSONFile::writeCrashSafely(bytes, directory, LinkedInOutbox::fileName, QStringLiteral(".bench-")))
    std::abort();
}

void BM_OutboxBeginSettle(benchmark::State& state) {
  const QByteArray bytes = fullOutbox();
  for (auto _ : state) {
    state.PauseTiming();
    plant(bytes);
    state.ResumeTiming();
    // Each write waited for, as the sending page does.
    const LinkedInOutbox::Receipt receipt = LinkedInOutbox::begin(account, "k", "new", "A short reply.").receipt;
    HeldFile::flushAll();
    (void)LinkedInOutbox::settle(receipt, account, false);
    HeldFile::flushAll();
  }
  state.counters["bytes"] = double(bytes.size());
}

void BM_OnePrivateWrite(benchmark::State& state) {
  const QByteArray bytes = fullOutbox();
  const QString directory = AgentRuntime::accountDirectory(account);
  for (auto _ : state)
    if (!PrivateJSONFile::writeCrashSafely(bytes, directory, QStringLiteral("baseline.json"), QStringLiteral(".bench-")))
      std::abort();
}

}  // namespace

BENCHMARK(BM_BuildChain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuildFlat)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StableSortHeaders)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OutboxBeginSettle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OnePrivateWrite)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // Our own data home, so the bench never touches the owner's files.
  QByteArray pattern = QDir::tempPath().toLocal8Bit() + "/sylvarin-mailboxes-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  qputenv("XDG_DATA_HOME", pattern);
  benchmark::Initialize(&argc, argv);
  sylvarin::bench::RatioReporter reporter({
      {"BM_BuildChain", "BM_StableSortHeaders", "reply chain of 2,000 / stable sort"},
      {"BM_BuildFlat", "BM_StableSortHeaders", "2,000 unrelated / stable sort"},
      {"BM_OutboxBeginSettle", "BM_OnePrivateWrite", "outbox begin+settle near 2 MiB / one private write"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  QDir(QFile::decodeName(pattern)).removeRecursively();
  return 0;
}
