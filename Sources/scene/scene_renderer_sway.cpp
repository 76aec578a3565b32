// The held sway pictures: each rotated sprite (a swaying tree at one step of
// its sway) drawn once at its device mapping and then copied at a whole
// device pixel, the pictures kept within their budget and held per sprite
// while new ones wait their turn; where a large one is wholly opaque (what
// it hides is not drawn); and the upright sprites' scaled pictures.
#include "scene/scene_renderer_parts.h"

#include <QElapsedTimer>

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sylvarin {

// The raster engine's blend of two premultiplied pixels by 8-bit weights
// summing to 256, truncated as it truncates.
static inline quint32 interpolate(quint32 x, quint32 a, quint32 y, quint32 b) {
  quint32 t = (x & 0xff00ff) * a + (y & 0xff00ff) * b;
  t = (t >> 8) & 0xff00ff;
  x = (((x >> 8) & 0xff00ff) * a + ((y >> 8) & 0xff00ff) * b) & 0xff00ff00;
  return x | t;
}

static inline quint32 bilinear(quint32 tl, quint32 tr, quint32 bl, quint32 br, quint32 wx, quint32 wy) {
  return interpolate(interpolate(tl, 256 - wx, tr, wx), 256 - wy, interpolate(bl, 256 - wx, br, wx), wy);
}

static inline qint64 floorDiv(qint64 n, qint64 d) {  // d > 0
  return n >= 0 ? n / d : -((-n + d - 1) / d);
}

// The x in [0, width) at which lo <= start + x * step < hi, as [first, end).
static std::pair<int, int> within(qint64 start, qint64 step, qint64 lo, qint64 hi, int width) {
  qint64 first = 0, end = width;
  if (step == 0) {
    if (start < lo || start >= hi) end = 0;
  } else if (step > 0) {
    first = -floorDiv(start - lo, step);  // ceil((lo - start) / step)
    end = -floorDiv(start - hi, step);
  } else {
    first = floorDiv(start - hi, -step) + 1;
    end = floorDiv(start - lo, -step) + 1;
  }
  first = std::clamp<qint64>(first, 0, width);
  end = std::clamp<qint64>(end, first, width);
  return {int(first), int(end)};
}

void RasterSceneRenderer::turnUpright(const QImage& upright, QPoint corner, const QRectF& extent,
                                      const QTransform& turn, QImage& out, QPoint outCorner) {
  constexpr double one = 65536;
  const QTransform back = QTransform(turn.m11(), turn.m12(), turn.m21(), turn.m22(), 0, 0).inverted();
  const int bw = upright.width(), bh = upright.height(), w = out.width();
  const qsizetype stride = upright.bytesPerLine() / 4;
  const quint32* base = reinterpret_cast<const quint32*>(upright.constBits());
  // The upright picture's coordinates in 16.16, its pixels' centres on whole
  // numbers: along a row of `out` they move by (du, dv) a pixel.
  const qint64 du = std::llround(back.m11() * one), dv = std::llround(back.m12() * one);
  // What shows: a centre turned back within `extent`.
  const qint64 left = qint64(std::ceil((extent.left() - corner.x() - 0.5) * one));
  const qint64 right = qint64(std::ceil((extent.right() - corner.x() - 0.5) * one));
  const qint64 top = qint64(std::ceil((extent.top() - corner.y() - 0.5) * one));
  const qint64 bottom = qint64(std::ceil((extent.bottom() - corner.y() - 0.5) * one));
  // Where all four taps lie within the picture besides.
  const qint64 innerLeft = std::max<qint64>(left, 0), innerRight = std::min<qint64>(right, qint64(bw - 1) << 16);
  const qint64 innerTop = std::max<qint64>(top, 0), innerBottom = std::min<qint64>(bottom, qint64(bh - 1) << 16);
  // Beyond a pixel from the picture every tap is one of its edge pixels:
  // clear ones (it holds the ink and a margin of clear pixels about it), or
  // ones at the sprite's edge, beyond which nothing shows anyway.
  const qint64 nearLeft = std::max<qint64>(left, -65536), nearRight = std::min<qint64>(right, qint64(bw) << 16);
  const qint64 nearTop = std::max<qint64>(top, -65536), nearBottom = std::min<qint64>(bottom, qint64(bh) << 16);
  const auto clampedAt = [&](qint64 u, qint64 v) -> quint32 {
    if (u < left || u >= right || v < top || v >= bottom || bw == 0 || bh == 0) return 0;
    const int x = int(u >> 16), y = int(v >> 16);
    const int x0 = std::clamp(x, 0, bw - 1), x1 = std::clamp(x + 1, 0, bw - 1);
    const int y0 = std::clamp(y, 0, bh - 1), y1 = std::clamp(y + 1, 0, bh - 1);
    const quint32* r0 = base + y0 * stride;
    const quint32* r1 = base + y1 * stride;
    return bilinear(r0[x0], r0[x1], r1[x0], r1[x1], quint32(u >> 8) & 255, quint32(v >> 8) & 255);
  };
  for (int y = 0; y < out.height(); ++y) {
    quint32* row = reinterpret_cast<quint32*>(out.scanLine(y));
    const QPointF start = back.map(QPointF(outCorner.x() + 0.5, outCorner.y() + y + 0.5));
    const qint64 u0 = std::llround((start.x() - corner.x() - 0.5) * one);
    const qint64 v0 = std::llround((start.y() - corner.y() - 0.5) * one);
    const auto [ua, ub] = within(u0, du, innerLeft, innerRight, w);
    const auto [va, vb] = within(v0, dv, innerTop, innerBottom, w);
    const auto [nua, nub] = within(u0, du, nearLeft, nearRight, w);
    const auto [nva, nvb] = within(v0, dv, nearTop, nearBottom, w);
    const int na = std::max(nua, nva), nb = std::max(na, std::min(nub, nvb));
    int a = std::max(ua, va), b = std::min(ub, vb);
    if (b <= a) a = b = nb;
    std::fill(row, row + na, 0u);
    for (int x = na; x < a; ++x) row[x] = clampedAt(u0 + x * du, v0 + x * dv);
    int x = a;
#if defined(__SSE2__)
    // Four pixels at a time where their taps are two runs of five along two
    // rows (a small turn: most of the picture), each weighed by its own.
    const __m128i zero = _mm_setzero_si128(), whole = _mm_set1_epi16(256), low = _mm_set1_epi32(255);
    // The four pixels' coordinates, each in a 32-bit lane (the interior's
    // lie within the picture: no lane overflows), and their weights.
    const auto weights = [&](__m128i at) {
      const __m128i f = _mm_and_si128(_mm_srli_epi32(at, 8), low);
      return _mm_or_si128(f, _mm_slli_epi32(f, 16));
    };
    const qint64 ux = u0 + x * du, vx = v0 + x * dv;
    __m128i us = _mm_set_epi32(int(ux + 3 * du), int(ux + 2 * du), int(ux + du), int(ux));
    __m128i vs = _mm_set_epi32(int(vx + 3 * dv), int(vx + 2 * dv), int(vx + dv), int(vx));
    const __m128i ustep = _mm_set1_epi32(int(4 * du)), vstep = _mm_set1_epi32(int(4 * dv));
    const auto blend = [&](__m128i p, __m128i q, __m128i wq) {  // 16-bit lanes
      const __m128i sum = _mm_add_epi16(_mm_mullo_epi16(p, _mm_sub_epi16(whole, wq)), _mm_mullo_epi16(q, wq));
      return _mm_srli_epi16(sum, 8);
    };
    for (; x + 4 <= b; x += 4, us = _mm_add_epi32(us, ustep), vs = _mm_add_epi32(vs, vstep)) {
      const qint64 u = u0 + x * du, v = v0 + x * dv;
      const qint64 ul = u + 3 * du, vl = v + 3 * dv;
      const int ix = int(u >> 16), iy = int(v >> 16);
      if (int(ul >> 16) - ix != 3 || int(vl >> 16) != iy) {
        for (int i = 0; i < 4; ++i) row[x + i] = clampedAt(u + i * du, v + i * dv);
        continue;
      }
      const quint32* r0 = base + iy * stride + ix;
      const quint32* r1 = r0 + stride;
      const __m128i tl = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0));
      const __m128i tr = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + 1));
      const __m128i bl = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1));
      const __m128i br = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + 1));
      const __m128i any = _mm_or_si128(_mm_or_si128(tl, tr), _mm_or_si128(bl, br));
      if (_mm_movemask_epi8(_mm_cmpeq_epi8(any, zero)) == 0xffff) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + x), zero);
        continue;
      }
      const __m128i wx = weights(us), wy = weights(vs);
      const __m128i wx01 = _mm_unpacklo_epi32(wx, wx), wx23 = _mm_unpackhi_epi32(wx, wx);
      const __m128i wy01 = _mm_unpacklo_epi32(wy, wy), wy23 = _mm_unpackhi_epi32(wy, wy);
      const __m128i t01 = blend(_mm_unpacklo_epi8(tl, zero), _mm_unpacklo_epi8(tr, zero), wx01);
      const __m128i t23 = blend(_mm_unpackhi_epi8(tl, zero), _mm_unpackhi_epi8(tr, zero), wx23);
      const __m128i b01 = blend(_mm_unpacklo_epi8(bl, zero), _mm_unpacklo_epi8(br, zero), wx01);
      const __m128i b23 = blend(_mm_unpackhi_epi8(bl, zero), _mm_unpackhi_epi8(br, zero), wx23);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(row + x),
                       _mm_packus_epi16(blend(t01, b01, wy01), blend(t23, b23, wy23)));
    }
