/*
 * Answers which rectangles meet a query rectangle, and whether a disc comes too near a curve
 * between two items. `SpatialIndex` files rectangle numbers under grid cells, gathers candidates
 * from the cells a query covers and then tests the exact bounds. `RoadIndex` samples a curve for
 * each item whose parent is found, and keeps the curves' boxes in a `SpatialIndex` under the same
 * numbers. After a move it redraws just the affected curves and moves their boxes in that index.
 */
#include "graph/spatial_index.h"

#include <QHash>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace sylvarin {

namespace {

// Both ends are inclusive. The count is taken in double because a range over the whole 32-bit grid
// has 2^64 cells, more than a 64-bit integer holds.
struct CellRange {
  std::int64_t x0, y0, x1, y1;
  double count() const { return double(x1 - x0 + 1) * double(y1 - y0 + 1); }
  friend bool operator==(const CellRange&, const CellRange&) = default;
};

constexpr double lowestCell = double(std::numeric_limits<std::int32_t>::min());
constexpr double highestCell = double(std::numeric_limits<std::int32_t>::max());

// A cell coordinate that fits the grid's 32-bit keys; nothing for one that
// does not (or is not a number).
std::optional<std::int64_t> cellOf(double v) {
  // Floor, not truncation, so -1 falls in cell -1 and not in cell 0 with the small positive
  // coordinates.
  const double c = std::floor(v / SpatialIndex::cell);
  // Written as a negation so that NaN, for which both comparisons are false, is refused too.
  if (!(c >= lowestCell && c <= highestCell)) return std::nullopt;
  return std::int64_t(c);
}

// The same, clamped to the grid: a query reaching past it covers its edge.
std::int64_t clampedCellOf(double v) {
  const double c = std::floor(v / SpatialIndex::cell);
  // Clamp would pass NaN through, and converting that to an integer is undefined.
  if (std::isnan(c)) return 0;
  return std::int64_t(std::clamp(c, lowestCell, highestCell));
}

// The cells a rectangle covers; none for a null or infinite one, or one
// beyond the grid (such a rectangle is never found).
std::optional<CellRange> cellsOf(const Rect& r) {
  if (r.isNull() || r.isInfinite()) return std::nullopt;
  // The far edges are floored as well: a rectangle from 0 to 512 takes cells 0 and 1, so it shares
  // a cell with a neighbour that starts at 512.
  const auto x0 = cellOf(r.minX()), y0 = cellOf(r.minY()), x1 = cellOf(r.maxX()), y1 = cellOf(r.maxY());
  if (!x0 || !y0 || !x1 || !y1) return std::nullopt;
  return CellRange{*x0, *y0, *x1, *y1};
}

// Packs x into the high half and y into the low half. The step through 32 unsigned bits stops a
// negative y from spreading its sign over x: (1, -1) gives 0x00000001FFFFFFFF.
std::uint64_t key(std::int64_t x, std::int64_t y) {
  return (std::uint64_t(std::uint32_t(std::int32_t(x))) << 32) | std::uint32_t(std::int32_t(y));
}

}  // namespace

SpatialIndex::SpatialIndex(QList<Rect> rects) : bounds_(std::move(rects)), indexed_(bounds_.size(), false) {
  // Indexes are visited in rising order, so a plain push_back leaves every list sorted, as
  // `insert` and `erase` need for their binary searches.
  for (qsizetype i = 0; i < bounds_.size(); ++i) {
    const auto range = cellsOf(bounds_[i]);
    if (!range) continue;
    indexed_[i] = true;
    if (range->count() > largeCells) {
      large_.push_back(int(i));
      continue;
    }
    for (std::int64_t x = range->x0; x <= range->x1; ++x)
      for (std::int64_t y = range->y0; y <= range->y1; ++y) buckets_[key(x, y)].push_back(int(i));
  }
}

// Expects that `i` is in no list yet, since it does not look for a duplicate; `move` calls `erase`
// first.
void SpatialIndex::insert(int i) {
  const auto range = cellsOf(bounds_[i]);
  if (!range) return;
  indexed_[std::size_t(i)] = true;
  const auto into = [i](std::vector<int>& list) { list.insert(std::lower_bound(list.begin(), list.end(), i), i); };
  if (range->count() > largeCells) {
    into(large_);
    return;
  }
  for (std::int64_t x = range->x0; x <= range->x1; ++x)
    for (std::int64_t y = range->y0; y <= range->y1; ++y) into(buckets_[key(x, y)]);
}

