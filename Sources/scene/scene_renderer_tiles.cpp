// The kept tiles of the world-anchored layers (the ground and the cards):
// which are stale, which set of scales is drawn and which stands in, which
// tiles this frame draws within its time budget, the stand-ins of another
// scale laid where this one's are missing, and what neither shows drawn
// straight; the tiles kept within their bytes.
#include "scene/scene_renderer_parts.h"

#include <QElapsedTimer>
#include <QRegion>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>
#include <unordered_map>

namespace sylvarin {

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

static quint64 tileKey(int i, int j) { return (quint64(quint32(i)) << 32) | quint32(j); }
static int tileI(quint64 key) { return int(qint32(key >> 32)); }
static int tileJ(quint64 key) { return int(qint32(key & 0xffffffffu)); }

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

// One layer's tiles laid for one frame: the set drawn at and the other that
// stands in, the geometry of places, the time spent, and what the frame
// found missing (holes), a moment behind or shown by no picture (bare).
struct RasterSceneRenderer::TilePass {
  using TileIt = QHash<quint64, Tiles::Tile>::iterator;
  struct Hole {
    QRect pixels;
    int i, j;
  };
  // Stale places of this set laid though a node they reach moved since.
  struct Behind {
    QRectF at;
    std::uint64_t drawn;
  };
  // A picture of the other set that stands in for holes of this one.
  struct Cover {
    int a, b;
    qint64 area = 0;  // device pixels of it the holes cover (they do not overlap)
    std::vector<std::size_t> holes;
  };

  RasterSceneRenderer& self;
  QPainter& painter;
  const SceneTree& tree;
  const SceneLayer layer;
  const std::vector<Entry>& world;
  const qreal dpr;
  const double scale;
  const QPoint origin;
  const QRegion* const clip;
  Tiles::Layer& L;
  Tiles::Set& set;
  const double target;
  const bool settled, panning;
  const QPoint panStep;
  const double H = tree.size().height();
  const qint64 tileBytes = qint64(tileSize) * tileSize * 4;
  const QRgb fill = self.opaqueGround_.isValid() ? self.opaqueGround_.rgba() : 0;
  const double k = scale / target;  // the tiles laid scaled by k
  std::vector<Entry> rescaled;
  const std::vector<Entry>* entries = &world;
  const double side = tileSize * k;  // device pixels a tile covers on screen
  const TileSpan span = tileSpan(devicePixels(tree.size(), dpr), origin, side);
  const int i0 = span.i0, i1 = span.i1, j0 = span.j0, j1 = span.j1;
  bool built = false;
  // Where tile (i, j) of a set whose tiles cover `on` device pixels each
  // lies, with the world's origin at `origin`: whole pixels of the picture
  // drawn into on both edges (of a frame composed at half the resolution,
  // every second device pixel), so that neighbouring tiles meet.
  const double unit = self.coarseFrame_ ? 2 : 1;
  // The cards' pictures folded over the backdrop in this frame: each costs
  // about what laying it blended does, so a view coming to rest folds its
  // places over a few frames, the others laid over their backdrop meanwhile.
  int folds = 0;
  static constexpr int foldsPerFrame = 16;
  // The other kept set (the scale before): its tiles stand in, scaled, for
  // those of this one not drawn yet.
  Tiles::Set* const other = L.sets.size() > 1 ? &L.sets[1] : nullptr;
  // The cards' layer shows every node where it is now: a stale picture of
  // it, this scale's or the other's, stands in only where no node it
  // reaches came, went, moved or changed its size since it was drawn (a
  // header, sized against the zoom, changes with every frame of one). Where
  // no picture does, what reaches the place is drawn straight (`bare`):
  // a card never leaves a hole, and a node never shows at two sizes, torn
  // along a tile's edge. The ground's stale pictures (a road a moment
  // behind) stand in as they are.
  const bool strict = layer == SceneLayer::cards;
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
  const double worldSide = tileSize / dpr;  // a tile's side in the entries' space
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
  const bool cardsFirst = !moving && layer == SceneLayer::ground && self.cardsLeft_ > 0;
  std::vector<Behind> behind;
  std::vector<Hole> holes;
  int left = 0;
  // Device pixels an other set's tile covers on the screen, and its
  // pictures that stand in for the holes.
  const double on = other ? tileSize * scale / other->scale : 0;
  std::vector<Cover> covers;
  QHash<quint64, std::size_t> coverOf;
  std::vector<char> fused;
  std::vector<int> onlyCover;  // the one picture that covers a hole whole
  std::vector<QRegion> open;   // of each hole, what no picture of the other set covers
  // Of the places in view, those something of the middle layer lies over
  // (by place, made once a pass where it draws much: the forest's trees
  // and clouds), so that each place asks in one look whether the ground
  // may be laid with the cards there.
  static constexpr std::size_t busyBetween = 64;
  std::vector<char> touched;
  bool touchedMade = false;

  TilePass(RasterSceneRenderer& self, QPainter& painter, const SceneTree& tree, SceneLayer layer,
           const std::vector<Entry>& world, qreal dpr, double scale, QPoint origin, const QRegion* clip,
           Tiles::Layer& L, Tiles::Set& set, double target, bool settled, bool panning, QPoint panStep)
      : self(self), painter(painter), tree(tree), layer(layer), world(world), dpr(dpr), scale(scale),
        origin(origin), clip(clip), L(L), set(set), target(target), settled(settled), panning(panning),
        panStep(panStep) {
    if (k != 1) {
      rescaled.reserve(world.size());
      for (const Entry& e : world) rescaled.push_back(e.rescaled(1 / k, H));
      entries = &rescaled;
    }
  }

  int edge(double device) const { return int(std::lround(device / unit) * unit); }
  QRect pixelsOf(int i, int j, double on) const {
    const int x0 = edge(origin.x() + i * on), x1 = edge(origin.x() + (i + 1) * on);
    const int y0 = edge(origin.y() + j * on), y1 = edge(origin.y() + (j + 1) * on);
    return QRect(x0, y0, x1 - x0, y1 - y0);
  }
  QRectF logical(const QRect& device) const {
    return QRectF(device.x() / dpr, device.y() / dpr, device.width() / dpr, device.height() / dpr);
  }
  QRectF cell(int i, int j, double on) const { return logical(pixelsOf(i, j, on)); }
  std::pair<int, int> otherSpan(int i) const {
    const double f = other->scale / target;
    return std::pair<int, int>(int(std::floor(i * f)), int(std::ceil((i + 1) * f)) - 1);
  }
  bool standsIn(const Tiles::Tile& tile) const { return !strict || !tile.shifted; }
  bool reaches(int i, int j) const {
    const QRectF area(i * worldSide, j * worldSide, worldSide, worldSide);
    return std::any_of(entries->begin(), entries->end(), [&](const Entry& e) { return e.bounds.intersects(area); });
  }

