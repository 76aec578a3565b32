// The mail and LinkedIn lists over 2,000 rows, each against a baseline
// measured in the same run:
//   - showing the rows as the pages do now (the list's rows set, then one
//     paint of what is on screen), and a further page of 25 added to 2,000,
//     against making the 2,000 row values from the records alone;
//   - the same 2,000 rows built as one widget per row (the former way), for
//     comparison.
// Run: build/bin/message_list_bench (prints the ratios after the table).
#include "ui/palette.h"
#include "ui/plain_label.h"
#include "mailboxes/views/message_list.h"
#include "ratio_reporter.h"

#include <QApplication>
#include <QJsonObject>
#include <QListWidget>
#include <QVBoxLayout>

#include <benchmark/benchmark.h>

using namespace sylvarin;

namespace {

// Makes synthetic mail records, turns them into row values and shows them in a list, timing each
// way of doing so. The records depend only on their index, so every benchmark works on the same
// data, and the first 2,000 of 2,025 equal a list of 2,000. They are made outside the timed loops,
// while the conversion by `rowsOf` is timed in the baseline and in both list benchmarks. Views are
// never put on screen: `grab` paints them into a pixmap at once, without the event loop.
QList<QJsonObject> records(int count) {
  QList<QJsonObject> out;
  for (int i = 0; i < count; ++i)
    out.append(QJsonObject{{"id", QStringLiteral("m%1").arg(i)},
                           {"subject", QStringLiteral("Order confirmation %1").arg(i)},
                           {"sender", QStringLiteral("Buyer %1 <buyer%1@example.test>").arg(i % 97)},
                           {"preview", QStringLiteral("Thanks for the delivery of last week; the second pallet arrived "
                                                      "with two damaged boxes, could you send replacements %1")
                                           .arg(i)}});
  return out;
}

// Since the list benchmarks run this inside their timed part, their ratio to the baseline includes
// it: 1.0 would mean that showing the rows added nothing.
QList<MessageListRow> rowsOf(const QList<QJsonObject>& list) {
  QList<MessageListRow> rows;
  rows.reserve(list.size());
  for (const QJsonObject& m : list)
    rows.append(MessageListRow{m.value("id").toString(), m.value("subject").toString(),
                 {m.value("sender").toString(), m.value("preview").toString()}, true});
  return rows;
}

void BM_RowValues(benchmark::State& state) {
  const QList<QJsonObject> list = records(2000);
  for (auto _ : state) benchmark::DoNotOptimize(rowsOf(list));
}

// A new view per iteration, so nothing kept from an earlier round can shorten this one; making and
// destroying it is part of the time.
void BM_ListShows2000(benchmark::State& state) {
  const QList<QJsonObject> list = records(2000);
  for (auto _ : state) {
    MessageList view;
    view.resize(380, 800);
    view.setRows(rowsOf(list));
    benchmark::DoNotOptimize(view.grab());
  }
}

// Here the view lives through all rounds. Each one is set back to 2,000 rows with the timer
// paused, so the timed call sees the step from 2,000 to 2,025, including the row values of all
// 2,025.
void BM_ListAddsAPage(benchmark::State& state) {
  const QList<QJsonObject> first = records(2000);
  const QList<QJsonObject> both = records(2025);
  MessageList view;
  view.resize(380, 800);
  for (auto _ : state) {
    state.PauseTiming();
    view.setRows(rowsOf(first));
    state.ResumeTiming();
    view.setRows(rowsOf(both));
    benchmark::DoNotOptimize(view.grab());
  }
}

void BM_WidgetRows2000(benchmark::State& state) {
  const QList<QJsonObject> list = records(2000);
  for (auto _ : state) {
    QListWidget view;
    view.resize(380, 800);
    for (const QJsonObject& m : list) {
      auto* item = new QListWidgetItem(&view);
      auto* row = new QWidget;
      auto* layout = new QVBoxLayout(row);
      layout->setContentsMargins(8, 8, 8, 8);
      layout->setSpacing(6);
      layout->addWidget(plainLabel(m.value("subject").toString(), row));
      layout->addWidget(plainLabel(m.value("sender").toString(), row, &Palette::muted()));
      auto* preview = plainLabel(m.value("preview").toString(), row, &Palette::muted());
      preview->setWordWrap(true);
      // Keeps the wrapped preview to the height of two text lines, however long it is.
      preview->setMaximumHeight(preview->fontMetrics().lineSpacing() * 2);
      layout->addWidget(preview);
      // Taken once the layout is complete, as the hint comes from the labels in it. The item needs
      // it because a QListWidget does not size items by their widgets.
      item->setSizeHint(row->sizeHint());
      // The view takes over the row widget, and the item already belongs to it, so both go when
      // the view does, within the timed loop.
      view.setItemWidget(item, row);
    }
    benchmark::DoNotOptimize(view.grab());
  }
}

}  // namespace

BENCHMARK(BM_RowValues)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListShows2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListAddsAPage)->Unit(benchmark::kMillisecond);
// The fixed count becomes part of the reported name, which is why the reporter in `main` looks for
// "BM_WidgetRows2000/iterations:3".
BENCHMARK(BM_WidgetRows2000)->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char** argv) {
  // Must come before QApplication, which picks its platform when constructed. A platform chosen by
  // the caller is kept.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  sylvarin::bench::RatioReporter reporter({
      {"BM_ListShows2000", "BM_RowValues", "list of 2,000 shown / its row values"},
      {"BM_ListAddsAPage", "BM_RowValues", "a page of 25 added to 2,000 / the row values of 2,000"},
      {"BM_WidgetRows2000/iterations:3", "BM_RowValues", "2,000 widget rows (the former way) / the row values"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
