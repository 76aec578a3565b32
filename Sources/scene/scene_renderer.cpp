#include "scene/scene_renderer.h"

#include "scene/straight_lines.h"

#include <QFontMetricsF>
#include <QElapsedTimer>
#include <QPaintEngine>
#include <QRegion>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>
#include <unordered_set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sylvarin {

// One node to draw: its accumulated z and tree position, its local-to-scene
// mapping and its alpha. Most nodes only scale and translate (sx, sy, tx, ty
// say all); a node under a rotation carries the whole mapping in `m`.
struct RasterSceneRenderer::Entry {
  double z;
  int order;
  const SceneNode* node;
  double sx, sy, tx, ty;
  double alpha;
  bool rotated = false;
  QTransform m;
  SceneLayer layer = SceneLayer::inherit;
  // Under the camera node: placed with the world's origin at (0, 0).
  bool world = false;
  // Where it may draw, in the painter's logical space as placed.
  QRectF bounds = QRectF();

  // Local point to the painter's y-down logical space.
  QTransform device(double height) const {
    const QTransform flip(1, 0, 0, -1, 0, height);
    if (rotated) return m * flip;
    return QTransform(sx, 0, 0, -sy, tx, height - ty);
  }
  // The same entry moved by d in the painter's logical space.
  // The same entry under a camera scaled by f about the world's origin.
  Entry rescaled(double f, double height) const {
    Entry e = *this;
    e.sx *= f;
    e.sy *= f;
    e.tx *= f;
    e.ty = height + (ty - height) * f;
    if (rotated) e.m = m * QTransform(f, 0, 0, f, 0, height * (1 - f));
    e.bounds = QRectF(bounds.x() * f, bounds.y() * f, bounds.width() * f, bounds.height() * f);
    return e;
  }
  Entry shifted(QPointF d) const {
    Entry e = *this;
    e.tx += d.x();
    e.ty -= d.y();
    if (rotated) e.m = m * QTransform::fromTranslate(d.x(), -d.y());
    e.bounds.translate(d);
    return e;
  }
};

// The mapping of a parent and its rotation flag, passed down the walk.
struct Mapping {
  double sx = 1, sy = 1, tx = 0, ty = 0;
  bool rotated = false;
  QTransform m;
};

namespace {

struct Collector {
  SceneLayer wanted;
  bool any;  // collect every layer (inside a crop)
  std::vector<RasterSceneRenderer::Entry>* out;
  int order = 0;
  // The whole walk: every layer at once, screen and world apart.
  std::array<std::vector<RasterSceneRenderer::Entry>, sceneLayerCount>* screen = nullptr;
  std::array<std::vector<RasterSceneRenderer::Entry>, sceneLayerCount>* world = nullptr;
  const SceneNode* camera = nullptr;
  Mapping cameraMapping = Mapping();
  double height = 0;
};

// The whole device pixels a view of `size` covers at `dpr`, one at least.
QSize devicePixels(QSizeF size, qreal dpr) {
  return QSize(std::max(1, int(std::ceil(size.width() * dpr))), std::max(1, int(std::ceil(size.height() * dpr))));
}

// The tiles of `on` device pixels each that a view of `pixels` covers with
// the world's origin at `origin`.
struct TileSpan {
  int i0, i1, j0, j1;
};
// The scale a moving zoom draws its tiles at for a camera at `scale`: the
// power of two at or below it, so that one set serves a doubling.
double zoomStep(double scale) { return std::exp2(std::floor(std::log2(scale))); }

TileSpan tileSpan(QSize pixels, QPoint origin, double on) {
  return {int(std::floor(-origin.x() / on)), int(std::floor((pixels.width() - 1 - origin.x()) / on)),
          int(std::floor(-origin.y() / on)), int(std::floor((pixels.height() - 1 - origin.y()) / on))};
}

}  // namespace

static Mapping childMapping(const Mapping& parent, const SceneNode& node) {
  Mapping out;
  if (!parent.rotated && node.zRotation() == 0) {
    out.tx = parent.tx + node.position().x() * parent.sx;
    out.ty = parent.ty + node.position().y() * parent.sy;
    out.sx = parent.sx * node.xScale();
    out.sy = parent.sy * node.yScale();
    return out;
  }
  const QTransform base = parent.rotated ? parent.m : QTransform(parent.sx, 0, 0, parent.sy, parent.tx, parent.ty);
  QTransform local;
  local.translate(node.position().x(), node.position().y());
  local.rotateRadians(node.zRotation());
  local.scale(node.xScale(), node.yScale());
  out.m = local * base;
  out.rotated = true;
  // The axis scales for what reads them (line widths, label sizes).
  out.sx = std::hypot(out.m.m11(), out.m.m12());
  out.sy = std::hypot(out.m.m21(), out.m.m22());
  out.tx = out.m.dx();
  out.ty = out.m.dy();
  return out;
}

// Where an entry may draw, in the painter's logical space.
static QRectF entryBounds(const RasterSceneRenderer::Entry& e, double H) {
  const SceneNode& node = *e.node;
  switch (node.type()) {
    case SceneNode::Type::sprite: {
      const auto& s = static_cast<const SpriteNode&>(node);
      const double x0 = -s.anchor().x() * s.size().width();
      const double y0 = -s.anchor().y() * s.size().height();
      QRectF local(x0, y0, s.size().width(), s.size().height());
      // Outside the kept layers, only where its texture has ink (a tree's
      // picture leaves a fifth of its height clear, above the crown and
      // below the shadow): a swaying tree's step damages and redraws no more
      // than that. (The kept layers' pictures, cards and ground, are drawn
      // into tiles; finding the ink of each new one would cost more there.)
      if (const auto& texture = s.texture();
          !RasterSceneRenderer::cached(e.layer) && texture && !texture->source().isEmpty()) {
        const QRectF& source = texture->source();
        const QRectF& ink = texture->inked();
        if (ink.isEmpty()) return QRectF();
        const double fx = local.width() / source.width(), fy = local.height() / source.height();
        // The texture's rows run down from its top; the local frame's y up.
        local = QRectF(x0 + (ink.left() - source.left()) * fx, y0 + (source.bottom() - ink.bottom()) * fy,
                       ink.width() * fx, ink.height() * fy);
      }
      // A rotated one is copied from its picture with the anchor on a whole
      // device pixel: up to a pixel and a half past its exact outline.
      const double grow = e.rotated ? 2 : 1;
      return e.device(H).mapRect(local).adjusted(-grow, -grow, grow, grow);
    }
    case SceneNode::Type::shape: {
      const auto& shape = static_cast<const ShapeNode&>(node);
      const double grow = shape.lineWidth() / 2 + 1;
      return e.device(H)
          .mapRect(shape.path().boundingRect().adjusted(-grow, -grow, grow, grow))
          .adjusted(-1, -1, 1, 1);
    }
    case SceneNode::Type::label: {
      const auto& l = static_cast<const LabelNode&>(node);
      const QFontMetricsF metrics(l.font());
      const double scale = e.sx;
      const QPointF at(e.tx, H - e.ty);
      return QRectF(at.x() - 2 * scale, at.y() - (metrics.height() + 2) * scale,
                    (metrics.horizontalAdvance(l.text()) + 4) * scale, (metrics.height() + 4) * scale)
          .adjusted(-1, -1, 1, 1);
    }
    case SceneNode::Type::crop:
      return e.device(H).mapRect(static_cast<const CropNode&>(node).mask().boundingRect()).adjusted(-1, -1, 1, 1);
    case SceneNode::Type::node:
      break;
  }
  return QRectF();
}

static void collect(const SceneNode& node, SceneLayer layer, double z, double alpha, const Mapping& parent,
                    Collector& c, bool isRoot, bool inWorld = false) {
  if (node.isHidden()) return;
  if (node.layer() != SceneLayer::inherit) layer = node.layer();
  double nz = z, na = alpha;
  Mapping mine = parent;
  if (!isRoot) {
    nz += node.zPosition();
    na *= node.alpha();
    if (&node == c.camera) {
      mine = c.cameraMapping;
      inWorld = true;
    } else {
      mine = childMapping(parent, node);
    }
  }
  if (na <= 0) return;
  if (c.screen) {
    // The whole walk: each node goes to its own layer's list.
    if (node.type() != SceneNode::Type::node && layer != SceneLayer::inherit) {
      auto& list = (inWorld ? *c.world : *c.screen)[std::size_t(layer)];
      RasterSceneRenderer::Entry e{nz, c.order++, &node, mine.sx, mine.sy, mine.tx, mine.ty, na, mine.rotated, mine.m};
      e.layer = layer;
      e.world = inWorld;
      e.bounds = entryBounds(e, c.height);
      list.push_back(e);
      if (node.type() == SceneNode::Type::crop) return;
    }
    for (const auto& child : node.children()) collect(*child, layer, nz, na, mine, c, false, inWorld);
    return;
  }
  const bool wanted = c.any || layer == c.wanted;
  if (node.type() != SceneNode::Type::node && wanted) {
    c.out->push_back({nz, c.order++, &node, mine.sx, mine.sy, mine.tx, mine.ty, na, mine.rotated, mine.m});
    if (node.type() == SceneNode::Type::crop) return;  // its children draw inside it
  }
  // A layer root below another layer's subtree keeps its own; a subtree
  // without anything of the wanted layer is still walked (layers are marked
  // on a few roots only, so this stays cheap).
  for (const auto& child : node.children()) collect(*child, layer, nz, na, mine, c, false, inWorld);
}

// The kept tiles of the world-anchored layers.
struct RasterSceneRenderer::Tiles {
  struct Tile {
    QImage image;  // null: nothing of the layer reaches the tile
    bool stale = false;
    // Stale because a node it reaches came, went, moved or changed its size
    // since: the picture shows that node where it no longer is, or not at
    // all (not only a look a moment old).
    bool shifted = false;
    double drawnAt = 0;  // the camera's scale when it was drawn
    std::uint64_t drawnFrame = 0;
    // Drawn without smoothing, to stand in at once where no other picture
    // could: drawn again once the camera holds at its scale.
    bool rough = false;
    std::uint64_t used = 0;
    // Set when drawn, so that what was composed from it knows it changed.
    std::uint64_t stamp = 0;
    // A cards tile laid over the ground's tile at the same place, and the
    // stamp of that ground tile: one picture to lay instead of two.
    QImage composite;
    std::uint64_t under = 0;
    // That picture over the view's backdrop where it lies on the screen, and
    // what it was made for (the backdrop, the place, the ground's stamp):
    // opaque, copied as it is where the camera rests.
    QImage folded;
    std::uint64_t foldedFor = 0;
    // Of a cards tile: where its picture lets what lies under it show (its
    // own pixels: all of it but its blocks of opaque pixels), found the
    // first time the ground under it asks (null: not yet).
    std::shared_ptr<const std::vector<QRect>> through;
  };
  // Places of this frame whose backdrop the ground's tiles laid under them.
  QSet<quint64> backed;
  // How many whole frames running the camera showed the world where it
  // does now.
  struct Rest {
    QPoint origin;
    double scale = 0;
    qreal dpr = 0;
    int frames = 0;
  } rest;
  // The ground's tiles of this frame held back to be laid with the cards'.
  struct Deferred {
    Tile tile;  // a shallow copy of the ground's (its picture is shared)
    double side;
    int i, j;
  };
  QHash<quint64, Deferred> deferred;
  // The ground's stand-ins of this frame held back likewise, each to be laid
  // with the backdrop (and the cards' stand-in there) in one pass: a picture
  // of another scale laid doubled on `whole`, of it only the place `pixels`.
  struct Held {
    QImage image;  // shared
    QRect whole, pixels;
    double side, drawnAt;
  };
  QHash<quint64, Held> held;
  std::uint64_t stamps = 0;
  struct Seen {
    std::uint64_t version;
    double sx, sy, tx, ty, alpha, z;
    QRectF world;  // world units, y down
    QRectF extent;  // a sprite's rectangle about its anchor (local units)
    std::uint64_t moved = 0;  // the frame it last came, moved or changed its size
  };
  // The tiles drawn at one scale.
  struct Set {
    double scale = 0;
    QHash<quint64, Tile> tiles;
  };
  struct Layer {
    // The scale the picture is drawn at now first, then the one before (kept
    // for a zoom that comes back).
    std::vector<Set> sets;
    qreal dpr = 0;
    QRgb fill = 0;  // the background opaque tiles are laid on; 0: none
    std::uint64_t revision = ~std::uint64_t(0);
    double lastScale = 0;
    std::unordered_map<const SceneNode*, Seen> seen;
    qint64 tileCost = 0;  // what a tile took to draw lately, in nanoseconds
    QPoint lastOrigin;
    // Tiles in view its whole render wanted and left for later.
    int left = 0;
  };
  std::array<Layer, sceneLayerCount> layers;
};

// The pictures of rotated sprites (the forest's swaying trees), one per
// texture, tint and device mapping: a sway step is drawn once and then
// copied, at a whole device pixel, wherever and whenever it shows.
struct RasterSceneRenderer::Steps {
  // A picture's key: its texture, tint and the numbers that place it.
  static std::size_t pictureHash(const SceneTexture* texture, QRgb tint, std::initializer_list<double> numbers) {
    std::size_t h = std::hash<const void*>()(texture);
    for (double d : numbers) h = h * 1000003u ^ std::hash<double>()(d);
    return h * 31u ^ tint;
  }
  struct Key {
    const SceneTexture* texture;
    QRgb tint;
    double factor;
    double m11, m12, m21, m22;
    bool operator==(const Key&) const = default;
  };
  struct Hash {
    std::size_t operator()(const Key& k) const {
      return pictureHash(k.texture, k.tint, {k.factor, k.m11, k.m12, k.m21, k.m22});
    }
  };
  struct Step {
    QImage image;
    QPoint corner;  // the picture's top-left from the anchor, device pixels
    std::weak_ptr<const SceneTexture> texture;
    std::uint64_t used = 0;
    double scale = 0;  // the camera's when it was drawn
    // Where a large one is wholly opaque (none for a small one).
    std::shared_ptr<const Opaque> opaque;
  };
  std::unordered_map<Key, Step, Hash> kept;
  // Pictures asked for once and not kept (their keys' hashes).
  std::unordered_set<std::size_t> asked;
  // The last picture each rotated sprite showed: what it shows while the
  // time for new pictures is spent, or scaled while a zoom moves. It shares
  // the kept picture where there is one.
  struct Held {
    std::uint64_t serial = 0;  // the sprite's
    QImage image;
    QPoint corner;
    double scale = 0;  // the camera's when it was drawn
    Key key{};
    std::uint64_t painted = 0;  // the last frame it was the sprite's own step
    std::uint64_t used = 0;
    // Its pixels per device pixel: a half (drawn for a frame composed at
    // half resolution) stands in until drawn sharp.
    double resolution = 1;
  };
  std::unordered_map<const SceneNode*, Held> held;
  // The sprites whose new pictures this render draws (the others show theirs).
  std::unordered_set<const SceneNode*> granted;
  // Pictures of upright sprites drawn scaled outside the kept layers (the
  // root tree's parts, a tree at rest between its sway steps), at their
  // device size and place within a device pixel: laid, not drawn again.
  struct ScaledKey {
    const SceneTexture* texture;
    QRgb tint;
    double factor;
    double width, height, phaseX, phaseY;
    bool operator==(const ScaledKey&) const = default;
  };
  struct ScaledHash {
    std::size_t operator()(const ScaledKey& k) const {
      return pictureHash(k.texture, k.tint, {k.factor, k.width, k.height, k.phaseX, k.phaseY});
    }
  };
  struct Scaled {
    QImage image;  // device pixels, its top-left on a whole one
    std::weak_ptr<const SceneTexture> texture;
    std::uint64_t used = 0;
  };
  std::unordered_map<ScaledKey, Scaled, ScaledHash> scaled;
  std::unordered_set<std::size_t> scaledAsked;
};

