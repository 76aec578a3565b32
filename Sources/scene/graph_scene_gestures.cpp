// The scene's pointer gestures: hover, a click that opens a card, a drag
// that moves cards (a branch, an attach to another varrow, onto a group),
// a drag of the empty ground that pans and coasts, and the marquee.
#include "scene/graph_scene.h"

#include "graph/graph_gestures.h"

#include <QPainterPath>

#include <algorithm>
#include <set>
#include <cmath>

namespace sylvarin {

namespace {

// Whether an id is one of a set: the few ids of a drag are compared one by
// one, which is cheaper than hashing the id of every item a pass meets.
class OneOf {
 public:
  // Only a reference to the set is kept, so the set must outlive this object and stay unchanged
  // while it is used.
  explicit OneOf(const QSet<QString>& ids) : ids_(ids) {
    if (ids.size() <= 8) few_.assign(ids.cbegin(), ids.cend());
  }
  bool operator()(const QString& id) const {
    // An empty few_ means either no ids at all or more than eight; the test on ids_ tells the two
    // apart.
    if (few_.empty()) return !ids_.isEmpty() && ids_.contains(id);
    return std::find(few_.cbegin(), few_.cend(), id) != few_.cend();
  }

 private:
  const QSet<QString>& ids_;
  std::vector<QString> few_;
};

}  // namespace

// ---------------------------------------------------------------- hover

std::optional<GraphItem> GraphScene::hit(Point p) const {
  // Takes a point in view coordinates and finds nothing outside the view. Headers win over
  // entities, then the hovered card wins over its neighbours, and only then does the order of the
  // query decide.
  const QSizeF s = size();
  if (!Rect(0, 0, s.width(), s.height()).contains(p)) return std::nullopt;
  const Point m = worldPoint(p);
  const std::vector<int> candidates = index.query(Rect(m.x, m.y, 1, 1));
  for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
    const GraphItem& item = items_[*it];
    if (item.kind != GraphItem::Kind::entity && screenFrame(item).contains(p)) return item;
  }
  // The hovered card is tested directly rather than through the candidates, so it keeps the
  // pointer even where another card overlaps it.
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
  // After a drag or a cancel the card under the pointer stays unhovered until the pointer has left
  // its frame once; then the block is lifted.
  if (hoverBlockedID) {
    const auto found = itemByID.constFind(*hoverBlockedID);
    if (found != itemByID.constEnd() && screenFrame(items_[*found]).contains(*p)) return;
    hoverBlockedID.reset();
  }
  // While the pointer stays inside the hovered card's frame nothing is looked up, so overlapping
  // cards do not take the hover from each other.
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

// ---------------------------------------------------------------- moving cards

void GraphScene::translate(const QSet<QString>& ids, double dx, double dy) {
  // Moves the cards by a distance in world units and records their positions in items_ for the
  // next frame. Frames change in both lists, as items_ and allItems hold separate copies.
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
  // A moved header changes the room its row's captions have: those whose
  // room changed are placed again with the moved cards.
  if (std::any_of(moved.cbegin(), moved.cend(), [&](int i) { return items_[i].kind != GraphItem::Kind::entity; })) {
    // The rooms are noted before keepCaptionsApart rewrites them, so that the headers whose room
    // really changed can be found afterwards.
    QHash<int, double> rooms;
    for (int i = 0; i < items_.size(); ++i)
      if (items_[i].kind != GraphItem::Kind::entity) rooms.insert(i, items_[i].captionRoom);
    keepCaptionsApart(items_);
    // A header that was itself moved is already listed; this set keeps it from being entered
    // twice.
    const std::set<int> already(moved.cbegin(), moved.cend());
    for (auto it = rooms.cbegin(); it != rooms.cend(); ++it)
      if (items_[it.key()].captionRoom != it.value() && !already.count(it.key())) moved.push_back(it.key());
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
  // These are positions in items_, not ids, so they hold only as long as that list keeps its
  // order.
  moved_.insert(moved_.end(), moved.begin(), moved.end());
  if (moved_.size() > std::size_t(items_.size())) {
    // Many steps without a frame: one full reconcile catches up.
    moved_.clear();
    admitted = Rect::null();
  }
  roadsMoved_.insert(roadsMoved_.end(), moved.begin(), moved.end());
  // Unread (no forest), the roads' list is dropped rather than let grow.
  if (roadsMoved_.size() > std::size_t(items_.size())) {
    // The flag stands in for the dropped positions.
    roadsStale_ = true;
    roadsMoved_.clear();
  }
}

// Puts back whole items, not just frames, matched by id; an item without a counterpart in
// gestureOriginal keeps its state. It must run before endGesture, which empties gestureOriginal.
void GraphScene::restoreGesture() {
  QHash<QString, int> original;
  for (int i = 0; i < gestureOriginal.size(); ++i) original.insert(gestureOriginal[i].id, i);
  for (GraphItem& item : items_)
    if (const auto found = original.constFind(item.id); found != original.constEnd()) item = gestureOriginal[*found];
  // An empty allItems means that items_ is already the complete list, so it is left empty.
  if (!allItems.isEmpty()) allItems = gestureOriginal;
  reindex();
  admitted = Rect::null();
  dirty = true;
}

// Lets new data arrive in the middle of a drag without pulling the cards from under the pointer.
void GraphScene::holdDraggedCards(QList<GraphItem>& fed) {
  if (!pointerIsDown || !didDrag || moveIDs.isEmpty()) return;
  // The moved cards stay where the drag holds them, under the pointer (the
  // feeder sets `allItems` before it feeds the shown ones: those shown
  // still hold the drag's places). Where the feed stores them is where a
  // cancelled gesture takes them back to.
  QHash<QString, Rect> held, stored;
  for (const GraphItem& item : items_)
    if (moveIDs.contains(item.id)) held.insert(item.id, item.frame);
  // The former origins are the starting values; hold replaces one only where the feed brings a
  // different place. A card dragged from x 100 to 140 and fed at 120 stays at 140 and cancels to
  // 120; fed at 140, it still cancels to 100.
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
  // This copy is taken after hold, so it contains the dragged places, which the loop below
  // exchanges for the stored ones.
  gestureOriginal = allItems.isEmpty() ? fed : allItems;
  for (GraphItem& item : gestureOriginal)
    if (const auto at = stored.constFind(item.id); at != stored.constEnd()) item.frame = *at;
}

void GraphScene::reportMoved() {
  if (moved) moved(completeItems(), cameraState);
}

void GraphScene::clearMarquee() { marquee_->setPath(QPainterPath()); }

// ---------------------------------------------------------------- pointer down

void GraphScene::pointerDown(Point p, bool shift, bool group, bool attach) {
  stopCameraMotion(true);
  // A membership drop has been handed over and is not settled yet; no new gesture may start on top
  // of it.
  if (interactionPending) return;
  if (!busyIDs_.isEmpty())
    if (const auto card = hit(p); card && busyIDs_.contains(card->id)) return;
  // A press while another is still held ends the earlier gesture first, so its state cannot leak
  // into this one.
  if (pointerIsDown) cancelPointer();
  beginGesture(p);
  if (!shift) {
    // A group hit goes before the card that beginGesture found. Clearing dragging and setting
    // draggedGroup keep the release from counting as a click on that card.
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
  // This is taken before chooseMoved toggles the pressed card, so a marquee that follows builds on
  // the selection as it was before the press. With group set it starts from nothing.
  selectionBase = group ? QSet<QString>() : selected;
  groupAfterSelection = group;
  // This needs branchGesture and attachmentGesture to be settled, as it picks the moving cards by
  // them.
  chooseMoved(item, shift);
  if (branchGesture || attachmentGesture || moveIDs.isEmpty()) return;
  // Worked out once per press: the candidate frames come from cards that stay behind, so they need
  // no update while dragging.
  groupDropCandidates = dropCandidates();
}

void GraphScene::beginGesture(Point p) {
  cameraMotion.reset();
  cameraMotion.sampleAt = now();
  startPoint = lastPoint = p;
  didDrag = false;
  // The copy is made before anything moves; restoreGesture returns to it.
  gestureOriginal = completeItems();
  const auto card = hit(p);
  dragging = card ? std::optional<QString>(card->id) : std::nullopt;
  // A press moves the keyboard focus too, and one on empty ground removes it.
  focusedID = dragging;
  pointerIsDown = true;
  draggedGroup.reset();
  branchGesture = attachmentGesture = false;
  moveIDs.clear();
  groupDropCandidates.clear();
  groupDropTarget.reset();
}

// Fills moveIDs and adjusts the selection to match. The branch and attach cases read dragging
// unchecked, which holds because both flags need an item found through it.
void GraphScene::chooseMoved(const std::optional<GraphItem>& item, bool shift) {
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
    // Pressing a selected card drags the whole selection; pressing another drops the selection and
    // drags that card alone.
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
    // A toggling press drags nothing and opens nothing on release.
    dragging.reset();
    dirty = true;
  }
}

QList<GraphGroup> GraphScene::dropCandidates() const {
  // Cards of one parent may be dropped onto a criterion group of their
  // siblings that does not hold them all; the smallest area first.
  QList<GraphItem> moving;
  for (const GraphItem& it : items_)
    if (moveIDs.contains(it.id)) moving.append(it);
  if (moving.isEmpty()) return {};
  const QString parent = moving.first().parent;
  for (const GraphItem& it : moving)
    if (it.kind != GraphItem::Kind::entity || it.parent != parent) return {};
  // The margin is 12 points on screen at any zoom: at zoom 0.5 it is 24 world units.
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
    // Only members that stay behind shape the drop area; otherwise it would depend on the very
    // cards being dragged.
    for (const GraphItem& it : items_)
      if (g.members.contains(it.id) && !moveIDs.contains(it.id)) others.append(&it);
    if (others.isEmpty() || others.first()->parent != parent) continue;
    Rect area = Rect::null();
    for (const GraphItem* o : others) area = area.united(o->frame);
    GraphGroup candidate = g;
    candidate.frame = Rect(area.x - grow, area.y - grow, area.width + 2 * grow, area.height + 2 * grow);
    candidates.append(candidate);
  }
  // The order matters to groupUnderMoved, which returns the first candidate that fits, so a small
  // group inside a larger one can still be reached.
  std::stable_sort(candidates.begin(), candidates.end(), [](const GraphGroup& a, const GraphGroup& b) {
    return a.frame.width * a.frame.height < b.frame.width * b.frame.height;
  });
  return candidates;
}

// ---------------------------------------------------------------- dragging

void GraphScene::pointerDragged(Point p) {
  if (!pointerIsDown) return;
  // Until the threshold is passed lastPoint stays at the start, so the first step covers the whole
  // distance and the cards catch up with the pointer. Once didDrag is set, coming back near the
  // start is still a drag.
  if (!didDrag && std::hypot(p.x - startPoint.x, p.y - startPoint.y) <= dragThreshold) return;
  didDrag = true;
  hoveredID.reset();
  const Point delta{p.x - lastPoint.x, p.y - lastPoint.y};
  lastPoint = p;
  if (!selectionStart && !moveIDs.isEmpty())
    dragCards(delta);
  else if (!selectionStart)
    panStep(delta);
  else
    stretchMarquee(p);
}

void GraphScene::dragCards(Point delta) {
  const double z = cameraState.zoom;
  // View distances become world distances through the zoom, and y turns over since the view's y
  // runs up. At zoom 0.5 a drag of (10, 20) moves the cards by (20, -40).
  translate(moveIDs, delta.x / z, -delta.y / z);
  // Looked up after translate, which may rebuild the index when ids are duplicated.
  const auto card = dragging ? itemByID.constFind(*dragging) : itemByID.constEnd();
  if (attachmentGesture && card != itemByID.constEnd())
    attachmentTarget = varrowUnder(items_[*card]);
  else if (!attachmentGesture)
    groupDropTarget = groupUnderMoved();
}

// Returns an empty string when no header is met; finishAttachment passes that on as the target.
QString GraphScene::varrowUnder(const GraphItem& moving) const {
  const Rect view = screenFrame(moving);
  // The probe keeps the card's unzoomed size around its centre on screen: a card 200 wide, centred
  // at 300, probes from 200 to 400 at any zoom.
  const Rect probe(view.midX() - moving.frame.width / 2, view.midY() - moving.frame.height / 2, moving.frame.width,
                   moving.frame.height);
  const QSizeF s = size();
  const Rect area(0, 0, s.width(), s.height());
  QList<std::pair<QString, Rect>> headers;
  for (const GraphItem& it : items_) {
    if (it.kind != GraphItem::Kind::varrow) continue;
    const Rect r = viewRect(displayedBounds(it));
    if (r.intersects(area)) headers.append({it.id, r});
  }
  return GraphGestures::varrowTarget(probe, headers).value_or(QString());
}

// One moved card with its centre inside the area is enough for the whole set.
std::optional<QString> GraphScene::groupUnderMoved() const {
  const OneOf moving(moveIDs);
  for (const GraphGroup& candidate : groupDropCandidates) {
    for (const GraphItem& it : items_)
      if (moving(it.id) && candidate.frame.contains(Point{it.frame.midX(), it.frame.midY()})) return candidate.id;
  }
  return std::nullopt;
}

void GraphScene::panStep(Point delta) {
  // The world follows the pointer; the coast goes on the way the camera
  // moved (scene points are y up, the camera's y is measured downwards).
  const Point step{delta.x, -delta.y};
  // The tracker is fed the same step the camera takes, so that releasePan can carry the movement
  // on after the release.
  cameraMotion.trackPan(step, now());
  cameraState.x += step.x;
  cameraState.y += step.y;
  dirty = true;
}

void GraphScene::stretchMarquee(Point p) {
  const Point current = worldPoint(p);
  const Point a = *selectionStart;
  // The smaller coordinate and the absolute difference make the rectangle valid whichever way the
  // pointer is pulled.
  const Rect r(std::min(a.x, current.x), std::min(a.y, current.y), std::abs(current.x - a.x),
               std::abs(current.y - a.y));
  // Each step starts again from the base, so a card is let go when the marquee shrinks away from
  // it.
  QSet<QString> chosen = selectionBase;
  for (int i : index.query(r)) {
    const GraphItem& it = items_[i];
    // The query only narrows the search; the card's own frame decides.
    if (it.kind == GraphItem::Kind::entity && it.frame.intersects(r)) chosen.insert(it.id);
  }
  selected = chosen;
  QPainterPath path;
  // The node's y runs up while the world's runs down, so a box from y 10 to 30 is drawn from -30
  // to -10.
  path.addRect(QRectF(r.minX(), -r.maxY(), r.width, r.height));
  marquee_->setPath(path);
  // Dividing by the zoom keeps the line one point wide on screen.
  marquee_->setLineWidth(1 / cameraState.zoom);
  dirty = true;
}

// ---------------------------------------------------------------- pointer up

void GraphScene::pointerUp(std::optional<Point> at) {
  if (!pointerIsDown) return;
  const Point p = at.value_or(lastPoint);
  const bool movedFar = didDrag || std::hypot(p.x - startPoint.x, p.y - startPoint.y) > dragThreshold;
  bool clicked = false;
  // A click needs the release to hit the same card as the press, with no group, marquee or
  // modified gesture under way.
  if (!selectionStart && !draggedGroup && !movedFar && !attachmentGesture && !branchGesture && dragging) {
    const auto under = hit(p);
    clicked = under && under->id == *dragging;
  }
  // Remembered here because selectionStart is cleared before the branches below ask for it.
  const bool marqueeGesture = selectionStart.has_value();
  pointerIsDown = false;
  selectionStart.reset();
  clearMarquee();
  if (movedFar) {
    hoverBlockedID = dragging;
    hoveredID.reset();
    dirty = true;
  }
  if (attachmentGesture)
    finishAttachment(p);
  else if (!marqueeGesture)
    finishDrag(clicked);
  else if (groupAfterSelection && didDrag && groupSelection)
    groupSelection(selected);
  endGesture();
  admitted = Rect::null();
  dirty = true;
}

void GraphScene::finishAttachment(Point p) {
  const QSizeF s = size();
  const auto card = dragging ? itemByID.constFind(*dragging) : itemByID.constEnd();
  // The drop is handed over only after a real drag that ends inside the view; in every other case
  // the card goes back to where it was.
  if (didDrag && Rect(0, 0, s.width(), s.height()).contains(p) && card != itemByID.constEnd() && membershipDrop) {
    // Set before the callback, and left set afterwards: pointerDown and moveFocused refuse to act
    // until it is cleared, as resetGestures does.
    interactionPending = true;
    const GraphItem& item = items_[*card];
    membershipDrop(item.id, attachmentTarget, QPointF(item.frame.x, item.frame.y));
  } else {
    restoreGesture();
  }
}

void GraphScene::finishDrag(bool clicked) {
  if (didDrag && !moveIDs.isEmpty()) {
    // The new places are reported before the group drop, so its receiver is called after the move
    // is known.
    reportMoved();
    if (groupDropTarget && groupDrop) groupDrop(*groupDropTarget, moveIDs);
  } else if (didDrag) {
    // The camera is reported here only when releasePan returns false.
    if (!cameraMotion.releasePan(cameraState, now(), reduced()) && changedCamera) changedCamera(cameraState);
  } else if (clicked && open) {
    open(*dragging);
  }
}

// Leaves pointerIsDown, selectionStart and attachmentTarget alone; callers that need those cleared
// do it themselves.
void GraphScene::endGesture() {
  dragging.reset();
  didDrag = false;
  groupAfterSelection = attachmentGesture = branchGesture = false;
  draggedGroup.reset();
  moveIDs.clear();
  gestureOriginal.clear();
  groupDropCandidates.clear();
  groupDropTarget.reset();
}

void GraphScene::cancelPointer() {
  stopCameraMotion(true);
  bool report = false;
  if (pointerIsDown) {
    // Decided before the flags are cleared. A plain drag or pan keeps what it has done and is
    // reported, while an attach or a branch drag is taken back.
    report = didDrag && !selectionStart && !attachmentGesture && !branchGesture;
    hoverBlockedID = dragging;
    if (attachmentGesture || branchGesture) restoreGesture();
  }
  pointerIsDown = didDrag = false;
  dragging.reset();
  selectionStart.reset();
  clearMarquee();
  endGesture();
  hoveredID.reset();
  admitted = Rect::null();
  dirty = true;
  // Reported last, so the callback meets a scene whose gesture has fully ended.
  if (report) reportMoved();
}

// Drops all gesture state without moving cards back and without reporting, and lifts a pending
// interaction as well.
void GraphScene::resetGestures() {
  endGesture();
  attachmentTarget.clear();
  interactionPending = false;
  pointerIsDown = false;
  selectionStart.reset();
  selectionBase.clear();
  hoveredID.reset();
  hoverBlockedID.reset();
  clearMarquee();
}

}  // namespace sylvarin
