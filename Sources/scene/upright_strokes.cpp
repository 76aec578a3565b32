#include "scene/upright_strokes.h"

#include <QImage>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace sylvarin {

namespace {

// A row's cover: the pixel columns it reaches, as ends in pixels, kept in
// order and never overlapping.
struct Run {
  float left, right;
};

// Stretches every row of a band of rows covers: a lane's trunk and its
// columns' bundles, the widest kept.
struct Stretches {
  static constexpr int most = 4;
  Run at[most];
  int count = 0;
  bool hold(float left, float right) const {
    for (int n = 0; n < count; ++n)
      if (at[n].left <= left && at[n].right >= right) return true;
    return false;
  }
  void add(float left, float right) {
    for (int n = 0; n < count; ++n)
      if (left <= at[n].right && right >= at[n].left) {
        at[n] = Run{std::min(at[n].left, left), std::max(at[n].right, right)};
        return;
      }
    if (count < most) {
      at[count++] = Run{left, right};
      return;
    }
    Run* narrowest = std::min_element(at, at + most, [](const Run& p, const Run& q) {
      return p.right - p.left < q.right - q.left;
    });
    if (right - left > narrowest->right - narrowest->left) *narrowest = Run{left, right};
  }
};

// What one thread reuses from one call to the next: a tile's rows of runs
// and its coverage picture (drawn many times a frame, each would otherwise
// allocate them again).
struct Scratch {
  std::vector<std::vector<Run>> rows;
  // Per row, where the run its last span went into reached then: runs only
  // grow, so a span within it is within the row's cover.
  std::vector<Run> last;
  // Per band of `band` rows, a few stretches every row of the band covers.
  std::vector<Stretches> banded;
  std::vector<int> order;
  std::vector<float> cover;
  std::vector<quint32> pixels;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// Adds [left, right) to the row's runs, merging it with those it meets;
// returns the run that holds it now.
Run cover(std::vector<Run>& runs, float left, float right) {
  auto at = std::lower_bound(runs.begin(), runs.end(), left, [](const Run& r, float x) { return r.right < x; });
  if (at == runs.end() || at->left > right) return *runs.insert(at, Run{left, right});
  at->left = std::min(at->left, left);
  if (at->right >= right) return *at;
  auto last = at + 1;
  while (last != runs.end() && last->left <= right) ++last;
  at->right = std::max(right, (last - 1)->right);
  runs.erase(at + 1, last);
  return *at;
}

}  // namespace

QList<QPolygonF> layUprightStrokes(QPainter& painter, const QList<QPolygonF>& lines, double width, const QColor& color,
                                   const QRectF& area, UprightWork* work) {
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
  Scratch& s = scratch();
  if (s.rows.size() < std::size_t(rows)) s.rows.resize(std::size_t(rows));
  std::vector<Run>* const rowRuns = s.rows.data();
  for (int k = 0; k < rows; ++k) rowRuns[k].clear();
  s.last.assign(std::size_t(rows), Run{1, 0});
  Run* const last = s.last.data();
  // Bands of rows, each with a stretch all its rows cover: a lane's roads
  // run side by side down most of a tile, and a segment wholly within its
  // bands' stretches is done a band at a time rather than row by row.
  constexpr int band = 16;
  s.banded.assign(std::size_t((rows + band - 1) / band), Stretches{});
  Stretches* const banded = s.banded.data();
  // Roads leaving one varrow run together, and are laid side by side: most
  // spans fall within the run the row's last span met, and are done there.
  const auto add = [&](int k, float left, float right) {
    if (last[k].left <= left && last[k].right >= right) return;
    last[k] = cover(rowRuns[k], left, right);
  };
  int top = rows, bottom = -1;
  const float lo = float(c0), hi = float(c1);
  // A round end: the disc's chord on each row it reaches.
  const auto cap = [&](QPointF p) {
    const int from = int(std::clamp(std::floor(p.y() - half), double(r0), double(r1)));
    const int to = int(std::clamp(std::ceil(p.y() + half) + 1, double(r0), double(r1)));
    for (int r = from; r < to; ++r) {
      const double dy = r + 0.5 - p.y();
      if (std::abs(dy) >= half) continue;
      const double w = std::sqrt(half * half - dy * dy);
      if (p.x() + w < c0 || p.x() - w > c1) continue;
      const int k = r - r0;
      add(k, std::max(float(p.x() - w), lo), std::min(float(p.x() + w), hi));
      top = std::min(top, k);
      bottom = std::max(bottom, k);
    }
  };
  QList<QPolygonF> rest;
  bool laid = false;
  qint64 rowSpans = 0, bandSpans = 0;
  // The lines from left to right where they start: neighbours' spans then
  // come one after another, each row's most often into the run it met last.
  s.order.resize(std::size_t(lines.size()));
  for (std::size_t n = 0; n < s.order.size(); ++n) s.order[n] = int(n);
  std::sort(s.order.begin(), s.order.end(), [&](int p, int q) {
    const QPolygonF &a = lines[p], &b = lines[q];
    return a.isEmpty() || b.isEmpty() ? a.size() < b.size() : a.first().x() < b.first().x();
  });
  for (const int n : s.order) {
    const QPolygonF& line = lines[n];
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
      // (Points beyond any number are left to the stroker too.)
      if (!std::isfinite(dx + dy) || std::abs(dy) < 1 || std::abs(dx) > 0.5 * std::abs(dy)) {
        if (open.isEmpty()) open.append(line[i - 1]);
        open.append(line[i]);
        continue;
      }
      flush();
      laid = true;
      const double slope = dx / dy, widen = half * std::sqrt(1 + slope * slope);
      const double high = std::min(a.y(), b.y()), low = std::max(a.y(), b.y());
      // Rows whose middles lie in [high, low): a joint's row belongs to one
      // segment. Only the rows and columns drawn are walked.
      const int from = int(std::clamp(std::ceil(high - 0.5), double(r0), double(r1)));
      const int to = int(std::clamp(std::ceil(low - 0.5), double(r0), double(r1)));
      if (from < to && std::min(a.x(), b.x()) - widen <= c1 && std::max(a.x(), b.x()) + widen >= c0) {
        top = std::min(top, from - r0);
        bottom = std::max(bottom, to - 1 - r0);
        // From the first row's middle, in floats (a tile's few hundred
        // rows stray from the exact by far less than a coverage step).
        const float x0 = float(a.x() + (from + 0.5 - a.y()) * slope), step = float(slope), w = float(widen);
        const int kf = from - r0, kt = to - r0;
        for (int k0 = kf; k0 < kt;) {
          const int b = k0 / band, k1 = std::min(kt, (b + 1) * band);
          // The segment's spans over rows k0 .. k1 - 1: all within these
          // ends, and all holding those of `inner`.
          const float xa = x0 + float(k0 - kf) * step, xb = x0 + float(k1 - 1 - kf) * step;
          const float outerLeft = std::max(std::min(xa, xb) - w, lo), outerRight = std::min(std::max(xa, xb) + w, hi);
          Stretches& here = banded[b];
          if (here.hold(outerLeft, outerRight)) {
            bandSpans += k1 - k0;
            k0 = k1;
            continue;
          }
          rowSpans += k1 - k0;
          for (int k = k0; k < k1; ++k) {
            const float x = x0 + float(k - kf) * step;
            const float left = std::max(x - w, lo), right = std::min(x + w, hi);
            if ((last[k].left <= left && last[k].right >= right) || !(right > left)) continue;
            last[k] = cover(rowRuns[k], left, right);
          }
          const float innerLeft = std::max(std::max(xa, xb) - w, lo), innerRight = std::min(std::min(xa, xb) + w, hi);
          if (k0 == b * band && (k1 == (b + 1) * band || k1 == rows) && innerRight > innerLeft)
            here.add(innerLeft, innerRight);
          k0 = k1;
        }
      }
      // The line's round ends (its joints with the rest are the rest's
      // round ends, stroked with it).
      if (i == 1) cap(a);
      if (i == line.size() - 1) cap(b);
    }
    flush();
  }
  if (work) {
    work->rowSpans += rowSpans;
    work->bandSpans += bandSpans;
  }
  if (!laid) return lines;
  if (bottom < top) return rest;
  // Each row's runs as the share of each pixel they cover (they never
  // overlap, so shares add up), straight into a picture of the rows and
  // columns reached, laid over once at whole device pixels: filled as a
  // path of thousands of rectangles the same cover took the raster engine
  // tens of milliseconds a tile. A tile's rows make one picture; a whole
  // view drawn straight a picture every `tall` rows, so that its pixels are
  // never held all at once.
  constexpr int tall = 256;
  const QRgb ink = qPremultiply(color.rgba());
  const quint32 rb = ink & 0xff00ffu, ag = (ink >> 8) & 0xff00ffu;
  painter.save();
  // Device pixels one for one: the painter's own mapping undone.
  painter.resetTransform();
  painter.setWorldTransform(painter.deviceTransform().inverted());
  painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
  for (int high = top; high <= bottom; high += tall) {
    const int low = std::min(bottom, high + tall - 1);
    int left = c1, right = c0;
    for (int k = high; k <= low; ++k) {
      const auto& row = s.rows[std::size_t(k)];
      if (row.empty()) continue;
      left = std::min(left, int(std::floor(row.front().left)));
      right = std::max(right, int(std::ceil(row.back().right)));
    }
    if (right <= left) continue;
    const int w = right - left, h = low - high + 1;
    s.cover.assign(std::size_t(w) + 1, 0.0f);
    s.pixels.resize(std::size_t(w) * std::size_t(h));
    float* share = s.cover.data();
    const auto ends = [&](const Run& run, int& pl, int& pr) {
      const double l = double(run.left) - left, r = double(run.right) - left;
      pl = int(std::floor(l));
      pr = std::min(int(std::floor(r)), w - 1);
      return r > l;
    };
    for (int k = high; k <= low; ++k) {
      quint32* out = s.pixels.data() + std::size_t(k - high) * std::size_t(w);
      std::memset(out, 0, sizeof(quint32) * std::size_t(w));
      // Only the pixels the runs reach are touched (a pixel two runs share
      // takes both their parts before it is written).
      const auto& row = s.rows[std::size_t(k)];
      for (const Run& run : row) {
        int pl, pr;
        if (!ends(run, pl, pr)) continue;
        const double l = double(run.left) - left, r = double(run.right) - left;
        if (pl == pr) {
          share[pl] += float(r - l);
          continue;
        }
        share[pl] += float(pl + 1 - l);
        for (int x = pl + 1; x < pr; ++x) share[x] = 1.0f;
        share[pr] += float(std::min(r, double(w)) - pr);
      }
      for (const Run& run : row) {
        int pl, pr;
        if (!ends(run, pl, pr)) continue;
        for (int x = pl; x <= pr; ++x) {
          const int c = int(std::min(share[x], 1.0f) * 256.0f + 0.5f);
          out[x] = c >= 256 ? ink : (((rb * quint32(c)) >> 8) & 0xff00ffu) | ((ag * quint32(c)) & 0xff00ff00u);
        }
      }
      for (const Run& run : row) {
        int pl, pr;
        if (ends(run, pl, pr)) std::fill(share + pl, share + pr + 1, 0.0f);
      }
    }
    const QImage picture(reinterpret_cast<const uchar*>(s.pixels.data()), w, h, w * 4,
                         QImage::Format_ARGB32_Premultiplied);
    painter.drawImage(QPoint(left, r0 + high), picture);
    if (work) ++work->pictures;
  }
  painter.restore();
  // A tile's rows are kept for the next; those of a whole view drawn
  // straight (a few times a tile's) are not held on to.
  if (s.pixels.size() > std::size_t(1) << 18) {
    s.pixels = {};
    s.cover = {};
  }
  if (s.rows.size() > 1024) s.rows = {};
  return rest;
}

}  // namespace sylvarin
