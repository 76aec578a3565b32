// The renderer's hand-written pixel loops, for where the raster engine's own
// go through memory more than once or pixel by pixel: a frame composed at half
// resolution laid doubled, a picture of half the scale laid twice its size
// source over, a picture laid over the view's repeating backdrop in one
// pass (each pixel written once), a zoom's stand-ins of the cards
// stretched over an opaque ground's in one pass likewise, and opaque places
// copied into a view too large for the caches past them.
#include "scene/scene_renderer_parts.h"

#include <QPaintEngine>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sylvarin {

// A view larger than this is written past the processor's caches, each
// line of it sent to memory whole: it does not stay in them anyway (14 MB
// at a pixel ratio of 2 against a few MB shared by every core), and a store
// that goes through them first reads the line it writes from memory, so
// that a pixel written costs its trip twice. A smaller target (a tile, a
// frame composed at half resolution) is written as usual: it is read again
// soon.
static constexpr qsizetype streamedBytes = 6 << 20;

static bool streams(const QImage& target) { return target.sizeInBytes() > streamedBytes; }

// Of a row's pixels from `n` on (of `width`), those [lo, hi) that fill
// whole lines of the processor's cache: only a whole line goes past the
// caches (one written in part waits for the rest of it, and is then read
// from memory to be merged after all, at several times the cost).
struct Lines {
  int lo, hi;
};
static inline Lines wholeLines(const quint32* row, int n, int width) {
  const int lo = n + int(((64 - (reinterpret_cast<quintptr>(row + n) & 63)) & 63) / sizeof(quint32));
  return {lo, lo + std::max(0, width - lo) / 16 * 16};
}

#if defined(__SSE2__)
// Four pixels written at `to`: past the caches where `stream` (`to` then
// on a whole 16 bytes, as such a store needs), else as usual.
static inline void put(quint32* to, __m128i v, bool stream) {
  if (stream)
    _mm_stream_si128(reinterpret_cast<__m128i*>(to), v);
  else
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), v);
}
#endif

// Ends the stores past the caches that a loop made (before anything reads
// what they wrote).
static inline void streamed(bool stream) {
#if defined(__SSE2__)
  if (stream) _mm_sfence();
#else
  (void)stream;
#endif
}

// Copies `width` pixels, its whole lines past the caches where `stream`.
static void copyRow(quint32* to, const quint32* from, int width, bool stream) {
  int n = 0;
#if defined(__SSE2__)
  if (stream) {
    const auto [lo, hi] = wholeLines(to, 0, width);
    if (hi > lo) {
      std::memcpy(to, from, std::size_t(lo) * sizeof(quint32));
      for (n = lo; n < hi; n += 4)
        _mm_stream_si128(reinterpret_cast<__m128i*>(to + n), _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + n)));
    }
  }
#endif
  if (n < width) std::memcpy(to + n, from + n, std::size_t(width - n) * sizeof(quint32));
}

// Writes `width` pixels of a row shown doubled: pixel n of `row` (and of
// `twin`, the row under it, where given) is pixel (first + n) / 2 of `from`,
// `first` being the row's offset from the picture's left edge in device
// pixels. Four picture pixels become eight at a time where the processor
// has the registers for it.
static void doubleRow(quint32* row, quint32* twin, const quint32* from, int first, int width, bool stream) {
  int n = 0;
  if (first % 2 != 0 && width > 0) {  // the right half of a pair begins the row
    row[0] = from[first / 2];
    if (twin) twin[0] = row[0];
    n = 1;
  }
#if defined(__SSE2__)
  // Whole lines past the caches, where the runs of eight land on them (on
  // the row under it too, its lines where they fall); pairs alone up to the
  // row's first.
  const Lines lines = wholeLines(row, n, width);
  for (; stream && lines.hi > lines.lo && n + 2 <= lines.lo && (lines.lo - n) % 2 == 0; n += 2) {
    row[n] = row[n + 1] = from[(first + n) / 2];
    if (twin) twin[n] = twin[n + 1] = row[n];
  }
  const Lines under = twin ? wholeLines(twin, n, width) : Lines{0, 0};
  const bool rowPast = stream && (lines.lo - n) % 4 == 0, twinPast = stream && twin && (under.lo - n) % 4 == 0;
  auto past = [](bool on, const Lines& l, int m) { return on && m >= l.lo && m < l.hi; };
#else
  (void)stream;
#endif
  const quint32* source = from + (first + n) / 2;
#if defined(__SSE2__)
  for (; n + 8 <= width; n += 8, source += 4) {
    const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source));
    const __m128i low = _mm_unpacklo_epi32(four, four), high = _mm_unpackhi_epi32(four, four);
    put(row + n, low, past(rowPast, lines, n));
    put(row + n + 4, high, past(rowPast, lines, n + 4));
    if (twin) {
      put(twin + n, low, past(twinPast, under, n));
      put(twin + n + 4, high, past(twinPast, under, n + 4));
    }
  }
