#include "scene/graph_scene.h"

#include "ui/palette.h"
#include "ui/type_scale.h"
#include "ui/resources.h"
#include "graph/graph_gestures.h"
#include "scene/forest_canvas.h"
#include "scene/frame_driver.h"

#include <QDir>
#include <QImageReader>

#include <QFontMetricsF>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <limits>

namespace sylvarin {

namespace {

template <typename T>
T* child(SceneNode& parent, double z, SceneLayer layer = SceneLayer::inherit) {
  auto* node = parent.addChild(std::make_unique<T>());
  node->setZPosition(z);
  node->setLayer(layer);
  return node;
}

bool finite(Point p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// Whether an id is one of a set: the few ids of a drag are compared one by
// one, which is cheaper than hashing the id of every item a pass meets.
class OneOf {
 public:
  explicit OneOf(const QSet<QString>& ids) : ids_(ids) {
    if (ids.size() <= 8) few_.assign(ids.cbegin(), ids.cend());
  }
  bool operator()(const QString& id) const {
    if (few_.empty()) return !ids_.isEmpty() && ids_.contains(id);
    return std::find(few_.cbegin(), few_.cend(), id) != few_.cend();
  }

 private:
  const QSet<QString>& ids_;
  std::vector<QString> few_;
};

}  // namespace

GraphScene::GraphScene(QSizeF size, JobExecutor& painters, QObject* parent, Clock& forestClock)
    : QObject(parent), forestQueue_(painters, 1), rasterQueue_(painters, RasterQueue::maxRunning) {
  cameraClock = [] { return clockSeconds(Clock::system()); };
  dirty.raised = [this] { emit changed(); };
  watchTree();
  tree_.setSize(size);
  tree_.setBackground(Palette::canvas());
  grid_ = child<ShapeNode>(tree_, -1, SceneLayer::ground);
  grid_->setStrokeColor(Palette::grid());
  grid_->setLineWidth(1);
  grid_->setAntialiased(false);
  world_ = child<SceneNode>(tree_, 0);
  tree_.setCamera(world_);
  ground_ = child<SceneNode>(*world_, 0, SceneLayer::ground);
  canopy_ = child<SceneNode>(*world_, 2, SceneLayer::middle);
  cards_ = child<SceneNode>(*world_, 4, SceneLayer::cards);
  // The headers keep their size on the screen, so each frame of a zoom
  // sizes them anew: they draw straight in the top layer, over the cards and
  // under a lifted card, and the cards' kept tiles stay as they are.
  headers_ = child<SceneNode>(*world_, 3, SceneLayer::top);
  terrain_ = ground_->addChild(std::make_unique<ForestTerrainLayer>(painters, forestClock));
  QPointer<GraphScene> self(this);
  terrain_->ready = [self] {
    if (self) self->dirty = true;
  };
  groupLayer_ = child<SceneNode>(*world_, 1.5, SceneLayer::ground);
  // The root tree sways at 30 Hz; it draws in the uncached top layer so the
  // cards' cached layer is not redrawn with it, and the root header's sprite
  // stands above it in forest mode so the business card stays in sight.
  rootDecoration_ = child<ForestRoot>(*world_, 9, SceneLayer::top);
  rootHeader_ = child<SceneNode>(*world_, 9.5, SceneLayer::top);
  forestParticles_ = child<ForestParticles>(*world_, 3, SceneLayer::middle);
  // The clouds lie in screen space: they lag behind the camera and drift.
  clouds_ = tree_.addChild(std::make_unique<ForestClouds>(painters));
  clouds_->setZPosition(3.5);
  clouds_->setLayer(SceneLayer::middle);
  clouds_->ready = [self] {
    if (self) self->dirty = true;
  };
  // The hovered card and the cards of a drag stand here, above every other
  // card and header and above the root tree and its header, drawn after the
  // cached layers so that lifting or moving them redraws none of those.
  lifted_ = child<SceneNode>(*world_, 4, SceneLayer::top);
  marquee_ = child<ShapeNode>(*world_, 30, SceneLayer::top);
  marquee_->setStrokeColor(Palette::accent());
  QColor wash = Palette::accent();
  wash.setAlphaF(0.08);
  marquee_->setFillColor(wash);
  paths_ = child<ShapeNode>(*world_, 3, SceneLayer::ground);
  // While cards are dragged their roads and group labels are drawn apart,
  // straight each frame, so the kept ground with every other road stays as
  // it is.
  movingPaths_ = child<ShapeNode>(*world_, 3, SceneLayer::middle);
  movingGroups_ = child<SceneNode>(*world_, 1.5, SceneLayer::middle);
  for (ShapeNode* roads : {paths_, movingPaths_}) {
    roads->setLineWidth(1.6);
    roads->setStrokeColor(Palette::wire());
    roads->setAlpha(0.48);
  }
  // The forest layers stay hidden and unfed while the plain graph shows.
  for (SceneNode* forestNode : std::initializer_list<SceneNode*>{ground_, canopy_, forestParticles_, clouds_, rootDecoration_})
    forestNode->setHidden(true);
  labelFont_ = TypeScale::native(14, QFont::Normal);
  labelFont_.setHintingPreference(QFont::PreferNoHinting);
  reindex();
}

void GraphScene::prepareForest() {
  // Nothing of the forest is painted until the forest is first shown.
  if (forestPrepared_) return;
  forestPrepared_ = true;
  terrain_->prepare();
  clouds_->prepare();
  // The forest images: the eight tree variants and the root picture, in one
  // background job.
  struct Prepared {
    std::array<QImage, 8> trees;
    std::optional<QImage> root;
  };
  const QString rootPath = QDir(Resources::root()).filePath(QStringLiteral("root-tree.png"));
  forestQueue_.submit<std::shared_ptr<Prepared>>(
      [rootPath] {
        auto prepared = std::make_shared<Prepared>();
        for (int v = 0; v < 8; ++v) prepared->trees[std::size_t(v)] = ForestAtlas::tree(v);
        QImageReader reader(rootPath);
        QImage picture = reader.read();
        if (!picture.isNull()) prepared->root = std::move(picture);
        return prepared;
      },
      this, [this](std::shared_ptr<Prepared> prepared) { installForestImages(prepared->trees, prepared->root); });
}

void GraphScene::installForestImages(const std::array<QImage, 8>& images, const std::optional<QImage>& rootPicture) {
  std::array<ForestAtlas::Levels, 8> levels;
  for (std::size_t v = 0; v < 8; ++v) levels[v] = ForestAtlas::levels(images[v]);
  atlas = levels;
  if (rootPicture) rootDecoration_->prepare(*rootPicture);
  dirty = true;
}

GraphScene::~GraphScene() {
  // The nodes taken down with the tree tell no one.
  tree_.watchNextChange(nullptr);
  dirty.raised = nullptr;
}

QFont GraphScene::cardFont() { return TypeScale::native(14, QFont::Normal); }

double GraphScene::now() const { return cameraClock ? cameraClock() : clockSeconds(Clock::system()); }

bool GraphScene::reduced() const { return !motion || (systemReducesMotion && systemReducesMotion()); }

void GraphScene::setPaused(bool paused) {
  if (paused == paused_) return;
  paused_ = paused;
  emit pausedChanged(paused);
}

void GraphScene::setCamera(const Camera& camera) {
  cameraState = camera;
  dirty = true;
}

// ---------------------------------------------------------------- feed

void GraphScene::setSize(QSizeF size) {
  if (size == tree_.size()) return;
  tree_.setSize(size);
  didChangeSize();
}

void GraphScene::didChangeSize() {
  stopCameraMotion(true);
  admitted = Rect::null();
  dirty = true;
}

void GraphScene::resetAccount() {
  cameraMotion.reset();
  canopy_->removeAllChildren();
  cards_->removeAllChildren();
  headers_->removeAllChildren();
  rootHeader_->removeAllChildren();
  lifted_->removeAllChildren();
  terrain_->reset();
  clouds_->reset();
  forestParticles_->clear();
  rootDecoration_->setHidden(true);
  trees.clear();
  treeData.clear();
  treeBirths.clear();
  forestSeconds = 0;
  forestFrame.reset();
  sprites.clear();
  logos_.clear();
  logoBytes_ = 0;
  selected.clear();
  ++rasterGeneration;
  rasterQueue_.cancelQueued();
  pendingRaster.clear();
  allItems.clear();
  moveIDs.clear();
  gestureOriginal.clear();
  branchGesture = attachmentGesture = false;
  attachmentTarget.clear();
  draggedGroup.reset();
  selectedGroup.reset();
  interactionPending = false;
  groupDropCandidates.clear();
  groupDropTarget.reset();
  hoveredID.reset();
  focusedID.reset();
  dragging.reset();
  selectionStart.reset();
  selectionBase.clear();
  groupAfterSelection = didDrag = pointerIsDown = false;
  hoverBlockedID.reset();
  marquee_->setPath(QPainterPath());
  cardTextures.clear();
  activeTextures.clear();
  unresolvedTextures.clear();
  wantedKeys_.clear();
  placedSelection.clear();
  placedHover.reset();
  texturesReady = false;
  items_.clear();
  groups.clear();
  groupLayer_->removeAllChildren();
  movingGroups_->removeAllChildren();
  groupNodes_.clear();
  reindex();
  reconciled_ = Reconciled();
  paths_->setPath(QPainterPath());
  movingPaths_->setPath(QPainterPath());
  admitted = Rect::null();
  dirty = true;
}

void GraphScene::replace(const QList<GraphItem>& newItems, const Camera& camera) {
  stopCameraMotion(true);
  QList<GraphItem> fed = newItems;
  holdDraggedCards(fed);
  items_ = std::move(fed);
  cameraState = camera;
  reindex();
  // The feeder learns the shown ids again (its logo paths may have changed).
  reconciled_.reported.reset();
  for (auto it = selected.begin(); it != selected.end();) {
    if (itemByID.contains(*it))
      ++it;
    else
      it = selected.erase(it);
  }
  for (auto it = sprites.begin(); it != sprites.end(); ++it) {
    const auto found = itemByID.constFind(it.key());
    if (found == itemByID.constEnd()) continue;
    const GraphItem& item = items_[*found];
    SpriteNode* sprite = it.value();
    sprite->setScale(1);
    const Size s = CardTexture::cardSize(item);
    sprite->setSize(QSizeF(s.width, s.height));
    retexture(*sprite, item);
  }
  admitted = Rect::null();
  dirty = true;
}

void GraphScene::holdDraggedCards(QList<GraphItem>& fed) {
  if (!pointerIsDown || !didDrag || moveIDs.isEmpty()) return;
  // The moved cards stay where the drag holds them, under the pointer (the
  // feeder sets `allItems` before it feeds the shown ones: those shown
  // still hold the drag's places). Where the feed stores them is where a
  // cancelled gesture takes them back to.
  QHash<QString, Rect> held, stored;
  for (const GraphItem& item : items_)
    if (moveIDs.contains(item.id)) held.insert(item.id, item.frame);
  for (const GraphItem& item : gestureOriginal)
    if (held.contains(item.id)) stored.insert(item.id, item.frame);
  auto hold = [&](QList<GraphItem>& list) {
    for (GraphItem& item : list) {
      const auto at = held.constFind(item.id);
      if (at == held.constEnd()) continue;
      if (item.frame != *at) stored.insert(item.id, item.frame);  // (the scene's own items fed back are not)
      item.frame = *at;
    }
  };
  hold(fed);
  if (!allItems.isEmpty()) hold(allItems);
  gestureOriginal = allItems.isEmpty() ? fed : allItems;
  for (GraphItem& item : gestureOriginal)
    if (const auto at = stored.constFind(item.id); at != stored.constEnd()) item.frame = *at;
}

void GraphScene::reindex() {
  indexedZoom_ = cameraState.zoom;
  QList<Rect> rects;
  rects.reserve(items_.size());
  itemByID.clear();
  headerIndexes_.clear();
  for (int i = 0; i < items_.size(); ++i) {
    const GraphItem& item = items_[i];
    rects.append(indexRect(item));
    itemByID.insert(item.id, i);
    if (item.kind != GraphItem::Kind::entity) headerIndexes_.push_back(i);
  }
  index = SpatialIndex(rects);
  duplicateIDs_ = itemByID.size() != items_.size();
  parentIndex_.assign(std::size_t(items_.size()), -1);
  for (int i = 0; i < items_.size(); ++i) {
    const QString& parent = items_[i].parent;
    if (!parent.isEmpty()) parentIndex_[std::size_t(i)] = itemByID.value(parent, -1);
  }
  roadsStale_ = true;
  roadsMoved_.clear();
  moved_.clear();
}

Rect GraphScene::indexRect(const GraphItem& item) const {
  return item.kind == GraphItem::Kind::entity ? item.frame : item.displayFrame(indexedZoom_);
}

void GraphScene::rezoom(double z) {
  indexedZoom_ = z;
  for (const int i : headerIndexes_) index.move(i, indexRect(items_[i]));
}

const RoadIndex& GraphScene::roadIndex() const {
  if (roadsStale_) {
    roads_ = RoadIndex(items_, indexedZoom_);
    roadsStale_ = false;
    roadsMoved_.clear();
  } else if (!roadsMoved_.empty() || roads_.zoom() != indexedZoom_) {
    roads_.update(items_, indexedZoom_, roadsMoved_);
    roadsMoved_.clear();
  }
  return roads_;
}

void GraphScene::fit(bool notify) {
  stopCameraMotion(true);
  const QSizeF s = size();
  const auto camera = GraphCamera::fit(items_, Size{s.width(), std::max(s.height() - 168, 1.0)}, forest_);
  if (!camera) return;
  cameraState = *camera;
  cameraState.y += 84;
  admitted = Rect::null();
  dirty = true;
  if (notify && changedCamera) changedCamera(cameraState);
}

void GraphScene::focus(const QSet<QString>& ids, const std::optional<QString>& anchor) {
  stopCameraMotion(true);
  QList<GraphItem> chosen;
  for (const GraphItem& item : items_)
    if (ids.contains(item.id)) chosen.append(item);
  const QSizeF s = size();
  const auto camera =
      GraphCamera::focus(chosen, Size{s.width(), std::max(s.height() - 168, 1.0)}, forest_, anchor);
  if (!camera) return;
  cameraState = *camera;
  cameraState.y += 84;
  admitted = Rect::null();
  dirty = true;
  if (changedCamera) changedCamera(cameraState);
}

void GraphScene::selectGroup(const GraphGroup& group) {
  selected.clear();
  for (const QString& id : group.members)
    if (itemByID.contains(id)) selected.insert(id);
  selectedGroup = group.id;
  hoveredID.reset();
  admitted = Rect::null();
  dirty = true;
}

void GraphScene::logo(const QImage& image, const QString& id) {
  if (image.isNull()) return;
  QImage kept = image;
  // A logo larger than its card's box is never drawn larger: it is kept at
  // the box's pixels, whoever decoded it.
  const QSize box = logoPixels(id);
  if (!box.isEmpty() && (kept.width() > box.width() || kept.height() > box.height())) {
    kept = kept.scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  }
  if (kept.format() != QImage::Format_ARGB32_Premultiplied) kept = kept.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  if (const auto old = logos_.constFind(id); old != logos_.constEnd()) logoBytes_ -= old->sizeInBytes();
  logos_.insert(id, kept);
  logoBytes_ += kept.sizeInBytes();
  activeTextures.remove(id);
  // Bounded by count and by bytes; the logos of cards in view stay.
  for (auto it = logos_.begin(); it != logos_.end() && (logos_.size() > logoLimit || logoBytes_ > logoByteLimit);) {
    if (it.key() == id || sprites.contains(it.key())) {
      ++it;
      continue;
    }
    const QString evicted = it.key();
    logoBytes_ -= it->sizeInBytes();
    it = logos_.erase(it);
    if (logoEvicted) logoEvicted(evicted);
  }
  if (SpriteNode* sprite = sprites.value(id)) {
    if (const auto found = itemByID.constFind(id); found != itemByID.constEnd()) retexture(*sprite, items_[*found]);
  }
}

QSize GraphScene::logoPixels(const QString& id) const {
  const auto found = itemByID.constFind(id);
  if (found == itemByID.constEnd()) return QSize();
  const QRectF box = CardRaster::logoBox(items_[*found]);
  if (!(box.width() > 0) || !(box.height() > 0)) return QSize();
  return QSize(int(std::ceil(box.width() * logoPixelRatio)), int(std::ceil(box.height() * logoPixelRatio)));
}

void GraphScene::removeLogo(const QString& id) {
  if (const auto old = logos_.constFind(id); old != logos_.constEnd()) logoBytes_ -= old->sizeInBytes();
  logos_.remove(id);
  activeTextures.remove(id);
  if (SpriteNode* sprite = sprites.value(id)) {
    if (const auto found = itemByID.constFind(id); found != itemByID.constEnd()) retexture(*sprite, items_[*found]);
  }
  dirty = true;
}

void GraphScene::setForest(bool on) {
  const bool changed = on != forest_;
  if (changed) stopCameraMotion(true);
  const bool armed = !forest_ && on;
  forest_ = on;
  tree_.setBackground(on ? Palette::grass() : Palette::canvas());
  if (armed) terrain_->rearmReveal();
  if (on) prepareForest();
  for (SceneNode* forestNode : std::initializer_list<SceneNode*>{ground_, canopy_, forestParticles_, clouds_})
    forestNode->setHidden(!on);
  paths_->setHidden(on);
  movingPaths_->setHidden(on);
  hover(std::nullopt);
  admitted = Rect::null();
  dirty = true;
}

void GraphScene::stopCameraMotion(bool save) {
  const bool running = motionRunning();
  cameraMotion.reset();
  if (running && save && changedCamera) changedCamera(cameraState);
}

void GraphScene::settleCameraMotion() {
  ++settledMotions_;
  const bool running = motionRunning();
  if (const auto camera = cameraMotion.advance(now(), true)) {
    cameraState = *camera;
    dirty = true;
  }
  cameraMotion.reset();
  if (running && changedCamera) changedCamera(cameraState);
}

void GraphScene::magnify(double factor, std::optional<QPointF> at, bool animated) {
  hover(std::nullopt);
  const QSizeF s = size();
  const Point p = at ? Point{at->x(), at->y()} : Point{s.width() / 2, s.height() / 2};
  const Camera c = cameraState;
  auto moveTo = [&](double z2) {
    return Camera{p.x - (p.x - c.x) * z2 / c.zoom, p.y - (p.y - c.y) * z2 / c.zoom, z2};
  };
  if (animated && !pointerIsDown) {
    const double t = now();
    if (!std::isfinite(factor) || factor < 0 || factor == 1 || !finite(p)) return;
    const double base = cameraMotion.zoom ? cameraMotion.zoom->target.zoom : c.zoom;
    const double z2 = std::clamp(factor * base, minimumZoom, maximumZoom);
    const Camera target = moveTo(z2);
    cameraMotion.reset();
    if (reduced() || std::abs(z2 - c.zoom) < 1e-12) {
      cameraState = target;
      dirty = true;
      if (changedCamera) changedCamera(cameraState);
      return;
    }
    cameraMotion.startZoom(c, target, p, t);
    emit changed();
    return;
  }
  // Callers pass finite values; a non-finite one would poison the camera.
  if (!std::isfinite(factor) || factor <= 0 || !finite(p)) return;
  stopCameraMotion(true);
  const Camera from = cameraState;
  const double z2 = std::clamp(factor * from.zoom, minimumZoom, maximumZoom);
  cameraState = Camera{p.x - (p.x - from.x) * z2 / from.zoom, p.y - (p.y - from.y) * z2 / from.zoom, z2};
  dirty = true;
  if (changedCamera) changedCamera(cameraState);
}

Rect GraphScene::visibleRect() const {
  const Camera& c = cameraState;
  const QSizeF s = size();
  return Rect(-c.x / c.zoom, -c.y / c.zoom, s.width() / c.zoom, s.height() / c.zoom);
}

QList<GraphItem> GraphScene::accessibleItems() const {
  QList<GraphItem> shown;
  for (int i : index.query(visibleRect())) shown.append(items_[i]);
  return shown;
}

// ---------------------------------------------------------------- frame

void GraphScene::update(double t) {
  forestClock(t);
  clouds_->beginFrame();
  bool placed = false;
  const bool wasRunning = motionRunning();
  if (const auto camera = cameraMotion.advance(now(), reduced())) {
    cameraState = *camera;
    dirty = true;
  }
  if (wasRunning && !motionRunning() && changedCamera) changedCamera(cameraState);
  if (dirty) {
    refreshGrid();
    const Camera& c = cameraState;
    world_->setPosition(QPointF(c.x, size().height() - c.y));
    world_->setScale(c.zoom);
    if (forest_) feedForest();
    placed = true;
    const Rect view = visibleRect();
    if (!admitted.isNull() && admitted.contains(view) && reconciledZoom == c.zoom && sameSplit()) {
      reconcileMoved();
      QSet<QString> changed = selected;
      changed.unite(placedSelection);
      changed.subtract(QSet<QString>(selected).intersect(placedSelection));
      if (placedHover) changed.insert(*placedHover);
      if (hoveredID) changed.insert(*hoveredID);
      for (const QString& id : changed) {
        SpriteNode* sprite = sprites.value(id);
        const auto found = itemByID.constFind(id);
        if (!sprite || found == itemByID.constEnd()) continue;
        place(*sprite, items_[*found]);
        retexture(*sprite, items_[*found]);
      }
      if (texturesReady) {
        const QSet<QString> waiting = unresolvedTextures;
        for (const QString& id : waiting) {
          SpriteNode* sprite = sprites.value(id);
          const auto found = itemByID.constFind(id);
          if (sprite && found != itemByID.constEnd()) retexture(*sprite, items_[*found]);
        }
      }
    } else {
      fullReconcile();
    }
    placedSelection = selected;
    placedHover = hoveredID;
    texturesReady = false;
    dirty = false;
  }
  if (forest_) forestAnimationStep(t, placed);
  // Cloud blocks still waiting for their turn take the rest of the frame's
  // budget.
  if (forest_ && clouds_->settling()) clouds_->proceed();
  // What changes the tree from here to the next frame (a ground tile or a
  // texture delivered, a logo) asks for that frame.
  watchTree();
}

void GraphScene::watchTree() {
  tree_.watchNextChange([this] { emit changed(); });
}

bool GraphScene::animating() const {
  return motionRunning() || dirty || (forest_ && (!reduced() || clouds_->settling()));
}

void GraphScene::refreshGrid() {
  if (forest_) {
    grid_->setHidden(true);
    return;
  }
  grid_->setHidden(false);
  const QSizeF s = size();
  if (s == gridSize_ && !grid_->path().isEmpty()) return;
  gridSize_ = s;
  QPainterPath path;
  for (double x = 0; x <= s.width(); x += 24) {
    path.moveTo(x, 0);
    path.lineTo(x, s.height());
  }
  for (double y = 0; y <= s.height(); y += 24) {
    path.moveTo(0, y);
    path.lineTo(s.width(), y);
  }
  grid_->setPath(path);
}

void GraphScene::fullReconcile() {
  const Camera& c = cameraState;
  const double z = c.zoom;
  if (indexedZoom_ != z) rezoom(z);
  reconciledZoom = z;
  const QSizeF s = size();
  admitted = Rect((-padding - c.x) / z, (-padding - c.y) / z, (s.width() + 2 * padding) / z,
                  (s.height() + 2 * padding) / z);
  const std::vector<int> shown = index.query(admitted);
  // The sprites are those of the cards shown last time unless the items were
  // replaced since: with the same cards shown (a zoom frame, mostly) none goes.
  if (!reconciled_.reported || shown != reconciled_.shown) {
    QSet<QString> visibleSet;
    visibleSet.reserve(qsizetype(shown.size()));
    for (int i : shown) visibleSet.insert(items_[i].id);
    for (auto it = sprites.begin(); it != sprites.end();) {
      if (visibleSet.contains(it.key())) {
        ++it;
        continue;
      }
      activeTextures.remove(it.key());
      unresolvedTextures.remove(it.key());
      wantedKeys_.remove(it.key());
      it.value()->removeFromParent();
      it = sprites.erase(it);
    }
  }
  for (int i : shown) {
    const GraphItem& item = items_[i];
    SpriteNode* sprite = sprites.value(item.id);
    if (!sprite) sprite = makeSprite(item);
    place(*sprite, item);
    retexture(*sprite, item);
  }

  // Roads from each parent's bottom centre to the child's top centre.
  const bool drag = dragStep();
  QPainterPath roads, movingRoads;
  roads.reserve(int(items_.size()) * 4);
  reconciled_.movingRoads.clear();
  const QString attachingID = attaching();
  for (int i = 0; i < items_.size(); ++i) {
    const GraphItem& item = items_[i];
    // Every road, not only those near the view: the path then stays the
    // same while the view pans, and the kept ground with it (the renderer
    // strokes only what reaches the view or a tile).
    const bool moving =
        drag && (moveIDs.contains(item.id) ||
                 moveIDs.contains(!attachingID.isEmpty() && item.id == attachingID ? attachmentTarget : item.parent));
    if (moving) reconciled_.movingRoads.push_back(i);
    addRoad(moving ? movingRoads : roads, i);
  }
  paths_->setPath(roads);
  paths_->setHidden(forest_);
  movingPaths_->setPath(movingRoads);
  movingPaths_->setHidden(forest_);

  reconcileGroups(nullptr);
  reconcileForest();
  reconciled_.dragStep = drag;
  reconciled_.moveIDs = drag ? moveIDs : QSet<QString>();
  reconciled_.attaching = attachingID;
  reconciled_.dropTarget = groupDropTarget;
  reconciled_.attachmentTarget = attachmentGesture ? attachmentTarget : QString();
  reconciled_.shown = shown;
  moved_.clear();
  reportVisible(shown);
}

SpriteNode* GraphScene::makeSprite(const GraphItem& item) {
  SpriteNode* sprite = home(item)->addChild(std::make_unique<SpriteNode>());
  sprite->setName(item.id);
  const Size cs = CardTexture::cardSize(item);
  sprite->setSize(QSizeF(cs.width, cs.height));
  sprites.insert(item.id, sprite);
  return sprite;
}

void GraphScene::reportVisible(const std::vector<int>& shown) {
  // Only when a card came or went (or the items were replaced): a zoom
  // frame or a drag step that changes neither tells no one.
  if (reconciled_.reported && *reconciled_.reported == shown) return;
  reconciled_.reported = shown;
  if (!visible) return;
  QList<QString> ids;
  ids.reserve(qsizetype(shown.size()));
  for (int i : shown) ids.append(items_[i].id);
  visible(ids);
}

void GraphScene::addRoad(QPainterPath& into, int i) const {
  const GraphItem& item = items_[i];
  int parentIndex = parentIndex_[std::size_t(i)];
  // During an attach drag the card's road already runs to the varrow it
  // would join.
  if (attachmentGesture && dragging && *dragging == item.id)
    parentIndex = attachmentTarget.isEmpty() ? -1 : itemByID.value(attachmentTarget, -1);
  if (parentIndex < 0) return;
  const double z = cameraState.zoom;
  auto end = [z](const GraphItem& card) {
    if (card.kind == GraphItem::Kind::entity) return card.frame;
    const Rect d = card.displayFrame(z);
    return Rect(d.midX(), d.midY(), 0, 0);
  };
  const Rect a = end(items_[parentIndex]), b = end(item);
  const Point from{a.midX(), a.maxY()}, to{b.midX(), b.minY()};
  const double middle = (from.y + to.y) / 2;
  into.moveTo(from.x, -from.y);
  into.cubicTo(from.x, -middle, to.x, -middle, to.x, -to.y);
}

bool GraphScene::sameSplit() const {
  const bool drag = dragStep();
  if (drag != reconciled_.dragStep || attaching() != reconciled_.attaching) return false;
  return !drag || moveIDs == reconciled_.moveIDs;
}

Rect GraphScene::groupBounds(const GraphGroup& group, const QString& excluded) const {
  constexpr double inf = std::numeric_limits<double>::infinity();
  double x0 = inf, y0 = inf, x1 = -inf, y1 = -inf;
  bool any = false;
  for (const QString& id : group.members) {
    if (!excluded.isEmpty() && id == excluded) continue;
    const auto found = itemByID.constFind(id);
    if (found == itemByID.constEnd()) continue;
    const GraphItem& item = items_[*found];
    if (item.kind != GraphItem::Kind::entity) continue;
    x0 = std::min(x0, item.frame.minX());
    y0 = std::min(y0, item.frame.minY());
    x1 = std::max(x1, item.frame.maxX());
    y1 = std::max(y1, item.frame.maxY());
    any = true;
  }
  return any ? Rect(x0, y0, x1 - x0, y1 - y0) : Rect::null();
}

void GraphScene::reconcileGroups(const QSet<QString>* only) {
  // Group labels: one node per group, kept from one reconcile to the next
  // and changed only where its rectangle, colour or name changed.
  const double z = cameraState.zoom;
  const bool drag = dragStep();
  QSet<QString> labelled;
  const QString excluded = attaching();
  for (int g = 0; g < groups.size(); ++g) {
    const GraphGroup& group = groups[g];
    if (only && !only->contains(group.id)) continue;
    const Rect bounds = groupBounds(group, excluded);
    if (bounds.isNull()) continue;
    if (!Rect(bounds.minX() - 32, bounds.minY() - 48, bounds.width + 64, bounds.height + 96).intersects(admitted))
      continue;
    if (labelled.contains(group.id)) continue;
    labelled.insert(group.id);
    ShapeNode* box = groupNodes_.value(group.id);
    if (!box) {
      box = groupLayer_->addChild(std::make_unique<ShapeNode>());
      box->addChild(std::make_unique<LabelNode>());
      groupNodes_.insert(group.id, box);
    }
    bool moving = false;
    if (drag)
      for (const QString& id : moveIDs) moving = moving || group.members.contains(id);
    SceneNode* home = moving ? movingGroups_ : groupLayer_;
    if (box->parent() != home) home->addChild(box->detach());
    // Later groups draw over earlier ones, as in `groups`.
    box->setZPosition(g * 1e-4);
    QPainterPath rounded;
    rounded.addRoundedRect(QRectF(bounds.minX() - 16, -bounds.maxY() - 16, bounds.width + 32, bounds.height + 36), 20,
                           20);
    box->setPath(rounded);
    const bool accent = group.id == groupDropTarget || group.id == selectedGroup;
    box->setStrokeColor(accent ? Palette::accent() : Palette::muted());
    QColor fill(Qt::white);
    fill.setAlphaF(0.12);
    box->setFillColor(fill);
    box->setLineWidth(1 / z);
    auto* label = static_cast<LabelNode*>(box->children().front().get());
    label->setText(group.name);
    label->setFont(labelFont_);
    label->setColor(Palette::text());
    label->setPosition(QPointF(bounds.minX() - 16, -bounds.minY() + 20 + 4 / z));
    label->setScale(1 / z);
  }
  for (auto it = groupNodes_.begin(); it != groupNodes_.end();) {
    if (labelled.contains(it.key()) || (only && !only->contains(it.key()))) {
      ++it;
      continue;
    }
    it.value()->removeFromParent();
    it = groupNodes_.erase(it);
  }
}

void GraphScene::reconcileMoved() {
  const QString target = attachmentGesture ? attachmentTarget : QString();
  const bool retarget = target != reconciled_.attachmentTarget;
  const bool redrop = groupDropTarget != reconciled_.dropTarget;
  if (moved_.empty() && !retarget && !redrop) return;
  std::sort(moved_.begin(), moved_.end());
  moved_.erase(std::unique(moved_.begin(), moved_.end()), moved_.end());
  // The moved cards' sprites: placed again, made when one came into the
  // padded view, dropped when one left it (the rest stand where they were).
  bool cameOrWent = false;
  for (const int i : moved_) {
    const GraphItem& item = items_[i];
    SpriteNode* sprite = sprites.value(item.id);
    if (index.meets(i, admitted)) {
      if (!sprite) {
        sprite = makeSprite(item);
        cameOrWent = true;
      }
      place(*sprite, item);
      retexture(*sprite, item);
    } else if (sprite) {
      activeTextures.remove(item.id);
      unresolvedTextures.remove(item.id);
      wantedKeys_.remove(item.id);
      sprite->removeFromParent();
      sprites.remove(item.id);
      cameOrWent = true;
    }
  }
  // The varrow an attach drag would join is tinted.
  if (retarget) {
    for (const QString& id : {reconciled_.attachmentTarget, target}) {
      SpriteNode* sprite = sprites.value(id);
      const auto found = itemByID.constFind(id);
      if (sprite && found != itemByID.constEnd()) place(*sprite, items_[*found]);
    }
    reconciled_.attachmentTarget = target;
  }
  // Roads: only those drawn apart for the drag; without a drag (a keyboard
  // move) the one path of all roads.
  if (!moved_.empty() || retarget) {
    QPainterPath roads;
    if (reconciled_.dragStep) {
      for (const int i : reconciled_.movingRoads) addRoad(roads, i);
      movingPaths_->setPath(roads);
    } else {
      for (int i = 0; i < items_.size(); ++i) addRoad(roads, i);
      paths_->setPath(roads);
    }
  }
  // Groups that hold a moved card, and those that gain or lose the drop
  // target's accent.
  QSet<QString> touched;
  for (const GraphGroup& group : groups)
    for (const int i : moved_)
      if (group.members.contains(items_[i].id)) {
        touched.insert(group.id);
        break;
      }
  if (redrop) {
    if (reconciled_.dropTarget) touched.insert(*reconciled_.dropTarget);
    if (groupDropTarget) touched.insert(*groupDropTarget);
    reconciled_.dropTarget = groupDropTarget;
  }
  if (!touched.isEmpty()) reconcileGroups(&touched);
  // The forest's trees stand clear of the cards and roads.
  if (forest_ && !moved_.empty()) reconcileForest();
  if (cameOrWent) {
    reconciled_.shown = index.query(admitted);
    reportVisible(reconciled_.shown);
  }
  moved_.clear();
}

void GraphScene::place(SpriteNode& sprite, const GraphItem& item) {
  ++placements_;
  const Rect b = displayedBounds(item);
  sprite.setPosition(QPointF(b.midX(), -b.midY()));
  const bool hovered = hoveredID && *hoveredID == item.id;
  const bool header = item.kind != GraphItem::Kind::entity;
  sprite.setScale(header || hovered ? 1 / cameraState.zoom : 1);
  // A card being dragged keeps the top as the hovered card does, so it never
  // slides under cards made after it.
  const bool lifted = hovered || (pointerIsDown && didDrag && moveIDs.contains(item.id));
  sprite.setZPosition(lifted ? 20 : 0);
  SceneNode* parent = lifted ? lifted_ : home(item);
  if (sprite.parent() != parent) parent->addChild(sprite.detach());
  const bool tinted = selected.contains(item.id) || (attachmentGesture && attachmentTarget == item.id);
  if (tinted)
    sprite.setTint(Palette::accent(), 0.15);
  else
    sprite.setTint(Qt::white, 0);
}

SceneNode* GraphScene::home(const GraphItem& item) const {
  if (item.kind == GraphItem::Kind::entity) return cards_;
  // The root header stands above the root tree in forest mode only.
  return item.kind == GraphItem::Kind::root && forest_ ? rootHeader_ : headers_;
}

void GraphScene::retexture(SpriteNode& sprite, const GraphItem& item) {
  TexturePointer t = texture(item);
  if (sprite.texture() != t) sprite.setTexture(std::move(t));
}

Rect GraphScene::displayedBounds(const GraphItem& item) const {
  const Camera& c = cameraState;
  const double z = c.zoom;
  if (item.kind != GraphItem::Kind::entity) return item.displayFrame(z);
  if (!hoveredID || *hoveredID != item.id) return item.frame;
  const QSizeF s = size();
  const Rect v((12 - c.x) / z, (12 - c.y) / z, (s.width() - 24) / z, (s.height() - 24) / z);
  const double w = item.frame.width / z, h = item.frame.height / z;
  const double hw = w / 2, hh = h / 2;
  const double cx = std::max(std::min(item.frame.midX(), v.maxX() - hw), v.minX() + hw);
  const double cy = std::max(std::min(item.frame.midY(), v.maxY() - hh), v.minY() + hh);
  return Rect(cx - hw, cy - hh, w, h);
}

Rect GraphScene::screenFrame(const GraphItem& item) const {
  const Rect b = displayedBounds(item);
  return viewRect(b);
}

Rect GraphScene::viewRect(const Rect& r) const {
  const Camera& c = cameraState;
  return Rect(c.x + r.minX() * c.zoom, size().height() - c.y - r.maxY() * c.zoom, r.width * c.zoom,
              r.height * c.zoom);
}

Point GraphScene::worldPoint(Point p) const {
  const Camera& c = cameraState;
  return {(p.x - c.x) / c.zoom, (size().height() - p.y - c.y) / c.zoom};
}

std::optional<GraphItem> GraphScene::hit(Point p) const {
  const QSizeF s = size();
  if (!Rect(0, 0, s.width(), s.height()).contains(p)) return std::nullopt;
  const Point m = worldPoint(p);
  const std::vector<int> candidates = index.query(Rect(m.x, m.y, 1, 1));
  for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
    const GraphItem& item = items_[*it];
    if (item.kind != GraphItem::Kind::entity && screenFrame(item).contains(p)) return item;
  }
  if (hoveredID) {
    if (const auto found = itemByID.constFind(*hoveredID); found != itemByID.constEnd()) {
      if (screenFrame(items_[*found]).contains(p)) return items_[*found];
    }
  }
  for (auto it = candidates.rbegin(); it != candidates.rend(); ++it)
    if (screenFrame(items_[*it]).contains(p)) return items_[*it];
  return std::nullopt;
}

void GraphScene::hover(std::optional<Point> p) {
  if (pointerIsDown || motionRunning()) return;
  if (!p) {
    if (hoveredID) {
      hoveredID.reset();
      dirty = true;
    }
    return;
  }
  if (hoverBlockedID) {
    const auto found = itemByID.constFind(*hoverBlockedID);
    if (found != itemByID.constEnd() && screenFrame(items_[*found]).contains(*p)) return;
    hoverBlockedID.reset();
  }
  if (hoveredID) {
    const auto found = itemByID.constFind(*hoveredID);
    if (found != itemByID.constEnd() && screenFrame(items_[*found]).contains(*p)) return;
  }
  const auto item = hit(*p);
  if (item && item->kind == GraphItem::Kind::entity) {
    if (hoveredID != item->id) {
      hoveredID = item->id;
      dirty = true;
    }
  } else if (hoveredID) {
    hoveredID.reset();
    dirty = true;
  }
}

// ---------------------------------------------------------------- textures

TexturePointer GraphScene::placeholderTexture() {
  if (!placeholder_) {
    GraphItem blank;
    blank.id = QStringLiteral("placeholder");
    blank.kind = GraphItem::Kind::entity;
    blank.frame = Rect(0, 0, 170, 140);
    blank.stage = QStringLiteral("prospects");
    const auto image = CardRaster::render(blank, std::nullopt, 0.5, cardFont());
    QImage fallback(85, 70, QImage::Format_ARGB32_Premultiplied);
    fallback.fill(Qt::white);
    placeholder_ = std::make_shared<SceneTexture>(image ? *image : fallback, QSizeF(170, 140));
  }
  return placeholder_;
}

TexturePointer GraphScene::texture(const GraphItem& item) {
  const bool hovered = hoveredID && *hoveredID == item.id;
  const double f = CardTexture::factor(item.kind, hovered, cameraState.zoom, backingScale.value_or(2));
  const TextureStamp stamp{item.name,     item.kind, CardTexture::cardSize(item), item.logoVersion,
                           logos_.contains(item.id), forest_, f};
  const auto active = activeTextures.constFind(item.id);
  if (active != activeTextures.constEnd() && active->stamp == stamp) {
    if (unresolvedTextures.remove(item.id)) wantedKeys_.remove(item.id);
    return active->texture;
  }
  // A card waiting for its texture asks again each frame (every card does
  // after a zoom step): its key is spelled out once.
  WantedKey& wanted = wantedKeys_[item.id];
  if (wanted.key.isEmpty() || !(wanted.stamp == stamp)) wanted = WantedKey{stamp, CardTexture::key(item.id, stamp)};
  const QString key = wanted.key;
  if (const auto cached = cardTextures.find(key)) {
    activeTextures.insert(item.id, ActiveTexture{stamp, *cached});
    unresolvedTextures.remove(item.id);
    wantedKeys_.remove(item.id);
    return *cached;
  }
  unresolvedTextures.insert(item.id);
  // The same card at another density, or drawn in the other theme (both
  // themes draw cards alike), stands in so that a zoom or theme change never
  // flashes blank cards.
  const TexturePointer fallback =
      active != activeTextures.constEnd() && active->stamp.sameCard(stamp) ? active->texture : placeholderTexture();
  if (pendingRaster.size() >= RasterQueue::maxPending || pendingRaster.contains(key)) return fallback;
  pendingRaster.insert(key);
  const GraphItem copy = item;
  const std::optional<QImage> logoImage =
      logos_.contains(item.id) ? std::optional<QImage>(logos_.value(item.id)) : std::nullopt;
  const QFont font = cardFont();
  const std::uint64_t generation = rasterGeneration;
  const QString id = item.id;
  rasterQueue_.submit<std::optional<QImage>>(
      [copy, logoImage, f, font] { return CardRaster::render(copy, logoImage, f, font); }, this,
      [this, generation, key, id](std::optional<QImage> image) { rasterDone(generation, key, id, std::move(image)); });
  return fallback;
}

void GraphScene::rasterDone(std::uint64_t generation, const QString& key, const QString& id,
                            std::optional<QImage> image) {
  if (generation != rasterGeneration) return;
  pendingRaster.remove(key);
  if (image) {
    auto made = std::make_shared<SceneTexture>(std::move(*image), QSizeF());
    cardTextures.insert(key, made, made->cost());
  }
  const auto found = itemByID.constFind(id);
  if (found != itemByID.constEnd()) {
    if (SpriteNode* sprite = sprites.value(id)) retexture(*sprite, items_[*found]);
  }
  texturesReady = true;
  dirty = true;
}

// ---------------------------------------------------------------- gestures

Rect GraphScene::groupLabelFrame(const GraphGroup& group) const {
  const Rect u = groupBounds(group, QString());
  if (u.isNull()) return Rect::null();
  const double w = QFontMetricsF(labelFont_).horizontalAdvance(group.name);
  const Camera& c = cameraState;
  return Rect(c.x + (u.minX() - 16) * c.zoom, size().height() - c.y - (u.minY() - 20) * c.zoom + 4, w + 12, 20);
}

std::optional<GraphGroup> GraphScene::hitGroup(Point p) const {
  for (auto it = groups.crbegin(); it != groups.crend(); ++it)
    if (groupLabelFrame(*it).contains(p)) return *it;
  return std::nullopt;
}

void GraphScene::translate(const QSet<QString>& ids, double dx, double dy) {
  const OneOf moving(ids);
  std::vector<int> moved;
  for (int i = 0; i < items_.size(); ++i) {
    GraphItem& item = items_[i];
    if (!moving(item.id)) continue;
    item.frame.x += dx;
    item.frame.y += dy;
    moved.push_back(i);
  }
  for (GraphItem& item : allItems)
    if (moving(item.id)) {
      item.frame.x += dx;
      item.frame.y += dy;
    }
  dirty = true;
  if (duplicateIDs_) {
    // Sprites and nodes are kept per id: with two items of one id only a
    // full reconcile knows which stands where.
    reindex();
    admitted = Rect::null();
    return;
  }
  // Only the moved entries change; the next frame reconciles only them.
  for (const int i : moved) index.move(i, indexRect(items_[i]));
  moved_.insert(moved_.end(), moved.begin(), moved.end());
  if (moved_.size() > std::size_t(items_.size())) {
    // Many steps without a frame: one full reconcile catches up.
    moved_.clear();
    admitted = Rect::null();
  }
  roadsMoved_.insert(roadsMoved_.end(), moved.begin(), moved.end());
  // Unread (no forest), the roads' list is dropped rather than let grow.
  if (roadsMoved_.size() > std::size_t(items_.size())) {
    roadsStale_ = true;
    roadsMoved_.clear();
  }
}

void GraphScene::restoreGesture() {
  QHash<QString, int> original;
  for (int i = 0; i < gestureOriginal.size(); ++i) original.insert(gestureOriginal[i].id, i);
  for (GraphItem& item : items_)
    if (const auto found = original.constFind(item.id); found != original.constEnd()) item = gestureOriginal[*found];
  if (!allItems.isEmpty()) allItems = gestureOriginal;
  reindex();
  admitted = Rect::null();
  dirty = true;
}

void GraphScene::reportMoved() {
  if (moved) moved(completeItems(), cameraState);
}

void GraphScene::clearMarquee() { marquee_->setPath(QPainterPath()); }

void GraphScene::pointerDown(Point p, bool shift, bool group, bool attach) {
  stopCameraMotion(true);
  if (interactionPending) return;
  if (pointerIsDown) cancelPointer();
  cameraMotion.reset();
  cameraMotion.sampleAt = now();
  startPoint = lastPoint = p;
  didDrag = false;
  gestureOriginal = completeItems();
  const auto card = hit(p);
  dragging = card ? std::optional<QString>(card->id) : std::nullopt;
  focusedID = dragging;
  pointerIsDown = true;
  draggedGroup.reset();
  branchGesture = attachmentGesture = false;
  moveIDs.clear();
  groupDropCandidates.clear();
  groupDropTarget.reset();
  if (!shift) {
    if (const auto g = hitGroup(p)) {
      selectGroup(*g);
      draggedGroup = g->id;
      dragging.reset();
      moveIDs = selected;
      return;
    }
  }
  std::optional<GraphItem> item;
  if (dragging)
    if (const auto found = itemByID.constFind(*dragging); found != itemByID.constEnd()) item = items_[*found];
  branchGesture = shift && !group && item && item->kind == GraphItem::Kind::varrow;
  attachmentGesture = attach && !shift && item && item->kind == GraphItem::Kind::entity;
  attachmentTarget = item ? item->parent : QString();
  selectionStart = shift && !branchGesture ? std::optional<Point>(worldPoint(p)) : std::nullopt;
  selectionBase = group ? QSet<QString>() : selected;
  groupAfterSelection = group;
  if (branchGesture) {
    selected.clear();
    selectedGroup.reset();
    moveIDs = GraphGestures::branch(*dragging, completeItems());
  } else if (attachmentGesture) {
    selected.clear();
    selectedGroup.reset();
    moveIDs = {*dragging};
  } else if (!item) {
    hoveredID.reset();
    if (!shift) {
      selected.clear();
      selectedGroup.reset();
    }
    dirty = true;
  } else if (!shift) {
    if (selected.contains(item->id)) {
      moveIDs = selected;
    } else {
      moveIDs = {item->id};
      selected.clear();
      selectedGroup.reset();
    }
  } else {
    if (selected.contains(item->id))
      selected.remove(item->id);
    else
      selected.insert(item->id);
    dragging.reset();
    dirty = true;
  }

  if (branchGesture || attachmentGesture || moveIDs.isEmpty()) return;
  QList<GraphItem> moving;
  for (const GraphItem& it : items_)
    if (moveIDs.contains(it.id)) moving.append(it);
  if (moving.isEmpty()) return;
  const QString parent = moving.first().parent;
  for (const GraphItem& it : moving)
    if (it.kind != GraphItem::Kind::entity || it.parent != parent) return;
  const double grow = 12 / cameraState.zoom;
  QList<GraphGroup> candidates;
  for (const GraphGroup& g : groups) {
    if (!g.id.startsWith(QLatin1String("criterion:"))) continue;
    bool holdsAll = true;
    for (const QString& id : moveIDs)
      if (!g.members.contains(id)) {
        holdsAll = false;
        break;
      }
    if (holdsAll) continue;
    QList<const GraphItem*> others;
    for (const GraphItem& it : items_)
      if (g.members.contains(it.id) && !moveIDs.contains(it.id)) others.append(&it);
    if (others.isEmpty() || others.first()->parent != parent) continue;
    Rect area = Rect::null();
    for (const GraphItem* o : others) area = area.united(o->frame);
    GraphGroup candidate = g;
    candidate.frame = Rect(area.x - grow, area.y - grow, area.width + 2 * grow, area.height + 2 * grow);
    candidates.append(candidate);
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const GraphGroup& a, const GraphGroup& b) {
    return a.frame.width * a.frame.height < b.frame.width * b.frame.height;
  });
  groupDropCandidates = candidates;
}

