#include "scene/upright_strokes.h"

#include <QImage>
#include <QPaintEngine>
#include <QPainter>
#include <QPainterPath>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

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

// The rows' spans filled as the raster engine filled them before they were
// written straight into a picture: merged row by row at a sixteenth of a
// pixel and filled, antialiased, as one path of rectangles. The reference
// the laid picture must match to within antialiasing's rounding. Returns
// the lines left to stroke.
QList<QPolygonF> filledAsRectangles(QPainter& painter, const QList<QPolygonF>& lines, double width, const QColor& color,
                                    const QRectF& area) {
  const QTransform d = painter.deviceTransform();
  const double scale = d.m11(), ox = d.dx(), oy = d.dy(), half = width * scale / 2;
  const QRectF pixels(area.x() * scale + ox, area.y() * scale + oy, area.width() * scale, area.height() * scale);
  const int r0 = int(std::floor(pixels.top())), r1 = int(std::ceil(pixels.bottom()));
  const int c0 = int(std::floor(pixels.left())) - 1, c1 = int(std::ceil(pixels.right())) + 1;
  std::vector<std::vector<std::pair<double, double>>> spans(std::size_t(r1 - r0));
  const auto span = [&](int row, double left, double right) {
    if (row >= r0 && row < r1 && right >= c0 && left <= c1) spans[std::size_t(row - r0)].emplace_back(left, right);
  };
  const auto cap = [&](QPointF p) {
    for (int r = int(std::floor(p.y() - half)); r <= int(std::ceil(p.y() + half)); ++r) {
      const double dy = r + 0.5 - p.y();
      if (std::abs(dy) >= half) continue;
      const double w = std::sqrt(half * half - dy * dy);
      span(r, p.x() - w, p.x() + w);
    }
  };
  QList<QPolygonF> rest;
  for (const QPolygonF& line : lines) {
    QPolygonF open;
    for (int i = 1; i < line.size(); ++i) {
      const QPointF a(line[i - 1].x() * scale + ox, line[i - 1].y() * scale + oy);
      const QPointF b(line[i].x() * scale + ox, line[i].y() * scale + oy);
      const double dx = b.x() - a.x(), dy = b.y() - a.y();
      if (std::abs(dy) < 1 || std::abs(dx) > 0.5 * std::abs(dy)) {
        if (open.isEmpty()) open.append(line[i - 1]);
        open.append(line[i]);
        continue;
      }
      if (open.size() >= 2) rest.append(open);
      open.clear();
      const double slope = dx / dy, widen = half * std::sqrt(1 + slope * slope);
      for (int r = int(std::ceil(std::min(a.y(), b.y()) - 0.5)); r + 0.5 < std::max(a.y(), b.y()); ++r) {
        const double x = a.x() + (r + 0.5 - a.y()) * slope;
        span(r, x - widen, x + widen);
      }
      if (i == 1) cap(a);
      if (i == line.size() - 1) cap(b);
    }
    if (open.size() >= 2) rest.append(open);
  }
  constexpr int steps = 16;
  const int cells = (c1 - c0) * steps;
  QPainterPath path;
  for (int k = 0; k < r1 - r0; ++k) {
    std::vector<int> count(std::size_t(cells) + 1);
    for (const auto& [left, right] : spans[std::size_t(k)]) {
      const int from = int(std::clamp((left - c0) * steps + 0.5, 0.0, double(cells)));
      const int to = int(std::clamp((right - c0) * steps + 0.5, 0.0, double(cells)));
      if (from >= to) continue;
      ++count[std::size_t(from)];
      --count[std::size_t(to)];
    }
    for (int i = 0, depth = 0, opened = 0; i <= cells; ++i) {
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

// A road as the graph draws one: down from its varrow's foot, turning
// across halfway, down onto its card.
QPolygonF road(QPointF from, QPointF to) {
  QPainterPath path(from);
  const double middle = (from.y() + to.y()) / 2;
  path.cubicTo(from.x(), middle, to.x(), middle, to.x(), to.y());
  return path.toSubpathPolygons().value(0);
}

// Laid as one picture, roads look as their spans filled as a path of
// rectangles did: over straight lines at whole and broken pixels, slants,
// bends, runs that overlap or share a pixel, round ends, lines leaving the
// area on every side, more rows than one picture holds, at pixel ratios 1
// and 2, every pixel within a few levels of antialiasing's rounding.
TEST(UprightStrokes, LaidAsOnePictureRoadsLookAsTheirSpansFilledAsRectangles) {
  const auto bundle = [](QPointF from, int count, double spread) {
    QList<QPolygonF> lines;
    for (int k = 0; k < count; ++k)
      lines.append(road(from, QPointF(from.x() + spread * ((k % 7) - 3), from.y() + 60 + 9.0 * k)));
    return lines;
  };
  struct Case {
    const char* label;
    QList<QPolygonF> lines;
    double width;
    QRectF area;
  };
  const QRectF all(0, 0, 128, 128);
  const Case cases[] = {
      {"upright at a whole pixel", {QPolygonF{QPointF(20, 10), QPointF(20, 110)}}, 1.6, all},
      {"upright at a broken pixel", {QPolygonF{QPointF(40.3, 12.7), QPointF(40.3, 100.2)}}, 2.5, all},
      {"slanting", {QPolygonF{QPointF(30, 5), QPointF(62, 120)}, QPolygonF{QPointF(90, 120), QPointF(70.5, 8)}}, 1.6, all},
      {"a road's bend", {road(QPointF(30, 4), QPointF(100, 124))}, 1.6, all},
      {"overlapping runs of a lane's roads", bundle(QPointF(64.2, 2), 40, 6), 1.6, all},
      {"runs sharing a pixel", {QPolygonF{QPointF(50, 5), QPointF(50, 90)}, QPolygonF{QPointF(51.7, 20), QPointF(51.7, 120)},
                                QPolygonF{QPointF(53.1, 10), QPointF(53.3, 100)}}, 1.6, all},
      {"leaving the area on every side", bundle(QPointF(60.4, -40), 30, 14), 1.6, QRectF(16.5, 16, 80, 72.5)},
      {"taller than one picture", bundle(QPointF(60.4, 0), 30, 10), 1.6, QRectF(0, 0, 128, 330)},
  };
  for (const Case& c : cases)
    for (const double ratio : {1.0, 2.0}) {
      SCOPED_TRACE(::testing::Message() << c.label << ", ratio " << ratio);
      const auto paint = [&](bool laid) {
        QImage image((QSizeF(160, c.area.bottom() + 32) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(ratio);
        image.fill(Qt::white);
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.translate(16, 16);
        p.setClipRect(c.area);
        p.setPen(QPen(roadInk, c.width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        const QList<QPolygonF> rest = laid ? layUprightStrokes(p, c.lines, c.width, roadInk, c.area)
                                           : filledAsRectangles(p, c.lines, c.width, roadInk, c.area);
        for (const QPolygonF& line : rest) p.drawPolyline(line);
        return image;
      };
      const QImage laid = paint(true), filled = paint(false);
      int inked = 0, worst = 0;
      for (int y = 0; y < laid.height(); ++y)
        for (int x = 0; x < laid.width(); ++x) {
          const QRgb a = laid.pixel(x, y), b = filled.pixel(x, y);
          inked += qRed(b) < 250 ? 1 : 0;
          worst = std::max({worst, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                            std::abs(qBlue(a) - qBlue(b))});
        }
      EXPECT_GT(inked, 100);
      EXPECT_LE(worst, 16);
    }
}

// The roads of an owner's large book (3,600 entities, four lanes of 900,
// each lane's leaving its varrow together) as the first view at a pixel
// ratio of 2 meets them, tile by tile: each tile's cover is laid as one
// picture, and most of the lanes' spans are passed over a band of rows at a
// time (a lane's roads run side by side), not worked out row by row.
TEST(UprightStrokes, ALargeBooksRoadsCostATilePictureAndFewRowSpans) {
  QList<QPolygonF> lines;
  for (int i = 0; i < 3600; ++i) {
    const int v = i % 4, k = i / 4;
    // Flattened at the first view's zoom of a half, in the view's points.
    const QPointF from(570.0 * v + 260, 464), to(570.0 * v + 190 * (k % 3) + 85, 500 + 170.0 * (k / 3));
    const QPolygonF world = road(from, to);
    QPolygonF shown;
    for (const QPointF& point : world) shown.append(point * 0.5);
    lines.append(shown);
  }
  const double ratio = 2, width = 1.6 * 0.5, side = 256 / ratio;
  QImage image(int(side * ratio), int(side * ratio), QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(ratio);
  UprightWork all;
  int tiles = 0;
  for (int j = 0; j < 5; ++j)
    for (int i = 0; i < 8; ++i) {
      const QRectF area(i * side, j * side, side, side);
      QList<QPolygonF> reaching;
      for (const QPolygonF& line : lines)
        if (line.boundingRect().adjusted(-1, -1, 1, 1).intersects(area)) reaching.append(line);
      if (reaching.isEmpty()) continue;
      image.fill(Qt::white);
      QPainter p(&image);
      p.setRenderHint(QPainter::Antialiasing);
      p.translate(-area.topLeft());
      UprightWork tile;
      layUprightStrokes(p, reaching, width, roadInk, area, &tile);
      SCOPED_TRACE(::testing::Message() << "tile " << i << ", " << j);
      EXPECT_LE(tile.pictures, 1);
      all.rowSpans += tile.rowSpans;
      all.bandSpans += tile.bandSpans;
      all.pictures += tile.pictures;
      ++tiles;
    }
  ASSERT_GT(tiles, 20);
  // Some two million spans: a tile of the lanes' tops alone crosses 900
  // roads on each of its rows.
  const qint64 spans = all.rowSpans + all.bandSpans;
  EXPECT_GT(spans, 1'000'000);
  EXPECT_LE(all.rowSpans * 4, spans) << all.rowSpans << " of " << spans << " worked out row by row";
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

// Roads from hostile positions (not a number, endless, or far beyond any
// pixel): the upright road beside them is still laid, and their segments
// are left to the stroker, whatever the numbers.
TEST(UprightStrokes, PointsBeyondAnyNumberAreLeftToTheStroker) {
  const double nan = std::nan(""), endless = HUGE_VAL;
  const QList<QPolygonF> lines{QPolygonF{QPointF(20, 4), QPointF(20, 60)},
                               QPolygonF{QPointF(30, 4), QPointF(nan, 60)},
                               QPolygonF{QPointF(40, -endless), QPointF(40, 60)},
                               QPolygonF{QPointF(50, -1e300), QPointF(50, 1e300)},
                               QPolygonF{QPointF(1e300, 4), QPointF(1e300, 60)}};
  QImage image(64, 64, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::white);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  const QList<QPolygonF> rest = layUprightStrokes(p, lines, 3, Qt::black, QRectF(0, 0, 64, 64));
  p.end();
  EXPECT_EQ(qRed(image.pixel(20, 30)), 0);
  EXPECT_EQ(rest.size(), 2);
}

}  // namespace
}  // namespace sylvarin
