// The scene's reconciliation: the items the feeder hands it indexed, and
// each dirty frame the sprites of the cards in the padded view made, placed
// and dropped, the roads drawn, the group labels and the forest brought along;
// after a drag step or a change of marks only what changed.
#include "scene/graph_scene.h"

#include "ui/palette.h"

#include <QPainterPath>

#include <algorithm>

namespace sylvarin {

void GraphScene::replace(const QList<GraphItem>& newItems, const Camera& camera) {
  stopCameraMotion(true);
  // A workspace's first cards wait for their pictures; cards that come back
  // into an empty view later (Expand all after Collapse all, a reload over
  // a view panned off the cards) show at once, their pictures following, as
  // a pan's do: held, they left the owner's click unanswered while the
  // painters were busy with a zoom's pictures.
  if (!workspaceCame_ && sprites.isEmpty() && !newItems.isEmpty()) {
    revealHeld_ = true;
    revealSince_ = -1;
    revealWaiting_ = -1;
    revealStalled_ = 0;
  }
  if (!newItems.isEmpty()) workspaceCame_ = true;
  QList<GraphItem> fed = newItems;
  holdDraggedCards(fed);
  keepCaptionsApart(fed);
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

// ---------------------------------------------------------------- full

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
  if (!reconciled_.reported || shown != reconciled_.shown) dropSpritesBut(shown);
  // The cards in sight ask for their pictures first: the painters take them
  // in order, a few at a time, and those of the padded view's margin would
  // otherwise come before them wherever they stand in the items' order.
  std::vector<int> bySight = shown;
  const Rect sight = visibleRect();
  std::stable_partition(bySight.begin(), bySight.end(), [&](int i) { return index.meets(i, sight); });
  for (int i : bySight) {
    const GraphItem& item = items_[i];
    SpriteNode* sprite = sprites.value(item.id);
    if (!sprite) sprite = makeSprite(item);
    place(*sprite, item);
    retexture(*sprite, item);
  }
  const bool drag = dragStep();
  const QString attachingID = attaching();
  reconcileRoads(drag, attachingID);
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

void GraphScene::dropSpritesBut(const std::vector<int>& shown) {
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

void GraphScene::reconcileRoads(bool drag, const QString& attachingID) {
  // Roads from each parent's bottom centre to the child's top centre.
  QPainterPath roads, movingRoads;
  roads.reserve(int(items_.size()) * 4);
  reconciled_.movingRoads.clear();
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
  paths_->setHidden(roadsHidden());
  movingPaths_->setPath(movingRoads);
  movingPaths_->setHidden(forest_);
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

// ---------------------------------------------------------------- what changed

void GraphScene::reconcileMoved() {
  const QString target = attachmentGesture ? attachmentTarget : QString();
  const bool retarget = target != reconciled_.attachmentTarget;
  const bool redrop = groupDropTarget != reconciled_.dropTarget;
  if (moved_.empty() && !retarget && !redrop) return;
  std::sort(moved_.begin(), moved_.end());
  moved_.erase(std::unique(moved_.begin(), moved_.end()), moved_.end());
  const bool cameOrWent = placeMovedSprites();
  // The varrow an attach drag would join is tinted.
  if (retarget) {
    for (const QString& id : {reconciled_.attachmentTarget, target}) {
      SpriteNode* sprite = sprites.value(id);
      const auto found = itemByID.constFind(id);
      if (sprite && found != itemByID.constEnd()) place(*sprite, items_[*found]);
    }
    reconciled_.attachmentTarget = target;
  }
  if (!moved_.empty() || retarget) redrawMovedRoads();
  regroupMoved(redrop);
  // The forest's trees stand clear of the cards and roads.
  if (forest_ && !moved_.empty()) reconcileForest();
  if (cameOrWent) {
    reconciled_.shown = index.query(admitted);
    reportVisible(reconciled_.shown);
  }
  moved_.clear();
}

bool GraphScene::placeMovedSprites() {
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
  return cameOrWent;
}

void GraphScene::redrawMovedRoads() {
  // Only those drawn apart for the drag; without a drag (a keyboard move)
  // the one path of all roads.
  QPainterPath roads;
  if (reconciled_.dragStep) {
    for (const int i : reconciled_.movingRoads) addRoad(roads, i);
    movingPaths_->setPath(roads);
  } else {
    for (int i = 0; i < items_.size(); ++i) addRoad(roads, i);
    paths_->setPath(roads);
  }
}

void GraphScene::regroupMoved(bool redrop) {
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
}

void GraphScene::reconcileMarked() {
  // The cards whose selection or hover changed are placed again; once a
  // texture arrived, those still waiting for theirs look again.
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
  // Only a card whose picture can be asked for now looks again: one whose
  // picture came is given it as it comes, and with the painters' queue full
  // the others would find nothing new (looking each of thousands up in
  // every frame while a theme's or a zoom's pictures come took a frame's
  // time).
  if (texturesReady && pendingRaster.size() < RasterQueue::maxPending) {
    // Those in sight first, as in a full pass.
    const Rect sight = visibleRect();
    std::vector<int> waiting;
    waiting.reserve(std::size_t(unresolvedTextures.size()));
    for (const QString& id : unresolvedTextures) {
      const auto found = itemByID.constFind(id);
      if (found != itemByID.constEnd() && sprites.contains(id)) waiting.push_back(*found);
    }
    std::sort(waiting.begin(), waiting.end());
    std::stable_partition(waiting.begin(), waiting.end(), [&](int i) { return index.meets(i, sight); });
    for (const int i : waiting) {
      if (pendingRaster.size() >= RasterQueue::maxPending) break;
      if (SpriteNode* sprite = sprites.value(items_[i].id)) retexture(*sprite, items_[i]);
    }
  }
}

// ---------------------------------------------------------------- a sprite

void GraphScene::place(SpriteNode& sprite, const GraphItem& item) {
  ++placements_;
  const Rect b = displayedBounds(item);
  sprite.setPosition(QPointF(b.midX(), -b.midY()));
  const bool hovered = hoveredID && *hoveredID == item.id;
  const bool header = item.kind != GraphItem::Kind::entity;
  // A header's caption grows as the graph zooms out, within its room.
  const double captionWidth = header ? item.captionSize.value_or(item.frame.size()).width : 0;
  sprite.setScale(header && captionWidth > 0 ? b.width / captionWidth : header || hovered ? 1 / cameraState.zoom : 1);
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
  sprite.setAlpha(busyIDs_.contains(item.id) ? busyAlpha : 1);
}

void GraphScene::setBusy(const QString& id, bool busy) {
  if (busyIDs_.contains(id) == busy) return;
  if (busy)
    busyIDs_.insert(id);
  else
    busyIDs_.remove(id);
  SpriteNode* sprite = sprites.value(id);
  const auto found = itemByID.constFind(id);
  if (sprite && found != itemByID.constEnd()) place(*sprite, items_[*found]);
  dirty = true;
}

SceneNode* GraphScene::home(const GraphItem& item) const {
  if (item.kind == GraphItem::Kind::entity) return cards_;
  // The root header stands above the root tree in forest mode only.
  return item.kind == GraphItem::Kind::root && forest_ ? rootHeader_ : headers_;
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

}  // namespace sylvarin
