#include "scene/forest_terrain_paint.h"

#include "ui/palette.h"
#include "scene/forest_canvas.h"

#include <QHash>
#include <QSet>
#include <QPainterPathStroker>

#include <algorithm>
#include <cmath>
#include <limits>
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
  QList<Rect> bounds, pieceBounds;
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
    curve.control = {s, Point{s.x, m}, Point{e.x, m}, e};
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
    // Each piece's box: its own control points' (the piece lies in their
    // hull) and its chord's ends (what `blocked` measures).
    const int number = int(curves.size());
    for (int k = 0; k < 16; ++k) {
      const std::array<Point, 4> c = section(curve.control, k / 16.0, (k + 1) / 16.0);
      double x0 = std::min(curve.points[k].x, curve.points[k + 1].x), x1 = std::max(curve.points[k].x, curve.points[k + 1].x);
      double y0 = std::min(curve.points[k].y, curve.points[k + 1].y), y1 = std::max(curve.points[k].y, curve.points[k + 1].y);
      for (const Point& q : c) {
        x0 = std::min(x0, q.x);
        x1 = std::max(x1, q.x);
        y0 = std::min(y0, q.y);
        y1 = std::max(y1, q.y);
      }
      pieces.append(Piece{number, k});
      pieceBounds.append(Rect(x0, y0, x1 - x0, y1 - y0));
    }
    curves.append(std::move(curve));
  }
  pathIndex = SpatialIndex(bounds);
  pieceIndex = SpatialIndex(pieceBounds);
}

bool Geometry::blocked(double x, double y, double r, std::int64_t* tests) const {
  const double half = r + 102;
  const Rect square(x - half, y - half, 2 * half, 2 * half);
  const double reach = r + 64;
  for (int i : index.query(square)) {
    const double d = distanceToRect(x, y, rects[i]);
    if (reach * reach > d * d) return true;
  }
  // A chord nearer than r + 38 has a point in the square, and its piece's
  // box holds it: the pieces whose boxes meet the square are all that can
  // block.
  for (int i : pieceIndex.query(square)) {
    const Piece& piece = pieces[i];
    const QList<Point>& points = curves[piece.curve].points;
    if (piece.k + 1 >= points.size()) continue;
    if (tests) ++*tests;
    const Point a = points[piece.k], b = points[piece.k + 1];
    const double bx = b.x - a.x, by = b.y - a.y, len2 = bx * bx + by * by;
    const double t = len2 == 0 ? 0 : std::clamp(((x - a.x) * bx + (y - a.y) * by) / len2, 0.0, 1.0);
    if (std::hypot(x - (a.x + t * bx), y - (a.y + t * by)) < r + 38) return true;
  }
  return false;
}

QList<Geometry::Near> Geometry::roadsNear(const Rect& area) const {
  QList<Near> found;
  // Ascending piece numbers run road by road, each road's pieces in order.
  for (int i : pieceIndex.query(area)) {
    const Piece& piece = pieces[i];
    if (found.isEmpty() || found.last().curve != piece.curve) found.append(Near{piece.curve, {}});
    auto& runs = found.last().runs;
    if (!runs.isEmpty() && runs.last().second + 1 == piece.k)
      runs.last().second = piece.k;
    else
      runs.append({piece.k, piece.k});
  }
  return found;
}