// Where a sway picture is wholly opaque: in bands of `band` rows from its
// top, the runs of columns [first, second) whose pixels are opaque over the
// band and `margin` pixels around it on every side. The margin keeps the part
// opaque however the picture lands within a device pixel or two (drawn
// straight at its exact place, or laid from its kept picture).
struct RasterSceneRenderer::Opaque {
  static constexpr int band = 16;
  static constexpr int margin = 2;
  QSize size;
  std::vector<std::vector<std::pair<int, int>>> runs;
};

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

// The entries of a tree with a world camera, by layer, screen and world
// apart, as one walk finds them; kept while the tree does not change, so that
// the render that follows a damage walks it once, and kept in the same lists
// from walk to walk (lists of many entries are blocks the allocator would
// otherwise map afresh and fault in every frame).
struct RasterSceneRenderer::Walk {
  std::uint64_t tree = 0;
  std::uint64_t revision = ~std::uint64_t(0);
  std::array<std::vector<Entry>, sceneLayerCount> screen, world;
};

// Where `image` (premultiplied ARGB32) lets what lies under it show, in its
// own pixels: all of it but its blocks of opaque pixels, those of at least a
// few rows and columns (smaller ones would cut what is laid under it into
// pieces that cost more to lay than they save). Empty: opaque all over.
static std::vector<QRect> throughOf(const QImage& image) {
  constexpr int fewest = 8;  // rows and columns of a block
  const int w = image.width(), h = image.height();
  std::vector<QRect> blocks, open, still;  // open: blocks that reached the row above
  std::vector<std::pair<int, int>> runs;
  std::vector<char> taken;
  for (int y = 0; y <= h; ++y) {
    runs.clear();
    if (y < h) {
      const QRgb* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
      for (int x = 0; x < w;) {
        if ((row[x] >> 24) != 255) {
          ++x;
          continue;
        }
        int end = x;
        while (end < w && (row[end] >> 24) == 255) ++end;
        if (end - x >= fewest) runs.push_back({x, end});
        x = end;
      }
    }
    // A block goes on down while the row has a run of its very columns.
    taken.assign(runs.size(), 0);
    still.clear();
    for (QRect& block : open) {
      const auto same = std::find(runs.begin(), runs.end(), std::pair(block.left(), block.right() + 1));
      if (same != runs.end()) {
        taken[std::size_t(same - runs.begin())] = 1;
        block.setBottom(y);
        still.push_back(block);
      } else if (block.height() >= fewest) {
        blocks.push_back(block);
      }
    }
    for (std::size_t n = 0; n < runs.size(); ++n)
      if (!taken[n]) still.push_back(QRect(runs[n].first, y, runs[n].second - runs[n].first, 1));
    std::swap(open, still);
  }
  QRegion through(image.rect());
  for (const QRect& block : blocks) through -= block;
  return std::vector<QRect>(through.begin(), through.end());
}

static qint64 bytesOf(const RasterSceneRenderer::Tiles::Tile& tile) {
  constexpr qint64 one = qint64(RasterSceneRenderer::tileSize) * RasterSceneRenderer::tileSize * 4;
  return (tile.image.isNull() ? 0 : one) + (tile.composite.isNull() ? 0 : one) + (tile.folded.isNull() ? 0 : one);
}

// Writes `width` pixels of a row shown doubled: pixel n of `row` (and of
// `twin`, the row under it, where given) is pixel (first + n) / 2 of `from`,
// `first` being the row's offset from the picture's left edge in device
// pixels. Four picture pixels become eight at a time where the processor
// has the registers for it.
static void doubleRow(quint32* row, quint32* twin, const quint32* from, int first, int width) {
  int n = 0;
  if (first % 2 != 0 && width > 0) {  // the right half of a pair begins the row
    row[0] = from[first / 2];
    if (twin) twin[0] = row[0];
    n = 1;
  }
  const quint32* source = from + (first + n) / 2;
#if defined(__SSE2__)
  for (; n + 8 <= width; n += 8, source += 4) {
    const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source));
    const __m128i low = _mm_unpacklo_epi32(four, four), high = _mm_unpackhi_epi32(four, four);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + n), low);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + n + 4), high);
    if (twin) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(twin + n), low);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(twin + n + 4), high);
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
  QPoint at;
  QRect limit;
  QImage* target = plainTarget(painter, dpr, at, limit);
  if (!target) return false;
  // The part written, in the painter's device pixels (the band's).
  const QRect area = place.intersected(part).intersected(limit.translated(-at));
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

// Lays an opaque picture composed at half the device resolution over the
// whole view, each of its pixels as two by two device pixels, written
// straight into the image the painter draws on: the raster engine's scaled
// copy reads and blends pixel by pixel at several times the cost of writing
// each row out doubled. False (nothing laid) where the painter's target is
// not an image of 32-bit pixels mapped from its logical points by the
// picture's scale and a whole-pixel offset, or it clips, blends or fades.
static bool layDoubled(QPainter& painter, const QImage& half) {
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
  int y = area.top();
  while (y <= area.bottom()) {
    const auto* from = reinterpret_cast<const quint32*>(half.constScanLine((y - at.y()) / 2));
    auto* row = reinterpret_cast<quint32*>(bits + y * stride) + area.left();
    // The next row shows the same picture row when it belongs to this pair:
    // both are written in the one pass.
    quint32* twin = nullptr;
    if (y + 1 <= area.bottom() && (y + 1 - at.y()) / 2 == (y - at.y()) / 2)
      twin = reinterpret_cast<quint32*>(bits + (y + 1) * stride) + area.left();
    doubleRow(row, twin, from, area.left() - at.x(), area.width());
    y += twin ? 2 : 1;
  }
  return true;
}

static quint64 tileKey(int i, int j) { return (quint64(quint32(i)) << 32) | quint32(j); }
static int tileI(quint64 key) { return int(qint32(key >> 32)); }
static int tileJ(quint64 key) { return int(qint32(key & 0xffffffffu)); }

RasterSceneRenderer::RasterSceneRenderer()
    : tiles_(std::make_unique<Tiles>()), steps_(std::make_unique<Steps>()), walk_(std::make_unique<Walk>()) {}
RasterSceneRenderer::~RasterSceneRenderer() = default;

void RasterSceneRenderer::evict() {
  for (auto& layer : tiles_->layers) {
    layer.sets.clear();
    layer.seen.clear();
    layer.revision = ~std::uint64_t(0);
  }
  for (Cache& cache : caches_) cache = Cache();
  tileBytes_ = 0;
  pool_.clear();
  steps_->kept.clear();
  steps_->asked.clear();
  steps_->held.clear();
  steps_->granted.clear();
  steps_->scaled.clear();
  steps_->scaledAsked.clear();
  scaledBytes_ = 0;
  lastWorldScale_ = 0;
  coarse_ = QImage();
  zoomPending_ = false;
  coarseShown_ = false;
  stepBytes_ = 0;
  heldBytes_ = 0;
  // A window shown again keeps nothing of what it showed.
  shown_ = Look();
  ++shownSerial_;
  pending_ = Look();
  spare_ = Look();
  leftover_ = QRegion();
}

// Whether the tree's camera places a world the tiles can keep.
static bool worldCamera(const SceneTree& tree) {
  const SceneNode* camera = tree.camera();
  return camera && camera->parent() == &tree && !camera->isHidden() && camera->zRotation() == 0 &&
         camera->xScale() > 0 && camera->xScale() == camera->yScale();
}

// Where the world's origin lies on the screen, in whole device pixels.
static QPoint worldOrigin(const SceneTree& tree, qreal dpr) {
  const SceneNode& camera = *tree.camera();
  const double H = tree.size().height();
  return QPoint(int(std::lround(camera.position().x() * dpr)), int(std::lround((H - camera.position().y()) * dpr)));
}

static QRect viewRect(QSizeF size) { return QRectF(QPointF(0, 0), size).toAlignedRect(); }

const RasterSceneRenderer::Walk& RasterSceneRenderer::walked(const SceneTree& tree) const {
  Walk& w = *walk_;
  if (w.tree == tree.serial() && w.revision == tree.revision()) return w;
  for (int i = 0; i < sceneLayerCount; ++i) {
    w.screen[std::size_t(i)].clear();
    w.world[std::size_t(i)].clear();
  }
  const SceneNode& camera = *tree.camera();
  const double scale = camera.xScale();
  Collector c{SceneLayer::inherit, false, nullptr};
  c.screen = &w.screen;
  c.world = &w.world;
  c.camera = &camera;
  c.cameraMapping = Mapping{scale, scale, 0, tree.size().height(), false, QTransform()};
  c.height = tree.size().height();
  collect(tree, tree.layer(), 0, 1, Mapping{}, c, true);
  w.tree = tree.serial();
  w.revision = tree.revision();
  return w;
}

void RasterSceneRenderer::recycle(Look&& old) {
  if (old.nodes.capacity() > spare_.nodes.capacity()) spare_ = std::move(old);
  old = Look();
}

RasterSceneRenderer::Look RasterSceneRenderer::look(const SceneTree& tree, qreal dpr) const {
  Look out;
  out.nodes = std::move(spare_.nodes);
  out.nodes.clear();
  spare_ = Look();
  out.size = tree.size();
  out.dpr = dpr;
  out.background = tree.background().rgba();
  out.revision = tree.revision();
  if (!worldCamera(tree)) return out;  // not followed: every change is the whole view
  const SceneNode& camera = *tree.camera();
  const double H = out.size.height();
  out.scale = camera.xScale();
  out.origin = worldOrigin(tree, dpr);
  const QPointF shift(out.origin.x() / dpr, out.origin.y() / dpr);
  const Walk& walk = walked(tree);
  const auto& screen = walk.screen;
  const auto& world = walk.world;
  std::size_t n = 0;
  for (int i = 0; i < sceneLayerCount; ++i) n += screen[std::size_t(i)].size() + world[std::size_t(i)].size();
  out.nodes.reserve(n);
  for (int i = 0; i < sceneLayerCount; ++i)
    for (const auto* list : {&screen[std::size_t(i)], &world[std::size_t(i)]})
      for (const Entry& e : *list) {
        // A crop's children are drawn inside it and not listed: any change
        // in its layer may show inside it.
        const std::uint64_t version =
            e.node->type() == SceneNode::Type::crop ? tree.layerRevision(e.layer) : e.node->version();
        const QRectF bounds = e.world ? e.bounds.translated(shift) : e.bounds;
        out.nodes.emplace_back(e.node, Shown{version, e.node->parent(), e.sx, e.sy, e.tx, e.ty, e.alpha, e.z,
                                             e.rotated ? e.m : QTransform(), e.layer, bounds.toAlignedRect()});
      }
  // The render that follows lays the top layer's sway pictures from those
  // kept (the camera's scale as at the last render).
  if (lastWorldScale_ == 0 || lastWorldScale_ == out.scale) {
    std::vector<Entry> top = screen[std::size_t(SceneLayer::top)];
    for (const Entry& e : world[std::size_t(SceneLayer::top)]) top.push_back(e.shifted(shift));
    out.covers = coversOf(top, H, dpr);
  }
  out.valid = true;
  return out;
}

// The region `rects` cover, united in pairs, then pairs of pairs: one by
// one, each union goes through the whole region so far.
static QRegion unionOf(const std::vector<QRect>& rects) {
  std::vector<QRegion> parts(rects.begin(), rects.end());
  while (parts.size() > 1) {
    std::size_t half = 0;
    for (std::size_t i = 0; i < parts.size(); i += 2)
      parts[half++] = i + 1 < parts.size() ? parts[i].united(parts[i + 1]) : std::move(parts[i]);
    parts.resize(half);
  }
  return parts.empty() ? QRegion() : std::move(parts.front());
}

