#include "scene/forest_terrain_paint.h"

#include "ui/palette.h"
#include "scene/forest_canvas.h"

#include <QHash>
#include <QPainterPathStroker>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace sylvarin::ForestTerrainPaint {

namespace {

constexpr double tau = 2 * std::numbers::pi;

QRectF qrect(const Rect& r) { return QRectF(r.x, r.y, r.width, r.height); }

QColor opaque(QColor c) {
  c.setAlpha(255);
  return c;
}

// The places a shape of reach q centred at c is drawn so that the texture
// repeats seamlessly every 1024 pixels.
std::vector<double> wrapped(double c, double q) {
  std::vector<double> at{c};
  if (q > c) at.push_back(c + 1024);
  if (c + q > 1024) at.push_back(c - 1024);
  return at;
}

template <typename Draw>
void atWrapped(double x, double y, double reach, Draw&& draw) {
  for (double px : wrapped(x, reach))
    for (double py : wrapped(y, reach)) draw(px, py);
}

void ellipse(QPainter& p, const QColor& color, double cx, double cy, double hw, double hh) {
  p.setBrush(color);
  p.drawEllipse(QRectF(cx - hw, cy - hh, 2 * hw, 2 * hh));
}

double distanceToRect(double x, double y, const Rect& r) {
  const double dx = std::max({r.minX() - x, 0.0, x - r.maxX()});
  const double dy = std::max({r.minY() - y, 0.0, y - r.maxY()});
  return std::hypot(dx, dy);
}

}  // namespace

Atlas Atlas::build() {
  Atlas atlas;
  atlas.grass = ForestTerrainPaint::ground(false);
  atlas.sand = ForestTerrainPaint::ground(true);
  atlas.relief = ForestTerrainPaint::relief();
  for (int v = 0; v < 8; ++v) atlas.shrubs[std::size_t(v)] = ForestTerrainPaint::shrub(v);
  return atlas;
}

QList<Rect> Geometry::rectsOf(const QList<GraphItem>& items, double zoom) {
  QList<Rect> rects;
  rects.reserve(items.size());
  for (const GraphItem& item : items) rects.append(item.displayFrame(zoom));
  return rects;
}

QList<QString> Geometry::topologyOf(const QList<GraphItem>& items) {
  QList<QString> keys;
  keys.reserve(items.size());
  for (const GraphItem& item : items) keys.append(item.id + QChar(0) + item.parent);
  return keys;
}

Geometry::Geometry(const QList<GraphItem>& items, double zoom)
    : rects(rectsOf(items, zoom)), index(rects), topology(topologyOf(items)) {
  QHash<QString, int> byID;
  for (int i = 0; i < items.size(); ++i) byID.insert(items[i].id, i);
  QList<Rect> bounds;
  for (int i = 0; i < items.size(); ++i) {
    const GraphItem& item = items[i];
    const auto found = byID.constFind(item.parent);
    if (item.parent.isEmpty() || found == byID.constEnd()) continue;
    const GraphItem& parent = items[*found];
    const Rect pd = rects[*found], id = rects[i];
    const Point s = parent.kind == GraphItem::Kind::entity ? Point{parent.frame.midX(), parent.frame.maxY()}
                                                          : Point{pd.midX(), pd.midY()};
    const Point e = item.kind == GraphItem::Kind::entity ? Point{item.frame.midX(), item.frame.minY()}
                                                        : Point{id.midX(), id.midY()};
    const double m = (s.y + e.y) / 2;
    Curve curve;
    curve.path.moveTo(s.x, s.y);
    curve.path.cubicTo(s.x, m, e.x, m, e.x, e.y);
    for (int k = 0; k <= 16; ++k) {
      const double t = k / 16.0, u = 1 - t;
      const double a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, d = t * t * t;
      curve.points.append(Point{a * s.x + b * s.x + c * e.x + d * e.x, a * s.y + b * m + c * m + d * e.y});
    }
    const QRectF r = curve.path.boundingRect();
    curve.bounds = Rect(r.x(), r.y(), r.width(), r.height());
    bounds.append(curve.bounds);
    curves.append(std::move(curve));
  }
  pathIndex = SpatialIndex(bounds);
}

