#pragma once

#include <QColor>
#include <QPainterPath>
#include <QRectF>
#include <QTransform>

class QPainter;

namespace sylvarin {

// Draws `path`, mapped by `toPainter` into the painter's coordinates, as the
// stroke of an aliased, round-capped pen `width` wide there (in the
// painter's coordinates) in an opaque `color` would, when every subpath is
// one level or upright segment (the graph's grid): as rectangles of the
// pixels the stroker would set, for a fraction of its cost. It does so only
// where those pixels are certain: a pen one device pixel wide on a whole
// pixel, or wider with both edges on pixel edges, every end (where a cap
// lies) outside `cull`, a painter that maps by scale and translation alone
// and lays colour over at full opacity. Otherwise it draws nothing and says
// false. Whatever lies outside `cull` may differ from the stroker's.
bool fillStraightLines(QPainter& painter, const QPainterPath& path, const QTransform& toPainter, double width,
                       const QColor& color, const QRectF& cull);

}  // namespace sylvarin