QRegion RasterSceneRenderer::difference(const Look& a, const Look& b) {
  const QRect view = viewRect(b.size);
  if (!a.valid || !b.valid || a.size != b.size || a.dpr != b.dpr || a.background != b.background ||
      a.origin != b.origin || a.scale != b.scale)
    return QRegion(view);
  if (a.revision == b.revision) return QRegion();
  std::vector<QRect> rects;
  auto add = [&](const QRect& r) {
    const QRect shown = r.intersected(view);
    if (!shown.isEmpty()) rects.push_back(shown);
  };
  // A node under the top layer that stays under a cover shows nothing of
  // its change: where the cover itself changed, its own bounds are damaged.
  auto under = [](const Shown& shown, const Look& look) {
    return shown.layer != SceneLayer::top && hidden(shown.bounds, look.dpr, look.covers);
  };
  auto compare = [&](const Shown& o, const Shown& now) {
    if (o.version != now.version || o.parent != now.parent || o.sx != now.sx || o.sy != now.sy || o.tx != now.tx ||
        o.ty != now.ty || o.alpha != now.alpha || o.z != now.z || o.m != now.m || o.layer != now.layer ||
        o.bounds != now.bounds) {
      if (under(o, a) && under(now, b)) return;
      add(o.bounds);
      add(now.bounds);
    }
  };
  // Side by side while both list the same nodes (a frame that only moved
  // some), then by node for the rest: those that came, went or moved in
  // the order.
  std::size_t same = 0;
  for (const std::size_t n = std::min(a.nodes.size(), b.nodes.size());
       same < n && a.nodes[same].first == b.nodes[same].first; ++same)
    compare(a.nodes[same].second, b.nodes[same].second);
  if (same < a.nodes.size() || same < b.nodes.size()) {
    std::unordered_map<const SceneNode*, const Shown*> before;
    before.reserve(a.nodes.size() - same);
    for (std::size_t i = same; i < a.nodes.size(); ++i) before.emplace(a.nodes[i].first, &a.nodes[i].second);
    for (std::size_t i = same; i < b.nodes.size(); ++i) {
      const auto& [node, now] = b.nodes[i];
      const auto found = before.find(node);
      if (found == before.end()) {
        if (!under(now, b)) add(now.bounds);
        continue;
      }
      compare(*found->second, now);
      before.erase(found);
    }
    for (const auto& [node, gone] : before)
      if (!under(*gone, a)) add(gone->bounds);
  }
  // Past a few hundred pieces the region costs more than the view.
  if (rects.size() > 384) return QRegion(view);
  // Pieces that overlap or lie close, and whose bounds are not much larger
  // than they are, are drawn as one rectangle: a render of part of the view
  // draws each rectangle of it on its own (see renderWorld), and a region of
  // many small overlapping pieces falls apart into many more bands.
  const auto area = [](const QRect& r) { return qint64(r.width()) * r.height(); };
  for (bool merged = true; merged;) {
    merged = false;
    for (std::size_t i = 0; i < rects.size(); ++i)
      for (std::size_t j = i + 1; j < rects.size(); ++j) {
        const QRect both = rects[i].united(rects[j]);
        // Not when their bounds are much larger than they are: the blocks
        // of drifting clouds, old and new, would grow into the whole view.
        if (area(both) * 4 > (area(rects[i]) + area(rects[j])) * 5) continue;
        rects[i] = both;
        rects[j] = rects.back();
        rects.pop_back();
        merged = true;
        --j;
      }
  }
  return unionOf(rects);
}

QRegion RasterSceneRenderer::damage(const SceneTree& tree, qreal dpr) {
  tracking_ = true;
  recycle(std::move(pending_));
  pending_ = look(tree, dpr);
  pendingChange_ = difference(shown_, pending_);
  pendingBase_ = shownSerial_;
  return pendingChange_.united(leftover_);
}

void RasterSceneRenderer::render(QPainter& painter, const SceneTree& tree, qreal dpr, const QRegion& area) {
  const QRect view = viewRect(tree.size());
  Look now;
  // What `damage` found changed, when the look it took is still the tree's
  // and the screen's look is the one it compared with.
  bool found = false;
  if (tracking_) {
    const bool fresh = pending_.revision == tree.revision() && pending_.dpr == dpr && pending_.size == tree.size() &&
                       pending_.background == tree.background().rgba();
    found = fresh && pendingBase_ == shownSerial_;
    if (fresh)
      now = std::move(pending_);
    else
      now = look(tree, dpr);
    recycle(std::move(pending_));
  }
  const bool whole = QRegion(view).subtracted(area).isEmpty();
  const bool partial = caching_ && !drawnWhole(area, tree.size()) && worldCamera(tree);
  if (partial) {
    beginFrame();
    if (flats_.size() > 256) flats_.clear();
    renderWorld(painter, tree, dpr, &area);
  } else {
    painter.save();
    if (!whole) painter.setClipRegion(area, Qt::IntersectClip);
    const bool was = tracking_;
    tracking_ = false;  // the look is taken here
    clipped_ = !whole;
    render(painter, tree, dpr);
    clipped_ = false;
    tracking_ = was;
    painter.restore();
  }
  if (!tracking_) return;
  // What changed where this render did not draw stays to be drawn, with
  // what was left over before outside it, and so do the trees it showed a
  // step behind: the look now counts them as drawn.
  leftover_ = leftover_.united(found ? pendingChange_ : difference(shown_, now)).subtracted(area).united(behind_);
  recycle(std::move(shown_));
  shown_ = std::move(now);
  ++shownSerial_;
  if (settling_) shown_.valid = false;  // the sharp tiles come later
}

// (QRegion::contains(QRect) only says they overlap.) A part of more than
// three quarters of the view is drawn as the whole view under its clip: each
// rectangle drawn on its own costs a pass over the entries and tiles.
bool RasterSceneRenderer::drawnWhole(const QRegion& area, QSizeF size) {
  const QRect view = viewRect(size);
  if (QRegion(view).subtracted(area).isEmpty()) return true;
  qint64 drawn = 0;
  for (const QRect& r : area) drawn += qint64(r.width()) * r.height();
  return drawn * 4 > qint64(view.width()) * view.height() * 3;
}

void RasterSceneRenderer::beginFrame() {
  draws_ = 0;
  stepsLaid_ = 0;
  stepsBehind_ = 0;
  stepsPainted_ = 0;
  stepSpent_ = 0;
  behind_ = QRegion();
  laid_.clear();
  steps_->granted.clear();
  ++frame_;
  settling_ = false;
  lastCoarse_ = false;
}

void RasterSceneRenderer::render(QPainter& painter, const SceneTree& tree, qreal dpr) {
  beginFrame();
  if (flats_.size() > 256) flats_.clear();
  if (tracking_) {
    Look next = look(tree, dpr);
    recycle(std::move(shown_));
    shown_ = std::move(next);
    ++shownSerial_;
  }
  if (worldCamera(tree)) {
    renderWorld(painter, tree, dpr, nullptr);
    if (tracking_) leftover_ = behind_;
    if (tracking_ && settling_) shown_.valid = false;
    return;
  }
  const QSizeF size = tree.size();
  const QSize pixels = devicePixels(size, dpr);
  for (int i = 0; i < sceneLayerCount; ++i) {
    const auto layer = SceneLayer(i);
    if (!cached(layer) || !caching_) {
      if (layer == SceneLayer::ground) painter.fillRect(QRectF(QPointF(0, 0), size), tree.background());
      drawLayer(painter, tree, layer, dpr);
      continue;
    }
    Cache& cache = caches_[std::size_t(i)];
    const std::uint64_t revision = tree.layerRevision(layer);
    const bool changed = revision != cache.seen;
    const bool streaming = changed && cache.changing;
    cache.seen = revision;
    cache.changing = changed;
    if (streaming) {
      if (layer == SceneLayer::ground) painter.fillRect(QRectF(QPointF(0, 0), size), tree.background());
      drawLayer(painter, tree, layer, dpr);
      cache.valid = false;
      continue;
    }
    if (!cache.valid || cache.revision != tree.layerRevision(layer) || cache.image.size() != pixels ||
        cache.image.devicePixelRatio() != dpr) {
      if (cache.image.size() != pixels) cache.image = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
      cache.image.setDevicePixelRatio(dpr);
      if (layer == SceneLayer::ground)
        cache.image.fill(tree.background());
      else
        cache.image.fill(Qt::transparent);
      QPainter p(&cache.image);
      drawLayer(p, tree, layer, dpr);
      p.end();
      cache.revision = tree.layerRevision(layer);
      cache.valid = true;
      ++builds_[std::size_t(i)];
    }
    painter.drawImage(QPointF(0, 0), cache.image);
  }
  trimHeld(true);
  if (tracking_) leftover_ = behind_;
}

// Whether an entry would draw nothing (a node kept for moments when it has
// something: a drag's roads).
static bool blank(const RasterSceneRenderer::Entry& e) {
  switch (e.node->type()) {
    case SceneNode::Type::shape:
      return static_cast<const ShapeNode&>(*e.node).path().isEmpty();
    case SceneNode::Type::sprite: {
      const auto& sprite = static_cast<const SpriteNode&>(*e.node);
      return !sprite.texture() || sprite.size().isEmpty();
    }
    case SceneNode::Type::label:
      return static_cast<const LabelNode&>(*e.node).text().isEmpty();
    default:
      return false;
  }
}

static bool blank(const std::vector<RasterSceneRenderer::Entry>& entries) {
  return std::all_of(entries.begin(), entries.end(), [](const RasterSceneRenderer::Entry& e) { return blank(e); });
}

// A region's rectangles with those of one column joined down its bands: a
// region keeps its rectangles in horizontal bands, so two pieces side by side
// but of different heights fall apart into a rectangle per band each, every
// one drawn on its own. Joined, they cover exactly the region still.
static std::vector<QRect> bandsJoined(const QRegion& region) {
  std::vector<QRect> out;
  std::vector<std::size_t> open;  // the rectangles the band before ended
  std::vector<std::size_t> band;
  int top = std::numeric_limits<int>::min();
  for (const QRect& r : region) {
    if (r.top() != top) {
      // A new band (the rectangles come band by band, left to right).
      open = std::move(band);
      band.clear();
      top = r.top();
    }
    const auto above = std::find_if(open.begin(), open.end(), [&](std::size_t i) {
      return out[i].left() == r.left() && out[i].right() == r.right() && out[i].bottom() + 1 == r.top();
    });
    if (above != open.end()) {
      out[*above].setBottom(r.bottom());
      band.push_back(*above);
      open.erase(above);
    } else {
      band.push_back(out.size());
      out.push_back(r);
    }
  }
  return out;
}

