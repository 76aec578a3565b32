#pragma once

#include "graph/graph_item.h"
#include "graph/spatial_index.h"

#include <QImage>
#include <QList>
#include <QPainter>
#include <QPainterPath>
#include <QString>

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace sylvarin::ForestTerrainPaint {

// The forest ground, painted procedurally: every random-looking choice comes
// from forestHash, so a tile painted twice, or at another level, shows the
// same ground. Pure functions of values; any thread.

// The ground images, painted once and then only tiled.
struct Atlas {
  QImage grass;                  // 1024 × 1024, seamless
  QImage sand;                   // 1024 × 1024, seamless
  QImage relief;                 // 256 × 256; one pixel covers 32 × 32 world units
  std::array<QImage, 8> shrubs;  // 160 × 112 each

  // Builds every member (about 9 MB of pixels).
  static Atlas build();
};

// One road: 17 samples along its curve, the path and its tight bounds, and
// the curve's four control points (start, the two handles, end).
struct Curve {
  Rect bounds;
  QList<Point> points;
  QPainterPath path;
  std::array<Point, 4> control{};
};

// One of the sixteen pieces of a road between two of its samples.
struct Piece {
  int curve = 0;
  int k = 0;  // from sample k to sample k + 1
};

// The work one tile's painting took (what the tests bound, whatever the
// machine's speed).
struct TileWork {
  int clearingFills = 0;            // shapes filled for the sand clearings
  int roads = 0;                    // roads passing near the tile
  int pieces = 0;                   // road sections stroked one by one
  int rowed = 0;                    // road sections laid as row spans
  std::int64_t rowSpans = 0;        // row spans those sections made
  std::int64_t curveSteps = 0;      // solver steps finding the middles of those spans
  std::int64_t mergeSteps = 0;      // cells and spans visited merging the spans, all bands
  std::int64_t laidRects = 0;       // rectangles the merged spans were filled as, all bands
  std::int64_t chordTests = 0;      // road chords measured for the ground cover
};

// What the painting knows of the graph at one zoom.
struct Geometry {
  QList<Rect> rects;        // each item's display frame, in item order
  QList<Curve> curves;      // one road per item whose parent is listed
  SpatialIndex index;       // over rects
  SpatialIndex pathIndex;   // over the curves' bounds
  // The roads by where their paths run: each road's sixteen pieces, indexed
  // by the box of each piece's own control points (which holds the piece).
  // A road's box spans its whole fan (a deep card's road spans its lane from
  // the header down), so a query by boxes finds every road of a lane near
  // its top; by pieces it finds those that pass.
  QList<Piece> pieces;
  SpatialIndex pieceIndex;
  QList<QString> topology;  // id + U+0000 + parent, per item

  Geometry() = default;
  Geometry(const QList<GraphItem>& items, double zoom);

  // The display rects and topology keys a geometry at `zoom` would hold.
  static QList<Rect> rectsOf(const QList<GraphItem>& items, double zoom);
  static QList<QString> topologyOf(const QList<GraphItem>& items);

  // Whether a disc at (x, y) of radius r comes closer than r + 64 to a card or
  // than r + 38 to a road (`tests`, when given, counts the road chords
  // measured).
  bool blocked(double x, double y, double r, std::int64_t* tests = nullptr) const;

  // The roads whose paths come near `area`, each once, ascending, with the
  // ranges of their pieces that do (first and last piece, inclusive, in
  // order).
  struct Near {
    int curve;
    QList<std::pair<int, int>> runs;
  };
  QList<Near> roadsNear(const Rect& area) const;
};

QImage ground(bool sand);
double height(double x, double y);
QImage relief();
QImage shrub(int variant);

// Tiles `image`, stretched to `period` world units, over `rect`.
void fill(QPainter& painter, const QImage& image, const Rect& rect, double period);

// The part of a road's cubic between parameters t0 and t1 (0 ≤ t0 < t1 ≤ 1):
// the same curve, as one cubic of its own.
std::array<Point, 4> section(const std::array<Point, 4>& control, double t0, double t1);

// The sand clearings round the cards and along the roads near the painted
// square P (world units, 516 pixels a side; the painter already maps world
// units to the tile's pixels), in their three bands. The roads that run
// nearly upright and straight across the tile are laid together, row by
// row, in one fill a band.
void clearings(QPainter& painter, const Rect& P, const Geometry& geometry, const Atlas& atlas,
               TileWork* work = nullptr);

// Tile (x, y) at `level` painted pixels per world unit: 516 × 516 pixels, the
// tile's 512 × 512 and a 2-pixel frame of ground beyond its edges.
QImage tile(int x, int y, double level, const Geometry& geometry, const Atlas& atlas, TileWork* work = nullptr);

}  // namespace sylvarin::ForestTerrainPaint