#endif
    for (; x < b; ++x) {
      const qint64 u = u0 + x * du, v = v0 + x * dv;
      const quint32* r0 = base + int(v >> 16) * stride + int(u >> 16);
      const quint32* r1 = r0 + stride;
      row[x] = bilinear(r0[0], r0[1], r1[0], r1[1], quint32(u >> 8) & 255, quint32(v >> 8) & 255);
    }
    for (x = b; x < nb; ++x) row[x] = clampedAt(u0 + x * du, v0 + x * dv);
    std::fill(row + nb, row + w, 0u);
  }
}

// The opaque part of `image` (premultiplied ARGB32); null when it has none
// worth knowing.
static std::shared_ptr<const RasterSceneRenderer::Opaque> opaqueOf(const QImage& image) {
  using Opaque = RasterSceneRenderer::Opaque;
  const int w = image.width(), h = image.height();
  auto out = std::make_shared<Opaque>();
  out->size = image.size();
  out->runs.resize(std::size_t((h + Opaque::band - 1) / Opaque::band));
  std::vector<unsigned char> solid(std::size_t(std::max(w, 0)));
  bool any = false;
  for (int b = 0; b < int(out->runs.size()); ++b) {
    const int top = b * Opaque::band - Opaque::margin;
    const int bottom = std::min(h, (b + 1) * Opaque::band) + Opaque::margin;
    if (top < 0 || bottom > h) continue;
    std::fill(solid.begin(), solid.end(), 1);
    for (int y = top; y < bottom; ++y) {
      const QRgb* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
      for (int x = 0; x < w; ++x) solid[std::size_t(x)] &= (row[x] >> 24) == 255;
    }
    for (int x = 0; x < w;) {
      if (!solid[std::size_t(x)]) {
        ++x;
        continue;
      }
      int end = x;
      while (end < w && solid[std::size_t(end)]) ++end;
      // Runs narrower than a band hide too little to be worth a test.
      if (end - x - 2 * Opaque::margin >= Opaque::band) {
        out->runs[std::size_t(b)].push_back({x + Opaque::margin, end - Opaque::margin});
        any = true;
      }
      x = end;
    }
  }
  return any ? out : nullptr;
}

