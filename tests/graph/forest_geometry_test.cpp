/*
 * Checks the procedural placement of forest trees, where each grid cell's hash values alone decide
 * whether it holds a tree and what that tree looks like. A reference formula rebuilds single
 * trees, and the tests compare it with fixed numbers and with whole views. Other tests pin the
 * slot order, the sampling per window size and its cache. That cache is shared state that outlives
 * a single test, so the cache test tops it up from whatever size it finds.
 */
#include "graph/forest_geometry.h"

#include <gtest/gtest.h>

#include <QSet>

#include <cmath>

using namespace sylvarin;
using namespace sylvarin::ForestGeometry;

namespace {

// One tree as `trees` would place it, or nothing when the cell is thinned out.
std::optional<Tree> treeAt(std::int64_t n, std::int64_t o) {
  if (hash(n, o, Stream::density) > 0.88) return std::nullopt;
  // The jitter runs from 0.15 to 0.85 of a 360-wide cell, so a point stays at least 54 inside its
  // cell's edges; column -1 gives x from -306 to -54.
  return Tree{{n, o},
              {(n + 0.15 + 0.7 * hash(n, o, Stream::jitterX)) * 360, (o + 0.15 + 0.7 * hash(n, o, Stream::jitterY)) * 360},
              (hash(n, o, Stream::radius) * 0.55 + 0.7) * 190,
              int(hash(n, o, Stream::variant) * 8),
              hash(n, o, Stream::phase) * 2 * M_PI};
}

// Blocks nothing, so the trees returned depend on the camera, view and margin alone.
const Blocked never = [](Point, double) { return false; };

}  // namespace

TEST(ForestGeometry, GoldenCells) {
  EXPECT_NEAR(hash(0, 0, Stream::density), 0.10525, 1e-5);
  const auto first = treeAt(0, 0);
  ASSERT_TRUE(first);
  EXPECT_NEAR(first->point.x, 243.534, 1e-3);
  EXPECT_NEAR(first->point.y, 65.826, 1e-3);
  EXPECT_NEAR(first->radius, 218.721, 1e-3);
  EXPECT_EQ(first->variant, 1);
  EXPECT_NEAR(first->phase, 2.33174, 1e-5);
  const auto second = treeAt(1, 0);
  ASSERT_TRUE(second);
  EXPECT_NEAR(second->point.x, 598.249, 1e-3);
  EXPECT_NEAR(second->point.y, 180.875, 1e-3);
  EXPECT_NEAR(second->radius, 190.150, 1e-3);
  EXPECT_EQ(second->variant, 2);
  // Coordinates are taken modulo 2^32.
  EXPECT_EQ(hash(-1, 5, Stream::phase), hash(4294967295LL, 5, Stream::phase));
}

// The first sixteen entries take every pair of even coordinates before an odd one appears, so even
// a short prefix is spread over the block.
TEST(ForestGeometry, SlotsCoverTheBlockOnceInTheirOrder) {
  const auto& s = slotPositions();
  const std::pair<int, int> start[] = {{0, 0}, {4, 4}, {4, 0}, {0, 4}, {2, 2}, {6, 6}, {6, 2}, {2, 6}, {2, 0}, {6, 4},
                                       {6, 0}, {2, 4}, {0, 2}, {4, 6}, {4, 2}, {0, 6}, {1, 1}, {5, 5}, {5, 1}, {1, 5}};
  for (int i = 0; i < 20; ++i) EXPECT_EQ(s[i], start[i]) << i;
  QSet<int> seen;
  for (const auto& [x, y] : s) seen.insert(y * 8 + x);
  EXPECT_EQ(seen.size(), 64);
}

TEST(ForestGeometry, SamplingTable) {
  struct Row {
    int columns, rows;
    Sampling expected;
  };
  // The slot counts match a budget of 900 candidates: 40 by 25 is 1000 cells, and 900 * 64 / 1000
  // rounds down to 57. Small windows stop at 64, and 400 by 300 would get less than one slot, so
  // its step doubles to 16.
  const Row rows[] = {{3, 3, {8, 64}},    {40, 25, {8, 57}},  {60, 40, {8, 24}}, {100, 80, {8, 7}},
                      {200, 150, {8, 1}}, {400, 300, {16, 1}}, {7, 6, {8, 64}},  {36, 22, {8, 64}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.columns) + "x" + std::to_string(row.rows));
    EXPECT_EQ(sampling(row.columns, row.rows), row.expected);
  }
}

TEST(ForestGeometry, TheSixtySixthWindowSizeEmptiesTheCache) {
  // Fill the cache with fresh sizes until it holds 65 entries, then one more.
  for (int c = 1000; samplingCacheSize() < 65; ++c) sampling(c, 7);
  EXPECT_EQ(samplingCacheSize(), 65);
  // This size must be new to the cache, as a hit would leave the count at 65.
  sampling(5000, 9);
  EXPECT_EQ(samplingCacheSize(), 1);
  sampling(5000, 9);
  EXPECT_EQ(samplingCacheSize(), 1);
}

