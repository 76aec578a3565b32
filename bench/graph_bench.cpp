// Speed of the graph's pure arrangement code, each against a baseline measured
// in the same run: the compact layout against one 60 Hz frame and against ten
// times a tenth of the graph, the three-way merge against plain equality of
// the same documents, and the spatial and road indexes against brute force.
#include "graph/compact_layout.h"
#include "graph/forest_geometry.h"
#include "graph/graph_groups.h"
#include "graph/graph_view_filter.h"
#include "graph/layout_merge.h"
#include "graph/spatial_index.h"

#include <QJsonObject>

#include <benchmark/benchmark.h>

#include <chrono>
#include <random>

using namespace sylvarin;

namespace {

using Kind = GraphItem::Kind;

// Calls `f` back to back and returns the mean wall time of a call in seconds. The baselines go
// through here as well as the code under test, so each ratio compares two figures taken the same
// way.
template <typename F>
double secondsPerRun(F&& f) {
  using clock = std::chrono::steady_clock;
  int runs = 0;
  const auto start = clock::now();
  auto now = start;
  // Both bounds must be met: a 90 ms call runs three times (270 ms), a 1 ms call about 200 times.
  // The clock is read after each call and counts towards the mean, so very short work is best
  // batched inside `f`, as the 64 queries and 900 points below are.
  while (runs < 3 || now - start < std::chrono::milliseconds(200)) {
    f();
    ++runs;
    now = clock::now();
  }
  return std::chrono::duration<double>(now - start).count() / runs;
}

// One generated graph; the groups hold their members by the ids of `items`.
struct Graph {
  QList<GraphItem> items;
  QList<GraphGroup> groups;
};

// Builds the same graph for the same arguments: the root, then the varrows, then the entities
// dealt round-robin among the varrows. `varrows` must be above zero when there are entities,
// because it is the divisor below.
Graph graph(int entities, int varrows) {
  Graph g;
  g.items.append({"wendrel", "Acme", "", Kind::root, Rect(440, 70, 480, 64), "", Size{174, 36}, "prospects"});
  for (int v = 0; v < varrows; ++v)
    g.items.append({"v" + QString::number(v), "Varrow", "wendrel", Kind::varrow, Rect(v * 500.0, 400, 412, 64), "",
                    Size{64, 36}, "prospects"});
  // Appends two groups per varrow in this order, so varrow v owns groups 2v and 2v + 1; the entity
  // loop indexes them that way.
  for (int v = 0; v < varrows; ++v) {
    g.groups.append({"country:v" + QString::number(v) + ":DE", "Germany", {}, Rect::null()});
    g.groups.append({"criterion:g" + QString::number(v), "Key", {}, Rect::null()});
  }
  for (int e = 0; e < entities; ++e) {
    const QString id = "e" + QString::number(e);
    const int v = e % varrows;
    g.items.append({id, id, "v" + QString::number(v), Kind::entity, Rect(0, 0, 170, 140), "", std::nullopt, "prospects"});
    // Membership overlaps and leaves some out: with 20 varrows, e24 belongs to v4 and joins groups
    // 8 and 9, while e1 joins none.
    if (e % 3 == 0) g.groups[2 * v].members.insert(id);
    if (e % 4 == 0) g.groups[2 * v + 1].members.insert(id);
  }
  return g;
}

// The argument chooses whether the groups are handed to the layout. Both graphs have 20 varrows,
// so the larger one has 100 entities under each instead of 10.
void organize(benchmark::State& state) {
  const bool grouped = state.range(0) != 0;
  const Graph big = graph(2000, 20), small = graph(200, 20);
  const Size view{1400, 900};
  auto groupsOf = [&](const Graph& g) { return grouped ? std::optional(g.groups) : std::nullopt; };
  for (auto _ : state) benchmark::DoNotOptimize(CompactLayout::organize(big.items, view, groupsOf(big)));
  const double t = secondsPerRun([&] { benchmark::DoNotOptimize(CompactLayout::organize(big.items, view, groupsOf(big))); });
  const double tenth =
      secondsPerRun([&] { benchmark::DoNotOptimize(CompactLayout::organize(small.items, view, groupsOf(small))); });
  state.counters["of_a_frame"] = t / (1.0 / 60);
  // 1 means time grew in step with the entities; a cost quadratic in them would come out near 10.
  state.counters["growth_vs_10x_200"] = t / (10 * tenth);
}
BENCHMARK(organize)->Arg(0)->Arg(1)->ArgName("groups")->Unit(benchmark::kMillisecond);

// Cards from `changedFrom` up to but not including `changedTo` get `shift` added to x; an empty
// range gives the unshifted document. With 0, 1000 and 7, card-5 lies at x 57 instead of 50. The
// view is the same in every document, so only positions differ.
QJsonObject positions(int count, int changedFrom, int changedTo, double shift) {
  QJsonObject out;
  for (int i = 0; i < count; ++i) {
    const double d = i >= changedFrom && i < changedTo ? shift : 0;
    out.insert("card-" + QString::number(i), QJsonObject{{"x", i * 10.0 + d}, {"y", i * 3.0}});
  }
  return QJsonObject{{"positions", out}, {"view", QJsonObject{{"x", 0}, {"y", 20}, {"z", 0.86}}}};
}

void merge(benchmark::State& state) {
  // 10,000 cards; each side moved 1,000, of which 100 by both.
  const QJsonObject base = positions(10000, 0, 0, 0);
  const QJsonObject local = positions(10000, 0, 1000, 7);
  // The ranges overlap in cards 900 to 999, and the shifts differ so that those disagree: card-900
  // is at 9000 in the base, 9007 locally and 9011 remotely.
  const QJsonObject remote = positions(10000, 900, 1900, 11);
  for (auto _ : state) benchmark::DoNotOptimize(LayoutMerge::merge(base, local, remote));
  const auto result = LayoutMerge::merge(base, local, remote);
  // Guards the figure: a merge that found another number of conflicts did different work, and its
  // time would mean nothing.
  if (result.conflicts.size() != 100) state.SkipWithError("expected 100 conflicts");
  const double t = secondsPerRun([&] { benchmark::DoNotOptimize(LayoutMerge::merge(base, local, remote)); });
  // Equality of two separately built, equal documents walks every value.
  const QJsonObject same = positions(10000, 0, 0, 0);
  const double equality = secondsPerRun([&] { benchmark::DoNotOptimize(LayoutMerge::equal(QJsonValue(same), QJsonValue(base))); });
  state.counters["vs_equality"] = t / equality;
}
BENCHMARK(merge)->Unit(benchmark::kMillisecond);

void spatialQuery(benchmark::State& state) {
  // A fixed seed gives every run the same cards and queries.
  std::mt19937 random(3);
  std::uniform_real_distribution<double> c(-60000, 60000);
  QList<Rect> rects;
  for (int i = 0; i < 10000; ++i) rects.append(Rect(c(random), c(random), 170, 140));
  const SpatialIndex index(rects);
  // A 1400 × 800 view at zoom 0.12.
  QList<Rect> queries;
  for (int i = 0; i < 64; ++i) queries.append(Rect(c(random), c(random), 1400 / 0.12, 800 / 0.12));
  std::size_t k = 0;
  // Cycles through the 64 queries, so the reported time is that of one query averaged over many
  // places; the ratio below times whole passes on both sides.
  for (auto _ : state) benchmark::DoNotOptimize(index.query(queries[k++ % queries.size()]));
  const double t = secondsPerRun([&] {
    for (const Rect& q : queries) benchmark::DoNotOptimize(index.query(q));
  });
  // Collects the indices of the hits, as the index's query does, so both sides pay for building a
  // result. A query meets about 50 of the 10,000 cards on average.
  const double brute = secondsPerRun([&] {
    for (const Rect& q : queries) {
      std::vector<int> out;
      for (qsizetype i = 0; i < rects.size(); ++i)
        if (rects[i].intersects(q)) out.push_back(int(i));
      benchmark::DoNotOptimize(out);
    }
  });
  state.counters["vs_brute_force"] = t / brute;
}
BENCHMARK(spatialQuery)->Unit(benchmark::kMicrosecond);

void roadBlocks(benchmark::State& state) {
  // An arranged graph: 50 varrows in a row under the root, 950 entities in
  // blocks below their varrows; the points are tree candidates over it.
  std::mt19937 random(4);
  QList<GraphItem> items;
  items.append({"wendrel", "Acme", "", Kind::root, Rect(12000, 0, 480, 64), "", Size{174, 36}, "prospects"});
  for (int v = 0; v < 50; ++v)
    items.append({"v" + QString::number(v), "V", "wendrel", Kind::varrow, Rect(v * 500.0, 1000, 412, 64), "",
                  Size{64, 36}, "prospects"});
  for (int e = 0; e < 950; ++e) {
    // Each varrow gets 19 entities in two columns: e253 has v 3 and k 5, so it stands in the
    // second column and third row, at x 1690, y 1840.
    const int v = e % 50, k = e / 50;
    items.append({"e" + QString::number(e), "", "v" + QString::number(v), Kind::entity,
                  Rect(v * 500.0 + (k % 2) * 190, 1500 + (k / 2) * 170.0, 170, 140), "", std::nullopt, "prospects"});
  }
  const RoadIndex roads(items, 0.5);
  // The cards span about 0 to 24,912 by 0 to 3,170, so the points also fall in a margin around
  // them.
  std::uniform_real_distribution<double> x(-1000, 26000), y(-1000, 3500);
  QList<Point> points;
  for (int i = 0; i < 900; ++i) points.append({x(random), y(random)});
  auto all = [&] {
    int blocked = 0;
    for (const Point& p : points) blocked += roads.blocks(p, 190);
    return blocked;
  };
  for (auto _ : state) benchmark::DoNotOptimize(all());
  const double t = secondsPerRun([&] { benchmark::DoNotOptimize(all()); });
  // Measures the distance from each point to every road segment until one is near enough. It
  // leaves at the first hit, so the baseline is not slowed by needless work.
  const double brute = secondsPerRun([&] {
    int blocked = 0;
    for (const Point& p : points) {
      bool hit = false;
      for (const auto& curve : roads.curves()) {
        for (qsizetype k = 0; k + 1 < curve.size() && !hit; ++k) {
          const Point v = curve[k], w = curve[k + 1];
          const double dx = w.x - v.x, dy = w.y - v.y, l = dx * dx + dy * dy;
          // Clamping keeps the nearest point on the segment: from (0, 0) to (100, 0), the point
          // (150, 30) gives u = 1.5, cut to 1, and a squared distance of 3,400. A segment of no
          // length uses its start, which avoids dividing by zero.
          const double u = l > 0 ? std::clamp(((p.x - v.x) * dx + (p.y - v.y) * dy) / l, 0.0, 1.0) : 0;
          const double ex = v.x + u * dx - p.x, ey = v.y + u * dy - p.y;
          hit = ex * ex + ey * ey < 228.0 * 228.0;
        }
        if (hit) break;
      }
      blocked += hit;
    }
    benchmark::DoNotOptimize(blocked);
  });
  state.counters["vs_brute_force"] = t / brute;
}
BENCHMARK(roadBlocks)->Unit(benchmark::kMillisecond);

// The trees of one reconcile at 1400 × 800, kept off 2,000 cards and their
// roads as the scene does, against one 60 Hz frame.
void forestTrees(benchmark::State& state) {
  // Benchmark arguments are whole numbers, so the zoom comes in as a percentage: 12 is 0.12.
  const double zoom = state.range(0) / 100.0;
  const Graph g = graph(2000, 20);
  QList<GraphItem> arranged = g.items;
  const auto layout = CompactLayout::organize(g.items, {1400, 900}, std::nullopt);
  // Cards the layout gives no position keep their generated frame; the others move but keep their
  // size.
  for (GraphItem& item : arranged)
    if (layout.positions.contains(item.id)) item.frame = Rect(layout.positions.value(item.id), item.frame.size());
  QList<Rect> frames;
  // `frames` keeps the order of `arranged`, and the index answers with positions in this list, so
  // it must not be reordered or filtered afterwards.
  for (const GraphItem& item : arranged) frames.append(item.displayFrame(zoom));
  const SpatialIndex cards(frames);
  const RoadIndex roads(arranged, zoom);
  const ForestGeometry::Blocked blocked = [&](Point p, double radius) {
    const double r = radius + 64;
    // The square only gathers candidates; the circle test below decides. With radius 36, r is 100,
    // and a card whose nearest corner is 80 away on both axes is found but does not block, since
    // 12,800 exceeds 10,000.
    for (const int i : cards.query(Rect(p.x - r, p.y - r, 2 * r, 2 * r))) {
      const Rect& f = frames[i];
      // Clamping the point to the card gives the card's nearest point; inside the card both
      // differences are zero, so it blocks.
      const double dx = p.x - std::clamp(p.x, f.minX(), f.maxX()), dy = p.y - std::clamp(p.y, f.minY(), f.maxY());
      if (dx * dx + dy * dy < r * r) return true;
    }
    return roads.blocks(p, radius);
  };
  // Takes the place from the layout with its sign turned, but the zoom from the benchmark's
  // argument, the same one the frames and roads were built with.
  const Camera camera{-layout.camera.x, -layout.camera.y, zoom};
  for (auto _ : state) benchmark::DoNotOptimize(ForestGeometry::trees(camera, {1400, 800}, 256, blocked));
  const double t = secondsPerRun([&] { benchmark::DoNotOptimize(ForestGeometry::trees(camera, {1400, 800}, 256, blocked)); });
  state.counters["of_a_frame"] = t / (1.0 / 60);
}
BENCHMARK(forestTrees)->Arg(100)->Arg(50)->Arg(12)->ArgName("zoom%")->Unit(benchmark::kMicrosecond);

// The groups and the shown set of one redraw over 5,000 entities whose
// connections form long chains, against one 60 Hz frame.
void groupsAndFilter(benchmark::State& state) {
  const Graph g = graph(5000, 20);
  QList<CloudRecord> vezivud, entities, groups, connections;
  // The ids repeat those `graph` makes, so the records and the shown items speak of the same
  // things.
  for (int v = 0; v < 20; ++v) vezivud.append(CloudRecord(QJsonObject{{"id", "v" + QString::number(v)}}));
  for (int e = 0; e < 5000; ++e) {
    entities.append(CloudRecord(QJsonObject{{"id", "e" + QString::number(e)}, {"varrow", "v" + QString::number(e % 20)}}));
    // Chains met in an unlucky order: each links to the previous id.
    if (e > 0 && e % 50 != 0)
      connections.append(CloudRecord(QJsonObject{{"source_id", "e" + QString::number(e)}, {"target_id", "e" + QString::number(e - 1)}}));
  }
  const QJsonObject layout{{"group_by", "connections"}};
  // The filter runs inside the timed part because the groups are built from what it returns.
  auto redraw = [&] {
    const QList<GraphItem> shown = GraphViewFilter::shown(g.items, {}, QString(), QString());
    return GraphGroups::groups({vezivud, entities, groups, connections, layout}, shown);
  };
  for (auto _ : state) benchmark::DoNotOptimize(redraw());
  const double t = secondsPerRun([&] { benchmark::DoNotOptimize(redraw()); });
  state.counters["of_a_frame"] = t / (1.0 / 60);
}
BENCHMARK(groupsAndFilter)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
