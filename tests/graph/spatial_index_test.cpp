/*
 * Checks two indexes used on the graph. SpatialIndex sorts rectangles into cells of 512 units,
 * keeps very large ones in a separate list, and answers which entries meet a query rectangle.
 * RoadIndex draws a curve from each parent to its child and tells whether a circle comes too close
 * to one. Both are compared with plain loops over everything on random input, and after a move or
 * an update with an index built afresh, so that a shortcut in either cannot change an answer.
 */
#include "graph/spatial_index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

using namespace sylvarin;

namespace {

using Kind = GraphItem::Kind;

// Whether a rectangle takes part at all: not null, not infinite, and its cells
// within the 32-bit grid.
bool indexable(const Rect& r) {
  if (r.isNull() || r.isInfinite()) return false;
  for (const double v : {r.minX(), r.minY(), r.maxX(), r.maxY()}) {
    // Cells are numbered by rounding down, so -1 lies in cell -1 and not in cell 0.
    const double c = std::floor(v / 512);
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too.
    if (!(c >= -2147483648.0 && c <= 2147483647.0)) return false;
  }
  return true;
}

// The reference answer: indices in ascending order, which query must match exactly as it is
// compared as a vector. A query that is null, infinite or of NaN size finds nothing.
std::vector<int> bruteForce(const QList<Rect>& rects, const Rect& q) {
  std::vector<int> out;
  if (q.isNull() || q.isInfinite() || std::isnan(q.width) || std::isnan(q.height)) return out;
  for (qsizetype i = 0; i < rects.size(); ++i)
    if (indexable(rects[i]) && rects[i].intersects(q)) out.push_back(int(i));
  return out;
}

Rect randomRect(std::mt19937& random) {
  // Seven of the twenty shapes are special cases, the other thirteen ordinary rectangles. Sizes
  // may be negative in both groups.
  const int shape = std::uniform_int_distribution<int>(0, 19)(random);
  std::uniform_real_distribution<double> small(-3000, 3000), size(-900, 900);
  switch (shape) {
    case 0: return Rect::null();
    case 1: return Rect::infinite();
    case 2: return Rect(small(random), small(random), 0, 0);
    case 3: return Rect(small(random) * 1e3, small(random), 40000, 700);  // wide
    case 4: return Rect(small(random) * 1e15, small(random) * 1e15, size(random), size(random));  // beyond the grid
    // About 3.9 million cells a side, far too many to bucket, yet all within the 32-bit grid, so
    // the entry takes part through the large list.
    case 5: return Rect(-1e9, -1e9, 2e9, 2e9);  // huge
    case 6: return Rect(small(random), small(random), std::nan(""), 10);
    default: return Rect(small(random), small(random), size(random), size(random));
  }
}

}  // namespace

TEST(SpatialIndex, BucketsAndLargeList) {
  EXPECT_TRUE(SpatialIndex(QList<Rect>()).query(Rect(0, 0, 100, 100)).empty());
  const SpatialIndex nine({Rect(0, 0, 1500, 1500)});
  // 1500 / 512 is 2.9, so columns 0 to 2 and rows 0 to 2 are covered, 3 × 3 = 9 cells.
  EXPECT_EQ(nine.bucketCount(0), 9);
  // The last query only touches the corner at (0, 0), and touching counts as meeting.
  for (const Rect q : {Rect(0, 0, 1, 1), Rect(1400, 1400, 10, 10), Rect(1024, 0, 1, 1), Rect(-10, -10, 10, 10)})
    EXPECT_EQ(nine.query(q), std::vector<int>{0});
  // This query shares cell 2 with the entry but starts half a unit beyond its edge, so a shared
  // bucket alone must not count as a hit.
  EXPECT_TRUE(nine.query(Rect(1500.5, 0, 10, 10)).empty());

  // 64 × 64 = 4096 cells are bucketed; 64 × 65 go to the large list.
  const SpatialIndex edge({Rect(0, 0, 64 * 512 - 1, 64 * 512 - 1), Rect(0, 0, 65 * 512 - 1, 64 * 512 - 1)});
  EXPECT_EQ(edge.bucketCount(0), 4096);
  EXPECT_EQ(edge.bucketCount(1), 0);
  EXPECT_EQ(edge.large(), std::vector<int>{1});
  // One hit comes from the buckets and one from the large list; together they still have to be in
  // ascending order.
  EXPECT_EQ(edge.query(Rect(30000, 30000, 5, 5)), (std::vector<int>{0, 1}));
  EXPECT_EQ(edge.query(Rect(33000, 100, 5, 5)), (std::vector<int>{1}));

  const SpatialIndex skipped({Rect::null(), Rect::infinite(), Rect(5, 5, 1, 1), Rect(1e300, 0, 1, 1)});
  // Entries that are skipped keep their place in the numbering, so the third rectangle is found as
  // 2.
  EXPECT_EQ(skipped.query(Rect(0, 0, 10, 10)), std::vector<int>{2});
  EXPECT_TRUE(skipped.query(Rect(1e300, 0, 1, 1)).empty());
  for (const Rect q : {Rect::null(), Rect::infinite(), Rect(0, 0, std::nan(""), 1), Rect(0, 0, 1, std::nan(""))})
    EXPECT_TRUE(skipped.query(q).empty());
}

