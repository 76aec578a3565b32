#include "scene/scene_renderer.h"

#include <QFontMetricsF>
#include <QRegion>

#include <algorithm>
#include <cmath>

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
      return e.device(H).mapRect(QRectF(x0, y0, s.size().width(), s.size().height())).adjusted(-1, -1, 1, 1);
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
    std::uint64_t used = 0;
  };
  struct Seen {
    std::uint64_t version;
    double sx, sy, tx, ty, alpha, z;
    QRectF world;  // world units, y down
  };
  struct Layer {
    double scale = 0;  // of the tiles held; 0: none
    qreal dpr = 0;
    QHash<quint64, Tile> tiles;
    std::uint64_t revision = ~std::uint64_t(0);
    double lastScale = 0;
    std::unordered_map<const SceneNode*, Seen> seen;
  };
  std::array<Layer, sceneLayerCount> layers;
};

static quint64 tileKey(int i, int j) { return (quint64(quint32(i)) << 32) | quint32(j); }
static int tileI(quint64 key) { return int(qint32(key >> 32)); }
static int tileJ(quint64 key) { return int(qint32(key & 0xffffffffu)); }

RasterSceneRenderer::RasterSceneRenderer() : tiles_(std::make_unique<Tiles>()) {}
RasterSceneRenderer::~RasterSceneRenderer() = default;

void RasterSceneRenderer::evict() {
  for (auto& layer : tiles_->layers) {
    layer.tiles.clear();
    layer.scale = 0;
    layer.seen.clear();
    layer.revision = ~std::uint64_t(0);
  }
  for (Cache& cache : caches_) cache = Cache();
  tileBytes_ = 0;
}

void RasterSceneRenderer::render(QPainter& painter, const SceneTree& tree, qreal dpr) {
  draws_ = 0;
  ++frame_;
  settling_ = false;
  if (flats_.size() > 256) flats_.clear();
  const SceneNode* camera = tree.camera();
  if (camera && camera->parent() == &tree && !camera->isHidden() && camera->zRotation() == 0 &&
      camera->xScale() > 0 && camera->xScale() == camera->yScale()) {
    renderWorld(painter, tree, dpr);
    return;
  }
  const QSizeF size = tree.size();
  const QSize pixels(std::max(1, int(std::ceil(size.width() * dpr))), std::max(1, int(std::ceil(size.height() * dpr))));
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
}

// A tree with a camera. The world's origin is put on a whole device pixel
// (straight or through tiles alike, so both give the same pixels); world
// entries are collected with that origin at (0, 0) and moved into place when
// drawn.
void RasterSceneRenderer::renderWorld(QPainter& painter, const SceneTree& tree, qreal dpr) {
  const SceneNode& camera = *tree.camera();
  const QSizeF size = tree.size();
  const double H = size.height();
  const double scale = camera.xScale();
  const QPoint origin(int(std::lround(camera.position().x() * dpr)), int(std::lround((H - camera.position().y()) * dpr)));
  const QPointF shift(origin.x() / dpr, origin.y() / dpr);
  std::array<std::vector<Entry>, sceneLayerCount> screen, world;
  Collector c{SceneLayer::inherit, false, nullptr};
  c.screen = &screen;
  c.world = &world;
  c.camera = &camera;
  c.cameraMapping = Mapping{scale, scale, 0, H, false, QTransform()};
  c.height = H;
  collect(tree, tree.layer(), 0, 1, Mapping{}, c, true);
  const QRectF view(QPointF(0, 0), size);
  for (int i = 0; i < sceneLayerCount; ++i) {
    const auto layer = SceneLayer(i);
    if (layer == SceneLayer::ground) painter.fillRect(view, tree.background());
    if (cached(layer) && caching_) {
      // Screen-fixed parts of a kept layer (the grid) lie under its world.
      drawEntries(painter, screen[std::size_t(i)], tree, dpr, view, QPointF());
      drawTiled(painter, tree, layer, world[std::size_t(i)], dpr, scale, origin);
      continue;
    }
    std::vector<Entry> all = std::move(screen[std::size_t(i)]);
    all.reserve(all.size() + world[std::size_t(i)].size());
    for (const Entry& e : world[std::size_t(i)]) all.push_back(e.shifted(shift));
    drawEntries(painter, all, tree, dpr, view, QPointF());
  }
  if (caching_) {
    QList<quint64> none;
    trim(none);
  }
}