// A tree with a camera. The world's origin is put on a whole device pixel
// (straight or through tiles alike, so both give the same pixels); world
// entries are collected with that origin at (0, 0) and moved into place when
// drawn.
void RasterSceneRenderer::renderWorld(QPainter& painter, const SceneTree& tree, qreal dpr, const QRegion* area) {
  frameClock_.start();
  frameTileNanoseconds_ = 0;
  frameStandIns_ = 0;
  // What the cards' layer left for later the render before (none where it
  // is not drawn through tiles this time).
  if (!area) {
    int& left = tiles_->layers[std::size_t(SceneLayer::cards)].left;
    cardsLeft_ = std::exchange(left, 0);
  }
  const SceneNode& camera = *tree.camera();
  const QSizeF size = tree.size();
  const double H = size.height();
  const double scale = camera.xScale();
  const QPoint origin = worldOrigin(tree, dpr);
  const QPointF shift(origin.x() / dpr, origin.y() / dpr);
  // While the camera's scale moves each frame maps the turned sprites anew:
  // they are drawn straight, and from kept pictures once it holds.
  keepTurns_ = lastWorldScale_ == 0 || lastWorldScale_ == scale;
  lastWorldScale_ = scale;
  Tiles::Rest& rest = tiles_->rest;
  rest.frames = rest.origin == origin && rest.scale == scale && rest.dpr == dpr ? rest.frames + 1 : 0;
  rest.origin = origin;
  rest.scale = scale;
  rest.dpr = dpr;
  const Walk& walk = walked(tree);
  const auto& screen = walk.screen;
  const auto& world = walk.world;
  // Draws the layers over `view` (of which `area` names the part, if any),
  // from the entries given.
  bool bothUnscaled = false;
  using Lists = std::array<const std::vector<Entry>*, sceneLayerCount>;
  auto layers = [&](QPainter& painter, const Lists& screen, const Lists& world, const QRectF& view,
                    const QRegion* area) {
    for (int i = 0; i < sceneLayerCount; ++i) {
      const auto layer = SceneLayer(i);
      if (cached(layer) && caching_) {
        // Screen-fixed parts of a kept layer (the background and the grid) lie
        // under its world.
        const auto& fixed = *screen[std::size_t(i)];
        // A ground with nothing fixed to the screen (the forest: no grid) is
        // kept in opaque tiles, background included, copied without blending.
        opaqueGround_ = layer == SceneLayer::ground && fixed.empty() ? tree.background() : QColor();
        // The ground's tiles are laid together with the cards' above them,
        // composed once into one picture, wherever nothing lies between the
        // two: no screen-fixed cards, and away from what the middle layer
        // draws (a drag's roads), where the ground is laid first.
        bool compose = layer == SceneLayer::ground && blank(*screen[std::size_t(SceneLayer::cards)]) &&
                             cached(SceneLayer::cards);
        between_.clear();
        if (compose) {
          for (const Entry& e : *screen[std::size_t(SceneLayer::middle)])
            if (!blank(e)) between_.push_back(e.bounds);
          for (const Entry& e : *world[std::size_t(SceneLayer::middle)])
            if (!blank(e)) between_.push_back(e.bounds.translated(shift));
          // A busy middle layer (the forest's trees and clouds) lies over most
          // of the view: the layers are laid apart.
          if (between_.size() > 64) compose = false;
        }
        if (layer == SceneLayer::ground) {
          tiles_->deferred.clear();
          tiles_->held.clear();
          tiles_->backed.clear();
          foldBackdrop_ = oweBackdrop_ = false;
          // While the camera rests the backdrop is laid with the tiles, place
          // by place: folded into the cards' pictures where ground and cards
          // are composed (copied opaque, nothing under them to blend with),
          // under the others. Laid first over the whole view and then blended
          // over, each pixel went through memory three times.
          // (The camera rests once it held for a frame: a coast's last slow
          // steps, a device pixel every few frames, would fold the view
          // anew at each. Nor while the last frame stood other tiles in, a
          // zoom's new scale still being drawn: the backdrop would be laid
          // hole by hole, and each new tile folded only to be laid once.)
          // While it moves, a kept backdrop is still laid place by place,
          // each composed place over it in one pass (written once, not laid
          // and then read back to blend over), wherever both layers' tiles
          // are laid unscaled on the one grid: a stand-in of another scale
          // spans places of its own.
          bothUnscaled = true;
          for (const SceneLayer kept : {SceneLayer::ground, SceneLayer::cards}) {
            const Tiles::Layer& L = tiles_->layers[std::size_t(kept)];
            bothUnscaled = bothUnscaled && (L.lastScale == scale || L.lastScale == 0);
          }
        }
        if (layer == SceneLayer::ground && !fixed.empty()) {
          const bool band = keepBackdrop(fixed, tree, dpr);
          oweBackdrop_ = band && compose && bothUnscaled;
          foldBackdrop_ = oweBackdrop_ && tiles_->rest.frames >= 2 && lastStandIns_ == 0;
          if (!oweBackdrop_) drawBackdrop(painter, fixed, tree, dpr, view, band);
        } else if (!fixed.empty()) {
          drawEntries(painter, fixed, tree, dpr, view, QPointF());
        }
        // Which of the cards' tiles this frame's changes leave as they are is
        // known before the ground is laid: under those it is laid only where
        // they let it show.
        if (layer == SceneLayer::ground && opaqueGround_.isValid() && cached(SceneLayer::cards))
          findChanges(tree, SceneLayer::cards, *world[std::size_t(SceneLayer::cards)], dpr, scale, 0);
        deferGround_ = compose;
        drawTiled(painter, tree, layer, *world[std::size_t(i)], dpr, scale, origin, area);
        deferGround_ = false;
        opaqueGround_ = QColor();
        if (layer == SceneLayer::cards) foldBackdrop_ = oweBackdrop_ = false;
        continue;
      }
      if (layer == SceneLayer::ground) painter.fillRect(view, tree.background());
      std::vector<Entry> all;
      all.reserve(screen[std::size_t(i)]->size() + world[std::size_t(i)]->size());
      all.insert(all.end(), screen[std::size_t(i)]->begin(), screen[std::size_t(i)]->end());
      for (const Entry& e : *world[std::size_t(i)]) all.push_back(e.shifted(shift));
      // What the top layer hides wholly is not drawn (trees under the root
      // tree's crown).
      if (layer != SceneLayer::top && !covers_.empty())
        std::erase_if(all, [&](const Entry& e) { return hidden(e.bounds.toAlignedRect(), dpr, covers_); });
      drawEntries(painter, all, tree, dpr, view, QPointF());
    }
  };
  const QRectF whole(QPointF(0, 0), size);
  Lists allScreen, allWorld;
  for (int i = 0; i < sceneLayerCount; ++i) {
    allScreen[std::size_t(i)] = &screen[std::size_t(i)];
    allWorld[std::size_t(i)] = &world[std::size_t(i)];
  }
  // A frame while the zoom moves that is busy, or stands other tiles in for
  // those of its scale, is composed at half the device resolution and laid
  // enlarged (nearest pixels, as the tiles are meanwhile): over a dense
  // forest the trees and clouds each frame lays cover the view several times
  // over, and laying them scaled reads pictures far larger than they show;
  // stand-ins are laid scaled, hole by hole. Once the zoom holds, only a busy
  // view is, while the tiles of its new scale are still being drawn: the
  // sharp tiles laid unscaled and the stand-ins cost less than a frame laid
  // enlarged. The frame after the last such one is drawn sharp.
  const bool moved = !keepTurns_;
  auto busy = [&] {
    std::ptrdiff_t pictures = 0;
    for (int i = 0; i < sceneLayerCount; ++i)
      if (!cached(SceneLayer(i)))
        for (const auto* list : {&screen[std::size_t(i)], &world[std::size_t(i)]})
          pictures += std::count_if(list->begin(), list->end(), [](const Entry& e) { return !blank(e); });
    return pictures > coarseEntries;
  };
  // A zoom reaching a scale a kept layer has no tiles for stands others in
  // wherever it draws none: its first frame too.
  auto newScale = [&] {
    const double target = zoomStep(scale);
    for (int i = 0; i < sceneLayerCount; ++i) {
      if (!cached(SceneLayer(i))) continue;
      const Tiles::Layer& L = tiles_->layers[std::size_t(i)];
      if (L.sets.empty() || L.dpr != dpr) continue;
      if (std::none_of(L.sets.begin(), L.sets.end(), [&](const Tiles::Set& set) { return set.scale == target; }))
        return true;
    }
    return false;
  };
  const bool coarse = !area && caching_ && dpr >= 2 &&
                      ((moved && (lastStandIns_ > 0 || busy() || newScale())) || (zoomPending_ && busy()));
  covers_.clear();
  if (caching_ && keepTurns_ && !coarse) {
    std::vector<Entry> top = screen[std::size_t(SceneLayer::top)];
    for (const Entry& e : world[std::size_t(SceneLayer::top)]) top.push_back(e.shifted(shift));
    covers_ = coversOf(top, H, dpr);
  }
  if (coarse) {
    const qreal low = dpr / 2;
    const QSize pixels = devicePixels(size, low);
    const auto format = tree.background().alpha() == 255 ? QImage::Format_RGB32 : QImage::Format_ARGB32_Premultiplied;
    if (coarse_.size() != pixels || coarse_.format() != format) coarse_ = QImage(pixels, format);
    coarse_.setDevicePixelRatio(low);
    if (format != QImage::Format_RGB32) coarse_.fill(Qt::transparent);
    {
      QPainter p(&coarse_);
      coarseFrame_ = true;
      layers(p, allScreen, allWorld, whole, nullptr);
      coarseFrame_ = false;
    }
    if (!layDoubled(painter, coarse_)) {
      painter.save();
      painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
      painter.drawImage(QRectF(QPointF(0, 0), QSizeF(pixels) / low), coarse_);
      painter.restore();
    }
  } else if (!area) {
    layers(painter, allScreen, allWorld, whole, nullptr);
  } else {
    // Part of the view, one rectangle of it at a time under a rectangular
    // clip: the raster engine then copies pictures whole, where under a
    // clip of many rectangles it goes through spans, which it splits across
    // its own painting threads and waits for. Only what reaches a rectangle
    // is drawn in it (the kept layers keep every entry for their own
    // bookkeeping). Every pixel is drawn from the opaque ground up, so the
    // rectangles may overlap.
    std::array<std::vector<Entry>, sceneLayerCount> someScreen, someWorld;
    // Where each entry of the layers not kept may draw on the screen, found
    // once for all the rectangles.
    std::array<std::vector<QRect>, sceneLayerCount> screenAt, worldAt;
    for (int i = 0; i < sceneLayerCount; ++i) {
      if (cached(SceneLayer(i)) && caching_) continue;
      for (const Entry& e : screen[std::size_t(i)]) screenAt[std::size_t(i)].push_back(e.bounds.toAlignedRect());
      for (const Entry& e : world[std::size_t(i)])
        worldAt[std::size_t(i)].push_back(e.bounds.translated(shift).toAlignedRect());
    }
    // Which trees get new pictures is decided once for the whole repaint,
    // those behind the longest first: decided rectangle by rectangle, the
    // first rectangle's trees would take every turn.
    {
      std::vector<Entry> reaching;
      for (int i = 0; i < sceneLayerCount; ++i) {
        if (cached(SceneLayer(i)) && caching_) continue;
        for (std::size_t n = 0; n < screen[std::size_t(i)].size(); ++n)
          if (area->intersects(screenAt[std::size_t(i)][n])) reaching.push_back(screen[std::size_t(i)][n]);
        for (std::size_t n = 0; n < world[std::size_t(i)].size(); ++n)
          if (area->intersects(worldAt[std::size_t(i)][n])) reaching.push_back(world[std::size_t(i)][n].shifted(shift));
      }
      std::vector<const Entry*> order;
      order.reserve(reaching.size());
      for (const Entry& e : reaching) order.push_back(&e);
      grantSteps(order, QPointF(), H, dpr, whole);
    }
    granted_ = true;
    for (const QRect& rect : bandsJoined(*area)) {
      const QRegion part(rect);
      Lists pickedScreen = allScreen, pickedWorld = allWorld;
      for (int i = 0; i < sceneLayerCount; ++i) {
        if (cached(SceneLayer(i)) && caching_) continue;
        auto pick = [&](const std::vector<Entry>& all, const std::vector<QRect>& at, std::vector<Entry>& some) {
          some.clear();
          for (std::size_t n = 0; n < all.size(); ++n)
            if (at[n].intersects(rect)) some.push_back(all[n]);
          return &some;
        };
        pickedScreen[std::size_t(i)] = pick(screen[std::size_t(i)], screenAt[std::size_t(i)], someScreen[std::size_t(i)]);
        pickedWorld[std::size_t(i)] = pick(world[std::size_t(i)], worldAt[std::size_t(i)], someWorld[std::size_t(i)]);
      }
      painter.save();
      painter.setClipRect(rect, Qt::IntersectClip);
      layers(painter, pickedScreen, pickedWorld, whole.intersected(QRectF(rect)), &part);
      painter.restore();
    }
    granted_ = false;
  }
  if (caching_) trim();
  trimHeld(area == nullptr);
  if (!area) {
    lastLayNanoseconds_ = frameClock_.nsecsElapsed() - frameTileNanoseconds_;
    lastStandIns_ = frameStandIns_;
  }
  if (!area) zoomPending_ = (moved || zoomPending_) && settling_;
  lastCoarse_ = coarse;
  // What a frame composed at half resolution showed stays on the screen
  // until a whole render draws over it sharp: a render of part of the view,
  // or of all of it under a clip, leaves the rest as it was.
  if (coarse)
    coarseShown_ = true;
  else if (!area && !clipped_)
    coarseShown_ = false;
  if (coarseShown_) settling_ = true;  // the sharp frame is still to come
}

bool RasterSceneRenderer::keepBackdrop(const std::vector<Entry>& fixed, const SceneTree& tree, qreal dpr) {
  const QColor background = tree.background();
  const QSize pixels = devicePixels(tree.size(), dpr);
  // Only an opaque backdrop is copied: a translucent one is laid over what
  // the painter's target held.
  if (background.alpha() != 255 || coarseFrame_) return false;
  std::uint64_t key = 1469598103934665603ull;
  auto mix = [&](std::uint64_t v) { key = (key ^ v) * 1099511628211ull; };
  auto mixReal = [&](double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    mix(bits);
  };
  mix(std::uint64_t(pixels.width()) << 32 | std::uint64_t(pixels.height()));
  mixReal(dpr);
  mix(background.rgba());
  for (const Entry& e : fixed) {
    mix(e.node->serial());  // one node for good, unlike its address
    mix(e.node->version());
    for (double v : {e.sx, e.sy, e.tx, e.ty, e.alpha, e.z}) mixReal(v);
  }
  if (key != backdrop_.key) {
    const bool twice = key == backdrop_.seen;
    backdrop_.seen = key;
    if (!twice) return false;
    backdrop_.key = key;
    backdrop_.band = QImage();
    backdrop_.rows = pixels.height();
    QImage whole(pixels, QImage::Format_RGB32);
    whole.setDevicePixelRatio(dpr);
    whole.fill(background);
    {
      QPainter p(&whole);
      drawEntries(p, fixed, tree, dpr, QRectF(QPointF(0, 0), tree.size()), QPointF());
    }
    // The fewest rows after which every row repeats.
    const int rows = whole.height();
    const std::size_t bytes = std::size_t(whole.width()) * 4;
    for (int period = 1; period <= std::min(256, rows / 2); ++period) {
      bool repeats = true;
      for (int y = period; y < rows && repeats; ++y)
        repeats = std::memcmp(whole.constScanLine(y), whole.constScanLine(y - period), bytes) == 0;
      if (!repeats) continue;
      backdrop_.band = whole.copy(0, 0, whole.width(), period);
      backdrop_.band.setDevicePixelRatio(dpr);
      break;
    }
  }
  return !backdrop_.band.isNull();
}

void RasterSceneRenderer::layBackdrop(QPainter& painter, const QRect& device) const {
  const QImage& band = backdrop_.band;
  const qreal dpr = band.devicePixelRatio();
  const QRect r = device.intersected(QRect(0, 0, band.width(), backdrop_.rows));
  if (r.isEmpty()) return;
  const int period = band.height();
  painter.save();
  painter.setCompositionMode(QPainter::CompositionMode_Source);
  for (int y = r.top() - r.top() % period; y <= r.bottom(); y += period) {
    const int y0 = std::max(y, r.top()), y1 = std::min(y + period, r.bottom() + 1);
    painter.drawImage(QPointF(r.left() / dpr, y0 / dpr), band, QRectF(r.left(), y0 - y, r.width(), y1 - y0));
  }
  painter.restore();
}

void RasterSceneRenderer::drawBackdrop(QPainter& painter, const std::vector<Entry>& fixed, const SceneTree& tree,
                                       qreal dpr, const QRectF& view, bool kept) {
  if (!kept) {
    // Filled and its few lines drawn: cheaper than copying a picture of the
    // whole view (a fill writes each pixel, a copy reads one too).
    painter.fillRect(view, tree.background());
    drawEntries(painter, fixed, tree, dpr, view, QPointF());
    return;
  }
  const int top = std::max(0, int(std::floor(view.top() * dpr)));
  const int bottom = std::min(backdrop_.rows, int(std::ceil(view.bottom() * dpr)));
  layBackdrop(painter, QRect(0, top, backdrop_.band.width(), bottom - top));
}

// Whether two of a node's placements in world units are one: they are taken
// back from what the camera mapped, divided by its scale, and at another
// scale the same place comes out a few units in the last place apart. Were
// that a change, every tile would go stale in every frame of a zoom.
// A sprite's rectangle about its anchor, in its own units: what changes its
// outline besides its placement. Empty for other nodes (their outlines
// change with their versions).
static QRectF extent(const SceneNode& node) {
  if (node.type() != SceneNode::Type::sprite) return QRectF();
  const auto& s = static_cast<const SpriteNode&>(node);
  return QRectF(-s.anchor().x() * s.size().width(), -s.anchor().y() * s.size().height(), s.size().width(),
                s.size().height());
}

// A region of device pixels in logical points (whole ones around it: a
// region's rectangles are whole numbers).
static QRegion logicalRegion(const QRegion& device, qreal dpr) {
  QRegion out;
  for (const QRect& r : device) out += QRectF(r.x() / dpr, r.y() / dpr, r.width() / dpr, r.height() / dpr).toAlignedRect();
  return out;
}

static bool samePlace(double a, double b) { return std::abs(a - b) <= 1e-9 * (1 + std::abs(a) + std::abs(b)); }