bool RasterSceneRenderer::hidden(const QRect& bounds, qreal dpr, const std::vector<Cover>& covers) {
  if (covers.empty() || bounds.isEmpty()) return false;
  const int x0 = int(std::floor(bounds.left() * dpr)), y0 = int(std::floor(bounds.top() * dpr));
  const int x1 = int(std::ceil((bounds.left() + bounds.width()) * dpr));
  const int y1 = int(std::ceil((bounds.top() + bounds.height()) * dpr));
  for (const Cover& cover : covers) {
    const Opaque& o = *cover.opaque;
    const int l = x0 - cover.at.x(), t = y0 - cover.at.y(), r = x1 - cover.at.x(), b = y1 - cover.at.y();
    if (l < 0 || t < 0 || r > o.size.width() || b > o.size.height()) continue;
    bool under = true;
    for (int band = t / Opaque::band; band <= (b - 1) / Opaque::band && under; ++band) {
      const auto& runs = o.runs[std::size_t(band)];
      under = std::any_of(runs.begin(), runs.end(), [&](const auto& run) { return run.first <= l && r <= run.second; });
    }
    if (under) return true;
  }
  return false;
}

static RasterSceneRenderer::Steps::Key stepKey(const SpriteNode& s, const QTransform& device) {
  const bool tinted = s.colorBlendFactor() > 0;
  return {s.texture().get(),
          tinted ? s.color().rgba() : 0,
          tinted ? s.colorBlendFactor() : 0,
          device.m11(),
          device.m12(),
          device.m21(),
          device.m22(),
          s.size().width(),
          s.size().height(),
          s.anchor().x(),
          s.anchor().y()};
}

// The device mapping of a rotated entry's y-down local frame.
static QTransform stepDevice(const RasterSceneRenderer::Entry& placed, double H, qreal dpr) {
  return turnedToPainter(placed, H) * QTransform::fromScale(dpr, dpr);
}

std::vector<RasterSceneRenderer::Cover> RasterSceneRenderer::coversOf(const std::vector<Entry>& top, double H,
                                                                      qreal dpr) const {
  std::vector<Cover> out;
  if (!caching_) return out;
  for (const Entry& e : top) {
    if (!e.rotated || e.alpha < 1 || e.node->type() != SceneNode::Type::sprite) continue;
    const auto& s = static_cast<const SpriteNode&>(*e.node);
    if (!s.texture() || s.size().isEmpty()) continue;
    const QTransform device = stepDevice(e, H, dpr);
    const auto it = steps_->kept.find(stepKey(s, device));
    if (it == steps_->kept.end() || !it->second.opaque || it->second.texture.lock() != s.texture()) continue;
    // Where layStep lays it: the anchor on a whole device pixel.
    const QPointF anchor = device.map(QPointF(0, 0));
    const QPoint pixel(int(std::floor(anchor.x() + 0.5)), int(std::floor(anchor.y() + 0.5)));
    out.push_back({pixel + it->second.corner, it->second.opaque});
  }
  return out;
}