#endif
  for (; n < width; ++n) {
    row[n] = from[(first + n) / 2];
    if (twin) twin[n] = row[n];
  }
}

// A premultiplied pixel laid over another: the source, and what shows of
// the one under it (divided by 255, rounded, as the raster engine does).
static inline quint32 over(quint32 s, quint32 d) {
  const quint32 a = 255 - (s >> 24);
  quint32 rb = (d & 0xff00ff) * a, ag = ((d >> 8) & 0xff00ff) * a;
  rb = ((rb + ((rb >> 8) & 0xff00ff) + 0x800080) >> 8) & 0xff00ff;
  ag = (ag + ((ag >> 8) & 0xff00ff) + 0x800080) & 0xff00ff00;
  return s + (rb | ag);
}

#if defined(__SSE2__)
// Four pixels at once, the same sums in 16-bit lanes.
static inline __m128i over(__m128i s, __m128i d) {
  __m128i a = _mm_srli_epi32(s, 24);
  a = _mm_sub_epi16(_mm_set1_epi16(255), _mm_or_si128(a, _mm_slli_epi32(a, 16)));
  const __m128i half = _mm_set1_epi16(0x80);
  __m128i rb = _mm_mullo_epi16(_mm_and_si128(d, _mm_set1_epi16(0xff)), a);
  __m128i ag = _mm_mullo_epi16(_mm_srli_epi16(d, 8), a);
  rb = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(rb, _mm_srli_epi16(rb, 8)), half), 8);
  ag = _mm_andnot_si128(_mm_set1_epi16(0xff),
                        _mm_add_epi16(_mm_add_epi16(ag, _mm_srli_epi16(ag, 8)), half));
  return _mm_add_epi8(s, _mm_or_si128(rb, ag));
}
#endif

// Where the painter draws straight into an image of 32-bit pixels, mapping
// its logical points by `dpr` and a whole-pixel offset, without clipping,
// fading, smoothing or another composition: that image and the offset.
static QImage* plainTarget(QPainter& painter, qreal dpr, QPoint& at, QRect& limit) {
  QPaintEngine* engine = painter.paintEngine();
  QPaintDevice* device = engine ? engine->paintDevice() : nullptr;
  if (!device || device->devType() != QInternal::Image) return nullptr;
  auto* target = static_cast<QImage*>(device);
  if (target->format() != QImage::Format_ARGB32_Premultiplied && target->format() != QImage::Format_RGB32)
    return nullptr;
  if (!target->isDetached() || painter.hasClipping() || painter.opacity() != 1 ||
      painter.compositionMode() != QPainter::CompositionMode_SourceOver ||
      painter.testRenderHint(QPainter::SmoothPixmapTransform))
    return nullptr;
  const QTransform t = painter.deviceTransform();
  if (t.type() > QTransform::TxScale || t.m11() != dpr || t.m22() != dpr || t.dx() != std::floor(t.dx()) ||
      t.dy() != std::floor(t.dy()))
    return nullptr;
  at = QPoint(int(t.dx()), int(t.dy()));
  limit = target->rect();
  const QRegion system = engine->systemClip();
  if (!system.isEmpty()) {
    if (system.rectCount() != 1) return nullptr;
    limit = limit.intersected(system.boundingRect());
  }
  return target;
}

// The image the painter draws straight into (see plainTarget) and, in its
// device pixels less the offset `at`, the part of `place` and `part` it
// shows (`area`).
static QImage* plainPart(QPainter& painter, qreal dpr, const QRect& place, const QRect& part, QPoint& at,
                         QRect& area) {
  QRect limit;
  QImage* target = plainTarget(painter, dpr, at, limit);
  if (target) area = place.intersected(part).intersected(limit.translated(-at));
  return target;
}