void GraphScene::pointerDragged(Point p) {
  if (!pointerIsDown) return;
  if (!didDrag && std::hypot(p.x - startPoint.x, p.y - startPoint.y) <= dragThreshold) return;
  didDrag = true;
  hoveredID.reset();
  const Point delta{p.x - lastPoint.x, p.y - lastPoint.y};
  lastPoint = p;
  const double z = cameraState.zoom;
  if (!selectionStart && !moveIDs.isEmpty()) {
    translate(moveIDs, delta.x / z, -delta.y / z);
    const auto card = dragging ? itemByID.constFind(*dragging) : itemByID.constEnd();
    if (attachmentGesture && card != itemByID.constEnd()) {
      const GraphItem& moving = items_[*card];
      const Rect view = screenFrame(moving);
      const Rect probe(view.midX() - moving.frame.width / 2, view.midY() - moving.frame.height / 2,
                       moving.frame.width, moving.frame.height);
      const QSizeF s = size();
      const Rect area(0, 0, s.width(), s.height());
      QList<std::pair<QString, Rect>> headers;
      for (const GraphItem& it : items_) {
        if (it.kind != GraphItem::Kind::varrow) continue;
        const Rect r = viewRect(displayedBounds(it));
        if (r.intersects(area)) headers.append({it.id, r});
      }
      attachmentTarget = GraphGestures::varrowTarget(probe, headers).value_or(QString());
    } else if (!attachmentGesture) {
      groupDropTarget.reset();
      const OneOf moving(moveIDs);
      for (const GraphGroup& candidate : groupDropCandidates) {
        bool over = false;
        for (const GraphItem& it : items_)
          if (moving(it.id) && candidate.frame.contains(Point{it.frame.midX(), it.frame.midY()})) {
            over = true;
            break;
          }
        if (over) {
          groupDropTarget = candidate.id;
          break;
        }
      }
    }
    return;
  }
  if (!selectionStart) {
    // The world follows the pointer; the coast goes on the way the camera
    // moved (scene points are y up, the camera's y is measured downwards).
    const Point step{delta.x, -delta.y};
    cameraMotion.trackPan(step, now());
    cameraState.x += step.x;
    cameraState.y += step.y;
    dirty = true;
    return;
  }
  const Point current = worldPoint(p);
  const Point a = *selectionStart;
  const Rect r(std::min(a.x, current.x), std::min(a.y, current.y), std::abs(current.x - a.x),
               std::abs(current.y - a.y));
  QSet<QString> chosen = selectionBase;
  for (int i : index.query(r)) {
    const GraphItem& it = items_[i];
    if (it.kind == GraphItem::Kind::entity && it.frame.intersects(r)) chosen.insert(it.id);
  }
  selected = chosen;
  QPainterPath path;
  path.addRect(QRectF(r.minX(), -r.maxY(), r.width, r.height));
  marquee_->setPath(path);
  marquee_->setLineWidth(1 / z);
  dirty = true;
}