void RasterSceneRenderer::findChanges(const SceneTree& tree, SceneLayer layer, const std::vector<Entry>& world,
                                      qreal dpr, double scale, QRgb fill) {
  Tiles::Layer& L = tiles_->layers[std::size_t(layer)];
  const double H = tree.size().height();
  auto dropSet = [&](Tiles::Set& set) {
    for (const Tiles::Tile& tile : set.tiles) tileBytes_ -= bytesOf(tile);
    set.tiles.clear();
  };
  if (L.dpr != dpr || L.fill != fill) {
    L.fill = fill;
    for (Tiles::Set& set : L.sets) dropSet(set);
    L.sets.clear();
    L.dpr = dpr;
    L.seen.clear();
    L.revision = ~std::uint64_t(0);
  }
  // What changed since the tiles were drawn: the nodes whose look, place or
  // order moved, before and after, and those that went.
  if (tree.layerRevision(layer) != L.revision) {
    L.revision = tree.layerRevision(layer);
    // Each with whether a node came, went or moved there (not only looks
    // otherwise).
    std::vector<std::pair<QRectF, bool>> dirty;
    bool everything = L.seen.empty();
    std::unordered_map<const SceneNode*, Tiles::Seen> seen;
    seen.reserve(world.size());
    for (const Entry& e : world) {
      // A crop's children are drawn inside it and not listed: any change in
      // a layer with one redraws the layer.
      if (e.node->type() == SceneNode::Type::crop) everything = true;
      const QRectF w(e.bounds.x() / scale, e.bounds.y() / scale, e.bounds.width() / scale,
                     e.bounds.height() / scale);
      Tiles::Seen now{e.node->version(), e.sx / scale, e.sy / scale, e.tx / scale, (e.ty - H) / scale,
                      e.alpha, e.z, w, extent(*e.node), frame_};
      const auto old = L.seen.find(e.node);
      if (old == L.seen.end()) {
        dirty.emplace_back(w, true);
      } else {
        const Tiles::Seen& o = old->second;
        const bool moved = !samePlace(o.sx, now.sx) || !samePlace(o.sy, now.sy) || !samePlace(o.tx, now.tx) ||
                           !samePlace(o.ty, now.ty) || o.extent != now.extent ||
                           (e.node->type() != SceneNode::Type::sprite && o.version != now.version);
        if (moved || o.version != now.version || o.alpha != now.alpha || o.z != now.z) {
          dirty.emplace_back(o.world, moved);
          dirty.emplace_back(w, moved);
        }
        if (!moved) now.moved = o.moved;
        L.seen.erase(old);
      }
      seen.emplace(e.node, now);
    }
    for (const auto& gone : L.seen) dirty.emplace_back(gone.second.world, true);
    L.seen = std::move(seen);
    if (dirty.size() > 512) everything = true;
    for (Tiles::Set& set : L.sets) {
      const double unit = tileSize / dpr / set.scale;  // a tile's side in world units
      const double bleed = 2 / dpr / set.scale;
      for (auto it = set.tiles.begin(); it != set.tiles.end(); ++it) {
        if (it->shifted) continue;
        if (everything) {
          it->stale = it->shifted = true;
          continue;
        }
        const QRectF area(tileI(it.key()) * unit - bleed, tileJ(it.key()) * unit - bleed, unit + 2 * bleed,
                          unit + 2 * bleed);
        for (const auto& [r, moved] : dirty)
          if ((moved || !it->stale) && r.intersects(area)) {
            it->stale = true;
            it->shifted = it->shifted || moved;
            if (it->shifted) break;
          }
      }
    }
  }
}

