// The raster renderer's composing of a frame: the walk of the tree into
// entries by layer, the frame without a camera (its layers kept as screen
// images), the frame of a world under a camera (the layers in order, the kept
// ones through their tiles, the backdrop under them, a frame at half
// resolution while a busy zoom moves, a repaint of part of the view) and the
// drawing of entries and shapes.
#include "scene/scene_renderer_parts.h"

#include "scene/straight_lines.h"
#include "scene/upright_strokes.h"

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

namespace sylvarin {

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

RasterSceneRenderer::RasterSceneRenderer()
    : tiles_(std::make_unique<Tiles>()), steps_(std::make_unique<Steps>()), walk_(std::make_unique<Walk>()) {}
RasterSceneRenderer::~RasterSceneRenderer() = default;

void RasterSceneRenderer::evict() {
  for (auto& layer : tiles_->layers) {
    layer.sets.clear();
    layer.seen.clear();
    layer.revision = ~std::uint64_t(0);
  }
  for (auto& layer : tiles_->aside) layer = Tiles::Layer();
  for (Cache& cache : caches_) cache = Cache();
  tileBytes_ = 0;
  pool_.clear();
  steps_->kept.clear();
  steps_->asked.clear();
  steps_->held.clear();
  steps_->granted.clear();
  steps_->scaled.clear();
  steps_->scaledAsked.clear();
  steps_->uprights.clear();
  uprightBytes_ = 0;
  scaledBytes_ = 0;
  lastWorldScale_ = 0;
  coarse_ = QImage();
  zoomPending_ = false;
  coarseShown_ = false;
  stepBytes_ = 0;
  heldBytes_ = 0;
  stepBuffers_.clear();
  // A window shown again keeps nothing of what it showed.
  shown_ = Look();
  ++shownSerial_;
  pending_ = Look();
  spare_ = Look();
  leftover_ = QRegion();
}

void RasterSceneRenderer::dropUnshown() {
  dropOtherScales();
  dropFarTiles();
  std::erase_if(steps_->kept, [&](const auto& kept) {
    const bool gone = kept.second.scale != lastWorldScale_;
    if (gone) stepBytes_ -= kept.second.image.sizeInBytes();
    return gone;
  });
  std::erase_if(steps_->uprights, [&](const auto& upright) {
    const bool gone = upright.second.used != frame_;
    if (gone) uprightBytes_ -= upright.second.image.sizeInBytes();
    return gone;
  });
  std::erase_if(steps_->scaled, [&](const auto& scaled) {
    const bool gone = scaled.second.used != frame_;
    if (gone) scaledBytes_ -= scaled.second.image.sizeInBytes();
    return gone;
  });
  pool_.clear();
  pool_.shrink_to_fit();
  stepBuffers_.clear();
  // The view-sized pictures of one frame's drawing (a translucent shape's
  // layer, a zoom's half-resolution frame): at a pixel ratio of 2 one of
  // them is 11 MiB, made again by the next frame that needs it.
  scratch_ = QImage();
  coarse_ = QImage();
}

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

// What a frame of a world under a camera is drawn from: the camera's place,
// the walk's entries by layer (screen and world apart), and the lists of all
// of them a layer draws from.
struct RasterSceneRenderer::WorldFrame {
  const SceneTree& tree;
  qreal dpr;
  QSizeF size;
  double H;
  double scale;
  QPoint origin;
  QPointF shift;
  const std::array<std::vector<Entry>, sceneLayerCount>& screen;
  const std::array<std::vector<Entry>, sceneLayerCount>& world;
  QRectF whole = QRectF(QPointF(0, 0), size);
  Lists allScreen{}, allWorld{};
};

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
  viewPixels_ = QSize(int(std::ceil(size.width() * dpr)), int(std::ceil(size.height() * dpr)));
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
  WorldFrame f{tree, dpr, size, H, scale, origin, shift, screen, world};
  for (int i = 0; i < sceneLayerCount; ++i) {
    f.allScreen[std::size_t(i)] = &screen[std::size_t(i)];
    f.allWorld[std::size_t(i)] = &world[std::size_t(i)];
  }
  const bool moved = !keepTurns_;
  const bool coarse = composedCoarse(f, area, moved);
  covers_.clear();
  if (caching_ && keepTurns_ && !coarse) {
    std::vector<Entry> top = screen[std::size_t(SceneLayer::top)];
    for (const Entry& e : world[std::size_t(SceneLayer::top)]) top.push_back(e.shifted(shift));
    covers_ = coversOf(top, H, dpr);
  }
  if (coarse) {
    drawCoarse(painter, f);
  } else if (!area) {
    drawLayers(painter, f, f.allScreen, f.allWorld, f.whole, nullptr);
  } else {
    drawParts(painter, f, area);
  }
  endWorldFrame(area, coarse, moved);
}

