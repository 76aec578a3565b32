// The chat sidebar at the size of a year of use, each against a baseline of
// a small list measured in the same run:
//   - one change of the list (a conversation renamed and a new one on top)
//     at 10,000 conversations, the largest section expanded so that its rows
//     exist, until the change is laid out and what is on screen painted,
//     against the same change at 20 conversations;
//   - one keystroke in the composer (the state settles, every row hears of
//     it) at 10,000 conversations against 20.
// Run: build/bin/chat_list_scale_bench (prints the ratios after the table).
#include "bench_home.h"
#include "chat/views/chat_sidebar_row.h"
#include "cloud/cloud_client.h"
#include "shell/chat_sidebar.h"
#include "state/app_state.h"
#include "ratio_reporter.h"

#include <QApplication>
#include <QJsonObject>

#include <benchmark/benchmark.h>

#include <memory>

using namespace sylvarin;

namespace {

// Conversations from a year ago and older, all in "Earlier".
QList<CloudRecord> conversations(int count) {
  QList<CloudRecord> out;
  out.reserve(count);
  for (int i = 0; i < count; ++i)
    out.append(CloudRecord(
        QJsonObject{{"id", QStringLiteral("00000000-0000-4000-8000-%1").arg(i, 12, 10, QLatin1Char('0'))},
                    {"title", QStringLiteral("Order follow-up %1").arg(i)},
                    {"state", "completed"},
                    {"created_at", 1'000'000 + i}}));
  return out;
}

// Whatever the state and the layouts left for the event loop is done.
void settle() {
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
}

struct Sidebar {
  std::unique_ptr<Cloud> cloud;
  std::unique_ptr<AppState> state;
  std::unique_ptr<ChatSidebar> view;
  QList<CloudRecord> chats;

  explicit Sidebar(int count) {
    CloudConnection connection;
    connection.origin = QUrl(QStringLiteral("https://127.0.0.1:9"));
    cloud = std::make_unique<Cloud>(CredentialStore{}, connection);
    state = std::make_unique<AppState>(cloud.get(), nullptr, false);
    view = std::make_unique<ChatSidebar>(*state);
    view->resize(260, 900);
    view->show();
    chats = conversations(count);
    state->setChats(chats);
    state->setExpandedChatSections({QStringLiteral("Earlier")});
    settle();
    view->repaint();
  }
};

void BM_ListChange(benchmark::State& bench) {
  Sidebar sidebar(int(bench.range(0)));
  int round = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    QList<CloudRecord> changed = sidebar.chats;
    changed[changed.size() / 2].fields.insert("title", QStringLiteral("Renamed %1").arg(++round));
    const QString id = QStringLiteral("10000000-0000-4000-8000-%1").arg(round, 12, 10, QLatin1Char('0'));
    changed.append(CloudRecord(QJsonObject{{"id", id}, {"title", "Newest"}, {"created_at", 2'000'000 + round}}));
    bench.ResumeTiming();
    sidebar.state->setChats(changed);
    settle();
    // Painted as the window paints it (what is on screen), not grabbed: a
    // grab walks every widget of the list first.
    sidebar.view->repaint();
    bench.PauseTiming();
    sidebar.state->setChats(sidebar.chats);
    settle();
    bench.ResumeTiming();
  }
  bench.counters["rows"] = double(sidebar.view->findChildren<ChatSidebarRow*>().size());
}

void BM_Keystroke(benchmark::State& bench) {
  Sidebar sidebar(int(bench.range(0)));
  QString typed;
  for (auto _ : bench) {
    typed += QLatin1Char('a');
    sidebar.state->setChatInput(typed);
    settle();
  }
}

}  // namespace

BENCHMARK(BM_ListChange)->Arg(20)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Keystroke)->Arg(20)->Arg(10000)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  bench::BenchHome home;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter({
      {"BM_ListChange/10000", "BM_ListChange/20", "a list change at 10,000 conversations / at 20"},
      {"BM_Keystroke/10000", "BM_Keystroke/20", "a keystroke with 10,000 conversations listed / with 20"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