void RasterSceneRenderer::drawTiled(QPainter& painter, const SceneTree& tree, SceneLayer layer,
                                    const std::vector<Entry>& world, qreal dpr, double scale, QPoint origin,
                                    const QRegion* clip) {
  Tiles::Layer& L = tiles_->layers[std::size_t(layer)];
  const double H = tree.size().height();
  const qint64 tileBytes = qint64(tileSize) * tileSize * 4;
  auto dropSet = [&](Tiles::Set& set) {
    for (const Tiles::Tile& tile : set.tiles) tileBytes_ -= bytesOf(tile);
    set.tiles.clear();
  };
  const QRgb fill = opaqueGround_.isValid() ? opaqueGround_.rgba() : 0;
  findChanges(tree, layer, world, dpr, scale, fill);

  // The scale to draw at: the camera's once it held still for a frame;
  // while a zoom moves, the power of two at or below it, so that one set of
  // tiles serves a doubling of the zoom and is laid scaled by less than 2.
  const bool settled = scale == L.lastScale || L.lastScale == 0;
  const bool panning = scale == L.lastScale && origin != L.lastOrigin;
  L.lastScale = scale;
  const QPoint panStep = origin - L.lastOrigin;
  L.lastOrigin = origin;
  // A frame composed at half the device resolution shows half the tiles'
  // pixels in each direction: it takes tiles of half the scale, a quarter of
  // the pixels to draw for the same view, which show all it can show.
  const double target = settled ? scale : zoomStep(coarseFrame_ ? scale / 2 : scale);
  if (!settled) settling_ = true;
  auto found = std::find_if(L.sets.begin(), L.sets.end(), [&](const Tiles::Set& set) { return set.scale == target; });
  if (found == L.sets.end()) {
    // The newest first; at most two kept. Of the two the one that covers
    // less of the view goes (the older one when alike): a zoom through two
    // doublings before the scale between got its tiles keeps the set that
    // covers the view to stand in, not the few tiles drawn since, nor one
    // drawn before the picture changed.
    auto covered = [&](const Tiles::Set& set) {
      // Finer than a doubling it would stand in through many small tiles a
      // hole (a zoom out of the view it covered): worth keeping only as
      // the last scale.
      if (set.scale > 2 * target * (1 + 1e-9)) return 0.0;
      const TileSpan in = tileSpan(devicePixels(tree.size(), dpr), origin, tileSize * scale / set.scale);
      double present = 0, all = 0;
      for (int j = in.j0; j <= in.j1; ++j)
        for (int i = in.i0; i <= in.i1; ++i) {
          const auto it = set.tiles.constFind(tileKey(i, j));
          present += it != set.tiles.cend() && !it->stale;
          ++all;
        }
      return all > 0 ? present / all : 0;
    };
    while (L.sets.size() >= 2) {
      const auto gone = covered(L.sets.front()) >= covered(L.sets.back()) ? L.sets.end() - 1 : L.sets.begin();
      dropSet(*gone);
      L.sets.erase(gone);
    }
    L.sets.insert(L.sets.begin(), Tiles::Set{target, {}});
  } else if (found != L.sets.begin()) {
    std::rotate(L.sets.begin(), found, found + 1);
  }
  Tiles::Set& set = L.sets.front();
  const double k = scale / target;  // the tiles laid scaled by k
  std::vector<Entry> rescaled;
  const std::vector<Entry>* entries = &world;
  if (k != 1) {
    rescaled.reserve(world.size());
    for (const Entry& e : world) rescaled.push_back(e.rescaled(1 / k, H));
    entries = &rescaled;
  }
  const double side = tileSize * k;  // device pixels a tile covers on screen
  const auto [i0, i1, j0, j1] = tileSpan(devicePixels(tree.size(), dpr), origin, side);
  painter.save();
  painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
  painter.setRenderHint(QPainter::Antialiasing, false);
  painter.setOpacity(1);
  if (fill) painter.setCompositionMode(QPainter::CompositionMode_Source);
  bool built = false;
  // Where tile (i, j) of a set whose tiles cover `on` device pixels each
  // lies, with the world's origin at `origin`: whole pixels of the picture
  // drawn into on both edges (of a frame composed at half the resolution,
  // every second device pixel), so that neighbouring tiles meet.
  const double unit = coarseFrame_ ? 2 : 1;
  auto edge = [unit](double device) { return int(std::lround(device / unit) * unit); };
  auto pixelsOf = [&](int i, int j, double on) {
    const int x0 = edge(origin.x() + i * on), x1 = edge(origin.x() + (i + 1) * on);
    const int y0 = edge(origin.y() + j * on), y1 = edge(origin.y() + (j + 1) * on);
    return QRect(x0, y0, x1 - x0, y1 - y0);
  };
  auto logical = [dpr](const QRect& device) {
    return QRectF(device.x() / dpr, device.y() / dpr, device.width() / dpr, device.height() / dpr);
  };
  auto cell = [&](int i, int j, double on) { return logical(pixelsOf(i, j, on)); };
  // Lays the backdrop under place (i, j) unless something laid there already
  // did (see oweBackdrop_).
  auto owe = [&](int i, int j, double on) {
    if (!oweBackdrop_ || tiles_->backed.contains(tileKey(i, j))) return;
    layBackdrop(painter, pixelsOf(i, j, on));
    tiles_->backed.insert(tileKey(i, j));
  };
  // The cards' pictures folded over the backdrop in this frame: each costs
  // about what laying it blended does, so a view coming to rest folds its
  // places over a few frames, the others laid over their backdrop meanwhile.
  int folds = 0;
  constexpr int foldsPerFrame = 16;
  // Where an opaque ground's place (i, j), laid unscaled, shows at all: the
  // cards' tile this frame lays over it as it is (not stale, not to be drawn
  // again, at this scale on this grid) hides it under its opaque blocks, so
  // it is laid only where that picture lets it show (its pieces, in the
  // tile's pixels), not copied whole and then mostly written over. Null:
  // laid whole.
  auto shownThrough = [&](int i, int j) -> const std::vector<QRect>* {
    if (layer != SceneLayer::ground || !fill || coarseFrame_) return nullptr;
    Tiles::Layer& C = tiles_->layers[std::size_t(SceneLayer::cards)];
    if (C.dpr != dpr || C.lastScale != scale || C.revision != tree.layerRevision(SceneLayer::cards)) return nullptr;
    const auto s = std::find_if(C.sets.begin(), C.sets.end(), [&](const Tiles::Set& set) { return set.scale == scale; });
    if (s == C.sets.end()) return nullptr;
    const auto t = s->tiles.find(tileKey(i, j));
    if (t == s->tiles.end() || t->stale || t->rough || t->image.isNull() ||
        t->image.format() != QImage::Format_ARGB32_Premultiplied || t->image.size() != QSize(tileSize, tileSize))
      return nullptr;
    if (!t->through) t->through = std::make_shared<const std::vector<QRect>>(throughOf(t->image));
    const auto& pieces = *t->through;
    return pieces.size() == 1 && pieces.front() == t->image.rect() ? nullptr : &pieces;
  };
  // Lays a tile in its place (or the part of it under the painter's clip,
  // `part`, where given).
  auto lay = [&](const Tiles::Tile& tile, int i, int j, double on, const QRectF* part = nullptr) {
    if (const auto* pieces = on == tileSize && !part ? shownThrough(i, j) : nullptr) {
      const QPoint at = pixelsOf(i, j, on).topLeft();
      for (const QRect& piece : *pieces) {
        if (tile.image.isNull())
          painter.fillRect(logical(piece.translated(at)), QColor::fromRgba(fill));
        else
          painter.drawImage(QPointF((at.x() + piece.x()) / dpr, (at.y() + piece.y()) / dpr), tile.image,
                            QRectF(piece));
      }
      if (!tile.image.isNull()) {
        laid_.push_back({layer, cell(i, j, on), tile.drawnAt, false});
        laid_.back().shownThrough = true;
        ++draws_;
      }
      return;
    }
    if (tile.image.isNull()) {
      // Nothing but the background reaches it.
      if (fill) painter.fillRect(cell(i, j, on), QColor::fromRgba(fill));
      return;
    }
    if (on == tileSize)  // its size kept: both edges move alike
      painter.drawImage(QPointF(edge(origin.x() + i * on) / dpr, edge(origin.y() + j * on) / dpr), tile.image);
    else if (on != 2 * tileSize || !layTwice(painter, tile.image, pixelsOf(i, j, on), pixelsOf(i, j, on), dpr))
      painter.drawImage(cell(i, j, on), tile.image);
    laid_.push_back({layer, part ? *part : cell(i, j, on), tile.drawnAt, false});
    ++draws_;
  };
  // Lays a tile in its place over the backdrop it owes there: where the
  // backdrop is still to come under an unscaled picture, both in one pass.
  auto layOwed = [&](const Tiles::Tile& tile, int i, int j, double on) {
    if (oweBackdrop_ && !tile.image.isNull() && on == tileSize && !tiles_->backed.contains(tileKey(i, j)) &&
        layOverBand(painter, tile.image, pixelsOf(i, j, on), pixelsOf(i, j, on), backdrop_.band, backdrop_.rows, dpr)) {
      tiles_->backed.insert(tileKey(i, j));
      laid_.push_back({layer, cell(i, j, on), tile.drawnAt, false});
      laid_.back().overBackdrop = true;
      ++draws_;
      return;
    }
    owe(i, j, on);
    lay(tile, i, j, on);
  };
  // Lays the ground's stand-in held back for a place (with its backdrop),
  // where there is one.
  auto layHeld = [&](quint64 key) {
    const auto h = tiles_->held.find(key);
    if (h == tiles_->held.end()) return;
    const Tiles::Held ground = *h;
    tiles_->held.erase(h);
    tiles_->backed.insert(key);
    if (ground.image.isNull()) {  // the backdrop alone
      layBackdrop(painter, ground.pixels);
      return;
    }
    if (!layOverBand(painter, ground.image, ground.whole, ground.pixels, backdrop_.band, backdrop_.rows, dpr)) {
      layBackdrop(painter, ground.pixels);
      painter.save();
      painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
      painter.setClipRect(logical(ground.pixels), Qt::IntersectClip);
      painter.drawImage(logical(ground.whole), ground.image);
      painter.restore();
    }
    laid_.push_back({SceneLayer::ground, logical(ground.pixels), ground.drawnAt, false});
    laid_.back().overBackdrop = true;
    ++draws_;
  };
  auto layAllHeld = [&] {
    while (!tiles_->held.isEmpty()) layHeld(tiles_->held.begin().key());
  };
  // The other kept set (the scale before): its tiles stand in, scaled, for
  // those of this one not drawn yet.
  Tiles::Set* other = L.sets.size() > 1 ? &L.sets[1] : nullptr;
  auto otherSpan = [&](int i) {
    const double f = other->scale / target;
    return std::pair<int, int>(int(std::floor(i * f)), int(std::ceil((i + 1) * f)) - 1);
  };
  // The cards' layer shows every node where it is now: a stale picture of
  // it, this scale's or the other's, stands in only where no node it
  // reaches came, went, moved or changed its size since it was drawn (a
  // header, sized against the zoom, changes with every frame of one). Where
  // no picture does, what reaches the place is drawn straight (`bare`):
  // a card never leaves a hole, and a node never shows at two sizes, torn
  // along a tile's edge. The ground's stale pictures (a road a moment
  // behind) stand in as they are.
  const bool strict = layer == SceneLayer::cards;
  auto standsIn = [&](const Tiles::Tile& tile) { return !strict || !tile.shifted; };
  QRegion bare;  // device pixels
  // Tiles are drawn within a budget per layer and frame, and while the
  // camera moves, once the frame itself has taken a few budgets (laying a
  // view of many pixels), one tile a layer: beyond that a stale one shows
  // what it showed a moment ago and a missing one whatever the other set has
  // there, and the rest follow in the next frames (a zoom that settles
  // redraws the view over a few). With no other set (the first frame at a
  // pixel ratio) every tile is drawn at once. A tile nothing reaches costs
  // nothing and is always taken.
  qint64 spent = 0;
  // Ground tiles held back at another size than these (a layer's scale
  // reset) are laid at once, under all of these.
  if (!deferGround_ && std::any_of(tiles_->deferred.cbegin(), tiles_->deferred.cend(),
                                   [&](const Tiles::Deferred& d) { return d.side != side; })) {
    for (const Tiles::Deferred& ground : std::as_const(tiles_->deferred))
      layOwed(ground.tile, ground.i, ground.j, ground.side);
    tiles_->deferred.clear();
  }
  if (!deferGround_ && std::any_of(tiles_->held.cbegin(), tiles_->held.cend(),
                                   [&](const Tiles::Held& h) { return h.side != side; }))
    layAllHeld();
  const double worldSide = tileSize / dpr;  // a tile's side in the entries' space
  auto reaches = [&](int i, int j) {
    const QRectF area(i * worldSide, j * worldSide, worldSide, worldSide);
    return std::any_of(entries->begin(), entries->end(), [&](const Entry& e) { return e.bounds.intersects(area); });
  };
  // Draws tile (i, j) of this set afresh, in place of a stale one.
  auto build = [&](quint64 key, QHash<quint64, Tiles::Tile>::iterator it, int i, int j) {
    QImage image;
    if (it != set.tiles.end()) {
      tileBytes_ -= bytesOf(*it);
      image = std::move(it->image);
      if (!it->composite.isNull() && pool_.size() < 32) pool_.push_back(std::move(it->composite));
      set.tiles.erase(it);
    } else if (!pool_.empty()) {
      image = std::move(pool_.back());
      pool_.pop_back();
    }
    QElapsedTimer drawing;
    drawing.start();
    const bool drawn = renderTile(tree, layer, *entries, dpr, i, j, image);
    if (drawn) {
      const qint64 took = tileCost_ ? tileCost_ : drawing.nsecsElapsed();
      L.tileCost = L.tileCost ? (3 * L.tileCost + took) / 4 : took;
      tileNanoseconds_ += took;
      frameTileNanoseconds_ += took;
      spent += took;
      ++tilesDrawn_;
    } else {
      if (!image.isNull() && pool_.size() < 32) pool_.push_back(std::move(image));
      image = QImage();
    }
    if (!image.isNull()) {
      tileBytes_ += tileBytes;
      peakTileBytes_ = std::max(peakTileBytes_, tileBytes_);
    }
    Tiles::Tile fresh;
    fresh.image = std::move(image);
    fresh.stamp = ++tiles_->stamps;
    fresh.drawnAt = scale;
    fresh.drawnFrame = frame_;
    fresh.rough = rough_;
    built = true;
    return set.tiles.insert(key, std::move(fresh));
  };
  // Whether this frame's tiles have taken their time, `more` nanoseconds of
  // them to come: this layer's budget, and while the camera moves the
  // frame's (in budgets), with what is still to lay counted in. At rest, a
  // stopped zoom's sharp tiles included, the layers share one budget
  // however long the frame takes to lay (each layer's first tile comes
  // regardless): the view sharpens in a few frames, each a budget longer.
  // While the cards' layer still has places to draw at rest (a zoom's new
  // scale), the ground, laid first, takes one tile a frame and leaves the
  // rest of the shared budget to the cards: its stand-ins (a road a moment
  // behind) show nearly what it shows, a card's a blur, and the view comes
  // sharp in a few frames instead of the cards' holes closing one a frame.
  const bool moving = !settled || panning;
  const bool cardsFirst = !moving && layer == SceneLayer::ground && cardsLeft_ > 0;
  auto spentAll = [&](qint64 more = 0, int budgets = frameDeadlineBudgets) {
    if (spent + more > tileTimeBudget_ || cardsFirst) return true;
    if (!moving) return frameTileNanoseconds_ + more > tileTimeBudget_;
    const qint64 elapsed = frameClock_.nsecsElapsed();
    const qint64 ahead = clip ? 0 : std::max<qint64>(0, lastLayNanoseconds_ - (elapsed - frameTileNanoseconds_));
    return elapsed + ahead + more > tileTimeBudget_ * budgets;
  };
  // Whether the other set has a picture that stands in for all of place
  // (i, j) (one the cards' layer must show there). Those it has none for
  // get their tiles in this frame, over its budget: drawn straight instead
  // they would cost as much again in each frame until their tiles came,
  // and a frame over its time once is better than cards missing for many.
  // Such a tile is drawn rough (pictures scaled without smoothing, about
  // half the time, as the tiles are laid meanwhile): it stands in while the
  // zoom moves, and is drawn smooth once the camera holds.
  auto coveredByOther = [&](int i, int j) {
    if (!strict) return true;
    const auto [a0, a1] = otherSpan(i);
    const auto [b0, b1] = otherSpan(j);
    const double on = tileSize * scale / other->scale;
    const QRect here = pixelsOf(i, j, side);
    for (int b = b0; b <= b1; ++b)
      for (int a = a0; a <= a1; ++a) {
        if (!pixelsOf(a, b, on).intersects(here)) continue;
        const auto tile = other->tiles.constFind(tileKey(a, b));
        if (tile == other->tiles.cend() || !standsIn(*tile)) return false;
      }
    return true;
  };
  struct Hole {
    QRect pixels;
    int i, j;
  };
  // Stale places of this set laid though a node they reach moved since.
  struct Behind {
    QRectF at;
    std::uint64_t drawn;
  };
  std::vector<Behind> behind;
  std::vector<Hole> holes;
  int left = 0;
  const bool mustShow = other && strict;
  for (int j = j0; j <= j1 && mustShow; ++j)
    for (int i = i0; i <= i1; ++i) {
      if (clip && !clip->intersects(cell(i, j, side).toAlignedRect())) continue;
      const quint64 key = tileKey(i, j);
      const auto it = set.tiles.find(key);
      if (it == set.tiles.end() && !coveredByOther(i, j)) {
        rough_ = true;
        build(key, it, i, j);
        rough_ = false;
      }
    }
  for (int j = j0; j <= j1; ++j)
    for (int i = i0; i <= i1; ++i) {
      if (clip) {
        // A tile outside the part drawn is left as it is (stale or not).
        if (!clip->intersects(cell(i, j, side).toAlignedRect())) continue;
      }
      // So is one the top layer hides wholly (under the root tree's crown).
      if (!covers_.empty() && hidden(cell(i, j, side).toAlignedRect(), dpr, covers_)) continue;
      const quint64 key = tileKey(i, j);
      auto it = set.tiles.find(key);
      const bool over = spent > tileTimeBudget_ || (spent > 0 && spentAll());
      const bool wanted = it == set.tiles.end() || it->stale || (it->rough && settled);
      if (wanted && over && !reaches(i, j)) {
        it = build(key, it, i, j);
      } else if (it != set.tiles.end() && wanted && over) {
        settling_ = true;
        ++left;
        if (!standsIn(*it)) behind.push_back({cell(i, j, side), it->drawnFrame});
      } else if (it == set.tiles.end() && over && other) {
        settling_ = true;
        ++left;
        holes.push_back({pixelsOf(i, j, side), i, j});
        continue;
      } else if (wanted) {
        it = build(key, it, i, j);
      }
      it->used = frame_;
      // (An empty one too where the backdrop is owed: the cards' picture
      // there is then laid over the backdrop in one pass.)
      if (deferGround_ && (!it->image.isNull() || oweBackdrop_) &&
          std::none_of(between_.begin(), between_.end(), [&](const QRectF& r) {
            return r.intersects(QRectF((origin.x() + i * side) / dpr, (origin.y() + j * side) / dpr, side / dpr,
                                       side / dpr));
          })) {
        tiles_->deferred.insert(key, Tiles::Deferred{*it, side, i, j});
        continue;
      }
      if (!deferGround_) {
        // The backdrop alone owed there is laid with this place's picture.
        const auto h = tiles_->held.find(key);
        if (h != tiles_->held.end() && h->image.isNull())
          tiles_->held.erase(h);
        else
          layHeld(key);
      }
      if (!tiles_->deferred.isEmpty()) {
        const auto under = tiles_->deferred.find(key);
        if (under != tiles_->deferred.end()) {
          const Tiles::Deferred ground = *under;
          tiles_->deferred.erase(under);
          if (!ground.tile.image.isNull() && !it->image.isNull() && !it->stale) {
            if (it->composite.isNull() || it->under != ground.tile.stamp) {
              const QImage& under = ground.tile.image;
              if (it->composite.isNull()) {
                tileBytes_ += tileBytes;
                peakTileBytes_ = std::max(peakTileBytes_, tileBytes_);
                if (!pool_.empty()) {
                  it->composite = std::move(pool_.back());
                  pool_.pop_back();
                }
              }
              // Drawn over the picture it had (no new allocation).
              if (it->composite.size() != under.size() || it->composite.format() != under.format())
                it->composite = QImage(under.size(), under.format());
              it->composite.setDevicePixelRatio(under.devicePixelRatio());
              std::memcpy(it->composite.bits(), under.constBits(), std::size_t(under.sizeInBytes()));
              QPainter p(&it->composite);
              p.drawImage(0, 0, it->image);
              it->under = ground.tile.stamp;
            }
            Tiles::Tile both;
            both.image = it->composite;
            both.drawnAt = it->drawnAt;
            if (foldBackdrop_) {
              const QRect at = pixelsOf(i, j, side);
              std::uint64_t made = backdrop_.key;
              for (std::uint64_t v : {std::uint64_t(std::uint32_t(at.x())), std::uint64_t(std::uint32_t(at.y())),
                                      it->under, it->stamp})
                made = (made ^ v) * 1099511628211ull;
              if ((it->folded.isNull() || it->foldedFor != made) && folds < foldsPerFrame) {
                ++folds;
                if (it->folded.isNull()) {
                  it->folded = QImage(tileSize, tileSize, QImage::Format_RGB32);
                  tileBytes_ += tileBytes;
                  peakTileBytes_ = std::max(peakTileBytes_, tileBytes_);
                }
                it->folded.setDevicePixelRatio(dpr);
                // In one pass where the place lies within the backdrop.
                const bool within = QRect(0, 0, backdrop_.band.width(), backdrop_.rows).contains(at);
                if (!within) it->folded.fill(tree.background());
                QPainter p(&it->folded);
                p.translate(-at.x() / dpr, -at.y() / dpr);
                if (!within || !layOverBand(p, it->composite, at, at, backdrop_.band, backdrop_.rows, dpr)) {
                  layBackdrop(p, at);
                  p.resetTransform();
                  p.drawImage(0, 0, it->composite);
                }
                it->foldedFor = made;
              }
              if (!it->folded.isNull() && it->foldedFor == made) {
                both.image = it->folded;
                painter.setCompositionMode(QPainter::CompositionMode_Source);
                lay(both, i, j, side);
                laid_.back().opaque = true;
                painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
                continue;
              }
            }
            layOwed(both, i, j, side);
            continue;
          }
          if (!ground.tile.image.isNull()) layOwed(ground.tile, i, j, side);
        }
      }
      layOwed(*it, i, j, side);
    }
  // A pan brings in a column or a row of tiles at once: while the view pans,
  // the ring just outside it is drawn ahead (not laid), those the pan brings
  // in soonest first: the first of them in any case, so that a frame that
  // lays many pixels (at a pixel ratio of 2 it has no time left over) still
  // draws a column over the frames it takes the pan to reach it, instead of
  // the whole column in one frame; more where they fit in the time the
  // frame has left, a budget beyond the one for tiles in view.
  if (!clip && panning && k == 1 && !settling_) {
    const QSize view = devicePixels(tree.size(), dpr);
    // Frames until the pan, going on as it went, shows some of (i, j).
    auto soon = [&](int i, int j) {
      const QRect at = pixelsOf(i, j, side);
      auto along = [](int lo, int hi, int extent, int step) {
        if (hi > 0 && lo < extent) return 0.0;
        if (lo >= extent) return step < 0 ? double(lo - extent) / -step : HUGE_VAL;
        return step > 0 ? double(-hi) / step : HUGE_VAL;
      };
      return std::max(along(at.left(), at.right() + 1, view.width(), panStep.x()),
                      along(at.top(), at.bottom() + 1, view.height(), panStep.y()));
    };
    struct Ahead {
      double frames;
      int i, j;
    };
    std::vector<Ahead> ring;
    for (int j = j0 - 1; j <= j1 + 1; ++j)
      for (int i = i0 - 1; i <= i1 + 1; ++i)
        if (i < i0 || i > i1 || j < j0 || j > j1) ring.push_back({soon(i, j), i, j});
    std::stable_sort(ring.begin(), ring.end(), [](const Ahead& a, const Ahead& b) { return a.frames < b.frames; });
    bool first = true;
    for (const Ahead& a : ring) {
      const quint64 key = tileKey(a.i, a.j);
      auto it = set.tiles.find(key);
      if (it == set.tiles.end() || it->stale) {
        if (!(first && std::isfinite(a.frames)) && spentAll(L.tileCost, frameDeadlineBudgets + 1)) break;
        const std::uint64_t before = tilesDrawn_;
        it = build(key, it, a.i, a.j);
        first = first && tilesDrawn_ == before;  // one that cost nothing does not count
      }
      it->used = frame_;
    }
  }
  if (!clip) L.left = left;
  // Ground tiles the cards' did not reach.
  if (!deferGround_) {
    for (const Tiles::Deferred& ground : std::as_const(tiles_->deferred))
      layOwed(ground.tile, ground.i, ground.j, ground.side);
    tiles_->deferred.clear();
  }
  // The other set's tiles, scaled, where this one's are still missing: one
  // that the holes cover whole (in a new scale's first frames they lie
  // everywhere) laid once as it is, others under each hole's clip; what
  // none of them covers is drawn straight.
  const double on = other ? tileSize * scale / other->scale : 0;
  frameStandIns_ += int(holes.size());
  // An opaque ground has nothing under its tiles: the background first.
  if (fill)
    for (const Hole& hole : holes) painter.fillRect(logical(hole.pixels), QColor::fromRgba(fill));
  struct Cover {
    int a, b;
    qint64 area = 0;  // device pixels of it the holes cover (they do not overlap)
    std::vector<std::size_t> holes;
  };
  std::vector<Cover> covers;
  QHash<quint64, std::size_t> coverOf;
  std::vector<char> fused(holes.size(), 0);
  std::vector<int> onlyCover(holes.size(), -1);  // the one picture that covers a hole whole
  for (std::size_t n = 0; n < holes.size(); ++n) {
    const auto [a0, a1] = otherSpan(holes[n].i);
    const auto [b0, b1] = otherSpan(holes[n].j);
    QRegion uncovered(holes[n].pixels);
    for (int b = b0; b <= b1; ++b)
      for (int a = a0; a <= a1; ++a) {
        const quint64 key = tileKey(a, b);
        const auto tile = other->tiles.constFind(key);
        if (tile == other->tiles.cend() || !standsIn(*tile)) continue;
        const QRect part = pixelsOf(a, b, on).intersected(holes[n].pixels);
        if (part.isEmpty()) continue;
        uncovered -= part;
        auto found = coverOf.constFind(key);
        if (found == coverOf.constEnd()) {
          found = coverOf.insert(key, covers.size());
          covers.push_back(Cover{a, b, 0, {}});
        }
        Cover& cover = covers[*found];
        cover.area += qint64(part.width()) * part.height();
        cover.holes.push_back(n);
        if (pixelsOf(a, b, on).contains(holes[n].pixels)) onlyCover[n] = int(*found);
      }
    bare += uncovered;
    // A hole the backdrop is owed under, covered whole by pictures of half
    // this scale, lays the backdrop with them, in one pass a picture. Where
    // the ground held its own stand-in back there, the cards' lays it too,
    // in the same pass, when one picture of each covers the hole on the
    // same place.
    // (Pictures of a quarter of this scale too, where the zoom outran the
    // scale between.)
    const quint64 key = tileKey(holes[n].i, holes[n].j);
    const bool scaled = on == 2 * tileSize || on == 4 * tileSize;
    const auto h = tiles_->held.constFind(key);
    if (h != tiles_->held.cend() && !h->image.isNull())
      fused[n] = oweBackdrop_ && scaled && onlyCover[n] >= 0 && h->pixels == holes[n].pixels &&
                 h->whole == pixelsOf(covers[std::size_t(onlyCover[n])].a, covers[std::size_t(onlyCover[n])].b, on);
    else if (h != tiles_->held.cend())
      fused[n] = oweBackdrop_ && scaled && uncovered.isEmpty() && h->pixels == holes[n].pixels;
    else
      fused[n] = oweBackdrop_ && scaled && uncovered.isEmpty() && !tiles_->backed.contains(key);
  }
  for (const Cover& cover : covers) {
    const auto it = other->tiles.constFind(tileKey(cover.a, cover.b));
    if (it->image.isNull() || it->image.format() != QImage::Format_ARGB32_Premultiplied)
      for (const std::size_t n : cover.holes) fused[n] = false;
  }
  for (std::size_t n = 0; n < holes.size(); ++n)
    if (!fused[n]) {
      const quint64 key = tileKey(holes[n].i, holes[n].j);
      // A hole of the ground nothing stands in for shows the backdrop alone:
      // owed, it is laid with the cards' there, in their pass.
      if (deferGround_ && oweBackdrop_ && !tiles_->backed.contains(key) &&
          std::none_of(covers.begin(), covers.end(),
                       [&](const Cover& c) { return std::find(c.holes.begin(), c.holes.end(), n) != c.holes.end(); }) &&
          std::none_of(between_.begin(), between_.end(),
                       [&](const QRectF& r) { return r.intersects(logical(holes[n].pixels)); })) {
        tiles_->held.insert(key, Tiles::Held{QImage(), QRect(), holes[n].pixels, side, 0});
        continue;
      }
      layHeld(key);
      owe(holes[n].i, holes[n].j, side);
    }
  for (const Cover& cover : covers) {
    auto it = other->tiles.find(tileKey(cover.a, cover.b));
    it->used = frame_;
    const QRect whole = pixelsOf(cover.a, cover.b, on);
    const bool anyFused = std::any_of(cover.holes.begin(), cover.holes.end(), [&](std::size_t n) { return fused[n]; });
    if (cover.area >= qint64(whole.width()) * whole.height() && !anyFused) {
      lay(*it, cover.a, cover.b, on);
      continue;
    }
    for (const std::size_t n : cover.holes) {
      const QRectF part = logical(whole.intersected(holes[n].pixels));
      if (fused[n]) {
        const quint64 key = tileKey(holes[n].i, holes[n].j);
        // The ground's held back, to be laid with the cards' over it (away
        // from what the middle layer draws between them).
        if (deferGround_ && whole.contains(holes[n].pixels) &&
            std::none_of(between_.begin(), between_.end(), [&](const QRectF& r) { return r.intersects(part); })) {
          tiles_->held.insert(key, Tiles::Held{it->image, whole, holes[n].pixels, side, it->drawnAt});
          continue;
        }
        auto h = tiles_->held.constFind(key);
        if (h != tiles_->held.cend() && h->image.isNull()) {  // the backdrop alone, laid in this pass
          tiles_->held.erase(h);
          h = tiles_->held.cend();
        }
        const QImage* beneath = h != tiles_->held.cend() ? &h->image : nullptr;
        if (layOverBand(painter, it->image, whole, whole.intersected(holes[n].pixels), backdrop_.band,
                        backdrop_.rows, dpr, beneath)) {
          if (beneath) {
            laid_.push_back({SceneLayer::ground, part, h->drawnAt, false});
            laid_.back().overBackdrop = true;
            ++draws_;
            tiles_->held.erase(h);
          }
          laid_.push_back({layer, part, it->drawnAt, false});
          laid_.back().overBackdrop = true;
          ++draws_;
          continue;
        }
        if (beneath)
          layHeld(key);
        else
          layBackdrop(painter, whole.intersected(holes[n].pixels));
      }
      // A picture of half this scale is laid doubled by hand, clipped as it
      // goes (the raster engine's scaled blend fetches pixel by pixel).
      if (on == 2 * tileSize && layTwice(painter, it->image, whole, whole.intersected(holes[n].pixels), dpr)) {
        laid_.push_back({layer, part, it->drawnAt, false});
        ++draws_;
        continue;
      }
      painter.save();
      painter.setClipRect(part, Qt::IntersectClip);
      lay(*it, cover.a, cover.b, on, &part);
      painter.restore();
    }
  }
  for (std::size_t n = 0; n < holes.size(); ++n)
    if (fused[n]) tiles_->backed.insert(tileKey(holes[n].i, holes[n].j));
  // The ground's stand-ins the cards' layer did not reach.
  if (!deferGround_) layAllHeld();
  // What no picture shows as it is, drawn straight: the entries that reach
  // it, at this frame's mapping, in one pass under its clip. The cards'
  // layer is; the ground's roads, group boxes and terrain wait for their
  // tiles over its background (drawn straight, a forest's terrain would
  // cost a frame's time).
  if (!bare.isEmpty() && strict) {
    const QPointF shift(origin.x() / dpr, origin.y() / dpr);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    const QRegion shown = logicalRegion(bare, dpr);
    for (const QRect& piece : bare) laid_.push_back({layer, logical(piece), scale, true});
    std::vector<Entry> picked;
    for (const Entry& e : world)
      if (shown.intersects(e.bounds.translated(shift).toAlignedRect())) picked.push_back(e);
    if (!picked.empty()) {
      painter.save();
      painter.setClipRegion(shown, Qt::IntersectClip);
      drawEntries(painter, picked, tree, dpr, QRectF(shown.boundingRect()), shift);
      painter.restore();
    }
  }
  // The nodes that moved since the stale places they reach were drawn (a
  // header, sized against the zoom, at every frame of one), drawn whole
  // over them at this frame's mapping: shown at two sizes they would tear
  // along a tile's edge, and drawing each such place straight would cost a
  // frame's time.
  if (!behind.empty()) {
    const QPointF shift(origin.x() / dpr, origin.y() / dpr);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    std::vector<Entry> moved;
    for (const Entry& e : world) {
      const auto seen = L.seen.find(e.node);
      if (seen == L.seen.end()) continue;
      const QRectF at = e.bounds.translated(shift);
      if (std::any_of(behind.begin(), behind.end(),
                      [&](const Behind& b) { return seen->second.moved > b.drawn && b.at.intersects(at); })) {
        moved.push_back(e);
        laid_.push_back({layer, at, scale, true});
      }
    }
    if (!moved.empty()) drawEntries(painter, moved, tree, dpr, QRectF(QPointF(0, 0), tree.size()), shift);
  }
  if (built) ++builds_[std::size_t(layer)];
  painter.restore();
}

