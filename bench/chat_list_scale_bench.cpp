// The chat sidebar at the size of a year of use: what the owner waits for,
// from the input to the frame that shows it, at 100, 1,000 and 10,000
// conversations, each as a ratio to 100 in the same run:
//   - opening "Earlier" (a click on its header) until the opened list is
//     laid out and what is on screen painted;
//   - a send's refresh with "Earlier" open: the new conversation on top,
//     the state's fields of a send settled, the frame painted;
//   - the list read again from the service after a send, unchanged (equal
//     records that share nothing with the held ones), with "Earlier" open;
//   - one keystroke in the composer with "Earlier" open.
// Run pinned to two cores: taskset -c 0,1 build/bin/chat_list_scale_bench
#include "bench_home.h"
#include "chat/views/chat_list_view.h"
#include "cloud/cloud_client.h"
#include "shell/chat_sidebar.h"
#include "state/app_state.h"
#include "longest_stall.h"
#include "ratio_reporter.h"

#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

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

using sylvarin::bench::settle;

struct Sidebar {
  std::unique_ptr<Cloud> cloud;
  std::unique_ptr<AppState> state;
  std::unique_ptr<ChatSidebar> view;
  QList<CloudRecord> chats;

  Sidebar(int count, bool open) {
    CloudConnection connection;
    connection.origin = QUrl(QStringLiteral("https://127.0.0.1:9"));
    cloud = std::make_unique<Cloud>(CredentialStore{}, connection);
    state = std::make_unique<AppState>(cloud.get(), nullptr, false);
    view = std::make_unique<ChatSidebar>(*state);
    view->resize(260, 900);
    view->show();
    chats = conversations(count);
    state->setChats(chats);
    if (open) state->setExpandedChatSections({QStringLiteral("Earlier")});
    settle();
    view->repaint();
  }
  // The frame, painted as the window paints it (what is on screen).
  void frame() {
    settle();
    view->list()->viewport()->repaint();
  }
  void clickHeader() {
    ChatListView* list = view->list();
    const int row = list->listModel()->headerRow(QStringLiteral("Earlier"));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->partRect(row, ChatListView::Open).center());
  }
};

void BM_OpenSection(benchmark::State& bench) {
  Sidebar sidebar(int(bench.range(0)), false);
  for (auto _ : bench) {
    sidebar.clickHeader();
    sidebar.frame();
    bench.PauseTiming();
    sidebar.clickHeader();  // closed again
    sidebar.frame();
    bench.ResumeTiming();
  }
  bench.counters["rows"] = double(sidebar.view->list()->listModel()->rowCount());
}

void BM_SendRefresh(benchmark::State& bench) {
  Sidebar sidebar(int(bench.range(0)), true);
  int round = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    QList<CloudRecord> sent = sidebar.chats;
    const QString id = QStringLiteral("10000000-0000-4000-8000-%1").arg(++round, 12, 10, QLatin1Char('0'));
    sent.append(CloudRecord(QJsonObject{{"id", id}, {"title", "Newest"}, {"created_at", 2'000'000 + round}}));
    bench.ResumeTiming();
    // What a send settles: the list with the new conversation, its
    // selection, the composer emptied, the requests in flight.
    sidebar.state->setChats(sent);
    sidebar.state->setSelectedChatID(id);
    sidebar.state->setChatInput(QString());
    sidebar.state->setChatNavigationBusy({id});
    sidebar.frame();
    bench.PauseTiming();
    sidebar.state->setChatNavigationBusy({});
    sidebar.state->setChats(sidebar.chats);
    sidebar.frame();
    bench.ResumeTiming();
  }
}

// The records as a read from the service makes them: equal to the held
// ones, sharing nothing with them.
QList<CloudRecord> reread(const QList<CloudRecord>& chats) {
  QList<CloudRecord> out;
  out.reserve(chats.size());
  for (const CloudRecord& chat : chats)
    out.append(CloudRecord(QJsonDocument::fromJson(QJsonDocument(chat.fields).toJson(QJsonDocument::Compact)).object()));
  return out;
}

void BM_Reread(benchmark::State& bench) {
  Sidebar sidebar(int(bench.range(0)), true);
  for (auto _ : bench) {
    bench.PauseTiming();
    const QList<CloudRecord> read = reread(sidebar.chats);
    bench.ResumeTiming();
    sidebar.state->setChats(read);
    sidebar.frame();
  }
}

void BM_Keystroke(benchmark::State& bench) {
  Sidebar sidebar(int(bench.range(0)), true);
  QString typed;
  for (auto _ : bench) {
    typed += QLatin1Char('a');
    sidebar.state->setChatInput(typed);
    sidebar.frame();
  }
}

}  // namespace

BENCHMARK(BM_OpenSection)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SendRefresh)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reread)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Keystroke)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  bench::BenchHome home;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter({
      {"BM_OpenSection/10000", "BM_OpenSection/100", "opening a section of 10,000 conversations / of 100"},
      {"BM_SendRefresh/10000", "BM_SendRefresh/100", "a send's refresh with 10,000 conversations open / with 100"},
      {"BM_Reread/10000", "BM_Reread/100", "the list read again, unchanged, with 10,000 conversations open / with 100"},
      {"BM_Keystroke/10000", "BM_Keystroke/100", "a keystroke with 10,000 conversations open / with 100"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
