// Find entities' results over a 5,000-entity workspace, recomputed as on each
// keystroke of a query typed letter by letter, against one 60 Hz frame.
#include "organisation/views/find_entities_page.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <chrono>

using namespace sylvarin;

namespace {

// Varrows stand in groups of four, the first of each being the parent of the rest: v5, v6 and v7
// lie under v4, which has no parent.
WorkspaceSnapshot workspace(int entities, int varrows) {
  WorkspaceSnapshot w;
  for (int v = 0; v < varrows; ++v) {
    QJsonObject varrow{{"id", "v" + QString::number(v)}, {"name", "Varrow " + QString::number(v)}};
    if (v % 4 != 0) varrow.insert("parent_id", "v" + QString::number(v - v % 4));
    w.vezivud.append(CloudRecord(varrow));
  }
  const QStringList words{"Alder", "Birch", "Cedar", "Dunmore", "Élan", "Fjörd", "Glen", "Hazel", "Ivy", "Juniper"};
  for (int e = 0; e < entities; ++e) {
    // The second word changes every seven entities, so the pairs vary: entity 112 is "Cedar Glen
    // 112", which holds the whole typed query but for case.
    const QString name = words[e % words.size()] + ' ' + words[(e / 7) % words.size()] + ' ' + QString::number(e);
    w.entities.append(CloudRecord(QJsonObject{
        {"id", "e" + QString::number(e)}, {"name", name}, {"varrow", "v" + QString::number(e % varrows)}}));
  }
  return w;
}

void keystrokes(benchmark::State& state) {
  const std::optional<WorkspaceSnapshot> w = workspace(5000, 40);
  // With 125 entities in each varrow, v0 and its three children hold 500 of the 5,000.
  const QString scope = state.range(0) == 0 ? QStringLiteral("wendrel") : QStringLiteral("v0");
  const QString typed = QStringLiteral("cedar glen 1");
  qsizetype shown = 0;
  std::chrono::duration<double> total{0};
  std::int64_t strokes = 0;
  for (auto _ : state) {
    // Runs from the empty query to the full twelve characters, so one iteration makes 13 strokes.
    for (qsizetype n = 0; n <= typed.size(); ++n) {
      const auto start = std::chrono::steady_clock::now();
      const QList<CloudRecord> results = FindEntitiesPage::results(w, scope, typed.left(n));
      total += std::chrono::steady_clock::now() - start;
      shown += results.size();
      ++strokes;
      benchmark::DoNotOptimize(results);
    }
  }
  benchmark::DoNotOptimize(shown);
  // Mean seconds a stroke over a frame's length: a 4 ms mean gives 0.24.
  state.counters["of_a_frame"] = (total.count() / double(strokes)) / (1.0 / 60);
}
BENCHMARK(keystrokes)->Arg(0)->Arg(1)->ArgName("subtree")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