void GraphScene::pointerUp(std::optional<Point> at) {
  if (!pointerIsDown) return;
  const Point p = at.value_or(lastPoint);
  const bool movedFar = didDrag || std::hypot(p.x - startPoint.x, p.y - startPoint.y) > dragThreshold;
  bool clicked = false;
  if (!selectionStart && !draggedGroup && !movedFar && !attachmentGesture && !branchGesture && dragging) {
    const auto under = hit(p);
    clicked = under && under->id == *dragging;
  }
  const bool marqueeGesture = selectionStart.has_value();
  pointerIsDown = false;
  selectionStart.reset();
  clearMarquee();
  if (movedFar) {
    hoverBlockedID = dragging;
    hoveredID.reset();
    dirty = true;
  }
  if (attachmentGesture) {
    const QSizeF s = size();
    const auto card = dragging ? itemByID.constFind(*dragging) : itemByID.constEnd();
    if (didDrag && Rect(0, 0, s.width(), s.height()).contains(p) && card != itemByID.constEnd() && membershipDrop) {
      interactionPending = true;
      const GraphItem& item = items_[*card];
      membershipDrop(item.id, attachmentTarget, QPointF(item.frame.x, item.frame.y));
    } else {
      restoreGesture();
    }
  } else if (!marqueeGesture) {
    if (didDrag && !moveIDs.isEmpty()) {
      reportMoved();
      if (groupDropTarget && groupDrop) groupDrop(*groupDropTarget, moveIDs);
    } else if (didDrag) {
      if (!cameraMotion.releasePan(cameraState, now(), reduced()) && changedCamera) changedCamera(cameraState);
    } else if (clicked && open) {
      open(*dragging);
    }
  } else if (groupAfterSelection && didDrag && groupSelection) {
    groupSelection(selected);
  }
  dragging.reset();
  didDrag = false;
  groupAfterSelection = attachmentGesture = branchGesture = false;
  draggedGroup.reset();
  moveIDs.clear();
  gestureOriginal.clear();
  groupDropCandidates.clear();
  groupDropTarget.reset();
  admitted = Rect::null();
  dirty = true;
}