// Which rotated sprites of this draw get new pictures, when some show a
// picture of an earlier step or scale meanwhile: those behind the longest
// first, as many as the render's time for them allows (at least one a
// render), so that every tree catches up in turn however many step at once.
// A sprite with nothing to show yet is drawn anyway.
void RasterSceneRenderer::grantSteps(const std::vector<const Entry*>& order, QPointF shift, double H, qreal dpr,
                                     const QRectF& view) {
  if (!caching_ || !keepTurns_ || inTile_) return;
  struct Wanting {
    const SceneNode* node;
    std::uint64_t behind;
    qint64 pixels;
  };
  std::vector<Wanting> wanting;
  for (const Entry* placed : order) {
    if (!placed->rotated || placed->node->type() != SceneNode::Type::sprite) continue;
    const auto& s = static_cast<const SpriteNode&>(*placed->node);
    if (!s.texture() || s.size().isEmpty()) continue;
    const Entry e = shift.isNull() ? *placed : placed->shifted(shift);
    if (!turnedToPainter(e, H).mapRect(uprightLocal(s)).intersects(view)) continue;
    const auto held = steps_->held.find(&s);
    if (held == steps_->held.end() || held->second.serial != s.serial()) continue;
    const Steps::Key key = stepKey(s, stepDevice(*placed, H, dpr));
    const Steps::Held& h = held->second;
    if ((h.key == key && h.scale == lastWorldScale_ && h.resolution == 1) || steps_->kept.count(key)) continue;
    wanting.push_back({&s, frame_ - h.painted,
                       qint64(double(h.image.width()) * h.image.height() / (h.resolution * h.resolution))});
  }
  std::stable_sort(wanting.begin(), wanting.end(),
                   [](const Wanting& a, const Wanting& b) { return a.behind > b.behind; });
  double planned = double(stepSpent_);
  for (const Wanting& w : wanting) {
    const double cost = double(w.pixels) * stepNanosPerPixel_;
    const bool first = stepsPainted_ == 0 && steps_->granted.empty();
    if (!first && planned + cost > double(stepTimeBudget_)) break;
    steps_->granted.insert(w.node);
    planned += cost;
  }
}

// One rotated sprite laid from its sway pictures (see layStep): its device
// mapping, the whole device pixel its anchor lands on, and the picture it
// holds.
struct RasterSceneRenderer::StepLay {
  RasterSceneRenderer& self;
  QPainter& painter;
  const SpriteNode& s;
  const QImage& picture;
  const QRectF& local;
  const QRectF& bounds;
  const qreal dpr;
  const double alpha;
  const QTransform device;
  const QPointF anchor = device.map(QPointF(0, 0));
  const Steps::Key key = stepKey(s, device);
  const QPoint pixel;
  std::unordered_map<const SceneNode*, Steps::Held>::iterator held;
  // Of the top layer: what its opaque part hides is not drawn (see
  // coversOf), so a large kept picture of it makes that part known; below
  // it nothing asks, and finding it would read every pixel again.
  bool covering = false;

  StepLay(RasterSceneRenderer& self, QPainter& painter, const SpriteNode& s, const QImage& picture,
          const QRectF& local, const QRectF& bounds, qreal dpr, double alpha, const QTransform& device, QPoint shift)
      : self(self), painter(painter), s(s), picture(picture), local(local), bounds(bounds), dpr(dpr), alpha(alpha),
        device(device),
        pixel(int(std::floor(anchor.x() + 0.5)) + shift.x(), int(std::floor(anchor.y() + 0.5)) + shift.y()),
        held(self.steps_->held.find(&s)) {}

  void lay(const QImage& image, QPoint corner, double k);
  void hold(const QImage& image, QPoint corner, double resolution = 1);
  void behind();
  void keep(const QImage& image, QPoint corner);
  const Steps::Upright* upright(double scale, const QRectF& inkLocal, Steps::Upright& spare);
  bool drawNew(bool again);
};

