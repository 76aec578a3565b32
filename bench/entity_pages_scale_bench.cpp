// An entity's pages and the agent's command sheet at 100 times the demo's
// size, against the demo's size in the same run, each by the window's
// longest stall (the longest gap between two turns of its event loop, which
// is what the owner feels as the window not answering) from the owner's
// action until what it shows is laid out and painted:
//   - the Communication tab opened with 1,000 and 3,000 log entries against
//     the demo's 3, its list read from a network whose replies are ready at
//     once;
//   - "Add entry" there, from the click through the entry's POST and the
//     log read again until the new row is painted, at 1,000 and 3,000
//     entries against 3;
//   - the Dossier shown with 8 sections of 50 kB to 2 MB against the demo's
//     short ones (from the reply, read on a worker, to the painted page);
//   - the "Run local command?" sheet of a command of 15 arguments of 65,000
//     characters (975 KB) against a short command, from the request until an
//     accessibility client has walked the sheet and read its texts whole.
// Run pinned to two cores: taskset -c 0,1 build/bin/entity_pages_scale_bench
#include "null_credential_store.h"
#include "agent/views/permission_sheet_view.h"
#include "agent/voza_permission_sheets.h"
#include "bench_home.h"
#include "cloud/cloud_client.h"
#include "fake_network.h"
#include "longest_stall.h"
#include "platform/run_sync.h"
#include "platform/spawn.h"
#include "ratio_reporter.h"
#include "records/views/communication_page.h"
#include "records/views/dossier_page.h"
#include "state/app_state.h"
#include "ui/sheet_overlay.h"
#include "ui/text_entry_list.h"

#include <QAccessible>
#include <QAccessibleTextInterface>
#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPushButton>

#include <benchmark/benchmark.h>

#include <functional>
#include <memory>

using namespace sylvarin;
using testing::FakeNetwork;
using testing::FakeResponse;
using testing::SeenRequest;