void GraphScene::cancelPointer() {
  stopCameraMotion(true);
  bool report = false;
  if (pointerIsDown) {
    report = didDrag && !selectionStart && !attachmentGesture && !branchGesture;
    hoverBlockedID = dragging;
    if (attachmentGesture || branchGesture) restoreGesture();
  }
  pointerIsDown = didDrag = false;
  dragging.reset();
  selectionStart.reset();
  clearMarquee();
  groupAfterSelection = attachmentGesture = branchGesture = false;
  draggedGroup.reset();
  moveIDs.clear();
  gestureOriginal.clear();
  groupDropCandidates.clear();
  groupDropTarget.reset();
  hoveredID.reset();
  admitted = Rect::null();
  dirty = true;
  if (report) reportMoved();
}

// ---------------------------------------------------------------- keyboard

std::optional<QString> GraphScene::focusNext(bool backwards) {
  QList<GraphItem> order = accessibleItems();
  if (order.isEmpty()) return std::nullopt;
  std::stable_sort(order.begin(), order.end(), [](const GraphItem& a, const GraphItem& b) {
    if (a.frame.minY() != b.frame.minY()) return a.frame.minY() < b.frame.minY();
    return a.frame.minX() < b.frame.minX();
  });
  int i = -1;
  if (focusedID)
    for (int k = 0; k < order.size(); ++k)
      if (order[k].id == *focusedID) {
        i = k;
        break;
      }
  const int next = i >= 0 ? (backwards ? i - 1 : i + 1) : (backwards ? -1 : 0);
  if (next < 0 || next >= order.size()) {
    focusedID.reset();
    return std::nullopt;
  }
  const GraphItem& card = order[next];
  focusedID = card.id;
  hoveredID = card.kind == GraphItem::Kind::entity ? std::optional<QString>(card.id) : std::nullopt;
  dirty = true;
  return card.id;
}

