#pragma once

#include "graph/graph_item.h"

#include <QList>

#include <array>
#include <cstdint>
#include <functional>
#include <utility>

namespace sylvarin::ForestGeometry {

// Where the trees of the painted forest stand: one possible tree per 360-unit
// cell, placed by a hash of the cell, thinned when zoomed out by using only
// the first slots of each tile so that a view never holds more than about 900
// candidate cells.

struct CellId {
  std::int64_t column = 0;
  std::int64_t row = 0;
  friend bool operator==(const CellId&, const CellId&) = default;
};

struct Tree {
  CellId id;
  Point point;
  double radius = 0;
  int variant = 0;  // 0 … 7
  double phase = 0;  // radians in [0, 2π)
};

struct Sampling {
  int tile = 8;    // the side of a tile in cells: 8, 16, 32, …
  int slotCount = 64;  // how many of each tile's 64 slots are used ("slots" is a Qt keyword)
  friend bool operator==(const Sampling&, const Sampling&) = default;
};

inline constexpr double cellSide = 360;
inline constexpr double margin = 323;
inline constexpr int budget = 900;
inline constexpr int cacheLimit = 64;

// The streams of the cell hash, one per property of a tree.
enum class Stream : std::uint32_t {
  density = 0xab7e9a69,
  jitterX = 0x97e33ec2,
  jitterY = 0xe3d4de23,
  radius = 0x2fc67d84,
  variant = 0x7bb81ce5,
  phase = 0xc7a9bc46,
};

// A value in [0, 1) for the cell and stream; coordinates are taken modulo 2^32.
double hash(std::int64_t column, std::int64_t row, Stream stream);

// The 64 slot positions of an 8 by 8 block, in the order they are taken.
const std::array<std::pair<int, int>, 64>& slotPositions();

// The sampling of a visible window of `columns` by `rows` cells, cached by
// window size (the cache is emptied when it would pass 65 entries). Safe to
// call from any thread.
Sampling sampling(int columns, int rows);
int samplingCacheSize();  // for tests

using Blocked = std::function<bool(Point, double)>;

// The trees around a view of `size` at `camera`, `overscan` points beyond each
// edge, skipping those `blocked` refuses; sorted by y ascending (stable). An
// empty view, a zoom that is not above 0, or a camera so far out that its cells
// leave the integer range gives none.
QList<Tree> trees(const Camera& camera, Size size, double overscan, const Blocked& blocked);

}  // namespace sylvarin::ForestGeometry
