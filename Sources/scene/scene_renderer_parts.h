// What the raster renderer's files share: the entries a walk of the tree
// finds, the kept tiles of the world-anchored layers, the sway pictures, the
// walk kept between a damage and its render, and the small helpers of device
// pixels and tile spans each of them asks for per entry or tile (inline: the
// renderer is the frame's hot path).
#pragma once

#include "scene/scene_renderer.h"

#include <QHash>
#include <QImage>
#include <QSet>
#include <QTransform>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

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

// The whole device pixels a view of `size` covers at `dpr`, one at least.
static inline QSize devicePixels(QSizeF size, qreal dpr) {
  return QSize(std::max(1, int(std::ceil(size.width() * dpr))), std::max(1, int(std::ceil(size.height() * dpr))));
}

// The tiles of `on` device pixels each that a view of `pixels` covers with
// the world's origin at `origin`.
struct TileSpan {
  int i0, i1, j0, j1;
};
// The scale a moving zoom draws its tiles at for a camera at `scale`: the
// power of two at or below it, so that one set serves a doubling.
static inline double zoomStep(double scale) { return std::exp2(std::floor(std::log2(scale))); }

static inline TileSpan tileSpan(QSize pixels, QPoint origin, double on) {
  return {int(std::floor(-origin.x() / on)), int(std::floor((pixels.width() - 1 - origin.x()) / on)),
          int(std::floor(-origin.y() / on)), int(std::floor((pixels.height() - 1 - origin.y()) / on))};
}

// Whether the tree's camera places a world the tiles can keep.
static inline bool worldCamera(const SceneTree& tree) {
  const SceneNode* camera = tree.camera();
  return camera && camera->parent() == &tree && !camera->isHidden() && camera->zRotation() == 0 &&
         camera->xScale() > 0 && camera->xScale() == camera->yScale();
}

// Where the world's origin lies on the screen, in whole device pixels.
static inline QPoint worldOrigin(const SceneTree& tree, qreal dpr) {
  const SceneNode& camera = *tree.camera();
  const double H = tree.size().height();
  return QPoint(int(std::lround(camera.position().x() * dpr)), int(std::lround((H - camera.position().y()) * dpr)));
}

static inline QRect viewRect(QSizeF size) { return QRectF(QPointF(0, 0), size).toAlignedRect(); }

// A sprite's rectangle in its y-down local frame (its picture upright).
static inline QRectF uprightLocal(const SpriteNode& s) {
  const double x0 = -s.anchor().x() * s.size().width();
  const double y0 = -s.anchor().y() * s.size().height();
  return QRectF(x0, -(y0 + s.size().height()), s.size().width(), s.size().height());
}

// A rotated entry's y-down local frame to the painter's space.
static inline QTransform turnedToPainter(const RasterSceneRenderer::Entry& e, double H) {
  return QTransform(1, 0, 0, -1, 0, 0) * e.device(H);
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
  // An opaque ground's stand-ins of this frame held back likewise, piece by
  // piece (a place's hole and one picture of the other set over it): each
  // laid with the cards' stand-in over the same piece in one pass, every
  // pixel written once, where laid apart (the background, the ground's
  // picture scaled, the cards' blended over it) each went through memory
  // three times. Their picture laid on `whole`, of it only `pixels`; null:
  // the ground's background alone there.
  struct Piece {
    QImage image;  // shared
    QRect whole, pixels;
    double side, drawnAt;
    QRgb fill;
  };
  QHash<quint64, std::vector<Piece>> pieces;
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
    std::uint64_t tree = 0;  // the serial of the tree `seen` names nodes of
    std::uint64_t asideAt = 0;  // when it was put aside (see putAside)
  };
  std::array<Layer, sceneLayerCount> layers;
  // Each layer as it was over the last backgrounds it left (a change of
  // theme, which may pass through a frame over a third): a change back
  // takes it up again, its pictures checked against the nodes as they are
  // now, instead of drawing every tile in view afresh in one frame. Their
  // tiles count in the renderer's bytes and are the first the budget lets
  // go (they were last shown before the change). Layer l's are at
  // l * asideKept + k.
  static constexpr int asideKept = 2;
  std::array<Layer, sceneLayerCount * asideKept> aside;
  std::uint64_t putAside = 0;  // how many layers were put aside so far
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
    double width, height, anchorX, anchorY;  // the sprite's: one texture serves trees of several sizes
    bool operator==(const Key&) const = default;
  };
  struct Hash {
    std::size_t operator()(const Key& k) const {
      return pictureHash(k.texture, k.tint,
                         {k.factor, k.m11, k.m12, k.m21, k.m22, k.width, k.height, k.anchorX, k.anchorY});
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
  // The upright pictures the steps of a texture, tint and scale are turned
  // from, the sprite's anchor on a whole device pixel.
  struct UprightKey {
    const SceneTexture* texture;
    QRgb tint;
    double factor;
    double scale;
    double left, top, width, height;  // the sprite's upright rectangle about its anchor
    bool operator==(const UprightKey&) const = default;
  };
  struct UprightHash {
    std::size_t operator()(const UprightKey& k) const {
      return pictureHash(k.texture, k.tint, {k.factor, k.scale, k.left, k.top, k.width, k.height});
    }
  };
  struct Upright {
    QImage image;
    QPoint corner;  // its top-left from the anchor, device pixels
    std::weak_ptr<const SceneTexture> texture;
    std::uint64_t used = 0;
  };
  std::unordered_map<UprightKey, Upright, UprightHash> uprights;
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

// Lays an opaque picture composed at half the device resolution over the
// whole view, each of its pixels as two by two device pixels (see
// scene_renderer_pixels.cpp). False, with nothing laid, where the painter
// does not draw straight into an image of 32-bit pixels.
bool layDoubled(QPainter& painter, const QImage& half);

// Copies an opaque picture (of 32-bit pixels, every one opaque) with its
// top-left on `place` (device pixels: the painter's logical points times
// `dpr`), written once and, into a view too large for the processor's
// caches, past them (then `past`, where given, is set). False, with
// nothing laid, where `layTwice` would refuse.
bool layCopied(QPainter& painter, const QImage& opaque, QPoint place, qreal dpr, bool* past = nullptr);

}  // namespace sylvarin