void GraphScene::clearSelection() {
  selected.clear();
  selectedGroup.reset();
  hoveredID.reset();
  focusedID.reset();
  selectionStart.reset();
  clearMarquee();
  admitted = Rect::null();
  dirty = true;
}

void GraphScene::selectVisible() {
  selected.clear();
  for (const GraphItem& item : items_)
    if (item.kind == GraphItem::Kind::entity) selected.insert(item.id);
  selectedGroup.reset();
  admitted = Rect::null();
  dirty = true;
}

void GraphScene::toggleFocused() {
  if (!focusedID) return;
  const auto found = itemByID.constFind(*focusedID);
  if (found == itemByID.constEnd() || items_[*found].kind != GraphItem::Kind::entity) return;
  if (selected.contains(*focusedID))
    selected.remove(*focusedID);
  else
    selected.insert(*focusedID);
  admitted = Rect::null();
  dirty = true;
}

void GraphScene::moveFocused(double dx, double dy, bool branch) {
  if (interactionPending) return;
  if (selectedGroup) {
    const bool exists = std::any_of(groups.cbegin(), groups.cend(),
                                    [&](const GraphGroup& g) { return g.id == *selectedGroup; });
    if (exists) {
      translate(selected, dx, dy);
      reportMoved();
      return;
    }
  }
  if (focusedID) {
    const auto found = itemByID.constFind(*focusedID);
    if (found != itemByID.constEnd() && items_[*found].kind != GraphItem::Kind::root) {
      const GraphItem& item = items_[*found];
      QSet<QString> ids;
      if (item.kind == GraphItem::Kind::varrow && branch)
        ids = GraphGestures::branch(item.id, completeItems());
      else if (selected.contains(item.id))
        ids = selected;
      else
        ids = {item.id};
      hoveredID.reset();
      translate(ids, dx, dy);
      reportMoved();
      return;
    }
  }
  pan(Point{-dx, dy});
}