// Draws the layers over `view` (of which `area` names the part, if any),
// from the entries given.
void RasterSceneRenderer::drawLayers(QPainter& painter, const WorldFrame& f, const Lists& screen, const Lists& world,
                                     const QRectF& view, const QRegion* area) {
  for (int i = 0; i < sceneLayerCount; ++i) {
    const auto layer = SceneLayer(i);
    if (cached(layer) && caching_)
      drawKeptLayer(painter, f, screen, world, view, area, i);
    else
      drawPlainLayer(painter, f, screen, world, view, i);
  }
}

// A kept layer: its screen-fixed parts (over the ground, the backdrop),
// then its world through the tiles.
void RasterSceneRenderer::drawKeptLayer(QPainter& painter, const WorldFrame& f, const Lists& screen,
                                        const Lists& world, const QRectF& view, const QRegion* area, int i) {
  const SceneTree& tree = f.tree;
  const qreal dpr = f.dpr;
  const QPointF shift = f.shift;
  const double scale = f.scale;
  const QPoint origin = f.origin;
  const auto layer = SceneLayer(i);
  bool bothUnscaled = false;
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
    // A busy middle layer (the forest's trees and clouds) lies over much of
    // the view: the layers are laid apart where it does, composed away
    // from it (see TilePass::clearBetween).
  }
  if (layer == SceneLayer::ground) {
    tiles_->deferred.clear();
    tiles_->held.clear();
    tiles_->pieces.clear();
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
}

// A layer drawn straight: its screen and world entries together, less what
// the top layer hides.
void RasterSceneRenderer::drawPlainLayer(QPainter& painter, const WorldFrame& f, const Lists& screen,
                                         const Lists& world, const QRectF& view, int i) {
  const SceneTree& tree = f.tree;
  const qreal dpr = f.dpr;
  const QPointF shift = f.shift;
  const auto layer = SceneLayer(i);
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

// A frame while the zoom moves that is busy, or stands other tiles in for
// those of its scale, is composed at half the device resolution and laid
// enlarged (nearest pixels, as the tiles are meanwhile): over a dense
// forest the trees and clouds each frame lays cover the view several times
// over, and laying them scaled reads pictures far larger than they show;
// stand-ins are laid scaled, hole by hole. Once the zoom holds, only a busy
// view is, while the tiles of its new scale are still being drawn: the
// sharp tiles laid unscaled and the stand-ins cost less than a frame laid
// enlarged. The frame after the last such one is drawn sharp.
bool RasterSceneRenderer::composedCoarse(const WorldFrame& f, const QRegion* area, bool moved) {
  const qreal dpr = f.dpr;
  const double scale = f.scale;
  const auto& screen = f.screen;
  const auto& world = f.world;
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
  return !area && caching_ && dpr >= 2 &&
         ((moved && (lastStandIns_ > 0 || busy() || newScale())) || (zoomPending_ && busy()));
}

// The frame composed at half the device resolution, laid doubled.
void RasterSceneRenderer::drawCoarse(QPainter& painter, const WorldFrame& f) {
  const SceneTree& tree = f.tree;
  const qreal dpr = f.dpr;
  const QSizeF size = f.size;
  const qreal low = dpr / 2;
  const QSize pixels = devicePixels(size, low);
  const auto format = tree.background().alpha() == 255 ? QImage::Format_RGB32 : QImage::Format_ARGB32_Premultiplied;
  if (coarse_.size() != pixels || coarse_.format() != format) coarse_ = QImage(pixels, format);
  coarse_.setDevicePixelRatio(low);
  if (format != QImage::Format_RGB32) coarse_.fill(Qt::transparent);
  {
    QPainter p(&coarse_);
    coarseFrame_ = true;
    drawLayers(p, f, f.allScreen, f.allWorld, f.whole, nullptr);
    coarseFrame_ = false;
  }
  if (!layDoubled(painter, coarse_)) {
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter.drawImage(QRectF(QPointF(0, 0), QSizeF(pixels) / low), coarse_);
    painter.restore();
  }
}

void RasterSceneRenderer::drawParts(QPainter& painter, const WorldFrame& f, const QRegion* area) {
  const qreal dpr = f.dpr;
  const double H = f.H;
  const QPointF shift = f.shift;
  const auto& screen = f.screen;
  const auto& world = f.world;
  const QRectF& whole = f.whole;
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
    Lists pickedScreen = f.allScreen, pickedWorld = f.allWorld;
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
    drawLayers(painter, f, pickedScreen, pickedWorld, whole.intersected(QRectF(rect)), &part);
    painter.restore();
  }
  granted_ = false;
}