void SpatialIndex::erase(int i) {
  if (!indexed_[std::size_t(i)]) return;
  indexed_[std::size_t(i)] = false;
  // Works out the cells from the stored bounds, so it must run before those are replaced. The
  // range has a value here because `indexed_` is set only for rectangles that `cellsOf` accepted.
  const auto range = cellsOf(bounds_[i]);
  const auto from = [i](std::vector<int>& list) {
    const auto at = std::lower_bound(list.begin(), list.end(), i);
    if (at != list.end() && *at == i) list.erase(at);
  };
  if (range->count() > largeCells) {
    from(large_);
    return;
  }
  for (std::int64_t x = range->x0; x <= range->x1; ++x)
    for (std::int64_t y = range->y0; y <= range->y1; ++y) {
      const auto bucket = buckets_.find(key(x, y));
      if (bucket == buckets_.end()) continue;
      from(bucket->second);
      // A fresh index has no empty buckets, so one left behind would make the two compare unequal.
      if (bucket->second.empty()) buckets_.erase(bucket);
    }
}

void SpatialIndex::move(int i, const Rect& r) {
  if (i < 0 || i >= bounds_.size()) return;
  // A step within the same cells changes no bucket.
  const std::optional<CellRange> before = indexed_[std::size_t(i)] ? cellsOf(bounds_[i]) : std::nullopt;
  const std::optional<CellRange> after = cellsOf(r);
  // The bounds are stored even though the cells stay the same, because queries test the exact
  // rectangle.
  if (before && after && *before == *after) {
    bounds_[i] = r;
    return;
  }
  erase(i);
  bounds_[i] = r;
  insert(i);
}

bool SpatialIndex::meets(int i, const Rect& q) const {
  if (i < 0 || i >= bounds_.size() || !indexed_[std::size_t(i)]) return false;
  if (q.isNull() || q.isInfinite() || std::isnan(q.width) || std::isnan(q.height)) return false;
  return bounds_[i].intersects(q);
}

std::vector<int> SpatialIndex::query(const Rect& q) const {
  std::vector<int> out;
  if (q.isNull() || q.isInfinite() || std::isnan(q.width) || std::isnan(q.height)) return out;
  const CellRange range{clampedCellOf(q.minX()), clampedCellOf(q.minY()), clampedCellOf(q.maxX()),
                        clampedCellOf(q.maxY())};
  // Looking up this many cells would cost more than testing each rectangle once; the plain scan
  // gives the same ascending result.
  if (range.count() > scanCells) {
    for (qsizetype i = 0; i < bounds_.size(); ++i)
      if (indexed_[i] && bounds_[i].intersects(q)) out.push_back(int(i));
    return out;
  }
  std::vector<int> candidates = large_;
  for (std::int64_t x = range.x0; x <= range.x1; ++x) {
    for (std::int64_t y = range.y0; y <= range.y1; ++y) {
      const auto it = buckets_.find(key(x, y));
      if (it != buckets_.end()) candidates.insert(candidates.end(), it->second.begin(), it->second.end());
    }
  }
  // A rectangle over several cells was gathered once per cell, so sorting brings its copies
  // together for unique to drop.
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  for (const int i : candidates)
    if (bounds_[i].intersects(q)) out.push_back(i);
  return out;
}

int SpatialIndex::bucketCount(int i) const {
  int n = 0;
  for (const auto& [cellKey, indexes] : buckets_) n += int(std::count(indexes.begin(), indexes.end(), i));
  return n;
}

namespace {

// An entity is anchored by its whole frame, so roads meet its edges. Any other kind shrinks to the
// centre of its display frame, where top and bottom are the same point.
Rect roadAnchor(const GraphItem& item, double zoom) {
  if (item.kind == GraphItem::Kind::entity) return item.frame;
  const Rect d = item.displayFrame(zoom);
  return Rect(d.midX(), d.midY(), 0, 0);
}

// The 17 points of the road from `parent` down to `child`, and their bounds.
void drawRoad(const GraphItem& parent, const GraphItem& child, double zoom, QList<Point>& curve, Rect& box) {
  const Rect p = roadAnchor(parent, zoom), c = roadAnchor(child, zoom);
  const Point s{p.midX(), p.maxY()}, e{c.midX(), c.minY()};
  // Both control points lie at the middle height, so the cubic curve leaves and arrives
  // vertically. At k = 8 the weights are 0.125, 0.375, 0.375 and 0.125, which gives the midpoint
  // between the two ends.
  const double m = (p.maxY() + c.minY()) / 2;
  const Point a{p.midX(), m}, b{c.midX(), m};
  curve.resize(17);
  box = Rect::null();
  for (int k = 0; k <= 16; ++k) {
    const double t = k * 0.0625, u = 1 - t;
    const double w0 = u * u * u, w1 = 3 * t * u * u, w2 = 3 * t * t * u, w3 = t * t * t;
    const Point pt{w0 * s.x + w1 * a.x + w2 * b.x + w3 * e.x, w0 * s.y + w1 * a.y + w2 * b.y + w3 * e.y};
    curve[k] = pt;
    box = box.united(Rect(pt.x, pt.y, 0.001, 0.001));
  }
}

}  // namespace