void GraphScene::pan(Point offset) {
  stopCameraMotion(true);
  hover(std::nullopt);
  cameraState.x += offset.x;
  cameraState.y += offset.y;
  dirty = true;
  if (changedCamera) changedCamera(cameraState);
}

// ---------------------------------------------------------------- forest

void GraphScene::forestClock(double t) {
  // A wait the view was told it could take is no stall.
  const double most = stallSeconds + std::exchange(restingFor_, 0.0);
  if (forest_ && !reduced() && forestFrame) forestSeconds += std::clamp(t - *forestFrame, 0.0, most);
  forestFrame = t;
}

bool GraphScene::forestCalm() const {
  return forest_ && !reduced() && !motionRunning() && !dirty && !forestGrowing && !clouds_->settling() &&
         forestParticles_->particles().empty();
}

double GraphScene::restFor(double t) {
  restingFor_ = forestCalm() ? std::max(0.0, lastTime + calmInterval_ - t) : 0;
  return restingFor_;
}

void GraphScene::feedForest() {
  QList<GraphItem> fed = items_;
  // During an attach drag the ground already shows the road to the varrow
  // the card would join.
  if (attachmentGesture && dragging)
    for (GraphItem& item : fed)
      if (item.id == *dragging) item.parent = attachmentTarget;
  const QSizeF s = size();
  terrain_->update(fed, cameraState, s, density());
  clouds_->setDevicePixelRatio(density());
  clouds_->update(fed, cameraState, s, !reduced(), forestSeconds, terrain_->geometry(), terrain_->revision());
}