// The sprite's upright picture at `scale` (its ink and a margin of clear
// pixels about it, within its rectangle), drawn smoothly as its steps would be drawn
// unturned. One the budget has no room for (more than a quarter of it, or
// while every kept one serves this frame) is drawn into `spare` for this
// step alone: a step looks the same however its upright picture was had.
// Null where no memory could be had.
const RasterSceneRenderer::Steps::Upright* RasterSceneRenderer::StepLay::upright(double scale,
                                                                                  const QRectF& inkLocal,
                                                                                  Steps::Upright& spare) {
  const bool tinted = s.colorBlendFactor() > 0;
  const Steps::UprightKey key{s.texture().get(),
                              tinted ? s.color().rgba() : 0,
                              tinted ? s.colorBlendFactor() : 0,
                              scale,
                              local.left(),
                              local.top(),
                              local.width(),
                              local.height()};
  auto& uprights = self.steps_->uprights;
  auto it = uprights.find(key);
  if (it != uprights.end() && it->second.texture.lock() != s.texture()) {
    // Another texture made where a freed one stood.
    self.uprightBytes_ -= it->second.image.sizeInBytes();
    uprights.erase(it);
    it = uprights.end();
  }
  if (it == uprights.end()) {
    const QRectF whole(local.topLeft() * scale, local.size() * scale), ink(inkLocal.topLeft() * scale,
                                                                         inkLocal.size() * scale);
    // Wide enough that a texel beyond the ink, enlarged, stays within it.
    const double margin = 2 + std::ceil(scale);
    const int x0 = int(std::max(std::floor(whole.left()), std::floor(ink.left()) - margin));
    const int y0 = int(std::max(std::floor(whole.top()), std::floor(ink.top()) - margin));
    const int x1 = int(std::min(std::ceil(whole.right()), std::ceil(ink.right()) + margin));
    const int y1 = int(std::min(std::ceil(whole.bottom()), std::ceil(ink.bottom()) + margin));
    if (x1 <= x0 || y1 <= y0 || x1 - x0 > 8192 || y1 - y0 > 8192) return nullptr;
    const qint64 bytes = qint64(x1 - x0) * (y1 - y0) * 4;
    bool room = bytes <= uprightBudget / 4;
    if (room && self.uprightBytes_ + bytes > uprightBudget) {
      // The least recently used go first, never one this frame used.
      std::vector<std::pair<std::uint64_t, Steps::UprightKey>> old;
      for (const auto& [k, v] : uprights)
        if (v.used != self.frame_) old.push_back({v.used, k});
      std::sort(old.begin(), old.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [used, k] : old) {
        if (self.uprightBytes_ + bytes <= uprightBudget) break;
        const auto gone = uprights.find(k);
        self.uprightBytes_ -= gone->second.image.sizeInBytes();
        uprights.erase(gone);
      }
      room = self.uprightBytes_ + bytes <= uprightBudget;
    }
    QImage image(x1 - x0, y1 - y0, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull()) return nullptr;
    image.fill(Qt::transparent);
    {
      QPainter p(&image);
      p.setRenderHint(QPainter::SmoothPixmapTransform, true);
      p.setTransform(QTransform(scale, 0, 0, scale, -x0, -y0));
      p.drawImage(local, picture, s.texture()->source());
    }
    ++self.uprightsDrawn_;
    if (!room) {
      spare = Steps::Upright{std::move(image), QPoint(x0, y0), s.texture(), self.frame_};
      return &spare;
    }
    self.uprightBytes_ += image.sizeInBytes();
    it = uprights.emplace(key, Steps::Upright{std::move(image), QPoint(x0, y0), s.texture(), 0}).first;
  }
  it->second.used = self.frame_;
  return &it->second;
}

void RasterSceneRenderer::StepLay::lay(const QImage& image, QPoint corner, double k) {
  painter.save();
  painter.setOpacity(alpha);
  painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
  if (k == 1) {
    painter.drawImage(QPointF((pixel.x() + corner.x()) / dpr, (pixel.y() + corner.y()) / dpr), image);
  } else {
    // Nearest pixels, the raster engine's fast scaling: only for the
    // frames until the sharp picture comes.
    const QRectF at((pixel.x() + corner.x() * k) / dpr, (pixel.y() + corner.y() * k) / dpr,
                    image.width() * k / dpr, image.height() * k / dpr);
    painter.drawImage(at, image, QRectF(QPointF(0, 0), QSizeF(image.size())));
  }
  painter.restore();
  ++self.stepsLaid_;
}

void RasterSceneRenderer::StepLay::hold(const QImage& image, QPoint corner, double resolution) {
  self.steps_->held[&s] =
      Steps::Held{s.serial(), image, corner, self.lastWorldScale_, key, self.frame_, self.frame_, resolution};
}

// How much larger the sprite's device mapping `now` lays it than `then`: the
// camera's change and that of every node between, the sprite's own parents
// included (the root tree's crown, whose node the scene scales with the
// zoom). A sway step between the two only turns it.
static double mappingChange(const RasterSceneRenderer::Steps::Key& now, const RasterSceneRenderer::Steps::Key& then) {
  const double was = std::abs(then.m11 * then.m22 - then.m12 * then.m21);
  const double is = std::abs(now.m11 * now.m22 - now.m12 * now.m21);
  return was > 0 && is > 0 ? std::sqrt(is / was) : 1;
}

// Shows the held picture in place of this one, to be drawn again, scaled by
// the change of the sprite's whole mapping since it was drawn.
void RasterSceneRenderer::StepLay::behind() {
  Steps::Held& h = held->second;
  h.used = self.frame_;
  const double k = mappingChange(key, h.key) / h.resolution;
  lay(h.image, h.corner, k);
  const QRectF shown((pixel.x() + h.corner.x() * k) / dpr, (pixel.y() + h.corner.y() * k) / dpr,
                     h.image.width() * k / dpr, h.image.height() * k / dpr);
  self.behind_ += shown.toAlignedRect().adjusted(-1, -1, 1, 1);
  self.behind_ += bounds.toAlignedRect().adjusted(-1, -1, 1, 1);
  ++self.stepsBehind_;
}

// Keeps a picture drawn for the sprite's step, counted in the budget.
void RasterSceneRenderer::StepLay::keep(const QImage& image, QPoint corner) {
  Steps::Step made;
  made.image = image;
  made.corner = corner;
  made.texture = s.texture();
  made.used = self.frame_;
  made.scale = self.lastWorldScale_;
  if (covering && qint64(image.width()) * image.height() >= coverPixels) made.opaque = opaqueOf(image);
  ++self.stepsDrawn_;
  self.stepBytes_ += image.sizeInBytes();
  self.peakStepBytes_ = std::max(self.peakStepBytes_, self.stepBytes_ + self.heldBytes_);
  self.steps_->kept.emplace(key, std::move(made));
}