TEST(ForestGeometry, ViewWindowsAskForTheirSampling) {
  // 1400 × 800 at zoom 1 is a window of 7 by 6 cells; at 0.12, 36 by 22.
  for (const double zoom : {1.0, 0.12}) {
    const QList<Tree> trees = ForestGeometry::trees({0, 0, zoom}, {1400, 800}, 0, never);
    const int columns = int(std::ceil((1400 / zoom + 646) / 360)) + 1;
    const int rows = int(std::ceil((800 / zoom + 646) / 360)) + 1;
    EXPECT_EQ(columns, zoom == 1 ? 7 : 36);
    EXPECT_EQ(rows, zoom == 1 ? 6 : 22);
    EXPECT_FALSE(trees.isEmpty());
  }
}

TEST(ForestGeometry, TreesAreTheUnthinnedCellsOfTheRange) {
  const Camera camera{-1234, 567, 0.5};
  const Size view{1400, 800};
  const QList<Tree> trees = ForestGeometry::trees(camera, view, 256, never);
  // At 64 slots every cell of the range is a candidate.
  ASSERT_EQ(sampling(int(std::ceil((1400 / 0.5 + 646) / 360)) + 1, int(std::ceil((800 / 0.5 + 646) / 360)) + 1).slotCount, 64);
  // The margin of 256 is in view units and is divided by the zoom, while 323 is already in world
  // units: x0 is 978 / 0.5 - 323 = 1633.
  const double x0 = (1234 - 256) / 0.5 - 323, y0 = (-567 - 256) / 0.5 - 323;
  const double x1 = x0 + (1400 + 512) / 0.5 + 646, y1 = y0 + (800 + 512) / 0.5 + 646;
  QList<std::pair<std::int64_t, std::int64_t>> expected;
  // Rounding must go down, not towards zero: y0 is -1969, which belongs to row -6, not -5.
  for (auto n = std::int64_t(std::floor(x0 / 360)); n <= std::int64_t(std::floor(x1 / 360)); ++n)
    for (auto o = std::int64_t(std::floor(y0 / 360)); o <= std::int64_t(std::floor(y1 / 360)); ++o)
      if (treeAt(n, o)) expected.append({n, o});
  ASSERT_EQ(trees.size(), expected.size());
  for (qsizetype i = 1; i < trees.size(); ++i) EXPECT_LE(trees[i - 1].point.y, trees[i].point.y);
  for (const Tree& tree : trees) {
    const auto reference = treeAt(tree.id.column, tree.id.row);
    ASSERT_TRUE(reference);
    // Compared exactly, so a reordered formula in treeAt could fail through rounding alone.
    EXPECT_EQ(tree.point, reference->point);
    EXPECT_EQ(tree.radius, reference->radius);
    EXPECT_EQ(tree.variant, reference->variant);
    EXPECT_GE(tree.radius, 133);
    EXPECT_LT(tree.radius, 237.5);
  }
}

TEST(ForestGeometry, DeterministicAndStableUnderPans) {
  const Size view{1400, 800};
  const QList<Tree> a = ForestGeometry::trees({100, 100, 0.3}, view, 256, never);
  const QList<Tree> b = ForestGeometry::trees({100, 100, 0.3}, view, 256, never);
  ASSERT_EQ(a.size(), b.size());
  for (qsizetype i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].id, b[i].id);
  // A pan keeps every tree that stays in range exactly where it was.
  const QList<Tree> panned = ForestGeometry::trees({400, -250, 0.3}, view, 256, never);
  QHash<QString, Point> before;
  // Keyed by cell, since a tree's index in the list can change with the pan.
  for (const Tree& t : a) before.insert(QStringLiteral("%1,%2").arg(t.id.column).arg(t.id.row), t.point);
  int shared = 0;
  for (const Tree& t : panned) {
    const auto it = before.constFind(QStringLiteral("%1,%2").arg(t.id.column).arg(t.id.row));
    if (it == before.constEnd()) continue;
    ++shared;
    EXPECT_EQ(*it, t.point);
  }
  // Keeps the loop above from passing with few or no trees in common.
  EXPECT_GT(shared, a.size() / 2);
}

TEST(ForestGeometry, EmptyBlockedAndFarOutViews) {
  EXPECT_TRUE(ForestGeometry::trees({0, 0, 1}, {0, 800}, 0, never).isEmpty());
  EXPECT_TRUE(ForestGeometry::trees({0, 0, 1}, {1400, 0}, 0, never).isEmpty());
  EXPECT_TRUE(ForestGeometry::trees({0, 0, 0}, {1400, 800}, 0, never).isEmpty());
  EXPECT_TRUE(ForestGeometry::trees({0, 0, std::nan("")}, {1400, 800}, 0, never).isEmpty());
  EXPECT_TRUE(ForestGeometry::trees({0, 0, 1}, {1400, 800}, 0, [](Point, double) { return true; }).isEmpty());
  // The cell index would not fit in 64 bits here; in the next case it fits, but the range spans
  // trillions of columns.
  EXPECT_TRUE(ForestGeometry::trees({-1e300, 0, 1}, {1400, 800}, 0, never).isEmpty());
  EXPECT_TRUE(ForestGeometry::trees({0, 0, 1e-12}, {1400, 800}, 0, never).isEmpty());
  // The candidate count stays near the budget at the smallest zoom.
  EXPECT_LE(ForestGeometry::trees({0, 0, 0.12}, {2800, 1600}, 0, never).size(), 900 * 2);
}