TEST(SpatialIndex, QueriesEqualBruteForce) {
  std::mt19937 random(2024);
  for (int round = 0; round < 60; ++round) {
    QList<Rect> rects;
    const int n = std::uniform_int_distribution<int>(0, 120)(random);
    for (int i = 0; i < n; ++i) rects.append(randomRect(random));
    const SpatialIndex index(rects);
    for (int q = 0; q < 80; ++q) {
      // Every tenth query covers thousands of cells a side, which is beyond what can be looked up
      // cell by cell.
      const Rect query = q % 10 == 0 ? Rect(-1e6, -1e6, 2e6 + q, 2e6) : randomRect(random);
      EXPECT_EQ(index.query(query), bruteForce(rects, query))
          << query.x << " " << query.y << " " << query.width << " " << query.height;
    }
  }
}

TEST(SpatialIndex, TheScanPathMatchesTheBucketPath) {
  std::mt19937 random(8);
  std::uniform_real_distribution<double> c(-40000, 40000), s(0, 3000);
  QList<Rect> rects;
  for (int i = 0; i < 500; ++i) rects.append(Rect(c(random), c(random), s(random), s(random)));
  const SpatialIndex index(rects);
  // 128 × 128 cells is past the scan threshold; the union of its four
  // quarters (each bucketed) must give the same answer.
  const Rect whole(-32768, -32768, 65535, 65535);
  std::vector<int> quarters;
  for (const Rect q : {Rect(-32768, -32768, 32767, 32767), Rect(0, -32768, 32767, 32767), Rect(-32768, 0, 32767, 32767),
                       Rect(0, 0, 32767, 32767)}) {
    const std::vector<int> part = index.query(q);
    quarters.insert(quarters.end(), part.begin(), part.end());
  }
  // A rectangle across the border of two quarters is found more than once. std::unique drops only
  // neighbours that are equal, so the sort has to come first.
  std::sort(quarters.begin(), quarters.end());
  quarters.erase(std::unique(quarters.begin(), quarters.end()), quarters.end());
  EXPECT_EQ(index.query(whole), quarters);
  EXPECT_EQ(index.query(whole), bruteForce(rects, whole));
}

TEST(SpatialIndex, MovedEntriesEqualAnIndexBuiltAfresh) {
  std::mt19937 random(17);
  // Every kind of move: within a cell, across cells, into and out of the
  // large list, to and from null, infinite and beyond-the-grid rectangles.
  auto anyRect = [&random] {
    const Rect r = randomRect(random);
    return std::isnan(r.width) ? Rect::null() : r;  // a NaN equals nothing, itself included
  };
  QList<Rect> rects;
  for (int i = 0; i < 120; ++i) rects.append(anyRect());
  SpatialIndex index(rects);
  std::uniform_int_distribution<int> pick(0, 119), nudge(-40, 40);
  for (int step = 0; step < 600; ++step) {
    const int i = pick(random);
    Rect r = anyRect();
    // Every third step only nudges the entry by up to 40 units, well under a cell, so that moves
    // which leave the buckets unchanged occur as well as long jumps.
    if (step % 3 == 0 && !rects[i].isNull() && !rects[i].isInfinite())
      r = Rect(rects[i].x + nudge(random), rects[i].y + nudge(random), rects[i].width, rects[i].height);
    rects[i] = r;
    index.move(i, r);
    const SpatialIndex fresh(rects);
    // The whole structure is compared, not only answers, so a leftover in a bucket that no query
    // happens to hit is noticed too. Since one index lives through all 600 moves, errors would
    // also add up.
    ASSERT_TRUE(index == fresh) << "step " << step;
    ASSERT_EQ(index.bucketCount(i), fresh.bucketCount(i)) << "step " << step;
    const Rect q = randomRect(random);
    ASSERT_EQ(index.query(q), bruteForce(rects, q)) << "step " << step;
    // The check of a single entry must agree with a search over that entry alone.
    ASSERT_EQ(index.meets(i, q), !bruteForce({rects[i]}, q).empty()) << "step " << step;
  }
  // A moved entry is no longer found where it stood.
  SpatialIndex two({Rect(0, 0, 100, 100), Rect(5000, 5000, 10, 10)});
  two.move(0, Rect(9000, 9000, 100, 100));
  EXPECT_EQ(two.query(Rect(0, 0, 200, 200)), std::vector<int>{});
  EXPECT_EQ(two.query(Rect(8000, 8000, 2000, 2000)), std::vector<int>{0});
  EXPECT_EQ(two.bucketCount(0), 1);
  two.move(7, Rect(0, 0, 1, 1));  // no such entry: nothing happens
  EXPECT_EQ(two.bounds().size(), 2);
}

