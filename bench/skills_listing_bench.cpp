// The skills list recomputed (filter, sections, groups, name order) for
// 1,000 skills on each keystroke of a search typed letter by letter, as a
// ratio to a plain stable sort of the same names measured in the same run.
#include "settings/skills_listing.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

using namespace sylvarin;

namespace {

QList<LibrarySkill> skills(int count) {
  const QStringList words{"Writing", "meetings", "Research", "alpha", "Zeta", "Élan", "notes", "Skill", "Briefs", "ivy"};
  const QStringList groups{"General", "Sales", "research", "Support", "Über"};
  QList<LibrarySkill> out;
  for (int i = 0; i < count; ++i) {
    QJsonObject o{{"id", "s" + QString::number(i)},
                  {"name", words[i % words.size()] + ' ' + QString::number(i % 97)},
                  {"description", "When " + words[(i / 3) % words.size()].toLower() + " is asked for."},
                  {"instructions", QString(400, 'x')},
                  {"revision", 1}};
    if (i % 9 != 0) o.insert("group", groups[i % groups.size()]);
    if (i % 4 == 0) o.insert("kind", "builtin");
    out.append(LibrarySkill{o});
  }
  return out;
}

// The baseline: a stable sort of the names alone, code-unit order.
double plainSortSeconds(const QList<LibrarySkill>& rows, int repeats) {
  const auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < repeats; ++r) {
    QStringList names;
    names.reserve(rows.size());
    for (const LibrarySkill& row : rows) names.append(row.name());
    std::stable_sort(names.begin(), names.end());
    benchmark::DoNotOptimize(names);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / repeats;
}

void keystrokes(benchmark::State& state) {
  const QList<LibrarySkill> rows = skills(1000);
  const QString typed = QStringLiteral("meetings 4");
  std::chrono::duration<double> total{0};
  std::int64_t strokes = 0;
  for (auto _ : state) {
    for (qsizetype n = 0; n <= typed.size(); ++n) {
      const auto start = std::chrono::steady_clock::now();
      const QList<SkillsSection> listing = skillsListing(rows, typed.left(n));
      total += std::chrono::steady_clock::now() - start;
      ++strokes;
      benchmark::DoNotOptimize(listing);
    }
  }
  const double baseline = plainSortSeconds(rows, 50);
  state.counters["per_keystroke_ms"] = 1000.0 * total.count() / double(strokes);
  state.counters["ratio_to_plain_sort"] = (total.count() / double(strokes)) / baseline;
}
BENCHMARK(keystrokes)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