std::array<Point, 4> section(const std::array<Point, 4>& control, double t0, double t1) {
  const auto lerp = [](Point a, Point b, double t) { return Point{a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t}; };
  // de Casteljau: the part before t, or the part after it.
  const auto split = [&](const std::array<Point, 4>& c, double t, bool before) {
    const Point p01 = lerp(c[0], c[1], t), p12 = lerp(c[1], c[2], t), p23 = lerp(c[2], c[3], t);
    const Point p012 = lerp(p01, p12, t), p123 = lerp(p12, p23, t), p = lerp(p012, p123, t);
    return before ? std::array<Point, 4>{c[0], p01, p012, p} : std::array<Point, 4>{p, p123, p23, c[3]};
  };
  std::array<Point, 4> c = control;
  if (t1 < 1) c = split(c, t1, true);
  if (t0 > 0 && t1 > 0) c = split(c, t0 / std::min(t1, 1.0), false);
  return c;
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

namespace {

// A road's middle from s to e with handles (s.x, m) and (e.x, m), m halfway
// down, runs monotonically in y: x is a function of y along it.
struct RoadRows {
  Point s;
  double D, dx;
  double y(double t) const { return s.y + D * (1.5 * t - 1.5 * t * t + t * t * t); }
  double x(double t) const { return s.x + dx * (3 * t * t - 2 * t * t * t); }
  // The parameter where the middle crosses row y, from a guess within [t0,
  // t1]; `steps` counts the solver's steps. A guess a row's step ahead lands
  // within a hair, and a millionth of a millionth of the parameter is far
  // below a sixteenth of a pixel at any zoom the ground is painted at.
  double at(double row, double guess, double t0, double t1, std::int64_t* steps = nullptr) const {
    const double want = (row - s.y) / D;
    double t = std::clamp(guess, t0, t1);
    for (int n = 0; n < 6; ++n) {
      if (steps) ++*steps;
      const double f = 1.5 * t - 1.5 * t * t + t * t * t - want, d = 1.5 - 3 * t + 3 * t * t;
      const double next = std::clamp(t - f / d, t0, t1);
      if (std::abs(next - t) < 1e-12) break;
      t = next;
    }
    return t;
  }
  // The parameter's change for one step of `dy` down the middle at t.
  double step(double t, double dy) const { return dy / (D * (1.5 - 3 * t + 3 * t * t)); }
};

// Where the stroke of a nearly upright, nearly straight piece of road covers
// a pixel row: its middle's x at the row's centre, and the factor by which
// the slant widens a half-width across the row.
struct RowSpan {
  int row;
  double x, widen;
};

}  // namespace

void clearings(QPainter& p, const Rect& P, const Geometry& geometry, const Atlas& atlas, TileWork* work) {
  const Rect near(P.x - 256, P.y - 256, P.width + 512, P.height + 512);
  const std::vector<int> rects = geometry.index.query(near);
  const QList<Geometry::Near> roads = geometry.roadsNear(near);
  if (rects.empty() && roads.isEmpty()) return;
  // The painted square is 516 pixels a side.
  constexpr int rows = 516;
  const double pixel = P.width / rows;
  // Every road ends inside a card's clearing (at a card's edge or a header's
  // middle), which reaches past its round cap: what the tile shows of a road
  // is its two sides. Where a road runs nearly upright and nearly straight
  // across the tile (the lanes' roads run down beside their cards), each
  // pixel row shows of it one span, its middle's x widened by the slant;
  // those spans of every such road, merged row by row, lay each band in one
  // fill however many roads run together. The rest (bends, level roads) are
  // stroked one by one.
  const double widest = 68, reach = widest + 2 * pixel;
  // The upright runs' samples, each run's in order down the tile (its
  // first and last, inclusive).
  std::vector<RowSpan> samples;
  std::vector<std::pair<std::size_t, std::size_t>> laidRuns;
  QList<QPainterPath> stroked;
  for (const Geometry::Near& road : roads) {
    const Curve& curve = geometry.curves[road.curve];
    const RoadRows path{curve.control[0], curve.control[3].y - curve.control[0].y,
                        curve.control[3].x - curve.control[0].x};
    for (const auto& [first, last] : road.runs) {
      const double t0 = first / 16.0, t1 = (last + 1) / 16.0;
      const std::size_t kept = samples.size();
      bool upright = path.D != 0;
      if (upright) {
        const double ya = std::min(path.y(t0), path.y(t1)), yb = std::max(path.y(t0), path.y(t1));
        const int r0 = std::max(0, int(std::floor((ya - P.y) / pixel - 0.5)));
        const int r1 = std::min(rows - 1, int(std::ceil((yb - P.y) / pixel - 0.5)));
        // The rows whose centres the run crosses.
        int ra = r0, rb = r1;
        while (ra <= rb && P.y + (ra + 0.5) * pixel < ya) ++ra;
        while (rb >= ra && P.y + (rb + 0.5) * pixel > yb) --rb;
        // The middle is solved exactly every few rows and followed straight
        // between: as many rows as keep the chord within a sixty-fourth of a
        // pixel of the curve at the bend there (and at most 32).
        struct Sample {
          int r;
          double t, x, widen, bend;
        };
        const auto measure = [&](int r, double t) {
          const double x1 = path.dx * (6 * t - 6 * t * t), y1 = path.D * (1.5 - 3 * t + 3 * t * t);
          const double x2 = path.dx * (6 - 12 * t), y2 = path.D * (-3 + 6 * t);
          const double slope = x1 / y1;
          return Sample{r, t, path.x(t), std::sqrt(1 + slope * slope), (x2 * y1 - x1 * y2) / (y1 * y1 * y1)};
        };
        const auto solve = [&](int r, double guess) {
          return measure(r, path.at(P.y + (r + 0.5) * pixel, guess, t0, t1, work ? &work->curveSteps : nullptr));
        };
        const auto stride = [&](const Sample& q) {
          const double b = std::abs(q.bend);
          return b == 0 ? 32 : int(std::clamp(std::sqrt(pixel / (8 * b)) / pixel, 1.0, 32.0));
        };
        // Within half a unit of slant a row and a bend that moves the
        // stroke's sides by at most a sixteenth of a pixel, a row's span is
        // its sides to within that (judged where the road is near the tile).
        const double judged = reach + 32 * pixel;
        const auto straight = [&](const Sample& q) {
          if (q.x < P.minX() - judged || q.x > P.maxX() + judged) return true;
          const double slope2 = q.widen * q.widen - 1, b = std::abs(q.bend) * widest * widest;
          return slope2 <= 0.25 && b * b * slope2 <= pixel * pixel / 256 && b <= pixel / 2;
        };
        if (ra <= rb) {
          Sample from = solve(ra, path.D > 0 ? t0 : t1);
          upright = straight(from);
          samples.push_back(RowSpan{from.r, from.x, from.widen});
          while (upright && from.r < rb) {
            int k = stride(from);
            Sample to{};
            for (;;) {
              const int r = std::min(rb, from.r + k);
              to = solve(r, from.t + path.step(from.t, (r - from.r) * pixel));
              const int fits = stride(to);
              if (r - from.r <= fits || k == 1) break;
              k = fits;
            }
            upright = straight(to) && ((from.t - 0.5) * (to.t - 0.5) >= 0 || straight(measure(from.r, 0.5)));
            samples.push_back(RowSpan{to.r, to.x, to.widen});
            from = to;
          }
        }
      }
      if (upright) {
        if (samples.size() > kept) laidRuns.emplace_back(kept, samples.size() - 1);
        if (work) ++work->rowed;
        continue;
      }
      samples.resize(kept);
      const std::array<Point, 4> c = first == 0 && last == 15 ? curve.control : section(curve.control, t0, t1);
      QPainterPath middle;
      middle.moveTo(c[0].x, c[0].y);
      middle.cubicTo(c[1].x, c[1].y, c[2].x, c[2].y, c[3].x, c[3].y);
      stroked.append(std::move(middle));
      if (work) ++work->pieces;
    }
  }
  if (work) work->roads += int(roads.size());
  // The runs laid row by row down the tile, each row's spans kept in order
  // of their middles from the row before (roads seldom cross, so a row
  // reorders few), which lets every band merge a row in one pass: a span
  // never ends left of where the one before it began.
  std::stable_sort(laidRuns.begin(), laidRuns.end(),
                   [&](const auto& l, const auto& r) { return samples[l.first].row < samples[r.first].row; });
  struct Active {
    std::size_t at, last;  // the sample at or above the row, and the run's last
    float x = 0, widen = 0;  // in pixels of the row: the middle, and the half-width's widening
  };
  std::vector<Active> active;
  constexpr int steps = 16, width = rows * steps;
  using Run = std::pair<int, int>;  // [from, to) in sixteenths of a pixel
  const std::array<double, 3> halves{30 + 38, 14 + 38, 38};
  std::array<std::vector<Run>, 3> held;
  std::array<int, 3> heldFrom{};
  std::array<QPainterPath, 3> laid;
  std::vector<Run> merged;
  const float inReach = float(reach / pixel);
  // Rows alike (a lane's roads running straight down together) make one
  // rectangle.
  const auto lay = [&](int band, int until) {
    for (const auto& [from, to] : held[std::size_t(band)]) {
      laid[std::size_t(band)].addRect(QRectF(P.x + from * pixel / steps, P.y + heldFrom[std::size_t(band)] * pixel,
                                             (to - from) * pixel / steps, (until - heldFrom[std::size_t(band)]) * pixel));
      if (work) ++work->laidRects;
    }
    held[std::size_t(band)].clear();
  };
  std::size_t next = 0;
  for (int r = 0; r < rows && !laidRuns.empty(); ++r) {
    while (next < laidRuns.size() && samples[laidRuns[next].first].row == r) {
      active.push_back(Active{laidRuns[next].first, laidRuns[next].second});
      ++next;
    }
    for (Active& a : active) {
      while (a.at < a.last && samples[a.at + 1].row <= r) ++a.at;
      const RowSpan& f = samples[a.at];
      double x = f.x, widen = f.widen;
      if (a.at < a.last) {
        const RowSpan& g = samples[a.at + 1];
        const double t = double(r - f.row) / (g.row - f.row);
        x += t * (g.x - f.x);
        widen += t * (g.widen - f.widen);
      }
      a.x = float((x - P.x) / pixel);
      a.widen = float(widen / pixel);
    }
    // Roads crossing in numbers would make the reordering quadratic: past a
    // few moves a span, the row is sorted afresh.
    std::size_t moves = 0;
    for (std::size_t i = 1; i < active.size(); ++i) {
      const Active moving = active[i];
      std::size_t j = i;
      for (; j > 0 && active[j - 1].x > moving.x; --j) active[j] = active[j - 1];
      active[j] = moving;
      moves += i - j;
      if (moves > 8 * active.size()) {
        std::stable_sort(active.begin(), active.end(), [](const Active& l, const Active& r) { return l.x < r.x; });
        break;
      }
    }
    if (work) work->mergeSteps += std::int64_t(moves);
    for (int band = 0; band < 3; ++band) {
      const float half = float(halves[std::size_t(band)]);
      merged.clear();
      bool ordered = true;
      for (const Active& a : active) {
        if (a.x < -inReach || a.x > rows + inReach) continue;
        if (work && band == 0) ++work->rowSpans;
        const float l = (a.x - half * a.widen) * steps + 0.5f, h = (a.x + half * a.widen) * steps + 0.5f;
        int from = int(std::clamp(l, 0.0f, float(width))), to = int(std::clamp(h, 0.0f, float(width)));
        if (from >= to) continue;
        if (!merged.empty() && to < merged.back().first) ordered = false;
        // Touching runs join, as their ends counted in and out would.
        while (ordered && !merged.empty() && merged.back().second >= from) {
          from = std::min(from, merged.back().first);
          to = std::max(to, merged.back().second);
          merged.pop_back();
        }
        merged.emplace_back(from, to);
      }
      if (work) work->mergeSteps += std::int64_t(active.size());
      if (!ordered) {
        // Not met with the spans' widths, but kept right whatever the order.
        std::sort(merged.begin(), merged.end());
        std::size_t n = 0;
        for (const Run& run : merged) {
          if (n > 0 && merged[n - 1].second >= run.first)
            merged[n - 1].second = std::max(merged[n - 1].second, run.second);
          else
            merged[n++] = run;
        }
        merged.resize(n);
      }
      if (merged != held[std::size_t(band)]) {
        lay(band, r);
        held[std::size_t(band)].swap(merged);
        heldFrom[std::size_t(band)] = r;
      }
    }
    active.erase(std::remove_if(active.begin(), active.end(),
                                [&](const Active& a) { return a.at == a.last && samples[a.last].row <= r; }),
                 active.end());
  }
  for (int band = 0; band < 3; ++band) lay(band, rows);
  QBrush sandBrush(atlas.sand);
  sandBrush.setTransform(QTransform::fromScale(1024.0 / atlas.sand.width(), 1024.0 / atlas.sand.height()));
  const std::array<std::pair<double, QBrush>, 3> passes{std::pair{30.0, QBrush(Palette::sandEdge())},
                                                        std::pair{14.0, QBrush(Palette::sandMiddle())},
                                                        std::pair{0.0, sandBrush}};
  p.setPen(Qt::NoPen);
  for (std::size_t pass = 0; pass < passes.size(); ++pass) {
    const auto& [band, brush] = passes[pass];
    const double grow = band + 64, corner = std::min(band + 94, 150.0);
    for (int i : rects) {
      const Rect r = geometry.rects[i];
      QPainterPath shape;
      shape.addRoundedRect(QRectF(r.x - grow, r.y - grow, r.width + 2 * grow, r.height + 2 * grow), corner, corner);
      p.fillPath(shape, brush);
      if (work) ++work->clearingFills;
    }
    // Each bending road's outline filled alone: the raster engine's cost for
    // one path of many overlapping outlines grows with the square of their
    // edges on a row.
    const double half = band + 38;
    QPainterPathStroker stroker;
    stroker.setWidth(2 * half);
    stroker.setCapStyle(Qt::RoundCap);
    stroker.setJoinStyle(Qt::RoundJoin);
    stroker.setMiterLimit(10);
    for (const QPainterPath& middle : stroked) {
      QPainterPath outline = stroker.createStroke(middle);
      outline.setFillRule(Qt::WindingFill);
      p.fillPath(outline, brush);
      if (work) ++work->clearingFills;
    }
    if (laidRuns.empty()) continue;
    // The upright roads' spans, merged within each row at a sixteenth of a
    // pixel, as rectangles that never overlap: one fill.
    p.fillPath(laid[pass], brush);
    if (work) ++work->clearingFills;
  }
}

QImage tile(int x, int y, double level, const Geometry& geometry, const Atlas& atlas, TileWork* work) {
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
  std::int64_t* tests = work ? &work->chordTests : nullptr;
  const auto& leaves = Palette::leaves();
  const std::array<QColor, 3> leafColors{leaves[3], Palette::soilDark(), leaves[2]};
  p.setPen(Qt::NoPen);
  for (std::int64_t w = w0; w <= w1; w += h) {
    for (std::int64_t c = c0; c <= c1; c += h) {
      const std::int64_t H = std::int64_t(std::floor(100000 * forestHash(c, w, 108)));
      const double X = 384 * (double(c) + 0.15 + 0.7 * forestHash(c, w, 103));
      const double Y = 384 * (double(w) + 0.15 + 0.7 * forestHash(c, w, 104));
      const double G = 30 + 30 * forestHash(c, w, 107);
      if (geometry.blocked(X, Y, G + 12, tests)) continue;
      if (forestHash(c, w, 105) < 0.22) {
        const QImage& s = atlas.shrubs[std::size_t(std::floor(8 * forestHash(c, w, 106)))];
        p.drawImage(QRectF(X - 1.2 * G, Y + 0.58 * G - 1.68 * G, 2.4 * G, 1.68 * G), s);
      }
      if (level < 0.1) continue;
      for (int l = 0; l < 7; ++l) {
        const double lx = X + 98 * (forestHash(c, w, H + l + 1) - 0.5);
        const double ly = Y + 52 * (forestHash(w, c, H + l + 21) - 0.5);
        if (geometry.blocked(lx, ly, 7, tests)) continue;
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
      if (forestHash(c, w, 122) < 0.3 && !geometry.blocked(X + 40, Y + 18, 15, tests)) {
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

  clearings(p, P, geometry, atlas, work);
  p.end();
  return image;
}

}  // namespace sylvarin::ForestTerrainPaint