  void owe(int i, int j, double on);
  const std::vector<QRect>* shownThrough(int i, int j) const;
  void lay(const Tiles::Tile& tile, int i, int j, double on, const QRectF* part = nullptr);
  void layOwed(const Tiles::Tile& tile, int i, int j, double on);
  void layHeld(quint64 key);
  void layAllHeld();
  bool holdsPieces() const;
  bool stretched(const QImage* ground, QRgb fill, const QImage* picture, const QRect& whole, const QRect& part);
  bool holdPiece(const Tiles::Tile& cover, const QRect& whole, std::size_t n);
  bool layPieceOver(const Tiles::Tile& cover, const QRect& whole, std::size_t n);
  void layPiece(const Tiles::Piece& piece);
  void layPieces(quint64 key);
  void layAllPieces();
  TileIt build(quint64 key, TileIt it, int i, int j);
  bool spentAll(qint64 more = 0, int budgets = frameDeadlineBudgets);
  // A layer's time for its tiles in this frame.
  qint64 budget() const { return moving ? self.tileTimeBudget_ : self.restTileTimeBudget_; }
  bool coveredByOther(int i, int j);

  void layOtherSizes();
  void buildUncovered();
  void layView();
  void layPlace(int i, int j);
  bool clearBetween(int i, int j, const QRectF& area);
  bool layComposed(TileIt it, quint64 key, int i, int j);
  void compose(TileIt it, const Tiles::Deferred& ground);
  bool layFolded(TileIt it, Tiles::Tile& both, int i, int j);
  void drawAhead();
  void layDeferred();
  void layStandIns();
  void findCovers();
  void layUncovered();
  void layCovers();
  void drawBare();
  void drawMovedWhole();

