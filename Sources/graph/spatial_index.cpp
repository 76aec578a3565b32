#include "graph/spatial_index.h"

#include <QHash>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace sylvarin {

namespace {

struct CellRange {
  std::int64_t x0, y0, x1, y1;
  double count() const { return double(x1 - x0 + 1) * double(y1 - y0 + 1); }
};

constexpr double lowestCell = double(std::numeric_limits<std::int32_t>::min());
constexpr double highestCell = double(std::numeric_limits<std::int32_t>::max());

// A cell coordinate that fits the grid's 32-bit keys; nothing for one that
// does not (or is not a number).
std::optional<std::int64_t> cellOf(double v) {
  const double c = std::floor(v / SpatialIndex::cell);
  if (!(c >= lowestCell && c <= highestCell)) return std::nullopt;
  return std::int64_t(c);
}

// The same, clamped to the grid: a query reaching past it covers its edge.
std::int64_t clampedCellOf(double v) {
  const double c = std::floor(v / SpatialIndex::cell);
  if (std::isnan(c)) return 0;
  return std::int64_t(std::clamp(c, lowestCell, highestCell));
}

std::uint64_t key(std::int64_t x, std::int64_t y) {
  return (std::uint64_t(std::uint32_t(std::int32_t(x))) << 32) | std::uint32_t(std::int32_t(y));
}

}  // namespace

SpatialIndex::SpatialIndex(QList<Rect> rects) : bounds_(std::move(rects)), indexed_(bounds_.size(), false) {
  for (qsizetype i = 0; i < bounds_.size(); ++i) {
    const Rect& r = bounds_[i];
    if (r.isNull() || r.isInfinite()) continue;
    const auto x0 = cellOf(r.minX()), y0 = cellOf(r.minY()), x1 = cellOf(r.maxX()), y1 = cellOf(r.maxY());
    // Beyond any graph: skipped like a null rectangle.
    if (!x0 || !y0 || !x1 || !y1) continue;
    const CellRange range{*x0, *y0, *x1, *y1};
    indexed_[i] = true;
    if (range.count() > largeCells) {
      large_.push_back(int(i));
      continue;
    }
    for (std::int64_t x = range.x0; x <= range.x1; ++x)
      for (std::int64_t y = range.y0; y <= range.y1; ++y) buckets_[key(x, y)].push_back(int(i));
  }
}

std::vector<int> SpatialIndex::query(const Rect& q) const {
  std::vector<int> out;
  if (q.isNull() || q.isInfinite() || std::isnan(q.width) || std::isnan(q.height)) return out;
  const CellRange range{clampedCellOf(q.minX()), clampedCellOf(q.minY()), clampedCellOf(q.maxX()),
                        clampedCellOf(q.maxY())};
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

RoadIndex::RoadIndex(const QList<GraphItem>& items, double zoom) {
  QHash<QString, const GraphItem*> byId;
  for (const GraphItem& item : items)
    if (!byId.contains(item.id)) byId.insert(item.id, &item);
  auto anchor = [zoom](const GraphItem& item) {
    if (item.kind == GraphItem::Kind::entity) return item.frame;
    const Rect d = item.displayFrame(zoom);
    return Rect(d.midX(), d.midY(), 0, 0);
  };
  for (const GraphItem& item : items) {
    // The root hangs from nothing, even when some card's id is empty.
    if (item.parent.isEmpty()) continue;
    const auto parent = byId.constFind(item.parent);
    if (parent == byId.constEnd()) continue;
    const Rect p = anchor(**parent), c = anchor(item);
    const Point s{p.midX(), p.maxY()}, e{c.midX(), c.minY()};
    const double m = (p.maxY() + c.minY()) / 2;
    const Point a{p.midX(), m}, b{c.midX(), m};
    QList<Point> curve;
    curve.reserve(17);
    Rect box = Rect::null();
    for (int k = 0; k <= 16; ++k) {
      const double t = k * 0.0625, u = 1 - t;
      const double w0 = u * u * u, w1 = 3 * t * u * u, w2 = 3 * t * t * u, w3 = t * t * t;
      const Point pt{w0 * s.x + w1 * a.x + w2 * b.x + w3 * e.x, w0 * s.y + w1 * a.y + w2 * b.y + w3 * e.y};
      curve.append(pt);
      box = box.united(Rect(pt.x, pt.y, 0.001, 0.001));
    }
    curves_.append(std::move(curve));
    bounds_.append(box);
  }
  index_ = SpatialIndex(bounds_);
}

bool RoadIndex::blocks(Point p, double radius) const {
  const double r = radius + margin;
  const double r2 = r * r;
  for (const int i : index_.query(Rect(p.x - r, p.y - r, 2 * r, 2 * r))) {
    const Rect& b = bounds_[i];
    const double bx = p.x - std::clamp(p.x, b.minX(), b.maxX());
    const double by = p.y - std::clamp(p.y, b.minY(), b.maxY());
    if (!(bx * bx + by * by < r2)) continue;
    const QList<Point>& curve = curves_[i];
    for (qsizetype k = 0; k + 1 < curve.size(); ++k) {
      const Point v = curve[k], w = curve[k + 1];
      const double dx = w.x - v.x, dy = w.y - v.y;
      const double len2 = dx * dx + dy * dy;
      double u = 0;
      if (len2 > 0) u = std::clamp(((p.x - v.x) * dx + (p.y - v.y) * dy) / len2, 0.0, 1.0);
      const double ex = v.x + u * dx - p.x, ey = v.y + u * dy - p.y;
      if (ex * ex + ey * ey < r2) return true;
    }
  }
  return false;
}

}  // namespace sylvarin
