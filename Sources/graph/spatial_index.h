#pragma once

#include "graph/graph_item.h"

#include <QList>

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace sylvarin {

// The rectangles of a fixed list that meet a query rectangle, found through a
// uniform grid of 512-unit cells. Built once, then only queried.
class SpatialIndex {
 public:
  static constexpr double cell = 512;
  // A rectangle over more cells than this is tested on every query instead of
  // filling thousands of buckets; a query over more than `scanCells` cells
  // scans the plain list.
  static constexpr double largeCells = 4096;
  static constexpr double scanCells = 16384;

  SpatialIndex() = default;
  explicit SpatialIndex(QList<Rect> rects);

  // The indexes of the rectangles that meet `q` (closed bounds), ascending,
  // each once; a null or infinite rectangle, or one beyond the grid's 32-bit
  // cell coordinates, is never found. A null or infinite query, or one whose size is not a number,
  // meets nothing.
  std::vector<int> query(const Rect& q) const;

  const QList<Rect>& bounds() const { return bounds_; }
  const std::vector<int>& large() const { return large_; }
  // How many cells' buckets hold index `i` (for tests).
  int bucketCount(int i) const;

 private:
  QList<Rect> bounds_;
  // Whether each rectangle takes part: null and infinite ones, and ones whose
  // cells lie beyond the grid's 32-bit coordinates, never do.
  std::vector<bool> indexed_;
  std::unordered_map<std::uint64_t, std::vector<int>> buckets_;
  std::vector<int> large_;
};

// The roads of the graph, one curve of 17 points from each card to the card it
// hangs from, and whether a disc touches one.
class RoadIndex {
 public:
  static constexpr double margin = 38;

  RoadIndex() = default;
  RoadIndex(const QList<GraphItem>& items, double zoom);

  // Whether a disc of `radius` plus the road margin at `p` touches a road.
  bool blocks(Point p, double radius) const;

  const QList<QList<Point>>& curves() const { return curves_; }
  const QList<Rect>& bounds() const { return bounds_; }

 private:
  QList<QList<Point>> curves_;
  QList<Rect> bounds_;
  SpatialIndex index_;
};

}  // namespace sylvarin
