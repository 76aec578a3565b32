#include "scene/straight_lines.h"

#include <QPainter>

#include <algorithm>
#include <cmath>
#include <vector>

namespace sylvarin {

bool fillStraightLines(QPainter& painter, const QPainterPath& path, const QTransform& toPainter, double width,
                       const QColor& color, const QRectF& cull) {
  if (color.alpha() != 255 || painter.opacity() < 1 ||
      painter.compositionMode() != QPainter::CompositionMode_SourceOver ||
      painter.testRenderHint(QPainter::Antialiasing))
    return false;
  const QTransform device = painter.deviceTransform();
  if (device.type() > QTransform::TxScale || device.m11() <= 0 || device.m11() != device.m22()) return false;
  const QTransform toDevice = toPainter * device;
  if (toDevice.type() > QTransform::TxScale) return false;
  const int n = path.elementCount();
  if (n == 0 || n % 2 != 0) return false;
  const double w = width * device.m11();
  const QRectF c = device.mapRect(cull);
  // The whole device pixels of what is drawn.
  const double left = std::floor(c.left()), right = std::ceil(c.right());
  const double top = std::floor(c.top()), bottom = std::ceil(c.bottom());
  constexpr double epsilon = 1e-6;
  auto whole = [](double v) { return std::abs(v - std::round(v)) < epsilon; };
  // The pixels across a line at `at`: a pen of one device pixel (the raster
  // engine's thin-line path) sets the one from `at` on, a wider one (its
  // stroker) those whose centres it covers, unambiguous when its edges lie
  // on pixel edges.
  auto across = [&](double at, double& from, double& to) {
    if (std::abs(w - 1) < epsilon) {
      if (!whole(at)) return false;
      from = std::round(at);
      to = from + 1;
      return true;
    }
    if (w < 1 || !whole(at - w / 2) || !whole(at + w / 2)) return false;
    from = std::round(at - w / 2);
    to = std::round(at + w / 2);
    return true;
  };
  std::vector<QRectF> rects;
  rects.reserve(std::size_t(n / 2));
  for (int k = 0; k < n; k += 2) {
    const QPainterPath::Element a = path.elementAt(k), b = path.elementAt(k + 1);
    if (!a.isMoveTo() || !b.isLineTo()) return false;
    const QPointF p = toDevice.map(QPointF(a)), q = toDevice.map(QPointF(b));
    const bool upright = p.x() == q.x(), level = p.y() == q.y();
    if (upright == level) return false;  // slanted, or a point
    const double at = upright ? p.x() : p.y();
    const double lo = upright ? std::min(p.y(), q.y()) : std::min(p.x(), q.x());
    const double hi = upright ? std::max(p.y(), q.y()) : std::max(p.x(), q.x());
    const double across0 = upright ? left : top, across1 = upright ? right : bottom;
    const double along0 = upright ? top : left, along1 = upright ? bottom : right;
    // Nothing of it, caps and all, reaches what is drawn.
    if (at + w / 2 + 1 < across0 || at - w / 2 - 1 > across1 || hi + w / 2 + 1 < along0 || lo - w / 2 - 1 > along1)
      continue;
    if (lo > along0 || hi < along1) return false;  // an end, and its cap, shows
    double from = 0, to = 0;
    if (!across(at, from, to)) return false;
    rects.push_back(upright ? QRectF(from, along0, to - from, along1 - along0)
                            : QRectF(along0, from, along1 - along0, to - from));
  }
  // Back into the painter's coordinates: the raster engine rounds a rectangle
  // mapped to device pixels to whole ones, these very ones.
  const QTransform back = device.inverted();
  for (const QRectF& r : rects) painter.fillRect(back.mapRect(r), color);
  return true;
}

}  // namespace sylvarin