RoadIndex::RoadIndex(const QList<GraphItem>& items, double zoom) : zoom_(zoom) {
  QHash<QString, int> byId;
  byId.reserve(items.size());
  // When an id occurs twice, the first item with it is the parent that roads lead to.
  for (qsizetype i = 0; i < items.size(); ++i)
    if (!byId.contains(items[i].id)) byId.insert(items[i].id, int(i));
  for (qsizetype i = 0; i < items.size(); ++i) {
    const GraphItem& item = items[i];
    // The root hangs from nothing, even when some card's id is empty.
    if (item.parent.isEmpty()) continue;
    const auto parent = byId.constFind(item.parent);
    if (parent == byId.constEnd()) continue;
    QList<Point> curve;
    Rect box;
    drawRoad(items[*parent], item, zoom, curve, box);
    // Curves, bounds and ends grow together, so one road number is valid in all three and in
    // `index_`.
    curves_.append(std::move(curve));
    bounds_.append(box);
    ends_.emplace_back(int(i), *parent);
  }
  index_ = SpatialIndex(bounds_);
  // Which roads end at each item, to draw again only those of a moved one.
  start_.assign(std::size_t(items.size()) + 1, 0);
  // Counts go one slot ahead so that the running sum turns them into start offsets. For items 1
  // and 2 both hanging from item 0, the counts 0, 2, 1, 1 become 0, 2, 3, 4, and `touching_`
  // becomes 0, 1, 0, 1. An item that is its own parent is counted once.
  for (const auto& [child, parent] : ends_) {
    ++start_[std::size_t(child) + 1];
    if (parent != child) ++start_[std::size_t(parent) + 1];
  }
  for (std::size_t i = 1; i < start_.size(); ++i) start_[i] += start_[i - 1];
  touching_.resize(std::size_t(start_.back()));
  std::vector<int> fill(start_.begin(), start_.end() - 1);
  for (std::size_t r = 0; r < ends_.size(); ++r) {
    const auto [child, parent] = ends_[r];
    touching_[std::size_t(fill[std::size_t(child)]++)] = int(r);
    if (parent != child) touching_[std::size_t(fill[std::size_t(parent)]++)] = int(r);
  }
}

void RoadIndex::update(const QList<GraphItem>& items, double zoom, const std::vector<int>& moved) {
  // A default-made index has an empty `start_`, so its first update also lands here and builds
  // everything.
  if (std::size_t(items.size()) + 1 != start_.size()) {
    *this = RoadIndex(items, zoom);
    return;
  }
  // One flag per road, so a road with both ends moved is drawn only once.
  std::vector<bool> redraw(ends_.size(), false);
  bool any = false;
  for (const int i : moved) {
    if (i < 0 || std::size_t(i) + 1 >= start_.size()) continue;
    for (int k = start_[std::size_t(i)]; k < start_[std::size_t(i) + 1]; ++k)
      redraw[std::size_t(touching_[std::size_t(k)])] = any = true;
  }
  // A header's anchor follows the zoom.
  if (zoom != zoom_)
    for (std::size_t r = 0; r < ends_.size(); ++r)
      if (items[ends_[r].first].kind != GraphItem::Kind::entity ||
          items[ends_[r].second].kind != GraphItem::Kind::entity)
        redraw[r] = any = true;
  // Set before the early return, since the zoom is part of the comparison even when no road needed
  // drawing.
  zoom_ = zoom;
  if (!any) return;
  for (std::size_t r = 0; r < ends_.size(); ++r) {
    if (!redraw[r]) continue;
    const auto [child, parent] = ends_[r];
    Rect box;
    drawRoad(items[parent], items[child], zoom, curves_[qsizetype(r)], box);
    bounds_[qsizetype(r)] = box;
    index_.move(int(r), box);
  }
}

bool RoadIndex::blocks(Point p, double radius) const {
  // A radius of 10 reaches 48 units with the margin. The query uses the square around that disc,
  // so its hits still need the exact tests below.
  const double r = radius + margin;
  const double r2 = r * r;
  for (const int i : index_.query(Rect(p.x - r, p.y - r, 2 * r, 2 * r))) {
    const Rect& b = bounds_[i];
    // The distance to the nearest point of the road's box rules out most far roads before their 16
    // segments are walked.
    const double bx = p.x - std::clamp(p.x, b.minX(), b.maxX());
    const double by = p.y - std::clamp(p.y, b.minY(), b.maxY());
    if (!(bx * bx + by * by < r2)) continue;
    const QList<Point>& curve = curves_[i];
    for (qsizetype k = 0; k + 1 < curve.size(); ++k) {
      const Point v = curve[k], w = curve[k + 1];
      const double dx = w.x - v.x, dy = w.y - v.y;
      const double len2 = dx * dx + dy * dy;
      double u = 0;
      // Projects the centre onto the segment and keeps the result between its ends; two equal
      // points leave `u` at 0, which avoids a division by zero.
      if (len2 > 0) u = std::clamp(((p.x - v.x) * dx + (p.y - v.y) * dy) / len2, 0.0, 1.0);
      const double ex = v.x + u * dx - p.x, ey = v.y + u * dy - p.y;
      // Strictly less: a road at exactly the full reach does not block.
      if (ex * ex + ey * ey < r2) return true;
    }
  }
  return false;
}

}  // namespace sylvarin
