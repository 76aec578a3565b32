#include "scene/upright_strokes.h"

#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace sylvarin {

QList<QPolygonF> layUprightStrokes(QPainter& painter, const QList<QPolygonF>& lines, double width, const QColor& color,
                                   const QRectF& area) {
  const QTransform d = painter.deviceTransform();
  if (lines.isEmpty() || !(width > 0) || !painter.testRenderHint(QPainter::Antialiasing) ||
      d.type() > QTransform::TxScale || !(d.m11() > 0) || d.m11() != d.m22())
    return lines;
  const double scale = d.m11(), ox = d.dx(), oy = d.dy();
  const double half = width * scale / 2;
  // Lines of a pixel or less the raster engine draws on a fast path of its
  // own; only wider ones go through its outlines.
  if (half <= 0.5) return lines;
  const QRectF pixels(area.x() * scale + ox, area.y() * scale + oy, area.width() * scale, area.height() * scale);
  const int r0 = int(std::floor(pixels.top())), r1 = int(std::ceil(pixels.bottom()));
  const int c0 = int(std::floor(pixels.left())) - 1, c1 = int(std::ceil(pixels.right())) + 1;
  if (r1 <= r0 || c1 <= c0 || double(r1 - r0) * double(c1 - c0) > 64e6) return lines;
  const int rows = r1 - r0;
  // Spans by row: the left and right ends, in pixels.
  std::vector<std::vector<std::pair<float, float>>> spans(static_cast<std::size_t>(rows));
  const auto span = [&](int row, double left, double right) {
    if (row < r0 || row >= r1 || right < c0 || left > c1) return;
    spans[std::size_t(row - r0)].emplace_back(float(left), float(right));
  };
  // A round end: the disc's chord on each row it reaches.
  const auto cap = [&](QPointF p) {
    for (int r = int(std::floor(p.y() - half)); r <= int(std::ceil(p.y() + half)); ++r) {
      const double dy = r + 0.5 - p.y();
      if (std::abs(dy) >= half) continue;
      const double w = std::sqrt(half * half - dy * dy);
      span(r, p.x() - w, p.x() + w);
    }
  };
  QList<QPolygonF> rest;
  bool laid = false;
  for (const QPolygonF& line : lines) {
    QPolygonF open;
    const auto flush = [&] {
      if (open.size() >= 2) rest.append(open);
      open.clear();
    };
    for (int i = 1; i < line.size(); ++i) {
      const QPointF a(line[i - 1].x() * scale + ox, line[i - 1].y() * scale + oy);
      const QPointF b(line[i].x() * scale + ox, line[i].y() * scale + oy);
      const double dx = b.x() - a.x(), dy = b.y() - a.y();
      // Upright within half a pixel a row: each row's cut through the stroke
      // is then its middle's x widened by the slant, to well within a pixel's
      // coverage step.
      if (std::abs(dy) < 1 || std::abs(dx) > 0.5 * std::abs(dy)) {
        if (open.isEmpty()) open.append(line[i - 1]);
        open.append(line[i]);
        continue;
      }
      flush();
      laid = true;
      const double slope = dx / dy, widen = half * std::sqrt(1 + slope * slope);
      const double top = std::min(a.y(), b.y()), bottom = std::max(a.y(), b.y());
      // Rows whose middles lie in [top, bottom): a joint's row belongs to one
      // segment.
      for (int r = int(std::ceil(top - 0.5)); r + 0.5 < bottom; ++r) {
        const double x = a.x() + (r + 0.5 - a.y()) * slope;
        span(r, x - widen, x + widen);
      }
      // The line's round ends (its joints with the rest are the rest's
      // round ends, stroked with it).
      if (i == 1) cap(a);
      if (i == line.size() - 1) cap(b);
    }
    flush();
  }
  if (!laid) return lines;
  // Merged within each row at a sixteenth of a pixel (ends counted in and
  // out along the row), as rows of rectangles that never overlap.
  constexpr int steps = 16;
  const int cells = (c1 - c0) * steps;
  std::vector<int> count(std::size_t(cells) + 1);
  QPainterPath path;
  for (int k = 0; k < rows; ++k) {
    const auto& row = spans[std::size_t(k)];
    if (row.empty()) continue;
    std::fill(count.begin(), count.end(), 0);
    for (const auto& [left, right] : row) {
      const int from = int(std::clamp((double(left) - c0) * steps + 0.5, 0.0, double(cells)));
      const int to = int(std::clamp((double(right) - c0) * steps + 0.5, 0.0, double(cells)));
      if (from >= to) continue;
      ++count[std::size_t(from)];
      --count[std::size_t(to)];
    }
    int depth = 0, opened = 0;
    for (int i = 0; i <= cells; ++i) {
      const int was = depth;
      depth += count[std::size_t(i)];
      if (was == 0 && depth > 0) opened = i;
      if (was > 0 && depth == 0) {
        const double left = c0 + double(opened) / steps, right = c0 + double(i) / steps;
        path.addRect(QRectF((left - ox) / scale, (r0 + k - oy) / scale, (right - left) / scale, 1 / scale));
      }
    }
  }
  painter.save();
  painter.setPen(Qt::NoPen);
  painter.setBrush(color);
  painter.drawPath(path);
  painter.restore();
  return rest;
}

}  // namespace sylvarin