  // A layer's sets, before a pass is made of one: what went stale in them,
  // and which is drawn at.
  static void dropSet(RasterSceneRenderer& self, Tiles::Set& set);
  // Drops a layer's tiles and what it knew of the nodes.
  static void dropLayer(RasterSceneRenderer& self, Tiles::Layer& layer);
  static void markStale(RasterSceneRenderer& self, Tiles::Layer& L, const SceneTree& tree, SceneLayer layer,
                        const std::vector<Entry>& world, double scale, qreal dpr);
  static Tiles::Set& setAt(RasterSceneRenderer& self, Tiles::Layer& L, const SceneTree& tree, SceneLayer layer,
                           qreal dpr, double scale, QPoint origin, double target);
};


// Drops a set's tiles, counting their bytes out.
void RasterSceneRenderer::TilePass::dropSet(RasterSceneRenderer& self, Tiles::Set& set) {
  for (const Tiles::Tile& tile : set.tiles) self.tileBytes_ -= bytesOf(tile);
  set.tiles.clear();
}

// What changed since the tiles were drawn: the nodes whose look, place or
// order moved, before and after, and those that went.
void RasterSceneRenderer::TilePass::markStale(RasterSceneRenderer& self, Tiles::Layer& L, const SceneTree& tree,
                                              SceneLayer layer, const std::vector<Entry>& world, double scale,
                                              qreal dpr) {
  const double H = tree.size().height();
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
                    e.alpha, e.z, w, extent(*e.node), self.frame_};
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

// The set of tiles at `target`, first among the layer's (made where there is
// none).
RasterSceneRenderer::Tiles::Set& RasterSceneRenderer::TilePass::setAt(RasterSceneRenderer& self, Tiles::Layer& L,
                                                                     const SceneTree& tree, SceneLayer layer,
                                                                     qreal dpr, double scale, QPoint origin,
                                                                     double target) {
  auto found = std::find_if(L.sets.begin(), L.sets.end(), [&](const Tiles::Set& set) { return set.scale == target; });
  if (found == L.sets.end()) {
    // The newest first; at most two kept. Of the two the one that covers
    // less of the view goes (the older one when alike): a zoom through two
    // doublings before the scale between got its tiles keeps the set that
    // covers the view to stand in, not the few tiles drawn since, nor one
    // drawn before the picture changed. The ground's stale pictures stand
    // in as they are (a road a moment behind), so they count as covering:
    // the forest's ground changes its own pictures as a zoom moves, and a
    // zoom out would otherwise keep the few tiles drawn since and leave
    // most of the view bare.
    const bool strict = layer == SceneLayer::cards;
    auto present = [&](const Tiles::Set& set) {
      const TileSpan in = tileSpan(devicePixels(tree.size(), dpr), origin, tileSize * scale / set.scale);
      double shown = 0, all = 0;
      for (int j = in.j0; j <= in.j1; ++j)
        for (int i = in.i0; i <= in.i1; ++i) {
          const auto it = set.tiles.constFind(tileKey(i, j));
          shown += it != set.tiles.cend() && (!it->stale || (!strict && !it->image.isNull()));
          ++all;
        }
      return all > 0 ? shown / all : 0;
    };
    // Finer than a doubling a set would stand in through many small tiles a
    // hole (a zoom out of the view it covered): worth keeping only as the
    // last scale. Of two such (a zoom's frame composed at half the
    // resolution, between two of its sharp ones) the one that covers more
    // stays: the frames either side stand it in.
    auto fine = [&](const Tiles::Set& set) { return set.scale > 2 * target * (1 + 1e-9); };
    auto covered = [&](const Tiles::Set& set) { return fine(set) ? 0.0 : present(set); };
    auto worse = [&](const Tiles::Set& a, const Tiles::Set& b) {
      const double x = covered(a), y = covered(b);
      if (x != y || !fine(a) || !fine(b)) return x < y;
      return present(a) < present(b);
    };
    while (L.sets.size() >= 2) {
      const auto gone = worse(L.sets.front(), L.sets.back()) ? L.sets.begin() : L.sets.end() - 1;
      dropSet(self, *gone);
      L.sets.erase(gone);
    }
    L.sets.insert(L.sets.begin(), Tiles::Set{target, {}});
  } else if (found != L.sets.begin()) {
    std::rotate(L.sets.begin(), found, found + 1);
  }
  return L.sets.front();
}

// Lays the backdrop under place (i, j) unless something laid there already
// did (see oweBackdrop_).
void RasterSceneRenderer::TilePass::owe(int i, int j, double on) {
  if (!self.oweBackdrop_ || self.tiles_->backed.contains(tileKey(i, j))) return;
  self.layBackdrop(painter, pixelsOf(i, j, on));
  self.tiles_->backed.insert(tileKey(i, j));
}

// Where an opaque ground's place (i, j), laid unscaled, shows at all: the
// cards' tile this frame lays over it as it is (not stale, not to be drawn
// again, at this scale on this grid) hides it under its opaque blocks, so
// it is laid only where that picture lets it show (its pieces, in the
// tile's pixels), not copied whole and then mostly written over. Null:
// laid whole.
const std::vector<QRect>* RasterSceneRenderer::TilePass::shownThrough(int i, int j) const {
  if (layer != SceneLayer::ground || !fill || self.coarseFrame_) return nullptr;
  Tiles::Layer& C = self.tiles_->layers[std::size_t(SceneLayer::cards)];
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
}

// Lays a tile in its place (or the part of it under the painter's clip,
// `part`, where given).
void RasterSceneRenderer::TilePass::lay(const Tiles::Tile& tile, int i, int j, double on, const QRectF* part) {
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
      self.laid_.push_back({layer, cell(i, j, on), tile.drawnAt, false});
      self.laid_.back().shownThrough = true;
      ++self.draws_;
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
  self.laid_.push_back({layer, part ? *part : cell(i, j, on), tile.drawnAt, false});
  ++self.draws_;
}

// Lays a tile in its place over the backdrop it owes there: where the
// backdrop is still to come under an unscaled picture, both in one pass.
void RasterSceneRenderer::TilePass::layOwed(const Tiles::Tile& tile, int i, int j, double on) {
  if (self.oweBackdrop_ && !tile.image.isNull() && on == tileSize && !self.tiles_->backed.contains(tileKey(i, j)) &&
      layOverBand(painter, tile.image, pixelsOf(i, j, on), pixelsOf(i, j, on), self.backdrop_.band,
                  self.backdrop_.rows, dpr)) {
    self.tiles_->backed.insert(tileKey(i, j));
    self.laid_.push_back({layer, cell(i, j, on), tile.drawnAt, false});
    self.laid_.back().overBackdrop = true;
    ++self.draws_;
    return;
  }
  owe(i, j, on);
  lay(tile, i, j, on);
}

// Lays the ground's stand-in held back for a place (with its backdrop),
// where there is one.
void RasterSceneRenderer::TilePass::layHeld(quint64 key) {
  const auto h = self.tiles_->held.find(key);
  if (h == self.tiles_->held.end()) return;
  const Tiles::Held ground = *h;
  self.tiles_->held.erase(h);
  self.tiles_->backed.insert(key);
  if (ground.image.isNull()) {  // the backdrop alone
    self.layBackdrop(painter, ground.pixels);
    return;
  }
  if (!layOverBand(painter, ground.image, ground.whole, ground.pixels, self.backdrop_.band, self.backdrop_.rows, dpr)) {
    self.layBackdrop(painter, ground.pixels);
    painter.save();
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.setClipRect(logical(ground.pixels), Qt::IntersectClip);
    painter.drawImage(logical(ground.whole), ground.image);
    painter.restore();
  }
  self.laid_.push_back({SceneLayer::ground, logical(ground.pixels), ground.drawnAt, false});
  self.laid_.back().overBackdrop = true;
  ++self.draws_;
}

void RasterSceneRenderer::TilePass::layAllHeld() {
  while (!self.tiles_->held.isEmpty()) layHeld(self.tiles_->held.begin().key());
}

// Whether this pass holds an opaque ground's stand-ins back piece by piece
// for the cards' (a whole frame: the pieces are laid straight into the
// pixels drawn into).
bool RasterSceneRenderer::TilePass::holdsPieces() const {
  return layer == SceneLayer::ground && fill && self.deferGround_ && !clip;
}

// Lays `picture` over `ground` (see layStretched) on `whole`, of it `part`
// (device pixels), into what this pass draws into: of a frame composed at
// half the resolution, every second device pixel (the places' edges fall
// on even ones).
bool RasterSceneRenderer::TilePass::stretched(const QImage* ground, QRgb fill, const QImage* picture,
                                              const QRect& whole, const QRect& part) {
  if (!self.coarseFrame_) return layStretched(painter, ground, fill, picture, whole, part, dpr);
  auto half = [](const QRect& r) { return QRect(r.x() / 2, r.y() / 2, r.width() / 2, r.height() / 2); };
  for (const QRect& r : {whole, part})
    if (r.x() % 2 || r.y() % 2 || r.width() % 2 || r.height() % 2) return false;
  return layStretched(painter, ground, fill, picture, half(whole), half(part), dpr / 2);
}

// Holds back the ground's stand-in `cover` (laid on `whole`) over hole n,
// where nothing of the middle layer lies there; false where it is to be
// laid now.
bool RasterSceneRenderer::TilePass::holdPiece(const Tiles::Tile& cover, const QRect& whole, std::size_t n) {
  if (!holdsPieces() || (!cover.image.isNull() && cover.image.format() != QImage::Format_RGB32)) return false;
  const Hole& hole = holes[std::size_t(n)];
  if (!clearBetween(hole.i, hole.j, logical(hole.pixels))) return false;
  self.tiles_->pieces[tileKey(hole.i, hole.j)].push_back(
      Tiles::Piece{cover.image, whole, whole.intersected(hole.pixels), side, cover.drawnAt, fill});
  return true;
}

// Lays the cards' stand-in `cover` (laid on `whole`) over hole n together
// with the ground's held back under the same piece, in one pass; false
// where there is none such (the ground's pieces held there are then laid
// first, under what this pass lays).
bool RasterSceneRenderer::TilePass::layPieceOver(const Tiles::Tile& cover, const QRect& whole, std::size_t n) {
  if (layer != SceneLayer::cards || self.tiles_->pieces.isEmpty()) return false;
  const Hole& hole = holes[std::size_t(n)];
  const quint64 key = tileKey(hole.i, hole.j);
  const auto found = self.tiles_->pieces.find(key);
  if (found == self.tiles_->pieces.end()) return false;
  const QRect part = whole.intersected(hole.pixels);
  std::vector<Tiles::Piece>& list = *found;
  const auto piece = std::find_if(list.begin(), list.end(),
                                  [&](const Tiles::Piece& p) { return p.whole == whole && p.pixels == part; });
  if (piece != list.end() &&
      stretched(piece->image.isNull() ? nullptr : &piece->image, piece->fill,
                cover.image.isNull() ? nullptr : &cover.image, whole, part)) {
    for (const auto& [kept, image, drawnAt] :
         {std::tuple(SceneLayer::ground, &std::as_const(piece->image), piece->drawnAt),
          std::tuple(layer, &cover.image, cover.drawnAt)})
      if (!image->isNull()) {
        self.laid_.push_back({kept, logical(part), drawnAt, false});
        self.laid_.back().composed = true;
        ++self.draws_;
      }
    list.erase(piece);
    if (list.empty()) self.tiles_->pieces.erase(found);
    return true;
  }
  layPieces(key);
  return false;
}

// A piece of the ground's stand-ins held back, laid on its own.
void RasterSceneRenderer::TilePass::layPiece(const Tiles::Piece& piece) {
  const QImage* image = piece.image.isNull() ? nullptr : &piece.image;
  if (!stretched(image, piece.fill, nullptr, piece.whole, piece.pixels)) {
    painter.save();
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.setClipRect(logical(piece.pixels), Qt::IntersectClip);
    if (image)
      painter.drawImage(logical(piece.whole), *image);
    else
      painter.fillRect(logical(piece.pixels), QColor::fromRgba(piece.fill));
    painter.restore();
  }
  if (image) {
    self.laid_.push_back({SceneLayer::ground, logical(piece.pixels), piece.drawnAt, false});
    ++self.draws_;
  }
}

void RasterSceneRenderer::TilePass::layPieces(quint64 key) {
  const auto found = self.tiles_->pieces.find(key);
  if (found == self.tiles_->pieces.end()) return;
  const std::vector<Tiles::Piece> list = std::move(*found);
  self.tiles_->pieces.erase(found);
  for (const Tiles::Piece& piece : list) layPiece(piece);
}

void RasterSceneRenderer::TilePass::layAllPieces() {
  while (!self.tiles_->pieces.isEmpty()) layPieces(self.tiles_->pieces.begin().key());
}

// Draws tile (i, j) of this set afresh, in place of a stale one.
RasterSceneRenderer::TilePass::TileIt RasterSceneRenderer::TilePass::build(quint64 key, TileIt it, int i, int j) {
  QImage image;
  if (it != set.tiles.end()) {
    self.tileBytes_ -= bytesOf(*it);
    image = std::move(it->image);
    if (!it->composite.isNull() && self.pool_.size() < 32) self.pool_.push_back(std::move(it->composite));
    set.tiles.erase(it);
  } else if (!self.pool_.empty()) {
    image = std::move(self.pool_.back());
    self.pool_.pop_back();
  }
  QElapsedTimer drawing;
  drawing.start();
  const bool drawn = self.renderTile(tree, layer, *entries, dpr, i, j, image);
  if (drawn) {
    const qint64 took = self.tileCost_ ? self.tileCost_ : drawing.nsecsElapsed();
    L.tileCost = L.tileCost ? (3 * L.tileCost + took) / 4 : took;
    self.tileNanoseconds_ += took;
    self.frameTileNanoseconds_ += took;
    spent += took;
    ++self.tilesDrawn_;
  } else {
    if (!image.isNull() && self.pool_.size() < 32) self.pool_.push_back(std::move(image));
    image = QImage();
  }
  if (!image.isNull()) {
    self.tileBytes_ += tileBytes;
    self.peakTileBytes_ = std::max(self.peakTileBytes_, self.tileBytes_);
  }
  Tiles::Tile fresh;
  fresh.image = std::move(image);
  fresh.stamp = ++self.tiles_->stamps;
  fresh.drawnAt = scale;
  fresh.drawnFrame = self.frame_;
  fresh.rough = self.rough_;
  built = true;
  return set.tiles.insert(key, std::move(fresh));
}

bool RasterSceneRenderer::TilePass::spentAll(qint64 more, int budgets) {
  if (spent + more > budget() || cardsFirst) return true;
  if (!moving) return self.frameTileNanoseconds_ + more > self.restTileTimeBudget_;
  const qint64 elapsed = self.frameClock_.nsecsElapsed();
  const qint64 ahead =
      clip ? 0 : std::max<qint64>(0, self.lastLayNanoseconds_ - (elapsed - self.frameTileNanoseconds_));
  return elapsed + ahead + more > self.tileTimeBudget_ * budgets;
}

// Whether the other set has a picture that stands in for all of place
// (i, j) (one the cards' layer must show there). Those it has none for
// get their tiles in this frame, over its budget: drawn straight instead
// they would cost as much again in each frame until their tiles came,
// and a frame over its time once is better than cards missing for many.
// Such a tile is drawn rough (pictures scaled without smoothing, about
// half the time, as the tiles are laid meanwhile): it stands in while the
// zoom moves, and is drawn smooth once the camera holds.
bool RasterSceneRenderer::TilePass::coveredByOther(int i, int j) {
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
}

// Ground tiles held back at another size than these (a layer's scale
// reset) are laid at once, under all of these.
void RasterSceneRenderer::TilePass::layOtherSizes() {
  if (!self.deferGround_ && std::any_of(self.tiles_->deferred.cbegin(), self.tiles_->deferred.cend(),
                                   [&](const Tiles::Deferred& d) { return d.side != side; })) {
    for (const Tiles::Deferred& ground : std::as_const(self.tiles_->deferred))
      layOwed(ground.tile, ground.i, ground.j, ground.side);
    self.tiles_->deferred.clear();
  }
  if (!self.deferGround_ && std::any_of(self.tiles_->held.cbegin(), self.tiles_->held.cend(),
                                   [&](const Tiles::Held& h) { return h.side != side; }))
    layAllHeld();
  if (!self.deferGround_ && std::any_of(self.tiles_->pieces.cbegin(), self.tiles_->pieces.cend(),
                                        [&](const std::vector<Tiles::Piece>& list) {
                                          return std::any_of(list.begin(), list.end(), [&](const Tiles::Piece& p) {
                                            return p.side != side;
                                          });
                                        }))
    layAllPieces();
}

// Places the cards' layer must show and no picture of the other set
// stands in for, drawn now (see coveredByOther).
void RasterSceneRenderer::TilePass::buildUncovered() {
  const bool mustShow = other && strict;
  for (int j = j0; j <= j1 && mustShow; ++j)
    for (int i = i0; i <= i1; ++i) {
      if (clip && !clip->intersects(cell(i, j, side).toAlignedRect())) continue;
      const quint64 key = tileKey(i, j);
      const auto it = set.tiles.find(key);
      if (it == set.tiles.end() && !coveredByOther(i, j)) {
        self.rough_ = true;
        build(key, it, i, j);
        self.rough_ = false;
      }
    }
}


// The tiles in view: each drawn or left for later, and laid.
void RasterSceneRenderer::TilePass::layView() {
  for (int j = j0; j <= j1; ++j)
    for (int i = i0; i <= i1; ++i) layPlace(i, j);
}

void RasterSceneRenderer::TilePass::layPlace(int i, int j) {
  if (clip) {
    // A tile outside the part drawn is left as it is (stale or not).
    if (!clip->intersects(cell(i, j, side).toAlignedRect())) return;
  }
  // So is one the top layer hides wholly (under the root tree's crown).
  if (!self.covers_.empty() && hidden(cell(i, j, side).toAlignedRect(), dpr, self.covers_)) return;
  const quint64 key = tileKey(i, j);
  auto it = set.tiles.find(key);
  const bool over = spent > budget() || (spent > 0 && spentAll());
  const bool wanted = it == set.tiles.end() || it->stale || (it->rough && settled);
  if (wanted && over && !reaches(i, j)) {
    it = build(key, it, i, j);
  } else if (it != set.tiles.end() && wanted && over && !(it->stale && it->image.isNull() && other)) {
    // A stale picture shows what it showed a moment ago; a stale empty one
    // (drawn before anything reached the place: a forest's ground still
    // being fed) would show nothing there, so the place is a hole instead,
    // the other set's picture standing in.
    self.settling_ = true;
    ++left;
    if (!standsIn(*it)) behind.push_back({cell(i, j, side), it->drawnFrame});
  } else if ((it == set.tiles.end() || it->stale) && over && other) {
    self.settling_ = true;
    ++left;
    holes.push_back({pixelsOf(i, j, side), i, j});
    return;
  } else if (wanted) {
    it = build(key, it, i, j);
  }
  it->used = self.frame_;
  // (An empty one too where the backdrop is owed: the cards' picture
  // there is then laid over the backdrop in one pass.)
  if (self.deferGround_ && (!it->image.isNull() || self.oweBackdrop_) &&
      clearBetween(i, j,
                   QRectF((origin.x() + i * side) / dpr, (origin.y() + j * side) / dpr, side / dpr, side / dpr))) {
    self.tiles_->deferred.insert(key, Tiles::Deferred{*it, side, i, j});
    return;
  }
  if (!self.deferGround_) {
    // The backdrop alone owed there is laid with this place's picture.
    const auto h = self.tiles_->held.find(key);
    if (h != self.tiles_->held.end() && h->image.isNull())
      self.tiles_->held.erase(h);
    else
      layHeld(key);
    layPieces(key);
  }
  if (layComposed(it, key, i, j)) return;
  layOwed(*it, i, j, side);
}

// Whether nothing of the middle layer lies over `area`, within place (i, j)
// of this pass: looked through where it draws little, else by place (over a
// busy forest the places away from every tree and cloud; one a picture
// comes within a device pixel of counts as reached).
bool RasterSceneRenderer::TilePass::clearBetween(int i, int j, const QRectF& area) {
  const std::vector<QRectF>& between = self.between_;
  if (between.size() <= busyBetween)
    return std::none_of(between.begin(), between.end(), [&](const QRectF& r) { return r.intersects(area); });
  if (i < i0 || i > i1 || j < j0 || j > j1) return false;
  const int across = i1 - i0 + 1;
  if (!touchedMade) {
    touchedMade = true;
    touched.assign(std::size_t(across) * std::size_t(j1 - j0 + 1), 0);
    // The places a rectangle's device pixels fall in, held to the view (a
    // device pixel wider on each side: a place's laid edges are rounded).
    auto place = [&](double logical, double pad, int from, int lo, int hi) {
      const double at = std::floor((logical * dpr + pad - from) / side);
      return int(std::clamp(std::isnan(at) ? double(lo) : at, double(lo), double(hi)));
    };
    for (const QRectF& r : between) {
      const QRectF n = r.normalized();
      const int a0 = place(n.left(), -1, origin.x(), i0, i1), a1 = place(n.right(), 1, origin.x(), i0, i1);
      const int b0 = place(n.top(), -1, origin.y(), j0, j1), b1 = place(n.bottom(), 1, origin.y(), j0, j1);
      for (int b = b0; b <= b1; ++b)
        std::fill_n(touched.begin() + std::ptrdiff_t(b - j0) * across + (a0 - i0), a1 - a0 + 1, char(1));
    }
  }
  return !touched[std::size_t(j - j0) * std::size_t(across) + std::size_t(i - i0)];
}

// Lays the place composed with the ground's tile held back under it, where
// there is one; false where nothing was laid.
bool RasterSceneRenderer::TilePass::layComposed(TileIt it, quint64 key, int i, int j) {
  if (self.tiles_->deferred.isEmpty()) return false;
  const auto under = self.tiles_->deferred.find(key);
  if (under != self.tiles_->deferred.end()) {
    const Tiles::Deferred ground = *under;
    self.tiles_->deferred.erase(under);
    if (!ground.tile.image.isNull() && !it->image.isNull() && !it->stale) {
      compose(it, ground);
      Tiles::Tile both;
      both.image = it->composite;
      both.drawnAt = it->drawnAt;
      if (self.foldBackdrop_ && layFolded(it, both, i, j)) return true;
      const std::size_t before = self.laid_.size();
      layOwed(both, i, j, side);
      if (self.laid_.size() > before) self.laid_.back().composed = true;
      return true;
    }
    if (!ground.tile.image.isNull()) layOwed(ground.tile, i, j, side);
  }
  return false;
}

// The cards' picture over the ground's, made again where either changed.
void RasterSceneRenderer::TilePass::compose(TileIt it, const Tiles::Deferred& ground) {
  if (!it->composite.isNull() && it->under == ground.tile.stamp) return;
  const QImage& under = ground.tile.image;
  if (it->composite.isNull()) {
    self.tileBytes_ += tileBytes;
    self.peakTileBytes_ = std::max(self.peakTileBytes_, self.tileBytes_);
    if (!self.pool_.empty()) {
      it->composite = std::move(self.pool_.back());
      self.pool_.pop_back();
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

// Lays the composed place folded over its backdrop, copied opaque (made
// first, within the frame's folds); false where it has no such picture.
bool RasterSceneRenderer::TilePass::layFolded(TileIt it, Tiles::Tile& both, int i, int j) {
  const QRect at = pixelsOf(i, j, side);
  std::uint64_t made = self.backdrop_.key;
  for (std::uint64_t v : {std::uint64_t(std::uint32_t(at.x())), std::uint64_t(std::uint32_t(at.y())),
                          it->under, it->stamp})
    made = (made ^ v) * 1099511628211ull;
  if ((it->folded.isNull() || it->foldedFor != made) && folds < foldsPerFrame) {
    ++folds;
    if (it->folded.isNull()) {
      it->folded = QImage(tileSize, tileSize, QImage::Format_RGB32);
      self.tileBytes_ += tileBytes;
      self.peakTileBytes_ = std::max(self.peakTileBytes_, self.tileBytes_);
    }
    it->folded.setDevicePixelRatio(dpr);
    // In one pass where the place lies within the backdrop.
    const bool within = QRect(0, 0, self.backdrop_.band.width(), self.backdrop_.rows).contains(at);
    if (!within) it->folded.fill(tree.background());
    QPainter p(&it->folded);
    p.translate(-at.x() / dpr, -at.y() / dpr);
    if (!within || !layOverBand(p, it->composite, at, at, self.backdrop_.band, self.backdrop_.rows, dpr)) {
      self.layBackdrop(p, at);
      p.resetTransform();
      p.drawImage(0, 0, it->composite);
    }
    it->foldedFor = made;
  }
  if (!it->folded.isNull() && it->foldedFor == made) {
    both.image = it->folded;
    // Copied by hand: written once, and into a view too large for the
    // caches past them (the raster engine's copy goes through them, reading
    // each line from memory before it writes it).
    bool past = false;
    if (layCopied(painter, it->folded, at.topLeft(), dpr, &past)) {
      self.laid_.push_back({layer, cell(i, j, side), both.drawnAt, false});
      self.laid_.back().opaque = true;
      self.laid_.back().streamed = past;
      ++self.draws_;
      return true;
    }
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    lay(both, i, j, side);
    self.laid_.back().opaque = true;
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    return true;
  }
  return false;
}

// A pan brings in a column or a row of tiles at once: while the view pans,
// the ring just outside it is drawn ahead (not laid), those the pan brings
// in soonest first: the first of them in any case, so that a frame that
// lays many pixels (at a pixel ratio of 2 it has no time left over) still
// draws a column over the frames it takes the pan to reach it, instead of
// the whole column in one frame; more where they fit in the time the
// frame has left, a budget beyond the one for tiles in view.
void RasterSceneRenderer::TilePass::drawAhead() {
  if (clip || !panning || k != 1 || self.settling_) return;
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
      const std::uint64_t before = self.tilesDrawn_;
      it = build(key, it, a.i, a.j);
      first = first && self.tilesDrawn_ == before;  // one that cost nothing does not count
    }
    it->used = self.frame_;
  }
}

// Ground tiles the cards' did not reach.
void RasterSceneRenderer::TilePass::layDeferred() {
  if (self.deferGround_) return;
  for (const Tiles::Deferred& ground : std::as_const(self.tiles_->deferred))
    layOwed(ground.tile, ground.i, ground.j, ground.side);
  self.tiles_->deferred.clear();
}

// The other set's tiles, scaled, where this one's are still missing: one
// that the holes cover whole (in a new scale's first frames they lie
// everywhere) laid once as it is, others under each hole's clip; what
// none of them covers is drawn straight.
void RasterSceneRenderer::TilePass::layStandIns() {
  self.frameStandIns_ += int(holes.size());
  findCovers();
  // An opaque ground has nothing under its tiles: the background where no
  // picture of the other set stands in (those with nothing of the layer lay
  // it themselves).
  if (fill)
    for (const QRegion& uncovered : open)
      for (const QRect& piece : uncovered) painter.fillRect(logical(piece), QColor::fromRgba(fill));
  layUncovered();
  layCovers();
  for (std::size_t n = 0; n < holes.size(); ++n)
    if (fused[n]) self.tiles_->backed.insert(tileKey(holes[n].i, holes[n].j));
  // The ground's stand-ins the cards' layer did not reach.
  if (!self.deferGround_) {
    layAllHeld();
    layAllPieces();
  }
}

// Which pictures of the other set cover each hole, what none covers (bare),
// and which holes lay the backdrop in one pass with their pictures (fused).
void RasterSceneRenderer::TilePass::findCovers() {
  fused.assign(holes.size(), 0);
  onlyCover.assign(holes.size(), -1);
  open.assign(holes.size(), QRegion());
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
    open[n] = uncovered;
    // A hole the backdrop is owed under, covered whole by pictures of half
    // this scale, lays the backdrop with them, in one pass a picture. Where
    // the ground held its own stand-in back there, the cards' lays it too,
    // in the same pass, when one picture of each covers the hole on the
    // same place.
    // (Pictures of a quarter of this scale too, where the zoom outran the
    // scale between.)
    const quint64 key = tileKey(holes[n].i, holes[n].j);
    const bool scaled = on == 2 * tileSize || on == 4 * tileSize;
    const auto h = self.tiles_->held.constFind(key);
    if (h != self.tiles_->held.cend() && !h->image.isNull())
      fused[n] = self.oweBackdrop_ && scaled && onlyCover[n] >= 0 && h->pixels == holes[n].pixels &&
                 h->whole == pixelsOf(covers[std::size_t(onlyCover[n])].a, covers[std::size_t(onlyCover[n])].b, on);
    else if (h != self.tiles_->held.cend())
      fused[n] = self.oweBackdrop_ && scaled && uncovered.isEmpty() && h->pixels == holes[n].pixels;
    else
      fused[n] = self.oweBackdrop_ && scaled && uncovered.isEmpty() && !self.tiles_->backed.contains(key);
  }
  for (const Cover& cover : covers) {
    const auto it = other->tiles.constFind(tileKey(cover.a, cover.b));
    if (it->image.isNull() || it->image.format() != QImage::Format_ARGB32_Premultiplied)
      for (const std::size_t n : cover.holes) fused[n] = false;
  }
}

// The holes not fused: the backdrop owed under them (or held back, for the
// cards' pass), and the ground's stand-in held there.
void RasterSceneRenderer::TilePass::layUncovered() {
  for (std::size_t n = 0; n < holes.size(); ++n)
    if (!fused[n]) {
      const quint64 key = tileKey(holes[n].i, holes[n].j);
      // A hole of the ground nothing stands in for shows the backdrop alone:
      // owed, it is laid with the cards' there, in their pass.
      if (self.deferGround_ && self.oweBackdrop_ && !self.tiles_->backed.contains(key) &&
          std::none_of(covers.begin(), covers.end(),
                       [&](const Cover& c) { return std::find(c.holes.begin(), c.holes.end(), n) != c.holes.end(); }) &&
          clearBetween(holes[n].i, holes[n].j, logical(holes[n].pixels))) {
        self.tiles_->held.insert(key, Tiles::Held{QImage(), QRect(), holes[n].pixels, side, 0});
        continue;
      }
      layHeld(key);
      owe(holes[n].i, holes[n].j, side);
    }
}

// The other set's pictures laid over the holes they cover.
void RasterSceneRenderer::TilePass::layCovers() {
  for (const Cover& cover : covers) {
    auto it = other->tiles.find(tileKey(cover.a, cover.b));
    it->used = self.frame_;
    const QRect whole = pixelsOf(cover.a, cover.b, on);
    const bool anyFused = std::any_of(cover.holes.begin(), cover.holes.end(), [&](std::size_t n) { return fused[n]; });
    // (Held back or laid with the ground's pieces, hole by hole.)
    const bool pieces = holdsPieces() || (layer == SceneLayer::cards && !self.tiles_->pieces.isEmpty());
    if (cover.area >= qint64(whole.width()) * whole.height() && !anyFused && !pieces) {
      lay(*it, cover.a, cover.b, on);
      continue;
    }
    for (const std::size_t n : cover.holes) {
      const QRectF part = logical(whole.intersected(holes[n].pixels));
      if (fused[n]) {
        const quint64 key = tileKey(holes[n].i, holes[n].j);
        // The ground's held back, to be laid with the cards' over it (away
        // from what the middle layer draws between them).
        if (self.deferGround_ && whole.contains(holes[n].pixels) && clearBetween(holes[n].i, holes[n].j, part)) {
          self.tiles_->held.insert(key, Tiles::Held{it->image, whole, holes[n].pixels, side, it->drawnAt});
          continue;
        }
        auto h = self.tiles_->held.constFind(key);
        if (h != self.tiles_->held.cend() && h->image.isNull()) {  // the backdrop alone, laid in this pass
          self.tiles_->held.erase(h);
          h = self.tiles_->held.cend();
        }
        const QImage* beneath = h != self.tiles_->held.cend() ? &h->image : nullptr;
        if (layOverBand(painter, it->image, whole, whole.intersected(holes[n].pixels), self.backdrop_.band,
                        self.backdrop_.rows, dpr, beneath)) {
          if (beneath) {
            self.laid_.push_back({SceneLayer::ground, part, h->drawnAt, false});
            self.laid_.back().overBackdrop = true;
            ++self.draws_;
            self.tiles_->held.erase(h);
          }
          self.laid_.push_back({layer, part, it->drawnAt, false});
          self.laid_.back().overBackdrop = true;
          ++self.draws_;
          continue;
        }
        if (beneath)
          layHeld(key);
        else
          self.layBackdrop(painter, whole.intersected(holes[n].pixels));
      }
      if (holdPiece(*it, whole, n) || layPieceOver(*it, whole, n)) continue;
      // A picture of half this scale is laid doubled by hand, clipped as it
      // goes (the raster engine's scaled blend fetches pixel by pixel).
      if (on == 2 * tileSize && layTwice(painter, it->image, whole, whole.intersected(holes[n].pixels), dpr)) {
        self.laid_.push_back({layer, part, it->drawnAt, false});
        ++self.draws_;
        continue;
      }
      painter.save();
      painter.setClipRect(part, Qt::IntersectClip);
      lay(*it, cover.a, cover.b, on, &part);
      painter.restore();
    }
  }
}

// What no picture shows as it is, drawn straight: the entries that reach
// it, at this frame's mapping, in one pass under its clip. The cards'
// layer is; the ground's roads, group boxes and terrain wait for their
// tiles over its background (drawn straight, a forest's terrain would
// cost a frame's time).
void RasterSceneRenderer::TilePass::drawBare() {
  if (bare.isEmpty() || !strict) return;
  const QPointF shift(origin.x() / dpr, origin.y() / dpr);
  painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
  const QRegion shown = logicalRegion(bare, dpr);
  for (const QRect& piece : bare) self.laid_.push_back({layer, logical(piece), scale, true});
  std::vector<Entry> picked;
  for (const Entry& e : world)
    if (shown.intersects(e.bounds.translated(shift).toAlignedRect())) picked.push_back(e);
  if (!picked.empty()) {
    painter.save();
    painter.setClipRegion(shown, Qt::IntersectClip);
    self.drawEntries(painter, picked, tree, dpr, QRectF(shown.boundingRect()), shift);
    painter.restore();
  }
}

// The nodes that moved since the stale places they reach were drawn (a
// header, sized against the zoom, at every frame of one), drawn whole
// over them at this frame's mapping: shown at two sizes they would tear
// along a tile's edge, and drawing each such place straight would cost a
// frame's time.
void RasterSceneRenderer::TilePass::drawMovedWhole() {
  if (behind.empty()) return;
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
      self.laid_.push_back({layer, at, scale, true});
    }
  }
  if (!moved.empty()) self.drawEntries(painter, moved, tree, dpr, QRectF(QPointF(0, 0), tree.size()), shift);
}