// Draws the sprite's picture at its mapping (at half resolution within a
// frame composed so), lays it, and keeps it (`again`) or holds it.
bool RasterSceneRenderer::StepLay::drawNew(bool again) {
  // The picture covers only where the texture has ink: a tree's picture
  // leaves out a third of its rectangle, bytes kept and pixels laid alike.
  const QRectF& source = s.texture()->source();
  const QRectF& ink = s.texture()->inked();
  if (ink.isEmpty()) return true;
  const double fx = local.width() / source.width(), fy = local.height() / source.height();
  const QRectF inkLocal(local.left() + (ink.left() - source.left()) * fx, local.top() + (ink.top() - source.top()) * fy,
                        ink.width() * fx, ink.height() * fy);
  // While a zoom moves through frames composed at half resolution, a new
  // picture is drawn at that resolution too: a quarter of the pixels, and it
  // stands in only until the zoom holds.
  const double resolution = self.coarseFrame_ && !self.keepTurns_ ? 0.5 : 1;
  const QTransform turn(device.m11() * resolution, device.m12() * resolution, device.m21() * resolution,
                        device.m22() * resolution, 0, 0);
  const QRectF outline = turn.mapRect(inkLocal);
  const int x0 = int(std::floor(outline.left())), y0 = int(std::floor(outline.top()));
  const int x1 = int(std::ceil(outline.right())), y1 = int(std::ceil(outline.bottom()));
  if (x1 <= x0 || y1 <= y0) return true;
  const QSize pixels(x1 - x0, y1 - y0);
  const qint64 bytes = qint64(pixels.width()) * pixels.height() * 4;
  QElapsedTimer drawing;
  drawing.start();
  QImage image;
  bool kept = false, reused = false;
  if (again && bytes <= stepBudget / 8) {
    image = self.stepBuffers_.image(pixels);
    // Room for what it holds, its rows padded to a recycled buffer.
    kept = !image.isNull() && self.roomForStep(image.sizeInBytes());
  } else if (held != self.steps_->held.end() && held->second.image.size() == pixels &&
             held->second.image.isDetached()) {
    // The sprite's own last picture, shared with nothing: drawn over.
    image = std::move(held->second.image);
    held->second.image = QImage();
    reused = true;
  } else {
    image = self.stepBuffers_.image(pixels);
  }
  // No memory for it: drawn straight.
  if (image.isNull()) return false;
  image.setDevicePixelRatio(1);
  // A turn of a uniform scale (a swaying tree) is turned from the upright
  // picture at that scale; while a zoom moves too, so that a picture drawn
  // then and shown on at rest is the one drawn at rest.
  const double scale = std::hypot(turn.m11(), turn.m12());
  const double slack = 1e-9 * scale;
  const Steps::Upright* up = nullptr;
  Steps::Upright spare;
  if (resolution == 1 && scale > 0 && std::abs(turn.m11() - turn.m22()) <= slack &&
      std::abs(turn.m12() + turn.m21()) <= slack && pixels.width() <= 8192 && pixels.height() <= 8192)
    up = upright(scale, inkLocal, spare);
  if (up) {
    const QRectF extent(local.topLeft() * scale, local.size() * scale);
    const QTransform rotation(turn.m11() / scale, turn.m12() / scale, turn.m21() / scale, turn.m22() / scale, 0, 0);
    turnUpright(up->image, up->corner, extent, rotation, image, QPoint(x0, y0));
    ++self.stepsTurned_;
  } else {
    QPainter p(&image);
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.fillRect(QRect(QPoint(0, 0), pixels), Qt::transparent);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    p.setRenderHint(QPainter::SmoothPixmapTransform, true);
    p.setTransform(turn * QTransform::fromTranslate(-x0, -y0));
    p.drawImage(local, picture, s.texture()->source());
  }
  image.setDevicePixelRatio(dpr);
  const qint64 spent = drawing.nsecsElapsed();
  self.stepSpent_ += spent;
  ++self.stepsPainted_;
  self.stepNanosPerPixel_ =
      0.75 * self.stepNanosPerPixel_ + 0.25 * double(spent) / double(pixels.width() * pixels.height());
  const QPoint corner(x0, y0);
  if (kept) keep(image, corner);
  lay(image, corner, 1 / resolution);
  if (!kept && !reused && self.heldBytes_ + image.sizeInBytes() > heldBudget) {
    // Beyond what the sprites may hold: drawn again when next asked for.
    if (held != self.steps_->held.end()) self.steps_->held.erase(held);
    return true;
  }
  if (!kept && !reused) self.heldBytes_ += image.sizeInBytes();
  hold(image, corner, resolution);
  return true;
}