// Draws tile (i, j) of a layer's world entries: device pixels from
// (256 i, 256 j) on, counted from the world's origin. False when nothing of
// the layer reaches it.
bool RasterSceneRenderer::renderTile(const SceneTree& tree, SceneLayer, const std::vector<Entry>& world, qreal dpr,
                                     int i, int j, QImage& out, int coarser) {
  const double side = tileSize / dpr;
  const QRectF area(i * side, j * side, side, side);
  std::vector<Entry> reaching;
  for (const Entry& e : world)
    if (e.bounds.intersects(area)) reaching.push_back(e);
  if (reaching.empty()) return false;
  // An opaque ground's tiles carry no alpha: laid scaled during a zoom the
  // raster engine then copies them through its fast scaling path, where a
  // picture with an alpha channel goes through its slow generic one.
  const QImage::Format format =
      opaqueGround_.isValid() ? QImage::Format_RGB32 : QImage::Format_ARGB32_Premultiplied;
  const int pixels = tileSize / coarser;
  if (out.isNull() || out.width() != pixels || out.height() != pixels || out.format() != format)
    out = QImage(pixels, pixels, format);
  out.setDevicePixelRatio(dpr / coarser);
  if (opaqueGround_.isValid())
    out.fill(opaqueGround_);
  else
    out.fill(Qt::transparent);
  QPainter p(&out);
  // A tile keeps what it shows: every rotated sprite in it at its own step.
  inTile_ = true;
  drawEntries(p, reaching, tree, dpr / coarser, QRectF(0, 0, side, side), -area.topLeft());
  inTile_ = false;
  return true;
}

// Keeps the tiles within their budget, dropping the least recently used of
// those this frame did not show.
void RasterSceneRenderer::trim() {
  if (tileBytes_ <= tileBudget) return;
  struct Candidate {
    std::uint64_t used;
    int layer, set;
    quint64 key;
  };
  std::vector<Candidate> candidates;
  for (int l = 0; l < sceneLayerCount; ++l)
    for (int n = 0; n < int(tiles_->layers[std::size_t(l)].sets.size()); ++n) {
      auto& tiles = tiles_->layers[std::size_t(l)].sets[std::size_t(n)].tiles;
      for (auto it = tiles.begin(); it != tiles.end(); ++it)
        if (!it->image.isNull() && it->used != frame_) candidates.push_back({it->used, l, n, it.key()});
    }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) { return a.used < b.used; });
  for (const Candidate& c : candidates) {
    if (tileBytes_ <= tileBudget) break;
    auto& tiles = tiles_->layers[std::size_t(c.layer)].sets[std::size_t(c.set)].tiles;
    const auto it = tiles.find(c.key);
    tileBytes_ -= bytesOf(*it);
    tiles.erase(it);
  }
}

void RasterSceneRenderer::drawLayer(QPainter& painter, const SceneTree& tree, SceneLayer layer, qreal dpr) {
  std::vector<Entry> entries;
  Collector c{layer, false, &entries};
  collect(tree, tree.layer(), 0, 1, Mapping{}, c, true);
  drawEntries(painter, entries, tree, dpr, QRectF(QPointF(0, 0), tree.size()), QPointF());
}

// A sprite's rectangle in its y-down local frame (its picture upright).
static QRectF uprightLocal(const SpriteNode& s) {
  const double x0 = -s.anchor().x() * s.size().width();
  const double y0 = -s.anchor().y() * s.size().height();
  return QRectF(x0, -(y0 + s.size().height()), s.size().width(), s.size().height());
}

// A rotated entry's y-down local frame to the painter's space.
static QTransform turnedToPainter(const RasterSceneRenderer::Entry& e, double H) {
  return QTransform(1, 0, 0, -1, 0, 0) * e.device(H);
}