TEST(RoadIndex, RoadsFromParentsToChildren) {
  const GraphItem root{"wendrel", "Wendrel", "", Kind::root, Rect(0, 0, 480, 64), "", Size{174, 36}, "prospects"};
  const GraphItem varrow{"V", "V", "wendrel", Kind::varrow, Rect(0, 400, 412, 64), "", Size{64, 36}, "prospects"};
  const GraphItem entity{"e", "E", "V", Kind::entity, Rect(100, 600, 170, 140), "", std::nullopt, "prospects"};
  const GraphItem orphan{"o", "O", "gone", Kind::entity, Rect(0, 0, 170, 140), "", std::nullopt, "prospects"};
  // An empty id must not be taken for the parent of the root, whose parent is also the empty
  // string.
  const GraphItem blank{"", "", "V", Kind::entity, Rect(0, 900, 170, 140), "", std::nullopt, "prospects"};
  const RoadIndex roads({root, varrow, entity, orphan, blank, varrow}, 1);
  // The root (even with an item whose id is empty) and the orphan have none.
  ASSERT_EQ(roads.curves().size(), 4);
  const Rect rootAnchor = root.displayFrame(1), varrowAnchor = varrow.displayFrame(1);
  // A road meets a header at the centre of its displayed frame, but an entity below its parent at
  // the middle of the upper edge, here 100 + 170 / 2 = 185.
  EXPECT_EQ(roads.curves()[0].first(), (Point{rootAnchor.midX(), rootAnchor.midY()}));
  EXPECT_EQ(roads.curves()[0].last(), (Point{varrowAnchor.midX(), varrowAnchor.midY()}));
  EXPECT_EQ(roads.curves()[1].first(), (Point{varrowAnchor.midX(), varrowAnchor.midY()}));
  EXPECT_EQ(roads.curves()[1].last(), (Point{185, 600}));  // the middle of the upper edge
  for (const auto& curve : roads.curves()) EXPECT_EQ(curve.size(), 17);
  const Rect b = roads.bounds()[1];
  // The curve ends lowest at y = 600, and its bounds reach 0.001 further.
  EXPECT_NEAR(b.maxY(), 600.001, 1e-9);
  // Headers follow the zoom: at 0.5 the caption grows, its centre moves.
  const RoadIndex zoomed({root, varrow}, 0.5);
  const Rect d = root.displayFrame(0.5);
  EXPECT_EQ(zoomed.curves()[0].first(), (Point{d.midX(), d.midY()}));
}

