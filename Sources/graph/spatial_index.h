#pragma once

#include "graph/graph_item.h"

#include <QList>

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sylvarin {

// The rectangles of a fixed list that meet a query rectangle, found through a
// uniform grid of 512-unit cells. Built once; an entry can then be moved in
// place (a dragged card), touching only the cells it leaves and enters.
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
  // Whether `query(q)` finds rectangle `i`.
  bool meets(int i, const Rect& q) const;
  // Rectangle `i` becomes `r`: afterwards the index equals one built afresh
  // from the changed list.
  void move(int i, const Rect& r);

  const QList<Rect>& bounds() const { return bounds_; }
  const std::vector<int>& large() const { return large_; }
  // How many cells' buckets hold index `i` (for tests).
  int bucketCount(int i) const;

  friend bool operator==(const SpatialIndex&, const SpatialIndex&) = default;

 private:
  void insert(int i);
  void erase(int i);

  QList<Rect> bounds_;
  // Whether each rectangle takes part: null and infinite ones, and ones whose
  // cells lie beyond the grid's 32-bit coordinates, never do.
  std::vector<bool> indexed_;
  // Each bucket and the large list ascending; no bucket is empty.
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

  // The same items with the frames of `moved` (indexes into `items`) changed,
  // seen at `zoom`: only the roads that end at a moved card, or at a header
  // when the zoom changed, are drawn again. The items must be those the index
  // was made from, in the same order, with the same ids and parents.
  // Afterwards the index equals one made afresh from `items` at `zoom`.
  void update(const QList<GraphItem>& items, double zoom, const std::vector<int>& moved);

  // Whether a disc of `radius` plus the road margin at `p` touches a road.
  bool blocks(Point p, double radius) const;

  const QList<QList<Point>>& curves() const { return curves_; }
  const QList<Rect>& bounds() const { return bounds_; }
  double zoom() const { return zoom_; }

  // The curves, their bounds and their index, compared (what a road is drawn
  // from is bookkeeping).
  friend bool operator==(const RoadIndex& a, const RoadIndex& b) {
    return a.zoom_ == b.zoom_ && a.curves_ == b.curves_ && a.bounds_ == b.bounds_ && a.index_ == b.index_;
  }

 private:
  QList<QList<Point>> curves_;
  QList<Rect> bounds_;
  SpatialIndex index_;
  double zoom_ = 0;
  // Road r runs from item ends_[r].second (the parent) to item ends_[r].first.
  std::vector<std::pair<int, int>> ends_;
  // The roads that end at item i: touching_[start_[i]] up to touching_[start_[i + 1]].
  std::vector<int> start_, touching_;
};

}  // namespace sylvarin