static RasterSceneRenderer::Steps::Key stepKey(const SpriteNode& s, const QTransform& device) {
  const bool tinted = s.colorBlendFactor() > 0;
  return {s.texture().get(), tinted ? s.color().rgba() : 0, tinted ? s.colorBlendFactor() : 0,
          device.m11(),      device.m12(),                  device.m21(),                      device.m22()};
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

void RasterSceneRenderer::drawEntries(QPainter& painter, const std::vector<Entry>& sortedOrNot, const SceneTree& tree,
                                      qreal dpr, const QRectF& cull, QPointF shift) {
  // By z, then in tree order (screen and world entries meet here).
  std::vector<const Entry*> order;
  order.reserve(sortedOrNot.size());
  for (const Entry& e : sortedOrNot) order.push_back(&e);
  std::stable_sort(order.begin(), order.end(),
                   [](const Entry* a, const Entry* b) { return a->z < b->z || (a->z == b->z && a->order < b->order); });
  const double H = tree.size().height();
  const QRectF& view = cull;
  // The shift is a whole number of device pixels (the world's origin, or a
  // tile's corner).
  const QPoint shiftPixels(int(std::lround(shift.x() * dpr)), int(std::lround(shift.y() * dpr)));
  if (!granted_) grantSteps(order, shift, H, dpr, view);
  for (const Entry* placed : order) {
    const Entry e = shift.isNull() ? *placed : placed->shifted(shift);
    switch (e.node->type()) {
      case SceneNode::Type::sprite: {
        const auto& s = static_cast<const SpriteNode&>(*e.node);
        if (!s.texture() || s.size().isEmpty()) break;
        const double x0 = -s.anchor().x() * s.size().width();
        const double y0 = -s.anchor().y() * s.size().height();
        const QImage& picture = s.colorBlendFactor() > 0 ? s.texture()->tinted(s.color(), s.colorBlendFactor())
                                                         : s.texture()->image();
        if (e.rotated) {
          // Drawn in a y-down local frame so the picture stays upright.
          const QTransform toDevice = turnedToPainter(e, H);
          const QRectF local = uprightLocal(s);
          if (!toDevice.mapRect(local).intersects(view)) break;
          ++draws_;
          if (layStep(painter, s, picture, local, *placed, toDevice.mapRect(local), H, dpr, shiftPixels, e.alpha))
            break;
          // A zoom still moving: every frame has a mapping of its own.
          painter.save();
          painter.setRenderHint(QPainter::Antialiasing, false);
          painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
          painter.setOpacity(e.alpha);
          painter.setWorldTransform(toDevice, true);
          painter.drawImage(local, picture, s.texture()->source());
          painter.restore();
          break;
        }
        const QRectF target = QRectF(QPointF(e.tx + e.sx * x0, H - (e.ty + e.sy * (y0 + s.size().height()))),
                                     QPointF(e.tx + e.sx * (x0 + s.size().width()), H - (e.ty + e.sy * y0)))
                                  .normalized();
        if (!target.intersects(view)) break;
        painter.setRenderHint(QPainter::Antialiasing, false);
        painter.setOpacity(e.alpha);
        const QRectF& source = s.texture()->source();
        if (std::abs(target.width() * dpr - source.width()) < 1e-6 &&
            std::abs(target.height() * dpr - source.height()) < 1e-6) {
          // A picture at its own size is copied at a whole device pixel,
          // found before the shift so that every tile and the screen round
          // it alike; smoothing it would only blur it.
          const Entry& at = *placed;
          const double left = at.tx + at.sx * x0, top = H - (at.ty + at.sy * (y0 + s.size().height()));
          const QPointF corner((std::floor(std::min(left, left + target.width()) * dpr + 0.5) + shiftPixels.x()) / dpr,
                               (std::floor(top * dpr + 0.5) + shiftPixels.y()) / dpr);
          painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
          painter.drawImage(QRectF(corner, source.size() / dpr), picture, source);
        } else if (!layScaled(painter, s, picture, target, e.layer)) {
          painter.setRenderHint(QPainter::SmoothPixmapTransform, !rough_);
          painter.drawImage(target, picture, source);
        }
        painter.setOpacity(1);
        ++draws_;
        break;
      }
      case SceneNode::Type::shape:
        drawShape(painter, static_cast<const ShapeNode&>(*e.node), e, tree, dpr, cull);
        break;
      case SceneNode::Type::label: {
        const auto& l = static_cast<const LabelNode&>(*e.node);
        if (l.text().isEmpty()) break;
        const QFontMetricsF metrics(l.font());
        const QPointF at(e.tx, H - e.ty);
        const double scale = e.sx;
        const QRectF box(at.x(), at.y() - metrics.height() * scale, metrics.horizontalAdvance(l.text()) * scale,
                         metrics.height() * scale);
        if (!box.intersects(view)) break;
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.setRenderHint(QPainter::TextAntialiasing, true);
        painter.setOpacity(e.alpha);
        painter.translate(at);
        painter.scale(scale, scale);
        painter.setFont(l.font());
        painter.setPen(l.color());
        painter.drawText(QPointF(0, -metrics.descent()), l.text());
        painter.restore();
        ++draws_;
        break;
      }
      case SceneNode::Type::crop: {
        const auto& crop = static_cast<const CropNode&>(*e.node);
        std::vector<Entry> inner;
        Collector c{SceneLayer::inherit, true, &inner};
        const Mapping at{e.sx, e.sy, e.tx, e.ty, e.rotated, e.m};
        for (const auto& child : crop.children()) collect(*child, SceneLayer::inherit, e.z, e.alpha, at, c, false);
        painter.save();
        painter.setClipPath(e.device(H).map(crop.mask()), Qt::IntersectClip);
        drawEntries(painter, inner, tree, dpr, cull, QPointF());
        painter.restore();
        break;
      }
      case SceneNode::Type::node:
        break;
    }
  }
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

// A rotated sprite: its picture at the entry's device mapping (turned and
// scaled, smoothly, once) laid with the sprite's anchor on a whole device
// pixel, found before the shift so that every tile and the screen round it
// alike. A tree that takes a sway step it took before, or one drawn again
// because something over or under it moved, is then only copied. While the
// render's time for new pictures is spent, or a zoom moves, a sprite shows
// the last picture drawn for it (laid scaled by the camera's change), and
// where it stands is left to be drawn again. False: drawn by the caller
// (a zoom moving over a sprite with no picture yet).
bool RasterSceneRenderer::layStep(QPainter& painter, const SpriteNode& s, const QImage& picture, const QRectF& local,
                                  const Entry& placed, const QRectF& bounds, double H, qreal dpr, QPoint shift,
                                  double alpha) {
  const QTransform device = stepDevice(placed, H, dpr);
  const QPointF anchor = device.map(QPointF(0, 0));
  const Steps::Key key = stepKey(s, device);
  const QPoint pixel(int(std::floor(anchor.x() + 0.5)) + shift.x(), int(std::floor(anchor.y() + 0.5)) + shift.y());
  auto held = steps_->held.find(&s);
  if (held != steps_->held.end() && held->second.serial != s.serial()) {
    // Another sprite made where a freed one stood.
    steps_->held.erase(held);
    held = steps_->held.end();
  }
  auto lay = [&](const QImage& image, QPoint corner, double k) {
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
    ++stepsLaid_;
  };
  auto hold = [&](const QImage& image, QPoint corner, double resolution = 1) {
    steps_->held[&s] = Steps::Held{s.serial(), image, corner, lastWorldScale_, key, frame_, frame_, resolution};
  };
  // Shows the held picture in place of this one, to be drawn again.
  auto behind = [&] {
    Steps::Held& h = held->second;
    h.used = frame_;
    const double k = (h.scale > 0 && lastWorldScale_ > 0 ? lastWorldScale_ / h.scale : 1) / h.resolution;
    lay(h.image, h.corner, k);
    const QRectF shown((pixel.x() + h.corner.x() * k) / dpr, (pixel.y() + h.corner.y() * k) / dpr,
                       h.image.width() * k / dpr, h.image.height() * k / dpr);
    behind_ += shown.toAlignedRect().adjusted(-1, -1, 1, 1);
    behind_ += bounds.toAlignedRect().adjusted(-1, -1, 1, 1);
    ++stepsBehind_;
  };
  const bool standIn = caching_ && !inTile_ && held != steps_->held.end();
  if (!keepTurns_) {
    // A zoom still moving: every frame has a mapping of its own. A sprite
    // with no picture yet gets one at this frame's, to show scaled in the
    // frames after it.
    if (standIn) {
      behind();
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
    lay(it->second.image, it->second.corner, 1);
    hold(it->second.image, it->second.corner);
    return true;
  }
  const bool current = held != steps_->held.end() && held->second.key == key &&
                       held->second.scale == lastWorldScale_ && held->second.resolution == 1;
  if (standIn && !current && !steps_->granted.count(&s)) {
    behind();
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
  auto keep = [&](const QImage& image, QPoint corner) {
    Steps::Step made;
    made.image = image;
    made.corner = corner;
    made.texture = s.texture();
    made.used = frame_;
    made.scale = lastWorldScale_;
    if (qint64(image.width()) * image.height() >= coverPixels) made.opaque = opaqueOf(image);
    ++stepsDrawn_;
    stepBytes_ += image.sizeInBytes();
    peakStepBytes_ = std::max(peakStepBytes_, stepBytes_ + heldBytes_);
    steps_->kept.emplace(key, std::move(made));
  };
  if (current) {
    // Its own picture still: kept now if it is asked for again.
    Steps::Held& h = held->second;
    if (again && h.image.sizeInBytes() <= stepBudget / 8 && roomForStep(h.image.sizeInBytes()))
      keep(h.image, h.corner);
    h.used = frame_;
    h.painted = frame_;
    lay(h.image, h.corner, 1);
    return true;
  }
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
  const double resolution = coarseFrame_ && !keepTurns_ ? 0.5 : 1;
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
  const bool kept = again && bytes <= stepBudget / 8 && roomForStep(bytes);
  QImage image;
  const bool reused =
      !kept && held != steps_->held.end() && held->second.image.size() == pixels && held->second.image.isDetached();
  if (reused) {
    // The sprite's own last picture, shared with nothing: drawn over.
    image = std::move(held->second.image);
    held->second.image = QImage();
  } else {
    image = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
  }
  image.setDevicePixelRatio(1);
  {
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
  stepSpent_ += spent;
  ++stepsPainted_;
  stepNanosPerPixel_ = 0.75 * stepNanosPerPixel_ + 0.25 * double(spent) / double(pixels.width() * pixels.height());
  const QPoint corner(x0, y0);
  if (kept) keep(image, corner);
  lay(image, corner, 1 / resolution);
  if (!kept && !reused && heldBytes_ + image.sizeInBytes() > heldBudget) {
    // Beyond what the sprites may hold: drawn again when next asked for.
    if (held != steps_->held.end()) steps_->held.erase(held);
    return true;
  }
  if (!kept && !reused) heldBytes_ += image.sizeInBytes();
  hold(image, corner, resolution);
  return true;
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

// The pieces of a stroked path's polylines, moved by `offset`, that reach
// `area`. Roads span the whole graph while the view (or a tile) shows a part
// of it: the stroker and the rasterizer then only see what shows.
static QList<QPolygonF> visiblePieces(const QList<QPolygonF>& lines, QPointF offset, const QRectF& area) {
  const QRectF local = area.translated(-offset);
  auto meets = [&](QPointF a, QPointF b) {
    return std::min(a.x(), b.x()) <= local.right() && std::max(a.x(), b.x()) >= local.left() &&
           std::min(a.y(), b.y()) <= local.bottom() && std::max(a.y(), b.y()) >= local.top();
  };
  QList<QPolygonF> pieces;
  for (const QPolygonF& line : lines) {
    bool open = false;
    for (int i = 1; i < line.size(); ++i) {
      if (!meets(line[i - 1], line[i])) {
        open = false;
        continue;
      }
      if (!open) pieces.append(QPolygonF{line[i - 1] + offset});
      pieces.last().append(line[i] + offset);
      open = true;
    }
  }
  return pieces;
}

void RasterSceneRenderer::drawShape(QPainter& painter, const ShapeNode& shape, const Entry& e, const SceneTree& tree,
                                    qreal dpr, const QRectF& cull) {
  if (shape.path().isEmpty()) return;
  const double H = tree.size().height();
  const QTransform toDevice = e.device(H);
  const bool stroked = shape.lineWidth() > 0 && shape.strokeColor().alpha() > 0;
  const bool filled = shape.fillColor().alpha() > 0;
  if (!stroked && !filled) return;
  const double grow = stroked ? shape.lineWidth() / 2 + 1 : 1;
  const QRectF bounds = toDevice.mapRect(shape.path().boundingRect().adjusted(-grow, -grow, grow, grow));
  const QRectF visible = bounds.intersected(cull);
  if (visible.isEmpty()) return;
  const double width = shape.lineWidth() * std::abs(e.sx);
  // The grid's lines as the rectangles they are: stroking them took about
  // a tenth of a frame at a pixel ratio of 2.
  if (stroked && !filled && !shape.antialiased() && e.alpha >= 1 && !e.rotated) {
    const bool antialiased = painter.testRenderHint(QPainter::Antialiasing);
    if (antialiased) painter.setRenderHint(QPainter::Antialiasing, false);
    const bool filledLines = fillStraightLines(painter, shape.path(), toDevice, width, shape.strokeColor(), cull);
    if (antialiased) painter.setRenderHint(QPainter::Antialiasing, true);
    if (filledLines) {
      ++draws_;
      return;
    }
  }
  const bool pieces = !filled && shape.path().elementCount() >= 64 && !e.rotated;
  // Stroked in device space: the stroker flattens curves for the pixels they
  // cover, and subpaths wholly outside the view are left out before it runs
  // (roads span the whole graph, the view shows a part of it). The flattened
  // polylines are kept per node and scale, so tiles and frames that only move
  // them do not flatten again.
  QPainterPath device;
  const QList<QPolygonF>* lines = nullptr;
  if (pieces) {
    Flat& flat = flats_[&shape];
    if (flat.version != shape.version() || flat.sx != e.sx || flat.sy != e.sy) {
      flat.version = shape.version();
      flat.sx = e.sx;
      flat.sy = e.sy;
      flat.lines = QTransform(e.sx, 0, 0, -e.sy, 0, 0).map(shape.path()).toSubpathPolygons();
    }
    lines = &flat.lines;
  } else {
    device = toDevice.map(shape.path());
  }
  const QPointF offset(e.tx, H - e.ty);
  auto paint = [&](QPainter& p) {
    p.setRenderHint(QPainter::Antialiasing, shape.antialiased());
    p.setPen(stroked ? QPen(shape.strokeColor(), width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin)
                     : QPen(Qt::NoPen));
    p.setBrush(filled ? QBrush(shape.fillColor()) : QBrush(Qt::NoBrush));
    if (!lines) {
      p.drawPath(device);
      return;
    }
    // One polyline at a time: the rasterizer's cost grows with the edges it
    // holds at once, and a bundle of overlapping roads as one path costs many
    // times more than the same roads drawn one by one.
    for (const QPolygonF& piece : visiblePieces(*lines, offset, visible.adjusted(-width, -width, width, width)))
      p.drawPolyline(piece);
  };
  ++draws_;
  if (e.alpha >= 1) {
    painter.save();
    paint(painter);
    painter.restore();
    return;
  }
  // Opaque into the scratch layer, then laid over once at the node's alpha.
  const QRect area = visible.toAlignedRect();
  const QSize pixels(int(std::ceil(area.width() * dpr)), int(std::ceil(area.height() * dpr)));
  if (scratch_.width() < pixels.width() || scratch_.height() < pixels.height())
    scratch_ = QImage(pixels.expandedTo(scratch_.size()), QImage::Format_ARGB32_Premultiplied);
  scratch_.setDevicePixelRatio(dpr);
  {
    // Only the part this shape uses is cleared (a tile needs a corner of a
    // scratch a whole screen once needed).
    QPainter p(&scratch_);
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.fillRect(QRectF(0, 0, pixels.width() / dpr, pixels.height() / dpr), Qt::transparent);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    p.translate(-area.topLeft());
    paint(p);
  }
  painter.save();
  painter.setOpacity(e.alpha);
  painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
  painter.drawImage(QPointF(area.topLeft()), scratch_, QRectF(0, 0, pixels.width(), pixels.height()));
  painter.restore();
}

}  // namespace sylvarin