// Trees are drawn in a few sizes: each sway step of a kind and size is then
// one picture the renderer keeps for every tree of that kind and size (the
// radii of ForestGeometry lie between 133 and 237.5, in eight classes here,
// each drawn at its middle: at most 5 % off).
double GraphScene::drawnTreeRadius(double radius) {
  constexpr double least = 133, width = 104.5 / 8;
  const double k = std::clamp(std::floor((radius - least) / width), 0.0, 7.0);
  return least + (k + 0.5) * width;
}

double GraphScene::swayReach(const SpriteNode& sprite) {
  const QSizeF size = sprite.size();
  const QPointF anchor(sprite.anchor().x() * size.width(), (1 - sprite.anchor().y()) * size.height());
  QRectF inked(QPointF(0, 0), size);  // y down from the sprite's top
  if (const auto& texture = sprite.texture(); texture && !texture->source().isEmpty()) {
    const QRectF& source = texture->source();
    const QRectF& ink = texture->inked();
    if (ink.isEmpty()) return 0;
    const double fx = size.width() / source.width(), fy = size.height() / source.height();
    inked = QRectF((ink.left() - source.left()) * fx, (ink.top() - source.top()) * fy, ink.width() * fx,
                   ink.height() * fy);
  }
  // (Asked for each tree in view at every step: one root, not four hypots.)
  const double dx = std::max(std::abs(inked.left() - anchor.x()), std::abs(inked.right() - anchor.x()));
  const double dy = std::max(std::abs(inked.top() - anchor.y()), std::abs(inked.bottom() - anchor.y()));
  return std::sqrt(dx * dx + dy * dy);
}