bool RasterSceneRenderer::layTwice(QPainter& painter, const QImage& picture, const QRect& place, const QRect& part,
                                   qreal dpr) {
  if (picture.format() != QImage::Format_ARGB32_Premultiplied || place.size() != picture.size() * 2) return false;
  QPoint at;
  QRect limit;
  QImage* target = plainTarget(painter, dpr, at, limit);
  if (!target) return false;
  const QRect whole = place.translated(at);
  const QRect area = whole.intersected(part.translated(at)).intersected(limit);
  if (area.isEmpty()) return true;
  uchar* bits = target->bits();
  const qsizetype stride = target->bytesPerLine();
  for (int y = area.top(); y <= area.bottom(); ++y) {
    const auto* from = reinterpret_cast<const quint32*>(picture.constScanLine((y - whole.y()) / 2));
    auto* row = reinterpret_cast<quint32*>(bits + y * stride) + area.left();
    const int first = area.left() - whole.x(), width = area.width();
    int n = 0;
    if (first % 2 != 0 && width > 0) {  // the right half of a pair begins the row
      row[0] = over(from[first / 2], row[0]);
      n = 1;
    }
#if defined(__SSE2__)
    const quint32* source = from + (first + n) / 2;
    for (; n + 8 <= width; n += 8, source += 4) {
      const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source));
      // Nothing to lay where all four are clear.
      if (_mm_movemask_epi8(_mm_cmpeq_epi32(four, _mm_setzero_si128())) == 0xffff) continue;
      auto* out = reinterpret_cast<__m128i*>(row + n);
      _mm_storeu_si128(out, over(_mm_unpacklo_epi32(four, four), _mm_loadu_si128(out)));
      _mm_storeu_si128(out + 1, over(_mm_unpackhi_epi32(four, four), _mm_loadu_si128(out + 1)));
    }
#endif
    for (; n < width; ++n) row[n] = over(from[(first + n) / 2], row[n]);
  }
  return true;
}

bool RasterSceneRenderer::layOverBand(QPainter& painter, const QImage& picture, const QRect& place, const QRect& part,
                                      const QImage& band, int rows, qreal dpr, const QImage* beneath) {
  // Each pixel of the picture shown as 1 × 1, 2 × 2 or 4 × 4 device pixels.
  int shift = -1;
  for (int s = 0; s <= 2; ++s)
    if (place.size() == picture.size() * (1 << s)) shift = s;
  if (picture.format() != QImage::Format_ARGB32_Premultiplied || shift < 0 || band.isNull() ||
      band.format() != QImage::Format_RGB32 || band.height() <= 0)
    return false;
  if (beneath && (beneath->format() != QImage::Format_ARGB32_Premultiplied || beneath->size() != picture.size()))
    return false;
  // The part written, in the painter's device pixels (the band's).
  QPoint at;
  QRect area;
  QImage* target = plainPart(painter, dpr, place, part, at, area);
  if (!target) return false;
  if (area.isEmpty()) return true;
  if (!QRect(0, 0, band.width(), rows).contains(area)) return false;
  uchar* bits = target->bits();
  const qsizetype stride = target->bytesPerLine();
  const int period = band.height();
  const int width = area.width();
  const int first = area.left() - place.x();  // the row's offset into the place
  const int step = 1 << shift;                // device pixels a picture pixel spans
#if defined(__SSE2__)
  const __m128i opaque = _mm_set1_epi32(int(0xff000000u));
  auto allOpaque = [&opaque](__m128i v) {
    return _mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(v, opaque), opaque)) == 0xffff;
  };
  auto allClear = [](__m128i v) { return _mm_movemask_epi8(_mm_cmpeq_epi32(v, _mm_setzero_si128())) == 0xffff; };
  // Four pixels of the picture over four of the backdrop, four of the
  // picture beneath (`u`, where there is one) between them.
  auto four = [&](__m128i s, const quint32* under, const __m128i* u) {
    if (allOpaque(s)) return s;
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(under));
    if (u && !allClear(*u)) b = allOpaque(*u) ? *u : over(*u, b);
    if (allClear(s)) return b;
    return over(s, b);
  };
  // Four device pixels of a row, from the picture's row `from` as laid
  // (each of its pixels `step` wide), the first at pixel `x` of the place,
  // which begins a run of four.
  auto spread = [shift](const quint32* from, int x) {
    if (shift == 0) return _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + x));
    if (shift == 1) {
      const __m128i two = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(from + x / 2));
      return _mm_unpacklo_epi32(two, two);
    }
    return _mm_set1_epi32(int(from[x / 4]));
  };