TEST(RoadIndex, BlocksWithinTheMargin) {
  // A straight vertical road from (100, 0) to (100, 1000).
  const GraphItem top{"t", "T", "", Kind::entity, Rect(50, -10, 100, 10), "", std::nullopt, "prospects"};
  const GraphItem bottom{"b", "B", "t", Kind::entity, Rect(50, 1000, 100, 10), "", std::nullopt, "prospects"};
  // The road leaves an entity at the middle of its lower edge, (50 + 100 / 2, -10 + 10), and so
  // starts at (100, 0).
  const RoadIndex roads({top, bottom}, 1);
  struct Row {
    const char* name;
    Point p;
    double radius;
    bool blocked;
  };
  // A point is blocked if its distance to the road is less than radius + 38. With radius 10 the
  // limit is 48, and 100 - 52.1 = 47.9 is still inside. Past the end, the distance to the end
  // point counts, so 38.5 is free.
  const Row rows[] = {
      {"radius 0 at 37.9", {137.9, 500}, 0, true},   {"radius 0 at 38.1", {138.1, 500}, 0, false},
      {"radius 10 at 47.9", {52.1, 500}, 10, true},  {"beyond the end", {100, 1038.5}, 0, false},
      {"on the road", {100, 10}, 0, true},           {"far away", {5000, 5000}, 100, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(roads.blocks(row.p, row.radius), row.blocked);
  }
  EXPECT_FALSE(RoadIndex({}, 1).blocks({0, 0}, 1000));
}

TEST(RoadIndex, BlocksEqualsBruteForce) {
  std::mt19937 random(31);
  std::uniform_real_distribution<double> c(-5000, 5000);
  QList<GraphItem> items;
  for (int i = 0; i < 60; ++i) {
    // A parent is drawn only from earlier items, so there are no cycles and each item but the
    // first has a road.
    const QString parent = i == 0 ? QString() : QString::number(std::uniform_int_distribution<int>(0, i - 1)(random));
    items.append(GraphItem{QString::number(i), "", parent, i % 3 ? Kind::entity : Kind::varrow,
                           Rect(c(random), c(random), 170, 140), "", Size{64, 36}, "prospects"});
  }
  const RoadIndex roads(items, 0.4);
  auto segmentDistance = [](Point p, Point v, Point w) {
    const double dx = w.x - v.x, dy = w.y - v.y, l = dx * dx + dy * dy;
    // The projection is clamped to the segment, so beyond an end the distance is to that end
    // point. Two equal points have length 0 and would divide by zero without the test.
    const double u = l > 0 ? std::clamp(((p.x - v.x) * dx + (p.y - v.y) * dy) / l, 0.0, 1.0) : 0;
    return std::hypot(v.x + u * dx - p.x, v.y + u * dy - p.y);
  };
  for (int i = 0; i < 3000; ++i) {
    const Point p{c(random), c(random)};
    const double radius = std::uniform_real_distribution<double>(0, 300)(random);
    bool expected = false;
    for (const auto& curve : roads.curves())
      for (qsizetype k = 0; k + 1 < curve.size(); ++k)
        expected = expected || segmentDistance(p, curve[k], curve[k + 1]) < radius + 38;
    EXPECT_EQ(roads.blocks(p, radius), expected);
  }
}

TEST(RoadIndex, UpdatedRoadsEqualRoadsDrawnAfresh) {
  // The root, two varrows, entities under them, one entity under another,
  // an orphan and an item that repeats an id.
  auto item = [](QString id, QString parent, Kind kind, Rect frame) {
    return GraphItem{id, id, parent, kind, frame, "", kind == Kind::entity ? std::nullopt : std::optional(Size{64, 36}),
                     "prospects"};
  };
  const QList<GraphItem> start = {
      item("wendrel", "", Kind::root, Rect(400, 0, 200, 60)),
      item("v1", "wendrel", Kind::varrow, Rect(100, 200, 180, 50)),
      item("v2", "wendrel", Kind::varrow, Rect(700, 200, 180, 50)),
      item("e1", "v1", Kind::entity, Rect(100, 400, 170, 140)),
      item("e2", "v1", Kind::entity, Rect(300, 400, 170, 140)),
      item("e3", "e2", Kind::entity, Rect(300, 700, 170, 140)),
      item("e4", "v2", Kind::entity, Rect(700, 400, 170, 140)),
      item("o", "gone", Kind::entity, Rect(2000, 0, 170, 140)),
      item("e4", "v1", Kind::entity, Rect(900, 400, 170, 140)),
  };
  struct Row {
    const char* name;
    std::vector<int> moved;
    Point by;
    double zoom;
  } rows[] = {
      {"an entity within its cell", {3}, {5, 5}, 1},
      {"an entity across cells, its road crossing others", {3}, {900, 700}, 1},
      {"an entity with a child", {4}, {-600, 300}, 1},
      {"a varrow and its roads up and down", {1}, {1200, 40}, 1},
      {"the root", {0}, {0, -3000}, 1},
      {"the orphan and a repeated id", {7, 8}, {100, 100}, 1},
      {"nothing moved, zoomed out", {}, {0, 0}, 0.3},
      {"a card moved while zoomed in", {6}, {50, 0}, 2},
      {"several at once", {3, 4, 5}, {-70, 1100}, 0.5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QList<GraphItem> items = start;
    RoadIndex roads(items, 1);
    // The same index is updated three times, so the second and third updates start from one that
    // was itself updated. The offset is added again at each step.
    for (int step = 1; step <= 3; ++step) {
      for (const int i : row.moved) {
        items[i].frame.x += row.by.x;
        items[i].frame.y += row.by.y;
      }
      // The items must already hold their new frames. The indices name only the cards that moved;
      // the roads to their children have to follow without being named, as e3's does when e2
      // moves. A new zoom shifts the roads at headers even if the list is empty.
      roads.update(items, row.zoom, row.moved);
      const RoadIndex fresh(items, row.zoom);
      ASSERT_EQ(roads.curves(), fresh.curves()) << step;
      ASSERT_EQ(roads.bounds(), fresh.bounds()) << step;
      ASSERT_TRUE(roads == fresh) << step;
      for (const Point p : {Point{200, 300}, Point{1000, 900}, Point{2400, 1400}, Point{500, -2800}})
        ASSERT_EQ(roads.blocks(p, 20), fresh.blocks(p, 20)) << step;
    }
  }
  // Items of another shape than the index was made from: drawn afresh.
  RoadIndex roads(start, 1);
  const QList<GraphItem> fewer = start.mid(0, 4);
  // The list of moved items is empty, yet the result must fit four items instead of nine, so
  // update cannot rely on that list alone.
  roads.update(fewer, 1, {});
  EXPECT_TRUE(roads == RoadIndex(fewer, 1));
}
