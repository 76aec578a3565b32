#pragma once

#include <QColor>
#include <QList>
#include <QPainter>
#include <QPolygonF>
#include <QRectF>

namespace sylvarin {

// What laying strokes cost, counted rather than timed (for tests): the row
// spans worked out one by one, those passed over a band of rows at a time
// (within what the band's rows already cover), and the pictures laid.
struct UprightWork {
  qint64 rowSpans = 0;
  qint64 bandSpans = 0;
  int pictures = 0;
};

// Lays the nearly upright segments of round-capped, round-joined polyline
// strokes of `width` (the painter's units) within `area`, as the spans of
// pixel rows they cover, merged row by row, their coverage written into one
// picture laid over at once; returns the rest of the lines, to be stroked as
// usual. A bundle of overlapping roads (a lane's, all leaving their varrow
// together) stroked one by one costs the raster engine each road's outline;
// as spans it costs a pass over the pixels they reach. The painter must map
// to pixels by a uniform scale and a translation and draw antialiased, and
// the lines be wider than a pixel (thinner ones have the raster engine's own
// fast path); otherwise every line is returned.
QList<QPolygonF> layUprightStrokes(QPainter& painter, const QList<QPolygonF>& lines, double width, const QColor& color,
                                   const QRectF& area, UprightWork* work = nullptr);

}  // namespace sylvarin
