/*
 * Scatters trees over a fixed grid of cells so that a cell yields the same tree whenever it is
 * visited. trees() turns the camera and view into a range of cells, asks sampling() for the tile
 * size and the number of slots to visit, and derives each tree's place, radius, variant and phase
 * from hash() of its cell. Trees are not stored; the one shared state is the table of samplings,
 * guarded by cacheMutex.
 */
#include "graph/forest_geometry.h"

#include <QHash>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>
#include <optional>
#include <vector>

namespace sylvarin::ForestGeometry {

namespace {

std::mutex cacheMutex;
// The table does no locking of its own: hold cacheMutex for as long as the returned reference or
// an iterator into it is in use.
QHash<std::pair<int, int>, Sampling>& cache() {
  static QHash<std::pair<int, int>, Sampling> entries;
  return entries;
}

// A floor that fits a 32-bit cell coordinate, else nothing.
std::optional<std::int64_t> cellFloor(double v) {
  const double f = std::floor(v);
  // Written as a negated range test so that NaN, which fails both comparisons, is turned away
  // before the cast.
  if (!(f >= double(INT32_MIN) && f <= double(INT32_MAX))) return std::nullopt;
  return std::int64_t(f);
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // Division truncates towards zero, so -1 / 8 gives 0; the step down makes it -1. Without it,
  // tiles at negative coordinates would be skipped.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// For each phase of a window of `length` cells against tiles of `tile`, how
// many times each slot's column (or row) falls inside it.
std::vector<std::vector<std::int64_t>> counts(std::int64_t length, std::int64_t tile, const std::vector<std::int64_t>& coordinates) {
  const std::int64_t q = length / tile, m = length % tile;
  std::vector<std::int64_t> phases{0};
  for (const std::int64_t d : coordinates) {
    // A slot's count changes only where it drops out at the window's start (d + 1) or comes in at
    // its end (d - m + 1), so these phases and 0 stand for all the others.
    phases.push_back((d + 1) % tile);
    phases.push_back((d - m + 1 + tile) % tile);
  }
  std::sort(phases.begin(), phases.end());
  phases.erase(std::unique(phases.begin(), phases.end()), phases.end());
  std::vector<std::vector<std::int64_t>> out;
  out.reserve(phases.size());
  for (const std::int64_t p : phases) {
    std::vector<std::int64_t> perSlot;
    perSlot.reserve(coordinates.size());
    // With length 20 and tile 8, q is 2 and m is 4: at phase 0, column 3 falls inside three times
    // (3, 11, 19) and column 5 twice (5, 13).
    for (const std::int64_t d : coordinates) perSlot.push_back((d - p + tile) % tile < m ? q + 1 : q);
    out.push_back(std::move(perSlot));
  }
  return out;
}

Sampling computeSampling(int columns, int rows) {
  // The tile doubles until one slot per tile fits the budget: 240 by 240 cells make 30 * 30 = 900
  // tiles and keep 8, while 241 by 240 make 930 and move on to 16.
  std::int64_t tile = 8;
  auto ceilDiv = [](std::int64_t a, std::int64_t b) { return a <= 0 ? -((-a) / b) : (a + b - 1) / b; };
  while (ceilDiv(columns, tile) * ceilDiv(rows, tile) > budget) tile *= 2;
  std::vector<std::int64_t> xs, ys;
  for (const auto& [sx, sy] : slotPositions()) {
    xs.push_back(sx * tile / 8);
    ys.push_back(sy * tile / 8);
  }
  const auto cx = counts(columns, tile, xs), cy = counts(rows, tile, ys);
  // One running total per pair of phases. Slots are added in order until the worst alignment
  // passes the budget, so the limit holds wherever the window lies.
  std::vector<std::int64_t> totals(cx.size() * cy.size(), 0);
  int used = 64;
  for (int i = 0; i < 64; ++i) {
    std::int64_t largest = 0;
    for (std::size_t a = 0; a < cx.size(); ++a) {
      const std::int64_t countX = cx[a][i];
      for (std::size_t b = 0; b < cy.size(); ++b) {
        std::int64_t& total = totals[a * cy.size() + b];
        total += countX * cy[b][i];
        largest = std::max(largest, total);
      }
    }
    if (largest > budget) {
      used = i;
      break;
    }
  }
  return {int(tile), used};
}

}  // namespace

double hash(std::int64_t column, std::int64_t row, Stream stream) {
  // The casts wrap negative coordinates modulo 2^32, and unsigned arithmetic keeps the overflow
  // below well defined.
  const std::uint32_t n = std::uint32_t(column), o = std::uint32_t(row);
  const std::uint32_t p = (n * 374761393u) ^ (o * 668265263u);
  std::uint32_t v = p ^ std::uint32_t(stream);
  v ^= v >> 13;
  v *= 1274126177u;
  v ^= v >> 16;
  return double(v) / 4294967296.0;
}

const std::array<std::pair<int, int>, 64>& slotPositions() {
  static const std::array<std::pair<int, int>, 64> list = [] {
    constexpr std::pair<int, int> base[16] = {{0, 0}, {2, 2}, {2, 0}, {0, 2}, {1, 1}, {3, 3}, {3, 1}, {1, 3},
                                              {1, 0}, {3, 2}, {3, 0}, {1, 2}, {0, 1}, {2, 3}, {2, 1}, {0, 3}};
    constexpr std::pair<int, int> offsets[4] = {{0, 0}, {1, 1}, {1, 0}, {0, 1}};
    std::array<std::pair<int, int>, 64> out{};
    int k = 0;
    // The first 16 slots fall on even cells and the offsets then fill the gaps, so a short prefix
    // is already spread evenly: the first four are (0, 0), (4, 4), (4, 0) and (0, 4).
    for (const auto& [ox, oy] : offsets)
      for (const auto& [bx, by] : base) out[k++] = {2 * bx + ox, 2 * by + oy};
    return out;
  }();
  return list;
}

Sampling sampling(int columns, int rows) {
  const std::pair<int, int> key{columns, rows};
  {
    std::lock_guard lock(cacheMutex);
    const auto it = cache().constFind(key);
    if (it != cache().constEnd()) return *it;
  }
  // Computed without the lock, so two threads may both work out the same key; they insert equal
  // results.
  const Sampling result = computeSampling(columns, rows);
  std::lock_guard lock(cacheMutex);
  if (cache().size() > cacheLimit) cache().clear();
  cache().insert(key, result);
  return result;
}

int samplingCacheSize() {
  std::lock_guard lock(cacheMutex);
  return int(cache().size());
}

QList<Tree> trees(const Camera& camera, Size size, double overscan, const Blocked& blocked) {
  const double zoom = camera.zoom;
  if (!(size.width > 0) || !(size.height > 0) || !(zoom > 0)) return {};
  const Rect visible((-camera.x - overscan) / zoom - margin, (-camera.y - overscan) / zoom - margin,
                     (size.width + 2 * overscan) / zoom + 2 * margin, (size.height + 2 * overscan) / zoom + 2 * margin);
  // The window size leaves out the camera's position and the overscan, so panning at one zoom
  // keeps the same slots and trees do not come and go.
  const auto columns = cellFloor(std::ceil((size.width / zoom + 2 * margin) / cellSide) + 1);
  const auto rows = cellFloor(std::ceil((size.height / zoom + 2 * margin) / cellSide) + 1);
  const auto cx0 = cellFloor(visible.minX() / cellSide), cx1 = cellFloor(visible.maxX() / cellSide);
  const auto cy0 = cellFloor(visible.minY() / cellSide), cy1 = cellFloor(visible.maxY() / cellSide);
  if (!columns || !rows || !cx0 || !cx1 || !cy0 || !cy1) return {};
  const Sampling s = sampling(int(*columns), int(*rows));
  const std::int64_t tile = s.tile;
  const int used = std::min(64, s.slotCount);

  QList<Tree> out;
  for (std::int64_t ty = floorDiv(*cy0, tile); ty <= floorDiv(*cy1, tile); ++ty) {
    for (std::int64_t tx = floorDiv(*cx0, tile); tx <= floorDiv(*cx1, tile); ++tx) {
      for (int k = 0; k < used; ++k) {
        const auto [sx, sy] = slotPositions()[k];
        const std::int64_t n = tx * tile + sx * tile / 8, o = ty * tile + sy * tile / 8;
        // Tiles at the border reach past the visible range.
        if (n < *cx0 || n > *cx1 || o < *cy0 || o > *cy1) continue;
        if (hash(n, o, Stream::density) > 0.88) continue;
        const Point point{(double(n) + 0.15 + 0.7 * hash(n, o, Stream::jitterX)) * cellSide,
                          (double(o) + 0.15 + 0.7 * hash(n, o, Stream::jitterY)) * cellSide};
        // Radii run from 0.7 * 190 = 133 up to just under 1.25 * 190 = 237.5.
        const double radius = (hash(n, o, Stream::radius) * 0.55 + 0.7) * 190;
        if (blocked && blocked(point, radius)) continue;
        out.append(Tree{{n, o}, point, radius, int(hash(n, o, Stream::variant) * 8),
                        hash(n, o, Stream::phase) * std::numbers::pi * 2});
      }
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Tree& a, const Tree& b) { return a.point.y < b.point.y; });
  return out;
}

}  // namespace sylvarin::ForestGeometry
