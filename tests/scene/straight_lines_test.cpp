#include "scene/straight_lines.h"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace sylvarin {
namespace {

constexpr QRgb paper = 0xffffffff;
const QColor ink(238, 233, 237);

// A view of `size` points at `dpr` painted white, then by `draw`.
QImage paint(QSizeF size, double dpr, const std::function<void(QPainter&)>& draw) {
  QImage out(QSize(int(std::ceil(size.width() * dpr)), int(std::ceil(size.height() * dpr))),
             QImage::Format_ARGB32_Premultiplied);
  out.setDevicePixelRatio(dpr);
  out.fill(paper);
  QPainter p(&out);
  draw(p);
  return out;
}

// What the raster engine's stroker sets for the path (as the renderer draws
// a shape that is not straight lines).
void stroke(QPainter& p, const QPainterPath& path, const QTransform& toPainter, double width, QColor color) {
  p.setRenderHint(QPainter::Antialiasing, false);
  p.setPen(QPen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  p.drawPath(toPainter.map(path));
}

// Device pixels of `cull` that differ between two pictures.
int differing(const QImage& a, const QImage& b, const QRectF& cull, double dpr) {
  const QRect pixels = QRectF(cull.topLeft() * dpr, cull.size() * dpr).toAlignedRect().intersected(a.rect());
  int count = 0;
  for (int y = pixels.top(); y <= pixels.bottom(); ++y)
    for (int x = pixels.left(); x <= pixels.right(); ++x) count += a.pixel(x, y) != b.pixel(x, y);
  return count;
}

// The graph's grid: lines every 24 points from edge to edge of the view.
QPainterPath grid(QSizeF size, double first = 0, double every = 24) {
  QPainterPath path;
  for (double x = first; x <= size.width(); x += every) {
    path.moveTo(x, 0);
    path.lineTo(x, size.height());
  }
  for (double y = first; y <= size.height(); y += every) {
    path.moveTo(0, y);
    path.lineTo(size.width(), y);
  }
  return path;
}

// Filled where certain, the pixels are the stroker's, whatever the ratio, pen
// and view (the view's own coordinates are y-up, as the renderer maps them).
TEST(StraightLines, FillsTheStrokersPixelsWhereCertainAndNothingElse) {
  struct Row {
    double dpr, width, first, every;
    QSizeF size;
    QRectF cull;  // empty: the whole view
    bool filled;
  } rows[] = {
      {1, 1, 0, 24, QSizeF(301, 201), {}, true},
      {2, 1, 0, 24, QSizeF(301, 201), {}, true},
      {2, 0.5, 0, 24, QSizeF(301, 201), {}, true},
      {1, 2, 0, 24, QSizeF(301, 201), {}, true},
      {2, 2, 0, 24, QSizeF(301, 201), {}, true},
      {2, 1, 0, 24, QSizeF(301, 201), QRectF(37, 19, 128, 128), true},  // a tile's part of the view
      {1.25, 1, 0, 24, QSizeF(301, 201), {}, false},  // edges between pixels
      {1.5, 1, 0, 24, QSizeF(301, 201), {}, false},
      {3, 1, 0, 24, QSizeF(301, 201), {}, false},
      {2, 1.5, 0, 24, QSizeF(301, 201), {}, false},
      {1, 0.5, 0, 24, QSizeF(301, 201), {}, false},  // thinner than a pixel
      {1, 1, 3.3, 17.7, QSizeF(301, 201), {}, false},  // off whole pixels
      {2, 1, 0, 24, QSizeF(301.3, 201), {}, false},  // the lines end inside the last pixel
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << "dpr " << row.dpr << ", width " << row.width << ", from " << row.first);
    const QPainterPath path = grid(row.size, row.first, row.every);
    const QTransform flip(1, 0, 0, -1, 0, row.size.height());
    const QRectF cull = row.cull.isEmpty() ? QRectF(QPointF(0, 0), row.size) : row.cull;
    const QImage straight = paint(row.size, row.dpr, [&](QPainter& p) { stroke(p, path, flip, row.width, ink); });
    bool filled = false;
    const QImage fast = paint(row.size, row.dpr, [&](QPainter& p) {
      filled = fillStraightLines(p, path, flip, row.width, ink, cull);
    });
    EXPECT_EQ(filled, row.filled);
    if (filled)
      EXPECT_EQ(differing(straight, fast, cull, row.dpr), 0);
    else
      EXPECT_EQ(differing(fast, paint(row.size, row.dpr, [](QPainter&) {}), QRectF(QPointF(0, 0), row.size), row.dpr),
                0)
          << "drew something";
  }
}

// What it leaves to the stroker: an end in view, a slanted or curved line, a
// translucent pen, antialiasing, a turned painter.
TEST(StraightLines, LeavesEverythingElseToTheStroker) {
  const QSizeF size(100, 80);
  const QRectF cull(QPointF(0, 0), size);
  struct Row {
    const char* what;
    std::function<void(QPainterPath&)> path;
    QColor color;
    std::function<void(QPainter&)> painter;
  } rows[] = {
      {"an end in view", [](QPainterPath& p) { p.moveTo(10, 0), p.lineTo(10, 40); }, ink, nullptr},
      {"slanted", [](QPainterPath& p) { p.moveTo(0, 0), p.lineTo(100, 80); }, ink, nullptr},
      {"curved", [](QPainterPath& p) { p.moveTo(0, 0), p.quadTo(50, 90, 100, 0); }, ink, nullptr},
      {"a polyline", [](QPainterPath& p) { p.moveTo(10, 0), p.lineTo(10, 80), p.lineTo(20, 80); }, ink, nullptr},
      {"translucent", [](QPainterPath& p) { p.moveTo(10, 0), p.lineTo(10, 80); }, QColor(0, 0, 0, 128), nullptr},
      {"antialiased", [](QPainterPath& p) { p.moveTo(10, 0), p.lineTo(10, 80); }, ink,
       [](QPainter& p) { p.setRenderHint(QPainter::Antialiasing); }},
      {"turned", [](QPainterPath& p) { p.moveTo(10, 0), p.lineTo(10, 80); }, ink, [](QPainter& p) { p.rotate(90); }},
      {"faded", [](QPainterPath& p) { p.moveTo(10, 0), p.lineTo(10, 80); }, ink, [](QPainter& p) { p.setOpacity(0.5); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    QPainterPath path;
    row.path(path);
    bool filled = true;
    const QImage out = paint(size, 2, [&](QPainter& p) {
      if (row.painter) row.painter(p);
      filled = fillStraightLines(p, path, QTransform(), 1, row.color, cull);
    });
    EXPECT_FALSE(filled);
    EXPECT_EQ(differing(out, paint(size, 2, [](QPainter&) {}), cull, 2), 0) << "drew something";
  }
  // Lines wholly outside what is drawn are no reason to give up.
  QPainterPath outside = grid(size);
  outside.moveTo(300, 0);
  outside.lineTo(300, 40);
  bool filled = false;
  paint(size, 2, [&](QPainter& p) { filled = fillStraightLines(p, outside, QTransform(), 1, ink, cull); });
  EXPECT_TRUE(filled);
}

}  // namespace
}  // namespace sylvarin