namespace entity_pages_bench {

const QString entity = QStringLiteral("7d2c9f8e-1b2a-4c3d-8e9f-0a1b2c3d4e5f");
const QString logPath = QStringLiteral("/api/clients/") + entity + QStringLiteral("/communications");
std::shared_ptr<Cloud> cloud;
FakeNetwork* network = nullptr;
// The log the service holds, and what it holds once an entry was posted.
QByteArray logReply;
QByteArray logAfterPost;
bool posted = false;

QJsonObject logEntry(int i) {
  static const char* channels[] = {"note", "email", "call", "meeting"};
  return QJsonObject{
      {"id", QStringLiteral("00000000-0000-4000-8000-%1").arg(i, 12, 10, QLatin1Char('0'))},
      {"happened_on", QStringLiteral("2025-%1-%2").arg(1 + i % 12, 2, 10, QLatin1Char('0')).arg(1 + i % 28, 2, 10, QLatin1Char('0'))},
      {"channel", channels[i % 4]},
      {"body", QStringLiteral("Called about the pilot (%1): they asked for the offer by Friday and a second site "
                              "visit; the buyer will bring their engineer, and the price list goes with the letter.")
                   .arg(i)}};
}

QJsonArray logOf(int count) {
  QJsonArray list;
  for (int i = 0; i < count; ++i) list.append(logEntry(i));
  return list;
}

QByteArray compact(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

bool shownWith(CommunicationPage& page, qsizetype rows) {
  if (page.log()->entries().rowCount() != rows) return false;
  page.repaint();
  return true;
}

void CommunicationOpen(benchmark::State& state, int count) {
  logReply = compact(QJsonObject{{"communications", logOf(count)}});
  posted = false;
  for (auto _ : state) {
    std::unique_ptr<CommunicationPage> page;
    const double stall = bench::longestStall(
        [&] {
          page = std::make_unique<CommunicationPage>(cloud, entity);
          page->resize(900, 700);
          page->show();
        },
        [&] { return shownWith(*page, count); });
    state.SetIterationTime(stall);
    state.PauseTiming();
    page.reset();
    bench::settle();
    state.ResumeTiming();
  }
}

void CommunicationAdd(benchmark::State& state, int count) {
  const QJsonArray log = logOf(count);
  logReply = compact(QJsonObject{{"communications", log}});
  for (auto _ : state) {
    state.PauseTiming();
    posted = false;
    auto page = std::make_unique<CommunicationPage>(cloud, entity);
    page->resize(900, 700);
    page->show();
    bench::settle();
    while (!shownWith(*page, count)) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    page->setNote(QStringLiteral("Sent the offer with the price list."));
    // The service's log once the entry is in: made before the click, so the
    // stand-in's own work is not timed.
    QJsonArray after = log;
    after.append(QJsonObject{{"id", page->receipt()}, {"happened_on", page->day()}, {"channel", "note"},
                             {"body", page->note()}});
    logAfterPost = compact(QJsonObject{{"communications", after}});
    state.ResumeTiming();
    const double stall = bench::longestStall([&] { page->addButton()->click(); },
                                             [&] { return !page->saving() && shownWith(*page, count + 1); });
    state.SetIterationTime(stall);
    state.PauseTiming();
    page.reset();
    bench::settle();
    state.ResumeTiming();
  }
}

QString research(qsizetype size) {
  QString text;
  text.reserve(size + 200);
  for (int i = 0; text.size() < size; ++i)
    text += QStringLiteral("The company runs %1 sites and buys through a central office; the people to meet are the "
                           "plant manager and the head of purchasing.\n")
                .arg(i);
  return text;
}

QCoro::Task<> showing(DossierPage* page, QJsonObject reply, bool* shown) {
  QCoro::Task<> task = page->showDossier(std::move(reply));
  co_await std::move(task);
  *shown = true;
}

void DossierShown(benchmark::State& state, bool large) {
  CloudConnection connection;
  connection.origin = QUrl(QStringLiteral("https://127.0.0.1:9"));
  Cloud offline(CredentialStore{}, connection);
  AppState app(&offline, nullptr, false);
  // Eight sections from 50 kB to 2 MB, or the demo's few lines each.
  const qsizetype sizes[] = {50'000, 100'000, 200'000, 400'000, 700'000, 1'000'000, 1'500'000, 2'000'000};
  const char* keys[] = {"organization", "people", "fit", "approach", "insights", "history", "sources", "open_questions"};
  QJsonObject data;
  for (int i = 0; i < 8; ++i) data.insert(keys[i], large ? research(sizes[i]) : research(300));
  const QJsonObject reply{{"data", data}, {"followup", QJsonObject{{"status", "awaiting"}}}};
  const CloudRecord record(QJsonObject{{"id", entity}, {"goal", "Win the pilot"}, {"next_action", "Call Monday"}});
  for (auto _ : state) {
    state.PauseTiming();
    auto page = std::make_unique<DossierPage>(app, cloud, record, [](const CloudRecord&) {}, [] {});
    page->resize(1100, 800);
    page->show();
    bench::settle();
    state.ResumeTiming();
    bool shown = false;
    const double stall = bench::longestStall(
        [&] { spawn(showing(page.get(), reply, &shown)); },
        [&] {
          if (!shown) return false;
          page->repaint();
          return true;
        });
    state.SetIterationTime(stall);
    state.PauseTiming();
    page.reset();
    bench::settle();
    state.ResumeTiming();
  }
}

// What a screen reader reads of a window: every element's name,
// description and value, and each text element's whole text with the
// bounds of its last character.
qsizetype readAloud(QAccessibleInterface* face, int depth = 0) {
  if (!face || depth > 40) return 0;
  qsizetype read = face->text(QAccessible::Name).size() + face->text(QAccessible::Description).size() +
                   face->text(QAccessible::Value).size();
  if (QAccessibleTextInterface* text = face->textInterface()) {
    const int count = text->characterCount();
    read += text->text(0, count).size();
    if (count > 0) read += text->characterRect(count - 1).width() >= 0 ? 1 : 0;
  }
  for (int i = 0; i < face->childCount(); ++i) read += readAloud(face->child(i), depth + 1);
  return read;
}

void CommandSheetRead(benchmark::State& state, bool large) {
  QJsonArray words;
  if (large)
    for (int i = 0; i < 15; ++i) words.append(QString(65000, QChar(u'a' + i)));
  else
    words = QJsonArray{QStringLiteral("status"), QStringLiteral("--short")};
  const QJsonObject params{
      {"toolCall", QJsonObject{{"toolCallId", "c"},
                               {"title", "Run local command?"},
                               {"program", "/usr/bin/git"},
                               {"arguments", words},
                               {"workspace", "/home/owner/project"}}},
      {"options", QJsonArray{QJsonObject{{"optionId", "native-allow-once"}, {"kind", "allow_once"}},
                             QJsonObject{{"optionId", "native-decline"}, {"kind", "reject_once"}}}}};
  QWidget window;
  auto* host = new SheetHost(&window);
  window.resize(1100, 800);
  window.show();
  bench::settle();
  for (auto _ : state) {
    VozaPermissionSheets sheets([host] { return std::make_shared<SheetHostPermissionWindow>(host); });
    qsizetype read = 0;
    const double stall = bench::longestStall(
        [&] {
          sheets.request(params, PermissionOrigin::runtime, [](const QJsonObject&) {});
        },
        [&] {
          SheetOverlay* top = host->topmost();
          if (!top) return false;
          top->repaint();
          read = readAloud(QAccessible::queryAccessibleInterface(&window));
          return true;
        });
    state.SetIterationTime(stall);
    state.counters["read"] = double(read);
    state.PauseTiming();
    sheets.cancelAll();
    bench::settle();
    state.ResumeTiming();
  }
}

}  // namespace entity_pages_bench

int main(int argc, char** argv) {
  using namespace entity_pages_bench;
  bench::BenchHome home;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QAccessible::setActive(true);
  network = new FakeNetwork;
  network->handler = [](const SeenRequest& request) {
    const QUrl url = request.url();
    if (url.path() == QLatin1String("/api/login")) {
      FakeResponse r = FakeResponse::json(200, R"({"authenticated":true,"csrf":"t","account_id":"acct-bench"})");
      r.add("Set-Cookie", "__Host-vezivud_session=s1; Path=/; Secure; HttpOnly");
      return r;
    }
    if (url.path() == logPath) {
      if (request.verb == "POST") {
        posted = true;
        return FakeResponse::json(200, R"({"ok":true})");
      }
      return FakeResponse::json(200, posted ? logAfterPost : logReply);
    }
    return FakeResponse::json(404, R"({"error":"Not here."})");
  };
  CloudConnection connection;
  connection.origin = QUrl(QStringLiteral("https://cloud.test"));
  connection.network = network;
  cloud = std::make_shared<Cloud>(sylvarin::bench::nullCredentialStore(), connection);
  runSync(cloud->request(QStringLiteral("/api/login"), QStringLiteral("POST"), QByteArray("{}")));

  const auto manual = [](benchmark::internal::Benchmark* b) {
    b->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
  };
  for (const int count : {3, 1000, 3000}) {
    manual(benchmark::RegisterBenchmark(QStringLiteral("CommunicationOpen/%1").arg(count).toStdString().c_str(),
                                        CommunicationOpen, count));
    manual(benchmark::RegisterBenchmark(QStringLiteral("CommunicationAdd/%1").arg(count).toStdString().c_str(),
                                        CommunicationAdd, count));
  }
  manual(benchmark::RegisterBenchmark("DossierShown/demo", DossierShown, false));
  manual(benchmark::RegisterBenchmark("DossierShown/8_long_sections", DossierShown, true));
  manual(benchmark::RegisterBenchmark("CommandSheetRead/short", CommandSheetRead, false));
  manual(benchmark::RegisterBenchmark("CommandSheetRead/975KB", CommandSheetRead, true));
  benchmark::Initialize(&argc, argv);
  const auto name = [](const char* base) { return std::string(base) + "/iterations:5/manual_time"; };
  bench::RatioReporter reporter({
      {name("CommunicationOpen/1000"), name("CommunicationOpen/3"),
       "the longest stall opening the Communication tab with 1,000 entries / with 3"},
      {name("CommunicationOpen/3000"), name("CommunicationOpen/3"),
       "the longest stall opening the Communication tab with 3,000 entries / with 3"},
      {name("CommunicationAdd/1000"), name("CommunicationAdd/3"),
       "the longest stall of Add entry at 1,000 entries / at 3"},
      {name("CommunicationAdd/3000"), name("CommunicationAdd/3"),
       "the longest stall of Add entry at 3,000 entries / at 3"},
      {name("DossierShown/8_long_sections"), name("DossierShown/demo"),
       "the longest stall showing a Dossier of 8 long sections / of the demo's"},
      {name("CommandSheetRead/975KB"), name("CommandSheetRead/short"),
       "the longest stall of a screen reader reading the sheet of a 975 KB command / of a short one"},
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  cloud.reset();
  return 0;
}