#endif
  // One pixel over the backdrop's `d`, the beneath's `u` (when there is one)
  // between them.
  auto one = [](quint32 s, quint32 d, const quint32* u) { return over(s, u ? over(*u, d) : d); };
  for (int y = area.top(); y <= area.bottom(); ++y) {
    const int line = (y - place.y()) >> shift;
    const auto* from = reinterpret_cast<const quint32*>(picture.constScanLine(line));
    const auto* lower = beneath ? reinterpret_cast<const quint32*>(beneath->constScanLine(line)) : nullptr;
    const auto* under = reinterpret_cast<const quint32*>(band.constScanLine(y % period)) + area.left();
    auto* row = reinterpret_cast<quint32*>(bits + (y + at.y()) * stride) + (area.left() + at.x());
    int n = 0;
    // Alone up to where a picture pixel begins (so that four in a run come
    // from whole pixels of it).
    for (; n < width && (first + n) % step != 0; ++n) {
      const int x = (first + n) >> shift;
      row[n] = one(from[x], under[n], lower ? lower + x : nullptr);
    }
#if defined(__SSE2__)
    for (; n + 4 <= width; n += 4) {
      __m128i u;
      if (lower) u = spread(lower, first + n);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(row + n), four(spread(from, first + n), under + n, lower ? &u : nullptr));
    }
#endif
    for (; n < width; ++n) {
      const int x = (first + n) >> shift;
      row[n] = one(from[x], under[n], lower ? lower + x : nullptr);
    }
  }
  return true;
}

bool layCopied(QPainter& painter, const QImage& opaque, QPoint place, qreal dpr, bool* past) {
  if (opaque.format() != QImage::Format_RGB32) return false;
  QPoint at;
  QRect limit;
  QImage* target = plainTarget(painter, dpr, at, limit);
  if (!target) return false;
  const QRect whole(place + at, opaque.size());
  const QRect area = whole.intersected(limit);
  if (area.isEmpty()) return true;
  uchar* bits = target->bits();
  const qsizetype stride = target->bytesPerLine();
  const bool stream = streams(*target);
  for (int y = area.top(); y <= area.bottom(); ++y)
    copyRow(reinterpret_cast<quint32*>(bits + y * stride) + area.left(),
            reinterpret_cast<const quint32*>(opaque.constScanLine(y - whole.y())) + (area.left() - whole.x()),
            area.width(), stream);
  streamed(stream);
  if (past) *past = stream;
  return true;
}

// The columns (or rows) of a picture `extent` pixels across that device
// pixels `from` to `from + count` show, stretched over `place` pixels from
// `start`: as the raster engine picks them when it lays a picture scaled
// without smoothing under a clip that begins at `from` (in 16.16 fixed point
// from the first device pixel's centre), held to the picture's pixels where
// its rounding would reach one past them.
static void stretchedIndices(std::vector<int>& out, int extent, int start, int place, int from, int count) {
  const double s = double(extent) / place;
  const int step = int(0x10000 * s);
  quint32 at = quint32(int(std::ceil((from + 0.5 - start) * s * 0x10000)) - 1);
  out.resize(std::size_t(std::max(0, count)));
  for (int n = 0; n < count; ++n, at += quint32(step)) out[std::size_t(n)] = std::min(int(at >> 16), extent - 1);
}