// A rotated sprite: its picture at the entry's device mapping (turned and
// scaled, smoothly, once) laid with the sprite's anchor on a whole device
// pixel, found before the shift so that every tile and the screen round it
// alike. A tree that takes a sway step it took before, or one drawn again
// because something over or under it moved, is then only copied. While the
// render's time for new pictures is spent, or a zoom moves, a sprite shows
// the last picture drawn for it (laid scaled by its mapping's change), and
// where it stands is left to be drawn again. False: drawn by the caller
// (a zoom moving over a sprite with no picture yet).
bool RasterSceneRenderer::layStep(QPainter& painter, const SpriteNode& s, const QImage& picture, const QRectF& local,
                                  const Entry& placed, const QRectF& bounds, double H, qreal dpr, QPoint shift,
                                  double alpha) {
  StepLay step(*this, painter, s, picture, local, bounds, dpr, alpha, stepDevice(placed, H, dpr), shift);
  step.covering = placed.layer == SceneLayer::top;
  auto& held = step.held;
  const Steps::Key& key = step.key;
  if (held != steps_->held.end() && held->second.serial != s.serial()) {
    // Another sprite made where a freed one stood.
    steps_->held.erase(held);
    held = steps_->held.end();
  }
  const bool standIn = caching_ && !inTile_ && held != steps_->held.end();
  if (!keepTurns_) {
    // A zoom still moving: every frame has a mapping of its own. A sprite
    // with no picture yet gets one at this frame's, to show scaled in the
    // frames after it.
    if (standIn) {
      step.behind();
      return true;
    }
    if (!caching_ || inTile_) return false;
  }
  auto it = steps_->kept.find(key);
  if (it != steps_->kept.end() && it->second.texture.lock() != s.texture()) {
    // Another texture made where a freed one stood.
    stepBytes_ -= it->second.image.sizeInBytes();
    steps_->kept.erase(it);
    it = steps_->kept.end();
  }
  if (it != steps_->kept.end()) {
    it->second.used = frame_;
    step.lay(it->second.image, it->second.corner, 1);
    step.hold(it->second.image, it->second.corner);
    return true;
  }
  const bool current = held != steps_->held.end() && held->second.key == key &&
                       held->second.scale == lastWorldScale_ && held->second.resolution == 1;
  if (standIn && !current && !steps_->granted.count(&s)) {
    step.behind();
    return true;
  }
  // Kept from the second time it is asked for: a growing tree asks for a
  // new mapping every frame, a swaying one comes back to its steps. One too
  // large for a good share of the budget, or one the budget has no room
  // for, is held by its sprite alone.
  const std::size_t hash = Steps::Hash()(key);
  const bool again = keepTurns_ && steps_->asked.erase(hash) > 0;
  if (!again && keepTurns_) {
    if (steps_->asked.size() > 4096) steps_->asked.clear();
    steps_->asked.insert(hash);
  }
  if (current) {
    // Its own picture still: kept now if it is asked for again.
    Steps::Held& h = held->second;
    if (again && h.image.sizeInBytes() <= stepBudget / 8 && roomForStep(h.image.sizeInBytes()))
      step.keep(h.image, h.corner);
    h.used = frame_;
    h.painted = frame_;
    step.lay(h.image, h.corner, 1);
    return true;
  }
  return step.drawNew(again);
}

