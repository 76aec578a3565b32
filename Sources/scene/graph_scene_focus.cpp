// The scene's keyboard focus and selection: the focus stepping through the
// cards in view in reading order, the selection of cards and of a group, and
// the keyboard's moves of the focused cards.
#include "scene/graph_scene.h"

#include "graph/graph_gestures.h"

#include <algorithm>

namespace sylvarin {

// The index returns positions into items_, so the two must agree when this is called. The copies
// come in the query's order, which is why focusNext sorts them.
QList<GraphItem> GraphScene::accessibleItems() const {
  QList<GraphItem> shown;
  for (int i : index.query(visibleRect())) shown.append(items_[i]);
  return shown;
}

// Members without an entry in itemByID are left out, so the selection holds known ids only.
// Clearing admitted together with setting dirty makes the next frame reconcile everything.
void GraphScene::selectGroup(const GraphGroup& group) {
  selected.clear();
  for (const QString& id : group.members)
    if (itemByID.contains(id)) selected.insert(id);
  selectedGroup = group.id;
  hoveredID.reset();
  admitted = Rect::null();
  dirty = true;
}

std::optional<QString> GraphScene::focusNext(bool backwards) {
  QList<GraphItem> order = accessibleItems();
  if (order.isEmpty()) return std::nullopt;
  // Rows are told apart by the exact top edge: a card one unit lower comes after every card of the
  // row above, however far left it stands.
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
  // With three cards and the last focused, forwards gives 3, which is out of range: the focus is
  // dropped and nullopt returned, and the next call forwards starts at 0 again.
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

// Takes every entity in items_, whether or not it lies inside the view's rectangle.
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
  // The focus may name a card that is no longer in the scene, so the lookup can fail.
  if (found == itemByID.constEnd() || items_[*found].kind != GraphItem::Kind::entity) return;
  if (selected.contains(*focusedID))
    selected.remove(*focusedID);
  else
    selected.insert(*focusedID);
  admitted = Rect::null();
  dirty = true;
}

// The first target that applies is moved: the selected group, then the focused card unless it is a
// root, then the camera. A selectedGroup missing from groups falls through to the focus.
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

// Unlike clearSelection, this leaves the hover, the marquee and the redraw flags untouched.
void GraphScene::resetSelection() {
  selected.clear();
  selectedGroup.reset();
  focusedID.reset();
}

}  // namespace sylvarin