void RasterSceneRenderer::findChanges(const SceneTree& tree, SceneLayer layer, const std::vector<Entry>& world,
                                      qreal dpr, double scale, QRgb fill) {
  Tiles::Layer& L = tiles_->layers[std::size_t(layer)];
  if (L.dpr != dpr || L.fill != fill) {
    // Only the background changed, over the same tree at the same ratio:
    // the layer is put aside for a change back, in place of the one taken
    // up if it was itself put aside over this background, else of the one
    // put aside longest ago. The camera's last place and scale stay those
    // of the frames just shown (whether the camera moves).
    const bool swap = L.dpr == dpr && L.tree == tree.serial() && !L.sets.empty();
    Tiles::Layer* const kept = tiles_->aside.data() + std::size_t(layer) * Tiles::asideKept;
    Tiles::Layer* slot = nullptr;
    bool back = false;
    for (int k = 0; k < Tiles::asideKept; ++k) {
      Tiles::Layer& A = kept[k];
      if (swap && A.fill == fill && A.dpr == dpr && A.tree == tree.serial() && !A.sets.empty()) {
        slot = &A;
        back = true;
        break;
      }
      if (!slot || A.asideAt < slot->asideAt) slot = &A;
    }
    const double lastScale = L.lastScale;
    const QPoint lastOrigin = L.lastOrigin;
    const int left = L.left;
    const qint64 tileCost = L.tileCost;
    if (!swap)
      for (int k = 0; k < Tiles::asideKept; ++k) TilePass::dropLayer(*this, kept[k]);
    if (swap) {
      if (!back) TilePass::dropLayer(*this, *slot);
      std::swap(L, *slot);
      slot->asideAt = ++tiles_->putAside;
    }
    if (!back) {
      TilePass::dropLayer(*this, L);
      L.tileCost = tileCost;
    }
    L.fill = fill;
    L.dpr = dpr;
    L.tree = tree.serial();
    L.lastScale = lastScale;
    L.lastOrigin = lastOrigin;
    L.left = left;
  }
  if (tree.layerRevision(layer) != L.revision) TilePass::markStale(*this, L, tree, layer, world, scale, dpr);
}

