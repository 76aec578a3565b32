// A dense week laid out as the timeline does on each redraw: 2,000 timed
// events in clusters of up to 40 overlapping ones, one layout per day column,
// as a ratio to seven onDay passes over the same events in the same run.
#include "calendar/calendar_geometry.h"

#include <QCoreApplication>
#include <QJsonObject>

#include <benchmark/benchmark.h>

#include <chrono>
#include <random>

using namespace sylvarin;

namespace {

QList<CloudRecord> denseWeek(const CalendarGeometry& g, const QList<QDateTime>& days) {
  std::mt19937 random(17);
  QList<CloudRecord> events;
  int id = 0;
  while (events.size() < 2000) {
    const QDateTime day = days[int(random() % days.size())];
    // A cluster: up to 40 events around one time of day.
    const int size = 1 + int(random() % 40);
    const int centre = 480 + int(random() % 900);
    for (int i = 0; i < size && events.size() < 2000; ++i) {
      const int start = centre + int(random() % 60) - 30;
      const int length = 15 + int(random() % 120);
      auto text = [&](int minute) { return day.addSecs(qint64(minute) * 60).toUTC().toString(Qt::ISODate); };
      events.append(CloudRecord(QJsonObject{{"id", QString::number(++id)},
                                            {"calendarId", "work"},
                                            {"start", QJsonObject{{"dateTime", text(start)}}},
                                            {"end", QJsonObject{{"dateTime", text(start + length)}}}}));
    }
  }
  (void)g;
  return events;
}

void weekRedraw(benchmark::State& state) {
  const CalendarGeometry g(QStringLiteral("Europe/Sofia"));
  const QList<QDateTime> days = g.days(*g.date(QStringLiteral("2025-03-05")), QStringLiteral("Week"));
  const QList<CloudRecord> events = denseWeek(g, days);
  std::chrono::duration<double> layout{0};
  std::chrono::duration<double> baseline{0};
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (const QDateTime& day : days) {
      auto laid = g.layout(events, day, 480);
      benchmark::DoNotOptimize(laid);
    }
    layout += std::chrono::steady_clock::now() - start;
    start = std::chrono::steady_clock::now();
    for (const QDateTime& day : days) {
      int on = 0;
      for (const CloudRecord& event : events) on += g.onDay(event, day);
      benchmark::DoNotOptimize(on);
    }
    baseline += std::chrono::steady_clock::now() - start;
  }
  state.counters["ratio"] = layout.count() / baseline.count();
  state.counters["ms_per_redraw"] = 1000.0 * layout.count() / double(state.iterations());
}
BENCHMARK(weekRedraw)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