// The frame's bookkeeping once drawn: the budgets' figures for the next,
// and whether a sharp frame is still to come.
void RasterSceneRenderer::endWorldFrame(const QRegion* area, bool coarse, bool moved) {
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
  if (!granted_) grantSteps(order, shift, H, dpr, view);
  for (const Entry* placed : order) {
    const Entry e = shift.isNull() ? *placed : placed->shifted(shift);
    switch (e.node->type()) {
      case SceneNode::Type::sprite:
        drawSprite(painter, e, *placed, H, dpr, view, shiftPixels);
        break;
      case SceneNode::Type::shape:
        drawShape(painter, static_cast<const ShapeNode&>(*e.node), e, tree, dpr, cull);
        break;
      case SceneNode::Type::label:
        drawLabel(painter, e, H, view);
        break;
      case SceneNode::Type::crop:
        drawCrop(painter, e, tree, dpr, cull);
        break;
      case SceneNode::Type::node:
        break;
    }
  }
}

// A sprite: a rotated one from its sway pictures (or straight while a zoom
// moves over one with none), an upright one copied at its own size, laid
// from its scaled picture, or drawn scaled.
void RasterSceneRenderer::drawSprite(QPainter& painter, const Entry& e, const Entry& placed, double H, qreal dpr,
                                     const QRectF& view, QPoint shiftPixels) {
  const auto& s = static_cast<const SpriteNode&>(*e.node);
  if (!s.texture() || s.size().isEmpty()) return;
  const double x0 = -s.anchor().x() * s.size().width();
  const double y0 = -s.anchor().y() * s.size().height();
  const QImage& picture = s.colorBlendFactor() > 0 ? s.texture()->tinted(s.color(), s.colorBlendFactor())
                                                   : s.texture()->image();
  if (e.rotated) {
    // Drawn in a y-down local frame so the picture stays upright.
    const QTransform toDevice = turnedToPainter(e, H);
    const QRectF local = uprightLocal(s);
    if (!toDevice.mapRect(local).intersects(view)) return;
    ++draws_;
    if (layStep(painter, s, picture, local, placed, toDevice.mapRect(local), H, dpr, shiftPixels, e.alpha))
      return;
    // A zoom still moving: every frame has a mapping of its own.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.setOpacity(e.alpha);
    painter.setWorldTransform(toDevice, true);
    painter.drawImage(local, picture, s.texture()->source());
    painter.restore();
    return;
  }
  const QRectF target = QRectF(QPointF(e.tx + e.sx * x0, H - (e.ty + e.sy * (y0 + s.size().height()))),
                               QPointF(e.tx + e.sx * (x0 + s.size().width()), H - (e.ty + e.sy * y0)))
                            .normalized();
  if (!target.intersects(view)) return;
  painter.setRenderHint(QPainter::Antialiasing, false);
  painter.setOpacity(e.alpha);
  const QRectF& source = s.texture()->source();
  if (std::abs(target.width() * dpr - source.width()) < 1e-6 &&
      std::abs(target.height() * dpr - source.height()) < 1e-6) {
    // A picture at its own size is copied at a whole device pixel,
    // found before the shift so that every tile and the screen round
    // it alike; smoothing it would only blur it.
    const Entry& at = placed;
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
}

void RasterSceneRenderer::drawLabel(QPainter& painter, const Entry& e, double H, const QRectF& view) {
  const auto& l = static_cast<const LabelNode&>(*e.node);
  if (l.text().isEmpty()) return;
  const QFontMetricsF metrics(l.font());
  const QPointF at(e.tx, H - e.ty);
  const double scale = e.sx;
  const QRectF box(at.x(), at.y() - metrics.height() * scale, metrics.horizontalAdvance(l.text()) * scale,
                   metrics.height() * scale);
  if (!box.intersects(view)) return;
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
}

// A crop: its children drawn inside its mask.
void RasterSceneRenderer::drawCrop(QPainter& painter, const Entry& e, const SceneTree& tree, qreal dpr,
                                   const QRectF& cull) {
  const double H = tree.size().height();
  const auto& crop = static_cast<const CropNode&>(*e.node);
  std::vector<Entry> inner;
  Collector c{SceneLayer::inherit, true, &inner};
  const Mapping at{e.sx, e.sy, e.tx, e.ty, e.rotated, e.m};
  for (const auto& child : crop.children()) collect(*child, SceneLayer::inherit, e.z, e.alpha, at, c, false);
  painter.save();
  painter.setClipPath(e.device(H).map(crop.mask()), Qt::IntersectClip);
  drawEntries(painter, inner, tree, dpr, cull, QPointF());
  painter.restore();
}
// The pieces of a stroked path's polylines, moved by `offset`, that reach
// `area`. Roads span the whole graph while the view (or a tile) shows a part
// of it: the stroker and the rasterizer then only see what shows.
static QList<QPolygonF> visiblePieces(const QList<QPolygonF>& lines, const std::vector<QRectF>& bounds,
                                      QPointF offset, const QRectF& area) {
  const QRectF local = area.translated(-offset);
  auto meets = [&](QPointF a, QPointF b) {
    return std::min(a.x(), b.x()) <= local.right() && std::max(a.x(), b.x()) >= local.left() &&
           std::min(a.y(), b.y()) <= local.bottom() && std::max(a.y(), b.y()) >= local.top();
  };
  QList<QPolygonF> pieces;
  for (qsizetype n = 0; n < lines.size(); ++n) {
    const QRectF& b = bounds[std::size_t(n)];
    if (b.left() > local.right() || b.right() < local.left() || b.top() > local.bottom() || b.bottom() < local.top())
      continue;
    const QPolygonF& line = lines[n];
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
  const std::vector<QRectF>* lineBounds = nullptr;
  if (pieces) {
    Flat& flat = flats_[&shape];
    if (flat.version != shape.version() || flat.sx != e.sx || flat.sy != e.sy) {
      flat.version = shape.version();
      flat.sx = e.sx;
      flat.sy = e.sy;
      flat.lines = QTransform(e.sx, 0, 0, -e.sy, 0, 0).map(shape.path()).toSubpathPolygons();
      flat.bounds.clear();
      flat.bounds.reserve(std::size_t(flat.lines.size()));
      for (const QPolygonF& line : std::as_const(flat.lines)) flat.bounds.push_back(line.boundingRect());
    }
    lines = &flat.lines;
    lineBounds = &flat.bounds;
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
    const QRectF reach = visible.adjusted(-width, -width, width, width);
    const QList<QPolygonF> shown = visiblePieces(*lines, *lineBounds, offset, reach);
    for (const QPolygonF& piece : stroked ? layUprightStrokes(p, shown, width, shape.strokeColor(), visible) : shown)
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