void RasterSceneRenderer::drawTiled(QPainter& painter, const SceneTree& tree, SceneLayer layer,
                                    const std::vector<Entry>& world, qreal dpr, double scale, QPoint origin,
                                    const QRegion* clip) {
  Tiles::Layer& L = tiles_->layers[std::size_t(layer)];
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
  Tiles::Set& set = TilePass::setAt(*this, L, tree, layer, dpr, scale, origin, target);
  TilePass pass(*this, painter, tree, layer, world, dpr, scale, origin, clip, L, set, target, settled, panning,
                panStep);
  painter.save();
  painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
  painter.setRenderHint(QPainter::Antialiasing, false);
  painter.setOpacity(1);
  if (pass.fill) painter.setCompositionMode(QPainter::CompositionMode_Source);
  pass.layOtherSizes();
  pass.buildUncovered();
  pass.layView();
  pass.drawAhead();
  if (!clip) L.left = pass.left;
  pass.layDeferred();
  pass.layStandIns();
  pass.drawBare();
  pass.drawMovedWhole();
  if (pass.built) ++builds_[std::size_t(layer)];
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

// The sets of the scales before the one drawn now.
void RasterSceneRenderer::TilePass::dropLayer(RasterSceneRenderer& self, Tiles::Layer& layer) {
  for (Tiles::Set& set : layer.sets) dropSet(self, set);
  layer.sets.clear();
  layer.seen.clear();
  layer.revision = ~std::uint64_t(0);
  layer.fill = 0;
  layer.dpr = 0;
  layer.tree = 0;
}

void RasterSceneRenderer::dropOtherScales() {
  for (Tiles::Layer& layer : tiles_->aside) TilePass::dropLayer(*this, layer);
  for (Tiles::Layer& layer : tiles_->layers) {
    for (std::size_t n = 1; n < layer.sets.size(); ++n)
      for (const Tiles::Tile& tile : layer.sets[n].tiles) tileBytes_ -= bytesOf(tile);
    if (layer.sets.size() > 1) layer.sets.resize(1);
  }
}

void RasterSceneRenderer::dropFarTiles() {
  // Where the last frame showed the world.
  const Tiles::Rest& last = tiles_->rest;
  if (last.scale <= 0 || viewPixels_.isEmpty()) return;
  // The view, the ring a pan draws ahead, and one tile more.
  constexpr int margin = 2;
  for (Tiles::Layer& layer : tiles_->layers) {
    if (layer.sets.empty() || layer.sets[0].scale <= 0) continue;
    Tiles::Set& set = layer.sets[0];
    const TileSpan span = tileSpan(viewPixels_, last.origin, tileSize * last.scale / set.scale);
    for (auto it = set.tiles.begin(); it != set.tiles.end();) {
      const int i = tileI(it.key()), j = tileJ(it.key());
      if (i >= span.i0 - margin && i <= span.i1 + margin && j >= span.j0 - margin && j <= span.j1 + margin) {
        ++it;
        continue;
      }
      tileBytes_ -= bytesOf(*it);
      it = set.tiles.erase(it);
    }
  }
}

qint64 RasterSceneRenderer::tileBudgetFor(QSize devicePixels) {
  const qint64 view = qint64(std::max(devicePixels.width(), 0)) * qint64(std::max(devicePixels.height(), 0)) * 4;
  return std::clamp<qint64>(12 * view, tileBudgetFloor, tileBudget);
}

// Keeps the tiles within their budget, dropping the least recently used of
// those this frame did not show.
void RasterSceneRenderer::trim() {
  const qint64 budget = currentTileBudget();
  if (tileBytes_ <= budget) return;
  struct Candidate {
    std::uint64_t used;
    int layer, set;
    quint64 key;
  };
  std::vector<Candidate> candidates;
  // Layers put aside count after those shown (index sceneLayerCount + k).
  auto layerAt = [&](int l) -> Tiles::Layer& {
    return l < sceneLayerCount ? tiles_->layers[std::size_t(l)] : tiles_->aside[std::size_t(l - sceneLayerCount)];
  };
  for (int l = 0; l < sceneLayerCount + int(tiles_->aside.size()); ++l)
    for (int n = 0; n < int(layerAt(l).sets.size()); ++n) {
      auto& tiles = layerAt(l).sets[std::size_t(n)].tiles;
      for (auto it = tiles.begin(); it != tiles.end(); ++it)
        if (!it->image.isNull() && it->used != frame_) candidates.push_back({it->used, l, n, it.key()});
    }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) { return a.used < b.used; });
  for (const Candidate& c : candidates) {
    if (tileBytes_ <= budget) break;
    auto& tiles = layerAt(c.layer).sets[std::size_t(c.set)].tiles;
    const auto it = tiles.find(c.key);
    tileBytes_ -= bytesOf(*it);
    tiles.erase(it);
  }
}

}  // namespace sylvarin
