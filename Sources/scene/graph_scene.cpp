#include "scene/graph_scene.h"

#include "ui/palette.h"
#include "ui/type_scale.h"
#include "ui/resources.h"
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
  headers_ = child<SceneNode>(*world_, 6, SceneLayer::cards);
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

GraphScene::~GraphScene() {
  // The nodes taken down with the tree tell no one.
  tree_.watchNextChange(nullptr);
  dirty.raised = nullptr;
}

void GraphScene::setPaused(bool paused) {
  if (paused == paused_) return;
  paused_ = paused;
  emit pausedChanged(paused);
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
  resetForest();
  cards_->removeAllChildren();
  headers_->removeAllChildren();
  rootHeader_->removeAllChildren();
  lifted_->removeAllChildren();
  sprites.clear();
  resetTextures();
  allItems.clear();
  resetSelection();
  resetGestures();
  items_.clear();
  groups.clear();
  resetGroupLabels();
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

// ---------------------------------------------------------------- frame

void GraphScene::update(double t) {
  forestClock(t);
  clouds_->beginFrame();
  bool placed = false;
  advanceCameraMotion();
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
      forgetTexture(it.key());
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
      forgetTexture(item.id);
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

}  // namespace sylvarin