bool Geometry::blocked(double x, double y, double r) const {
  const double half = r + 102;
  const Rect square(x - half, y - half, 2 * half, 2 * half);
  const double reach = r + 64;
  for (int i : index.query(square)) {
    const double d = distanceToRect(x, y, rects[i]);
    if (reach * reach > d * d) return true;
  }
  for (int i : pathIndex.query(square)) {
    const QList<Point>& points = curves[i].points;
    for (int k = 1; k < points.size(); ++k) {
      const Point a = points[k - 1], b = points[k];
      const double bx = b.x - a.x, by = b.y - a.y, len2 = bx * bx + by * by;
      const double t = len2 == 0 ? 0 : std::clamp(((x - a.x) * bx + (y - a.y) * by) / len2, 0.0, 1.0);
      if (std::hypot(x - (a.x + t * bx), y - (a.y + t * by)) < r + 38) return true;
    }
  }
  return false;
}

QImage ground(bool sand) {
  QImage image = forestCanvas(1024, 1024);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.fillRect(QRectF(0, 0, 1024, 1024), sand ? Palette::sand() : Palette::grass());
  const int b = sand ? 100 : 200;
  const QColor dark = sand ? Palette::soilDark() : Palette::grassDark();
  const QColor light = sand ? Palette::soilLight() : Palette::grassLight();
  p.setOpacity(sand ? 0.055 : 0.035);
  for (int f = 0; f < 48; ++f) {
    const QColor& color = f % 3 == 0 ? dark : light;
    const double r = 35 + 125 * forestHash(f, b, 4);
    atWrapped(1024 * forestHash(f, b, 2), 1024 * forestHash(f, b, 3), 1.3 * r, [&](double x, double y) {
      for (int n = 4; n >= 1; --n) ellipse(p, color, x, y, r * (0.65 + 0.13 * n), r * (0.3 + 0.08 * n));
    });
  }
  p.setOpacity(sand ? 0.1 : 0.12);
  for (int g = 0; g < 1800; ++g) {
    const QColor& color = g % 3 == 0 ? dark : light;
    const double r = 0.6 + 2 * forestHash(g, b, 7);
    atWrapped(1024 * forestHash(g, b, 5), 1024 * forestHash(g, b, 6), 2 * r,
              [&](double x, double y) { ellipse(p, color, x, y, r, 0.7 * r); });
  }
  for (int m = 0; m < 22; ++m) {
    const int count = int(std::floor(5 * forestHash(m, b, 10))) + 3;
    const double cx = 1024 * forestHash(m, b, 8), cy = 1024 * forestHash(m, b, 9);
    const bool stones = sand || m % 5 == 0;
    for (int e = 0; e < count; ++e) {
      const double angle = tau * forestHash(m, e, b + 1);
      const double distance = 32 * forestHash(m, e, b + 2);
      const double X = std::fmod(cx + distance * std::cos(angle) + 1024, 1024.0);
      const double Y = std::fmod(cy + distance * std::sin(angle) + 1024, 1024.0);
      const double s = sand ? 1.5 + 3 * forestHash(m, e, b + 3) : 4 + 7 * forestHash(m, e, b + 3);
      atWrapped(X, Y, 2 * s, [&](double x, double y) {
        if (stones) {
          p.setOpacity(sand ? 0.3 : 0.48);
          p.setPen(Qt::NoPen);
          p.setBrush(opaque(Palette::shadow()));
          p.drawEllipse(QRectF(x + 1 - 1.12 * s, y + 2 - 0.66 * s, 2.24 * s, 1.32 * s));
          p.setBrush(Palette::stone());
          p.drawEllipse(QRectF(x - s, y - 0.65 * s, 2 * s, 1.3 * s));
          p.setBrush(Palette::stoneLight());
          p.drawEllipse(QRectF(x - 0.85 * s, y - 0.52 * s, 1.3 * s, 0.6 * s));
          return;
        }
        p.setOpacity(0.42);
        p.setPen(QPen(Palette::grassBlade(), 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        QPainterPath tuft;
        tuft.moveTo(x - 0.7 * s, y - 0.5 * s);
        tuft.quadTo(x - 0.2 * s, y - 0.3 * s, x, y + 0.3 * s);
        tuft.lineTo(x - 0.1 * s, y - s);
        tuft.moveTo(x, y + 0.3 * s);
        tuft.quadTo(x + 0.3 * s, y - 0.2 * s, x + 0.7 * s, y - 0.45 * s);
        p.drawPath(tuft);
        p.setPen(Qt::NoPen);
      });
    }
  }
  p.setOpacity(1);
  p.end();
  return image;
}

double height(double x, double y) {
  const double u = tau * x / 8192, v = tau * y / 8192;
  return 380 * std::sin(u + 0.48 * std::sin(v)) + 180 * std::sin(2 * v + 0.35 * std::cos(u)) +
         80 * std::sin(2 * u - v + 1.2);
}

QImage relief() {
  QImage raw(256, 256, QImage::Format_RGBA8888_Premultiplied);
  for (int i = 0; i < 256; ++i) {
    uchar* row = raw.scanLine(i);
    for (int c = 0; c < 256; ++c) {
      const double x = (c + 0.5) * 32, a = (i + 0.5) * 32;
      double t = a;
      for (int n = 0; n < 4; ++n) t = a + height(x, t);
      const double gx = (height(x + 8, t) - height(x - 8, t)) / 16;
      const double gy = (height(x, t + 8) - height(x, t - 8)) / 16;
      const double shade = (0.38 * gx + 0.66 * gy + 0.78) / std::sqrt(gx * gx + gy * gy + 1) - 0.78;
      const bool lit = shade > 0;
      const int color[3] = {lit ? 219 : 118, lit ? 228 : 149, lit ? 186 : 84};
      const double strength = lit ? 2.4 * shade : 1.3 * std::abs(shade);
      const double A = std::round(std::min(strength, 0.48) * 255);
      for (int k = 0; k < 3; ++k) row[c * 4 + k] = uchar(std::round(A * color[k] / 255));
      row[c * 4 + 3] = uchar(A);
    }
  }
  return raw.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

QImage shrub(int a) {
  QImage image = forestCanvas(160, 112);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(Palette::shadow());
  p.drawEllipse(QRectF(25, 60, 124, 44));
  struct Blob {
    int n;
    double x, y, g;
  };
  std::vector<Blob> blobs;
  for (int n = 0; n < 14; ++n) {
    const double angle = tau * forestHash(n, a, 111);
    const double r = 43 * std::sqrt(forestHash(n, a, 112));
    blobs.push_back({n, 78 + r * std::cos(angle), 53 + 0.48 * r * std::sin(angle), 15 + 12 * forestHash(n, a, 113)});
  }
  std::stable_sort(blobs.begin(), blobs.end(), [](const Blob& l, const Blob& r) { return l.y < r.y; });
  const auto& leaves = Palette::leaves();
  for (const Blob& b : blobs) {
    p.setBrush(leaves[0]);
    p.drawEllipse(QRectF(b.x + 2 - b.g, b.y + 5 - 0.72 * b.g, 2 * b.g, 1.44 * b.g));
    p.setBrush(leaves[std::size_t(1 + int(std::floor(3 * forestHash(b.n, a, 114))))]);
    p.drawEllipse(QRectF(b.x - b.g, b.y - 0.72 * b.g, 2 * b.g, 1.44 * b.g));
    for (int j = 0; j < 3; ++j) {
      const double x = b.x + b.g * (forestHash(b.n, j, a + 115) - 0.5);
      const double y = b.y + 0.7 * b.g * (forestHash(b.n, j, a + 116) - 0.5);
      ellipse(p, leaves[4], x, y, 2 + 3 * forestHash(b.n, j, a + 117), 2);
    }
  }
  p.end();
  return image;
}

void fill(QPainter& painter, const QImage& image, const Rect& rect, double period) {
  if (rect.isEmpty() || image.isNull() || !(period > 0)) return;
  // A pattern brush anchored at the world origin tiles exactly like drawing
  // the image into every period square, without a draw per square.
  QBrush brush(image);
  brush.setTransform(QTransform::fromScale(period / image.width(), period / image.height()));
  painter.save();
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.fillRect(qrect(rect), brush);
  painter.restore();
}

QImage tile(int x, int y, double level, const Geometry& geometry, const Atlas& atlas) {
  QImage image = forestCanvas(516, 516);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.translate(2 - 512.0 * x, 2 - 512.0 * y);
  p.scale(level, level);
  const Rect P(512.0 * x / level - 2 / level, 512.0 * y / level - 2 / level, 516 / level, 516 / level);
  fill(p, atlas.grass, P, 1024);
  fill(p, atlas.relief, P, 8192);

  // Ground cover, one 384-unit cell at a time, thinned when far out.
  const int h = 1 << std::max(int(std::floor(std::log2(std::max(0.1 / level, 1.0)))), 0);
  const auto first = [h](double v) { return std::int64_t(h) * std::int64_t(std::floor(v / 384 / h)); };
  const std::int64_t w0 = first(P.minY() - 110), w1 = std::int64_t(std::ceil((P.maxY() + 110) / 384));
  const std::int64_t c0 = first(P.minX() - 110), c1 = std::int64_t(std::ceil((P.maxX() + 110) / 384));
  const auto& leaves = Palette::leaves();
  const std::array<QColor, 3> leafColors{leaves[3], Palette::soilDark(), leaves[2]};
  p.setPen(Qt::NoPen);
  for (std::int64_t w = w0; w <= w1; w += h) {
    for (std::int64_t c = c0; c <= c1; c += h) {
      const std::int64_t H = std::int64_t(std::floor(100000 * forestHash(c, w, 108)));
      const double X = 384 * (double(c) + 0.15 + 0.7 * forestHash(c, w, 103));
      const double Y = 384 * (double(w) + 0.15 + 0.7 * forestHash(c, w, 104));
      const double G = 30 + 30 * forestHash(c, w, 107);
      if (geometry.blocked(X, Y, G + 12)) continue;
      if (forestHash(c, w, 105) < 0.22) {
        const QImage& s = atlas.shrubs[std::size_t(std::floor(8 * forestHash(c, w, 106)))];
        p.drawImage(QRectF(X - 1.2 * G, Y + 0.58 * G - 1.68 * G, 2.4 * G, 1.68 * G), s);
      }
      if (level < 0.1) continue;
      for (int l = 0; l < 7; ++l) {
        const double lx = X + 98 * (forestHash(c, w, H + l + 1) - 0.5);
        const double ly = Y + 52 * (forestHash(w, c, H + l + 21) - 0.5);
        if (geometry.blocked(lx, ly, 7)) continue;
        const double L = 3 + 3 * forestHash(c, l, H + 1);
        QPainterPath leaf;
        leaf.moveTo(-L, 0);
        leaf.quadTo(0, -0.8 * L, L, 0);
        leaf.quadTo(0, 0.6 * L, -L, 0);
        p.save();
        p.translate(lx, ly);
        p.rotate(360 * forestHash(w, l, H + 2));
        p.setOpacity(0.65);
        p.fillPath(leaf, leafColors[std::size_t(l % 3)]);
        p.restore();
      }
      if (forestHash(c, w, 122) < 0.3 && !geometry.blocked(X + 40, Y + 18, 15)) {
        p.save();
        p.translate(X + 40, Y + 18);
        p.rotate(360 * forestHash(c, w, 123));
        p.setOpacity(2.0 / 3);
        p.setPen(QPen(Palette::trunk(), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawLine(QPointF(-12, 0), QPointF(13, 1));
        p.drawLine(QPointF(1, 0), QPointF(6, -5));
        p.restore();
      }
    }
  }

  // Sand clearings around the cards and along the roads, in three bands.
  const Rect near(P.x - 256, P.y - 256, P.width + 512, P.height + 512);
  const std::vector<int> rects = geometry.index.query(near);
  const std::vector<int> roads = geometry.pathIndex.query(near);
  if (!rects.empty() || !roads.empty()) {
    QBrush sandBrush(atlas.sand);
    sandBrush.setTransform(QTransform::fromScale(1024.0 / atlas.sand.width(), 1024.0 / atlas.sand.height()));
    const std::array<std::pair<double, QBrush>, 3> passes{
        std::pair{30.0, QBrush(Palette::sandEdge())}, std::pair{14.0, QBrush(Palette::sandMiddle())},
        std::pair{0.0, sandBrush}};
    p.setPen(Qt::NoPen);
    for (const auto& [band, brush] : passes) {
      for (int i : rects) {
        const Rect r = geometry.rects[i];
        const double grow = band + 64, corner = std::min(band + 94, 150.0);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(r.x - grow, r.y - grow, r.width + 2 * grow, r.height + 2 * grow), corner,
                             corner);
        p.fillPath(shape, brush);
      }
      QPainterPathStroker stroker;
      stroker.setWidth(2 * band + 76);
      stroker.setCapStyle(Qt::RoundCap);
      stroker.setJoinStyle(Qt::RoundJoin);
      stroker.setMiterLimit(10);
      for (int i : roads) {
        QPainterPath outline = stroker.createStroke(geometry.curves[i].path);
        outline.setFillRule(Qt::WindingFill);
        p.fillPath(outline, brush);
      }
    }
  }
  p.end();
  return image;
}

}  // namespace sylvarin::ForestTerrainPaint