void RasterSceneRenderer::drawTiled(QPainter& painter, const SceneTree& tree, SceneLayer layer,
                                    std::vector<Entry>& world, qreal dpr, double scale, QPoint origin) {
  Tiles::Layer& L = tiles_->layers[std::size_t(layer)];
  const double H = tree.size().height();
  const qint64 tileBytes = qint64(tileSize) * tileSize * 4;
  auto drop = [&](QHash<quint64, Tiles::Tile>::iterator it) {
    if (!it->image.isNull()) tileBytes_ -= tileBytes;
    return L.tiles.erase(it);
  };
  if (L.dpr != dpr) {
    for (auto it = L.tiles.begin(); it != L.tiles.end();) it = drop(it);
    L.scale = 0;
    L.dpr = dpr;
    L.seen.clear();
    L.revision = ~std::uint64_t(0);
  }
  // What changed since the tiles were drawn: the nodes whose look, place or
  // order moved, before and after, and those that went.
  if (tree.layerRevision(layer) != L.revision) {
    L.revision = tree.layerRevision(layer);
    std::vector<QRectF> dirty;
    bool everything = L.seen.empty() && !L.tiles.isEmpty();
    std::unordered_map<const SceneNode*, Tiles::Seen> seen;
    seen.reserve(world.size());
    for (const Entry& e : world) {
      // A crop's children are drawn inside it and not listed: any change in
      // a layer with one redraws the layer.
      if (e.node->type() == SceneNode::Type::crop) everything = true;
      const QRectF w(e.bounds.x() / scale, e.bounds.y() / scale, e.bounds.width() / scale,
                     e.bounds.height() / scale);
      const Tiles::Seen now{e.node->version(), e.sx / scale, e.sy / scale, e.tx / scale, (e.ty - H) / scale,
                            e.alpha, e.z, w};
      const auto old = L.seen.find(e.node);
      if (old == L.seen.end()) {
        dirty.push_back(w);
      } else {
        const Tiles::Seen& o = old->second;
        if (o.version != now.version || o.sx != now.sx || o.sy != now.sy || o.tx != now.tx || o.ty != now.ty ||
            o.alpha != now.alpha || o.z != now.z) {
          dirty.push_back(o.world);
          dirty.push_back(w);
        }
        L.seen.erase(old);
      }
      seen.emplace(e.node, now);
    }
    for (const auto& gone : L.seen) dirty.push_back(gone.second.world);
    L.seen = std::move(seen);
    if (dirty.size() > 512) everything = true;
    if (L.scale > 0) {
      const double unit = tileSize / dpr / L.scale;  // a tile's side in world units
      const double bleed = 2 / dpr / L.scale;
      for (auto it = L.tiles.begin(); it != L.tiles.end(); ++it) {
        if (it->stale) continue;
        if (everything) {
          it->stale = true;
          continue;
        }
        const QRectF area(tileI(it.key()) * unit - bleed, tileJ(it.key()) * unit - bleed, unit + 2 * bleed,
                          unit + 2 * bleed);
        for (const QRectF& r : dirty)
          if (r.intersects(area)) {
            it->stale = true;
            break;
          }
      }
    }
  }

  const QSize pixels(std::max(1, int(std::ceil(tree.size().width() * dpr))),
                     std::max(1, int(std::ceil(tree.size().height() * dpr))));
  const bool settled = scale == L.lastScale;
  L.lastScale = scale;
  painter.save();
  painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
  painter.setRenderHint(QPainter::Antialiasing, false);
  painter.setOpacity(1);
  if (L.scale != scale && (settled || L.scale == 0)) {
    // The scale held still (or nothing is kept yet): tiles at it from now on.
    for (auto it = L.tiles.begin(); it != L.tiles.end();) it = drop(it);
    L.scale = scale;
  }
  if (L.scale == scale) {
    const int i0 = int(std::floor(double(-origin.x()) / tileSize));
    const int i1 = int(std::floor(double(pixels.width() - 1 - origin.x()) / tileSize));
    const int j0 = int(std::floor(double(-origin.y()) / tileSize));
    const int j1 = int(std::floor(double(pixels.height() - 1 - origin.y()) / tileSize));
    bool built = false;
    for (int j = j0; j <= j1; ++j)
      for (int i = i0; i <= i1; ++i) {
        const quint64 key = tileKey(i, j);
        auto it = L.tiles.find(key);
        if (it == L.tiles.end() || it->stale) {
          QImage image;
          if (it != L.tiles.end()) {
            image = std::move(it->image);
            it = drop(it);
          }
          if (!renderTile(tree, layer, world, dpr, i, j, image)) image = QImage();
          if (!image.isNull()) {
            tileBytes_ += tileBytes;
            peakTileBytes_ = std::max(peakTileBytes_, tileBytes_);
          }
          it = L.tiles.insert(key, Tiles::Tile{std::move(image), false, 0});
          built = true;
        }
        it->used = frame_;
        if (!it->image.isNull()) {
          painter.drawImage(QPointF((origin.x() + i * tileSize) / dpr, (origin.y() + j * tileSize) / dpr), it->image);
          ++draws_;
        }
      }
    if (built) ++builds_[std::size_t(layer)];
    painter.restore();
    return;
  }

  // A zoom still moving: the tiles of the last settled scale stand in,
  // scaled, and only what they leave uncovered is drawn straight.
  settling_ = true;
  const double k = scale / L.scale;
  const QRectF screen(0, 0, pixels.width(), pixels.height());
  QRegion uncovered(QRect(0, 0, pixels.width(), pixels.height()));
  for (auto it = L.tiles.begin(); it != L.tiles.end(); ++it) {
    const int i = tileI(it.key()), j = tileJ(it.key());
    const QRectF target(origin.x() + i * tileSize * k, origin.y() + j * tileSize * k, tileSize * k, tileSize * k);
    if (!target.intersects(screen)) continue;
    it->used = frame_;
    if (!it->image.isNull()) {
      painter.drawImage(QRectF(target.x() / dpr, target.y() / dpr, target.width() / dpr, target.height() / dpr),
                        it->image);
      ++draws_;
    }
    // Covered on whole logical points inside the target, so the straight
    // draw below overlaps its edges rather than leaving a seam.
    const int x0 = int(std::ceil(target.left() / dpr)), y0 = int(std::ceil(target.top() / dpr));
    const int x1 = int(std::floor(target.right() / dpr)), y1 = int(std::floor(target.bottom() / dpr));
    if (x1 > x0 && y1 > y0)
      uncovered -= QRect(int(x0 * dpr), int(y0 * dpr), int((x1 - x0) * dpr), int((y1 - y0) * dpr));
  }
  painter.restore();
  if (uncovered.isEmpty()) return;
  QRegion logical;
  for (const QRect& r : uncovered)
    logical += QRect(QPoint(int(std::floor(r.left() / dpr)), int(std::floor(r.top() / dpr))),
                     QPoint(int(std::ceil((r.right() + 1) / dpr)) - 1, int(std::ceil((r.bottom() + 1) / dpr)) - 1));
  painter.save();
  painter.setClipRegion(logical, Qt::IntersectClip);
  drawEntries(painter, world, tree, dpr, QRectF(logical.boundingRect()),
              QPointF(origin.x() / dpr, origin.y() / dpr));
  painter.restore();
}

