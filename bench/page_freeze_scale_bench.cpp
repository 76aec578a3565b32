// What the owner waits for at 100 times the demo's size, against the demo's
// size in the same run, each from the owner's action to the frame that shows
// it:
//   - a mail draft opened (the view made, laid out and painted): a body of
//     2 MB (a quoted long thread) against 20 KB;
//   - the month grid drawn, laid out and painted with 2,000 events in its
//     range against 20, and the Day view a click on a day number then shows
//     (its day holds a hundred times the boxes too); and the Day view of a
//     day holding what it holds among 20, amid 2,000 on the month's other
//     days, against the 20: what the rest of the month costs the day;
//   - a mail reply of 50 MB read as JSON, and "Show all" on a body of 50 MB
//     until its text is all in the viewer, against 0.5 MB. Both do their
//     heavy part off the window's thread, so what they are timed by is the
//     window's longest stall meanwhile: the longest gap between two turns of
//     its event loop, which is what the owner feels.
// Run pinned to two cores: taskset -c 0,1 build/bin/page_freeze_scale_bench
#include "bench_home.h"
#include "calendar/calendar_geometry.h"
#include "calendar/views/calendar_views.h"
#include "cloud/cloud_client.h"
#include "mailreview/views/mail_draft_view.h"
#include "platform/spawn.h"
#include "longest_stall.h"
#include "quoted_draft.h"
#include "ratio_reporter.h"
#include "state/app_state.h"
#include "ui/long_text.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <random>

using namespace sylvarin;