bool RasterSceneRenderer::layStretched(QPainter& painter, const QImage* ground, QRgb fill, const QImage* picture,
                                       const QRect& place, const QRect& part, qreal dpr) {
  if (place.isEmpty()) return false;
  if (ground && (ground->format() != QImage::Format_RGB32 || ground->isNull())) return false;
  if (picture && (picture->format() != QImage::Format_ARGB32_Premultiplied || picture->isNull())) return false;
  if (ground && picture && ground->size() != picture->size()) return false;
  QPoint at;
  QRect area;
  QImage* target = plainPart(painter, dpr, place, part, at, area);
  if (!target) return false;
  if (area.isEmpty()) return true;
  const QImage* sized = picture ? picture : ground;
  std::vector<int> columns, rows;
  if (sized) {
    stretchedIndices(columns, sized->width(), place.x(), place.width(), area.x(), area.width());
    stretchedIndices(rows, sized->height(), place.y(), place.height(), area.y(), area.height());
  }
  const quint32 under = fill | 0xff000000u;
  uchar* bits = target->bits();
  const qsizetype stride = target->bytesPerLine();
  const int width = area.width();
  for (int y = 0; y < area.height(); ++y) {
    auto* row = reinterpret_cast<quint32*>(bits + (area.y() + y + at.y()) * stride) + (area.x() + at.x());
    const quint32* low =
        ground ? reinterpret_cast<const quint32*>(ground->constScanLine(rows[std::size_t(y)])) : nullptr;
    const quint32* high =
        picture ? reinterpret_cast<const quint32*>(picture->constScanLine(rows[std::size_t(y)])) : nullptr;
    if (!high) {
      if (low)
        for (int n = 0; n < width; ++n) row[n] = low[columns[std::size_t(n)]];
      else
        std::fill_n(row, width, under);
      continue;
    }
    for (int n = 0; n < width; ++n) {
      const int x = columns[std::size_t(n)];
      const quint32 s = high[x];
      const quint32 d = low ? low[x] : under;
      row[n] = s >= 0xff000000u ? s : s == 0 ? d : over(s, d);
    }
  }
  return true;
}

// Lays an opaque picture composed at half the device resolution over the
// whole view, each of its pixels as two by two device pixels, written
// straight into the image the painter draws on: the raster engine's scaled
// copy reads and blends pixel by pixel at several times the cost of writing
// each row out doubled. False (nothing laid) where the painter's target is
// not an image of 32-bit pixels mapped from its logical points by the
// picture's scale and a whole-pixel offset, or it clips, blends or fades.
bool layDoubled(QPainter& painter, const QImage& half) {
  if (half.format() != QImage::Format_RGB32) return false;
  QPaintEngine* engine = painter.paintEngine();
  QPaintDevice* device = engine ? engine->paintDevice() : nullptr;
  if (!device || device->devType() != QInternal::Image) return false;
  auto* target = static_cast<QImage*>(device);
  const auto format = target->format();
  if (format != QImage::Format_ARGB32_Premultiplied && format != QImage::Format_RGB32 &&
      format != QImage::Format_ARGB32)
    return false;
  // Written in place, so the painter's own buffer must be the image's alone.
  if (!target->isDetached() || painter.hasClipping() || painter.opacity() != 1 ||
      (painter.compositionMode() != QPainter::CompositionMode_SourceOver &&
       painter.compositionMode() != QPainter::CompositionMode_Source))
    return false;
  const QTransform t = painter.deviceTransform();
  const qreal scale = 2 * half.devicePixelRatio();  // device pixels per logical point
  if (t.type() > QTransform::TxScale || t.m11() != scale || t.m22() != scale || t.dx() != std::floor(t.dx()) ||
      t.dy() != std::floor(t.dy()))
    return false;
  const QPoint at(int(t.dx()), int(t.dy()));
  QRect area = QRect(at, half.size() * 2).intersected(target->rect());
  const QRegion system = engine->systemClip();
  if (!system.isEmpty()) {
    if (system.rectCount() != 1) return false;
    area = area.intersected(system.boundingRect());
  }
  if (area.isEmpty()) return true;
  uchar* bits = target->bits();
  const qsizetype stride = target->bytesPerLine();
  const bool stream = streams(*target);
  int y = area.top();
  while (y <= area.bottom()) {
    const auto* from = reinterpret_cast<const quint32*>(half.constScanLine((y - at.y()) / 2));
    auto* row = reinterpret_cast<quint32*>(bits + y * stride) + area.left();
    // The next row shows the same picture row when it belongs to this pair:
    // both are written in the one pass.
    quint32* twin = nullptr;
    if (y + 1 <= area.bottom() && (y + 1 - at.y()) / 2 == (y - at.y()) / 2)
      twin = reinterpret_cast<quint32*>(bits + (y + 1) * stride) + area.left();
    doubleRow(row, twin, from, area.left() - at.x(), area.width(), stream);
    y += twin ? 2 : 1;
  }
  streamed(stream);
  return true;
}

}  // namespace sylvarin