// Draws tile (i, j) of a layer's world entries: device pixels from
// (256 i, 256 j) on, counted from the world's origin. False when nothing of
// the layer reaches it.
bool RasterSceneRenderer::renderTile(const SceneTree& tree, SceneLayer, const std::vector<Entry>& world, qreal dpr,
                                     int i, int j, QImage& out) {
  const double side = tileSize / dpr;
  const QRectF area(i * side, j * side, side, side);
  std::vector<Entry> reaching;
  for (const Entry& e : world)
    if (e.bounds.intersects(area)) reaching.push_back(e);
  if (reaching.empty()) return false;
  if (out.isNull() || out.width() != tileSize || out.height() != tileSize)
    out = QImage(tileSize, tileSize, QImage::Format_ARGB32_Premultiplied);
  out.setDevicePixelRatio(dpr);
  out.fill(Qt::transparent);
  QPainter p(&out);
  drawEntries(p, reaching, tree, dpr, QRectF(0, 0, side, side), -area.topLeft());
  return true;
}

// Keeps the tiles within their budget, dropping the least recently used of
// those this frame did not show.
void RasterSceneRenderer::trim(const QList<quint64>&) {
  if (tileBytes_ <= tileBudget) return;
  struct Candidate {
    std::uint64_t used;
    int layer;
    quint64 key;
  };
  std::vector<Candidate> candidates;
  for (int l = 0; l < sceneLayerCount; ++l)
    for (auto it = tiles_->layers[std::size_t(l)].tiles.begin(); it != tiles_->layers[std::size_t(l)].tiles.end(); ++it)
      if (!it->image.isNull() && it->used != frame_) candidates.push_back({it->used, l, it.key()});
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) { return a.used < b.used; });
  const qint64 tileBytes = qint64(tileSize) * tileSize * 4;
  for (const Candidate& c : candidates) {
    if (tileBytes_ <= tileBudget) break;
    tiles_->layers[std::size_t(c.layer)].tiles.remove(c.key);
    tileBytes_ -= tileBytes;
  }
}

void RasterSceneRenderer::drawLayer(QPainter& painter, const SceneTree& tree, SceneLayer layer, qreal dpr) {
  std::vector<Entry> entries;
  Collector c{layer, false, &entries};
  collect(tree, tree.layer(), 0, 1, Mapping{}, c, true);
  drawEntries(painter, entries, tree, dpr, QRectF(QPointF(0, 0), tree.size()), QPointF());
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
          const QTransform toDevice = QTransform(1, 0, 0, -1, 0, 0) * e.device(H);
          const QRectF local(x0, -(y0 + s.size().height()), s.size().width(), s.size().height());
          if (!toDevice.mapRect(local).intersects(view)) break;
          painter.save();
          painter.setRenderHint(QPainter::Antialiasing, false);
          painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
          painter.setOpacity(e.alpha);
          painter.setWorldTransform(toDevice, true);
          painter.drawImage(local, picture, s.texture()->source());
          painter.restore();
          ++draws_;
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
        } else {
          painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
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
