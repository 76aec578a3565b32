#include "scene/upright_strokes.h"

#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <gtest/gtest.h>

#include <cmath>

namespace sylvarin {
namespace {

// A lane's roads as the renderer meets them: a bundle of polylines leaving
// one point and fanning out slowly downwards, and a few that run level.
QList<QPolygonF> bundle() {
  QList<QPolygonF> lines;
  for (int k = 0; k < 300; ++k) {
    QPolygonF line;
    const double spread = (k % 30) * 1.7, depth = 40 + k * 3.1;
    for (int i = 0; i <= 32; ++i) {
      const double t = i / 32.0, g = 3 * t * t - 2 * t * t * t;
      line.append(QPointF(60 + spread * g, -20 + depth * (1.5 * t - 1.5 * t * t + t * t * t)));
    }
    lines.append(line);
  }
  lines.append(QPolygonF{QPointF(10, 100), QPointF(200, 104), QPointF(230, 150)});
  return lines;
}

const QColor roadInk(90, 110, 140);

// The bundle at `ratio`, laid (the rest stroked), or stroked as one outline
// without antialiasing at `supersample` times the pixels and each pixel
// then the mean of its samples: every pixel's true coverage by the union of
// the strokes (antialiased, coincident edges add up their coverage).
QImage painted(double ratio, double width, bool laid, int supersample, int& rest, int& total) {
  const double k = laid ? 1 : supersample;
  QImage image(QSize(256, 256) * ratio * k, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(ratio * k);
  image.fill(Qt::white);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing, laid);
  p.translate(3, 5);
  p.setPen(QPen(roadInk, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  const QList<QPolygonF> lines = bundle();
  total = int(lines.size());
  if (laid) {
    const QList<QPolygonF> left = layUprightStrokes(p, lines, width, roadInk, QRectF(-3, -5, 256, 256));
    rest = int(left.size());
    for (const QPolygonF& line : left) p.drawPolyline(line);
    return image;
  }
  QPainterPath all;
  for (const QPolygonF& line : lines) all.addPolygon(line);
  p.setBrush(Qt::NoBrush);
  p.drawPath(all);
  p.end();
  QImage mean(QSize(256, 256) * ratio, QImage::Format_RGB32);
  for (int y = 0; y < mean.height(); ++y)
    for (int x = 0; x < mean.width(); ++x) {
      int r = 0, b = 0;
      for (int j = 0; j < supersample; ++j)
        for (int i = 0; i < supersample; ++i) {
          const QRgb c = image.pixel(x * supersample + i, y * supersample + j);
          r += qRed(c);
          b += qBlue(c);
        }
      const int n = supersample * supersample;
      mean.setPixel(x, y, qRgb(r / n, 0, b / n));
    }
  return mean;
}

// Laid as row spans, the bundle covers each pixel as the union of its
// strokes truly does: edges a shade apart at most, nothing missing, nothing
// extra; only the
// level parts and the steps shorter than a pixel row are left to the
// stroker. At a ratio where the lines are a pixel or less,
// all are left to the raster engine's own thin lines.
TEST(UprightStrokes, ABundleLaidByRowsLooksAsStrokedLineByLine) {
  struct Row {
    double ratio, width;
  };
  for (const Row& row : {Row{2, 1.5}, Row{1, 2.5}, Row{1, 1}}) {
    SCOPED_TRACE(::testing::Message() << row.ratio << " " << row.width);
    int rest = 0, total = 0, ignored = 0;
    const QImage laid = painted(row.ratio, row.width, true, 1, rest, total);
    if (row.ratio * row.width <= 1) {
      EXPECT_EQ(rest, total);
      continue;
    }
    const QImage stroked = painted(row.ratio, row.width, false, 8, ignored, ignored);
    EXPECT_LE(rest, 40);
    int inked = 0, off = 0;
    for (int y = 0; y < laid.height(); ++y)
      for (int x = 0; x < laid.width(); ++x) {
        const QRgb a = laid.pixel(x, y), b = stroked.pixel(x, y);
        inked += qRed(b) < 250 ? 1 : 0;
        off += std::abs(qRed(a) - qRed(b)) > 48 || std::abs(qBlue(a) - qBlue(b)) > 48 ? 1 : 0;
      }
    EXPECT_GT(inked, 2000);
    EXPECT_LE(off, inked / 100) << "of " << inked << " inked pixels";
  }
}

// A painter that rotates, or draws without antialiasing, keeps every line.
TEST(UprightStrokes, ARotatedOrAliasedPainterKeepsEveryLine) {
  QImage image(64, 64, QImage::Format_ARGB32_Premultiplied);
  QPainter p(&image);
  const QList<QPolygonF> lines{QPolygonF{QPointF(10, 0), QPointF(10, 60)}};
  EXPECT_EQ(layUprightStrokes(p, lines, 3, Qt::black, QRectF(0, 0, 64, 64)), lines);
  p.setRenderHint(QPainter::Antialiasing);
  p.rotate(10);
  EXPECT_EQ(layUprightStrokes(p, lines, 3, Qt::black, QRectF(0, 0, 64, 64)), lines);
  p.resetTransform();
  EXPECT_TRUE(layUprightStrokes(p, lines, 3, Qt::black, QRectF(0, 0, 64, 64)).isEmpty());
}

}  // namespace
}  // namespace sylvarin