namespace {

using sylvarin::bench::quotedDraft;
using sylvarin::bench::quotedThread;
using sylvarin::bench::settle;

struct Signedless {
  std::unique_ptr<Cloud> cloud;
  std::unique_ptr<AppState> state;
  Signedless() {
    CloudConnection connection;
    connection.origin = QUrl(QStringLiteral("https://127.0.0.1:9"));
    cloud = std::make_unique<Cloud>(CredentialStore{}, connection);
    state = std::make_unique<AppState>(cloud.get(), nullptr, false);
  }
};

QCoro::Task<> noRefresh() { co_return; }

void BM_OpenDraft(benchmark::State& bench) {
  Signedless s;
  std::shared_ptr<Cloud> scoped(s.cloud.get(), [](Cloud*) {});
  const QJsonObject draft = quotedDraft(quotedThread(bench.range(0) * 1024));
  for (auto _ : bench) {
    auto view = std::make_unique<MailDraftView>(*s.state, scoped, draft, QJsonObject(), true, noRefresh);
    view->resize(700, 800);
    view->show();
    settle();
    view->repaint();
    bench.PauseTiming();
    view.reset();
    settle();
    bench.ResumeTiming();
  }
}

// `count` timed events spread over the month of 2025-03.
QList<CloudRecord> month(int count) {
  std::mt19937 random(7);
  QList<CloudRecord> events;
  const QDateTime first(QDate(2025, 3, 1), QTime(0, 0), QTimeZone("Europe/Sofia"));
  for (int i = 0; i < count; ++i) {
    const QDateTime start = first.addSecs(qint64(random() % 31) * 86400 + (8 * 60 + random() % 600) * 60);
    const QDateTime end = start.addSecs(30 * 60 + qint64(random() % 4) * 15 * 60);
    events.append(CloudRecord(
        QJsonObject{{"id", QString::number(i)},
                    {"calendarId", "work"},
                    {"summary", QStringLiteral("Meeting %1 with a client").arg(i)},
                    {"start", QJsonObject{{"dateTime", start.toUTC().toString(Qt::ISODate)}}},
                    {"end", QJsonObject{{"dateTime", end.toUTC().toString(Qt::ISODate)}}}}));
  }
  return events;
}

void BM_MonthDraw(benchmark::State& bench) {
  const CalendarGeometry g(QStringLiteral("Europe/Sofia"));
  const QDateTime date = *g.date(QStringLiteral("2025-03-12"));
  const QList<QDateTime> days = g.days(date, QStringLiteral("Month"));
  const QList<CloudRecord> events = month(int(bench.range(0)));
  CalendarMonthGrid grid({});
  grid.resize(900, 800);
  grid.QWidget::show();
  for (auto _ : bench) {
    grid.show(days, date, events, g);
    settle();
    grid.repaint();
  }
}

void BM_MonthToDay(benchmark::State& bench) {
  const CalendarGeometry g(QStringLiteral("Europe/Sofia"));
  const QList<QDateTime> day = g.days(*g.date(QStringLiteral("2025-03-12")), QStringLiteral("Day"));
  const QList<CloudRecord> events = month(int(bench.range(0)));
  CalendarTimeline timeline({});
  timeline.resize(900, 1100);
  timeline.QWidget::show();
  for (auto _ : bench) {
    timeline.show(day, events, g);
    settle();
    timeline.repaint();
  }
  // The day's own events grow with the month's: a hundred times the boxes.
  int onDay = 0;
  for (const CloudRecord& event : events) onDay += g.onDay(event, day.first()) ? 1 : 0;
  bench.counters["day"] = onDay;
}

// The Day view of a day that holds what the demo's month puts on it, in a
// month of `count` events: the day's own boxes are the same as with 20, so
// what grows is only what the rest of the month costs the day.
void BM_QuietDayOfABusyMonth(benchmark::State& bench) {
  const CalendarGeometry g(QStringLiteral("Europe/Sofia"));
  const QList<QDateTime> day = g.days(*g.date(QStringLiteral("2025-03-12")), QStringLiteral("Day"));
  QList<CloudRecord> events;
  for (const CloudRecord& event : month(20))
    if (g.onDay(event, day.first())) events.append(event);
  int onDay = int(events.size());
  for (const CloudRecord& event : month(int(bench.range(0))))
    if (!g.onDay(event, day.first())) events.append(event);
  CalendarTimeline timeline({});
  timeline.resize(900, 1100);
  timeline.QWidget::show();
  for (auto _ : bench) {
    timeline.show(day, events, g);
    settle();
    timeline.repaint();
  }
  bench.counters["day"] = onDay;
  bench.counters["month"] = double(events.size());
}

QByteArray mailReply(qsizetype bodyBytes) {
  const QJsonObject message{{"id", "m1"}, {"subject", "Re: the offer"}, {"body", quotedThread(bodyBytes)}};
  return QJsonDocument(QJsonObject{{"messages", QJsonArray{message}}}).toJson(QJsonDocument::Compact);
}

QCoro::Task<> parsing(QByteArray body, QJsonDocument* document, bool* done) {
  QCoro::Task<QJsonDocument> reading = Cloud::replyJson(std::move(body));
  *document = co_await std::move(reading);
  *done = true;
}

void BM_ReplyParse(benchmark::State& bench) {
  const QByteArray body = mailReply(bench.range(0) * 1024);
  for (auto _ : bench) {
    QJsonDocument document;
    bool done = false;
    const double stall = sylvarin::bench::longestStall(
        [&] {
          spawn(parsing(body, &document, &done));
        },
        [&] { return done; });
    bench.SetIterationTime(stall);
    benchmark::DoNotOptimize(document);
  }
}

void BM_ShowAll(benchmark::State& bench) {
  const QString text = quotedThread(bench.range(0) * 1024);
  QWidget parent;
  parent.resize(400, 300);
  parent.show();
  for (auto _ : bench) {
    LongTextWhole* view = nullptr;
    const double stall = sylvarin::bench::longestStall(
        [&] {
          LongText::showWhole(&parent, QStringLiteral("Message"), text);
          view = parent.findChild<LongTextWhole*>(QStringLiteral("longTextWhole"));
        },
        [&] {
          if (view && !view->loading()) {
            view->repaint();
            return true;
          }
          return false;
        });
    bench.SetIterationTime(stall);
    bench.PauseTiming();
    delete view->window();
    settle();
    bench.ResumeTiming();
  }
}

}  // namespace

BENCHMARK(BM_OpenDraft)->Arg(20)->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MonthDraw)->Arg(20)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MonthToDay)->Arg(20)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuietDayOfABusyMonth)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplyParse)->Arg(512)->Arg(51200)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShowAll)->Arg(512)->Arg(51200)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  bench::BenchHome home;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter({
      {"BM_OpenDraft/2048", "BM_OpenDraft/20", "opening a draft of 2 MB / of 20 KB"},
      {"BM_MonthDraw/2000", "BM_MonthDraw/20", "the month drawn with 2,000 events / with 20"},
      {"BM_MonthToDay/2000", "BM_MonthToDay/20", "the Day view after Month with 2,000 events / with 20"},
      {"BM_QuietDayOfABusyMonth/2000", "BM_MonthToDay/20",
       "the Day view of the demo's day in a month of 2,000 events / of 20"},
      {"BM_ReplyParse/51200/iterations:5/manual_time", "BM_ReplyParse/512/iterations:5/manual_time",
       "the longest stall reading a reply of 50 MB / of 0.5 MB"},
      {"BM_ShowAll/51200/iterations:5/manual_time", "BM_ShowAll/512/iterations:5/manual_time",
       "the longest stall of Show all on 50 MB / on 0.5 MB"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