void GraphScene::forestAnimationStep(double t, bool placed) {
  const bool moving = !reduced();
  // 30 steps a second while something grows, bursts or the camera moves;
  // otherwise as seldom as still shows every step the swaying trees, the
  // root tree and the clouds take (found at the last step), 15 a second at
  // most.
  const double interval =
      placed || forestGrowing || !forestParticles_->particles().empty() ? 1.0 / 30 : calmInterval_;
  if (!(moving ? t - lastTime >= interval : placed)) return;
  rootDecoration_->animate(forestSeconds, moving, cameraState.zoom * density());
  clouds_->animate(forestSeconds, moving);
  terrain_->animate(forestSeconds, moving);
  forestParticles_->animate(forestSeconds, moving, cameraState.zoom);
  lastTime = t;
  const double s = forestSeconds;
  const Rect view = visibleRect();
  forestGrowing = false;
  // The longest wait between steps at which nothing moves by more than one
  // of its steps at its steepest: no tree (1 / 15 s from a zoom of about 0.6
  // at a ratio of 2, about 0.3 s at the demo's 0.25 at a ratio of 1), neither
  // part of the root tree, and no cloud near the view in its drift or its
  // fade. The ground's reveal keeps 15 a second.
  constexpr double swaySpeed = 0.018 * 1.1 + 0.009 * 0.51;  // radians a second, at most
  double calm = std::min(0.5, clouds_->stepSeconds());
  if (terrain_->revealing()) calm = 1.0 / 15;
  if (!rootDecoration_->isHidden())
    calm = std::min(calm, rootDecoration_->stepSeconds(cameraState.zoom * density()));
  for (auto it = trees.begin(); it != trees.end(); ++it) {
    SpriteNode& sprite = *it.value();
    const auto data = treeData.constFind(it.key());
    if (data == treeData.constEnd()) continue;
    if (!moving) {
      sprite.setZRotation(0);
      sprite.setHidden(false);
      sprite.setScale(1, 1);
      continue;
    }
    // A tree sways in steps that move the farthest of its pixels from the
    // foot it turns about (a top corner of the crown) by a device pixel (a
    // finer step only blurs the picture a little differently), so it is
    // drawn again only when it takes the next; one out of view keeps its
    // step until it comes back.
    const double r = drawnTreeRadius(data->radius);
    const Point p = data->point;
    const bool shown = p.x + 2 * r >= view.minX() && p.x - 2 * r <= view.maxX() && p.y + 3 * r >= view.minY() &&
                       p.y - 3 * r <= view.maxY();
    const double phi = data->phase;
    if (shown) {
      const double step = 1 / std::max(swayReach(sprite) * cameraState.zoom * density(), 1.0);
      const double angle = -(0.018 * std::sin(phi + 1.1 * s) + 0.009 * std::sin(phi + 0.51 * s));
      sprite.setZRotation(std::round(angle / step) * step);
      calm = std::min(calm, step / swaySpeed);
    }
    const double age = s - treeBirths.value(it.key(), -1);
    forestGrowing = forestGrowing || age < 0.85;
    if (age <= 0)
      sprite.setScale(0.05, 0);
    else if (age >= 0.85)
      sprite.setScale(1, 1);
    else {
      const double u = age / 0.85;
      sprite.setScale(1 + 0.48 * std::exp(-8 * u) * std::sin(13 * u),
                      std::max(0.0, 1 - std::exp(-7 * u) * std::cos(13 * u)));
    }
    sprite.setHidden(age < 0);
  }
  // Less two frames, so that a step drawn a frame or two late still shows
  // no step skipped.
  calmInterval_ = std::max(calm - 1.0 / 30, 1.0 / 15);
}

void GraphScene::reconcileForest() {
  for (SceneNode* node : {static_cast<SceneNode*>(ground_), canopy_, static_cast<SceneNode*>(clouds_),
                          static_cast<SceneNode*>(forestParticles_)})
    node->setHidden(!forest_);
  // The root header stands above the root tree in forest mode only.
  for (const GraphItem& item : items_) {
    if (item.kind != GraphItem::Kind::root) continue;
    SpriteNode* sprite = sprites.value(item.id);
    SceneNode* parent = home(item);
    if (sprite && sprite->parent() != parent && sprite->parent() != lifted_) parent->addChild(sprite->detach());
  }
  const GraphItem* root = nullptr;
  for (const GraphItem& item : items_)
    if (item.kind == GraphItem::Kind::root) {
      root = &item;
      break;
    }
  if (forest_ && root)
    rootDecoration_->place(root->displayFrame(cameraState.zoom));
  else
    rootDecoration_->setHidden(true);
  if (forest_) {
    reconcileTrees();
    return;
  }
  canopy_->removeAllChildren();
  trees.clear();
  treeData.clear();
  treeBirths.clear();
}

void GraphScene::reconcileTrees() {
  if (!atlas) {
    admitted = Rect::null();  // a later dirty frame reconciles again
    return;
  }
  const Camera& c = cameraState;
  const double z = c.zoom;
  const QSizeF s = size();
  const QList<Rect>& rects = index.bounds();
  const auto blocked = [&](Point p, double r) {
    const double reach = r + 64;
    for (int i : index.query(Rect(p.x - reach, p.y - reach, 2 * reach, 2 * reach))) {
      const Rect& b = rects[i];
      const double dx = std::max({b.minX() - p.x, 0.0, p.x - b.maxX()});
      const double dy = std::max({b.minY() - p.y, 0.0, p.y - b.maxY()});
      if (dx * dx + dy * dy < reach * reach) return true;
    }
    return roadIndex().blocks(p, r);
  };
  const QList<ForestGeometry::Tree> result =
      ForestGeometry::trees(c, Size{s.width(), s.height()}, 256, blocked);
  const int earlier = int(trees.size());
  QSet<std::pair<std::int64_t, std::int64_t>> keep;
  for (const auto& tree : result) keep.insert({tree.id.column, tree.id.row});
  for (auto it = trees.begin(); it != trees.end();) {
    if (keep.contains({it.key().column, it.key().row})) {
      ++it;
      continue;
    }
    it.value()->removeFromParent();
    treeData.remove(it.key());
    treeBirths.remove(it.key());
    it = trees.erase(it);
  }
  const bool planting = !reduced() && earlier == 0;
  int bursts = 0;
  const double dens = density();
  for (const auto& tree : result) {
    const Point p = tree.point;
    const double r = drawnTreeRadius(tree.radius);
    const double d = 2 * r * z * dens;
    const int level = d <= 48 ? 3 : d <= 96 ? 2 : d <= 192 ? 1 : 0;
    const TexturePointer& texture = (*atlas)[std::size_t(std::clamp(tree.variant, 0, 7))][std::size_t(level)];
    SpriteNode* sprite = trees.value(tree.id);
    if (!sprite) {
      sprite = canopy_->addChild(std::make_unique<SpriteNode>());
      trees.insert(tree.id, sprite);
      double birth = forestSeconds - 1;
      if (planting) {
        const double h = forestHash(std::llround(p.x), std::llround(p.y), 43);
        birth = forestSeconds + ForestAnimation::delay(p, c, s) + 0.18 + 0.12 * h;
        if (bursts < 18) {
          ++bursts;
          forestParticles_->burst(Point{p.x, p.y + 0.6 * r}, birth, bursts);
        }
      }
      treeBirths.insert(tree.id, birth);
    }
    sprite->setTexture(texture);
    sprite->setSize(QSizeF(2 * r, 2.333 * r));
    sprite->setAnchor(QPointF(0.5, 0.164));
    sprite->setPosition(QPointF(p.x, -(p.y + 0.65 * tree.radius)));
    sprite->setZPosition(
        std::clamp((p.y - admitted.midY()) / std::max(admitted.height, 1.0) * 0.8, -0.45, 0.45));
    treeData.insert(tree.id, tree);
  }
}

}  // namespace sylvarin
