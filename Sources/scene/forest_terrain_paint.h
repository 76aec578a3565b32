#pragma once

#include "graph/graph_item.h"
#include "graph/spatial_index.h"

#include <QImage>
#include <QList>
#include <QPainter>
#include <QPainterPath>
#include <QString>

#include <array>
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

// One road: 17 samples along its curve, the path and its tight bounds.
struct Curve {
  Rect bounds;
  QList<Point> points;
  QPainterPath path;
};

// What the painting knows of the graph at one zoom.
struct Geometry {
  QList<Rect> rects;        // each item's display frame, in item order
  QList<Curve> curves;      // one road per item whose parent is listed
  SpatialIndex index;       // over rects
  SpatialIndex pathIndex;   // over the curves' bounds
  QList<QString> topology;  // id + U+0000 + parent, per item

  Geometry() = default;
  Geometry(const QList<GraphItem>& items, double zoom);

  // The display rects and topology keys a geometry at `zoom` would hold.
  static QList<Rect> rectsOf(const QList<GraphItem>& items, double zoom);
  static QList<QString> topologyOf(const QList<GraphItem>& items);

  // Whether a disc at (x, y) of radius r comes closer than r + 64 to a card or
  // than r + 38 to a road.
  bool blocked(double x, double y, double r) const;
};

QImage ground(bool sand);
double height(double x, double y);
QImage relief();
QImage shrub(int variant);

// Tiles `image`, stretched to `period` world units, over `rect`.
void fill(QPainter& painter, const QImage& image, const Rect& rect, double period);

// Tile (x, y) at `level` painted pixels per world unit: 516 × 516 pixels, the
// tile's 512 × 512 and a 2-pixel frame of ground beyond its edges.
QImage tile(int x, int y, double level, const Geometry& geometry, const Atlas& atlas);

}  // namespace sylvarin::ForestTerrainPaint