// An upright sprite drawn scaled in a layer drawn afresh each frame: drawn
// smoothly once into a picture of its device pixels, with its place within
// a device pixel (so the picture holds what drawing it straight there would
// give), then only copied while it keeps its size and that place. A smooth
// scaled draw goes through the raster engine's spans, split across its
// painting threads; a copy does not. Kept from the second time asked (a
// growing tree or a zoom asks for a new size every frame), within
// `scaledBudget`. False: drawn by the caller.
bool RasterSceneRenderer::layScaled(QPainter& painter, const SpriteNode& s, const QImage& picture,
                                    const QRectF& target, SceneLayer layer) {
  if (!caching_ || inTile_ || coarseFrame_ || !keepTurns_ || (layer != SceneLayer::middle && layer != SceneLayer::top))
    return false;
  const QTransform device = painter.deviceTransform();
  if (device.type() > QTransform::TxScale || device.m11() <= 0 || device.m22() <= 0 ||
      device.dx() != std::round(device.dx()) || device.dy() != std::round(device.dy()))
    return false;
  const QRectF d = device.mapRect(target);
  const double x0 = std::floor(d.left()), y0 = std::floor(d.top());
  // The picture covers only where the texture has ink (the root tree's
  // trunk is a fifth of its rectangle's width, its glow half of it).
  const QRectF& source = s.texture()->source();
  const QRectF& ink = s.texture()->inked();
  if (ink.isEmpty() || d.isEmpty()) return true;
  const double fx = d.width() / source.width(), fy = d.height() / source.height();
  const QRectF inkDevice(d.left() + (ink.left() - source.left()) * fx, d.top() + (ink.top() - source.top()) * fy,
                         ink.width() * fx, ink.height() * fy);
  const QSize whole(int(std::ceil(d.right()) - x0), int(std::ceil(d.bottom()) - y0));
  const QPoint corner(int(std::max(x0, std::floor(inkDevice.left()))), int(std::max(y0, std::floor(inkDevice.top()))));
  const QSize pixels(int(std::min(std::ceil(d.right()), std::ceil(inkDevice.right()))) - corner.x(),
                     int(std::min(std::ceil(d.bottom()), std::ceil(inkDevice.bottom()))) - corner.y());
  if (pixels.isEmpty()) return true;
  const qint64 bytes = qint64(pixels.width()) * pixels.height() * 4;
  if (bytes > scaledBudget / 4) return false;
  const bool tinted = s.colorBlendFactor() > 0;
  const Steps::ScaledKey key{s.texture().get(), tinted ? s.color().rgba() : 0, tinted ? s.colorBlendFactor() : 0,
                             d.width(), d.height(), d.left() - x0, d.top() - y0};
  auto it = steps_->scaled.find(key);
  if (it != steps_->scaled.end() && it->second.texture.lock() != s.texture()) {
    // Another texture made where a freed one stood.
    scaledBytes_ -= it->second.image.sizeInBytes();
    steps_->scaled.erase(it);
    it = steps_->scaled.end();
  }
  if (it == steps_->scaled.end()) {
    const std::size_t hash = Steps::ScaledHash()(key);
    if (steps_->scaledAsked.erase(hash) == 0) {
      if (steps_->scaledAsked.size() > 4096) steps_->scaledAsked.clear();
      steps_->scaledAsked.insert(hash);
      return false;
    }
    if (scaledBytes_ + bytes > scaledBudget) {
      // The least recently laid go first, never one this frame laid.
      std::vector<std::pair<std::uint64_t, Steps::ScaledKey>> old;
      for (const auto& [k, v] : steps_->scaled)
        if (v.used != frame_) old.push_back({v.used, k});
      std::sort(old.begin(), old.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [used, k] : old) {
        if (scaledBytes_ + bytes <= scaledBudget) break;
        const auto gone = steps_->scaled.find(k);
        scaledBytes_ -= gone->second.image.sizeInBytes();
        steps_->scaled.erase(gone);
      }
      if (scaledBytes_ + bytes > scaledBudget) return false;
    }
    // Drawn whole, then cut to its ink: the raster engine samples a scaled
    // picture in steps counted from where each span starts, so drawing only
    // the inked part would move its pixels by a step of rounding.
    QImage drawn(whole, QImage::Format_ARGB32_Premultiplied);
    drawn.fill(Qt::transparent);
    {
      QPainter p(&drawn);
      p.setRenderHint(QPainter::SmoothPixmapTransform, true);
      p.drawImage(QRectF(d.left() - x0, d.top() - y0, d.width(), d.height()), picture, source);
    }
    QImage image = pixels == whole ? std::move(drawn)
                                   : drawn.copy(QRect(corner - QPoint(int(x0), int(y0)), pixels));
    image.setDevicePixelRatio(device.m11());
    scaledBytes_ += image.sizeInBytes();
    peakScaledBytes_ = std::max(peakScaledBytes_, scaledBytes_);
    it = steps_->scaled.emplace(key, Steps::Scaled{std::move(image), s.texture(), 0}).first;
  }
  it->second.used = frame_;
  painter.save();
  painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
  painter.drawImage(QPointF((corner.x() - device.dx()) / device.m11(), (corner.y() - device.dy()) / device.m22()),
                    it->second.image);
  painter.restore();
  return true;
}

// Drops the held pictures of sprites a whole render did not show (a partial
// one shows only some), and counts those no kept picture shares.
void RasterSceneRenderer::trimHeld(bool whole) {
  constexpr std::uint64_t unused = 600;  // frames: a partial render's trees out of its part
  heldBytes_ = 0;
  for (auto it = steps_->held.begin(); it != steps_->held.end();) {
    if ((whole && it->second.used != frame_) || it->second.used + unused < frame_) {
      it = steps_->held.erase(it);
      continue;
    }
    if (it->second.image.isDetached()) heldBytes_ += it->second.image.sizeInBytes();
    ++it;
  }
  peakStepBytes_ = std::max(peakStepBytes_, stepBytes_ + heldBytes_);
}

// Makes room for a sway picture of `bytes` within the budget: pictures of
// another camera scale go first, then those not shown for a while, the least
// recently shown first. A sway comes back to its steps over and over, so
// when every kept picture is still in use the new one is not kept (dropping
// the least recently shown would drop the one the next frames need).
bool RasterSceneRenderer::roomForStep(qint64 bytes) {
  if (stepBytes_ + bytes <= stepBudget) return true;
  constexpr std::uint64_t unused = 90;  // frames: several seconds at rest
  struct Candidate {
    bool current;
    std::uint64_t used;
    Steps::Key key;
  };
  std::vector<Candidate> candidates;
  for (const auto& [key, step] : steps_->kept) {
    const bool current = step.scale == lastWorldScale_;
    if (!current || step.used + unused < frame_) candidates.push_back({current, step.used, key});
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.current != b.current ? !a.current : a.used < b.used;
  });
  for (const Candidate& c : candidates) {
    if (stepBytes_ + bytes <= stepBudget) break;
    const auto it = steps_->kept.find(c.key);
    stepBytes_ -= it->second.image.sizeInBytes();
    steps_->kept.erase(it);
  }
  return stepBytes_ + bytes <= stepBudget;
}
}  // namespace sylvarin
