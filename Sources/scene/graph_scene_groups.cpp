// The scene's group labels: a rounded box around each group's cards with
// its name above, kept from one reconcile to the next and changed only where
// it moved or changed; those of dragged cards drawn apart while they move.
#include "scene/graph_scene.h"

#include "ui/palette.h"

#include <QFontMetricsF>
#include <QPainterPath>

#include <algorithm>
#include <limits>

namespace sylvarin {

// Fits a labelled box around the entity cards of a group, keeping one box node per group id in
// `groupNodes_`. A full pass goes over each group, a partial one only over the ids in `only`; both
// measure the members first, then reuse or make the node, draw it and sweep out nodes no longer
// wanted. The map holds plain pointers while the layers own the nodes, so the two must change
// together. Hit testing works from the same bounds, not from the nodes.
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
  // With no card counted the corners are still infinite, so the null rect is returned instead of a
  // width of minus infinity.
  return any ? Rect(x0, y0, x1 - x0, y1 - y0) : Rect::null();
}

void GraphScene::reconcileGroups(const QSet<QString>* only) {
  const bool drag = dragStep();
  QSet<QString> labelled;
  const QString excluded = attaching();
  for (int g = 0; g < groups.size(); ++g) {
    const GraphGroup& group = groups[g];
    if (only && !only->contains(group.id)) continue;
    const Rect bounds = groupBounds(group, excluded);
    if (bounds.isNull()) continue;
    // The margin leaves room for the box's padding and the name above it, which reach past the
    // cards.
    if (!Rect(bounds.minX() - 32, bounds.minY() - 48, bounds.width + 64, bounds.height + 96).intersects(admitted))
      continue;
    // Nodes are keyed by id, so a repeated id would redraw the first one's box.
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
    // Detaching hands over ownership, so the node and its label survive the change of layer.
    if (box->parent() != home) home->addChild(box->detach());
    // Later groups draw over earlier ones, as in `groups`.
    box->setZPosition(g * 1e-4);
    drawGroupLabel(*box, group, bounds);
  }
  for (auto it = groupNodes_.begin(); it != groupNodes_.end();) {
    // A partial pass must leave groups outside `only` alone: they were skipped, not found gone.
    if (labelled.contains(it.key()) || (only && !only->contains(it.key()))) {
      ++it;
      continue;
    }
    it.value()->removeFromParent();
    it = groupNodes_.erase(it);
  }
}

void GraphScene::drawGroupLabel(ShapeNode& box, const GraphGroup& group, const Rect& bounds) {
  const double z = cameraState.zoom;
  QPainterPath rounded;
  rounded.addRoundedRect(QRectF(bounds.minX() - 16, -bounds.maxY() - 16, bounds.width + 32, bounds.height + 36), 20,
                         20);
  box.setPath(rounded);
  const bool accent = group.id == groupDropTarget || group.id == selectedGroup;
  box.setStrokeColor(accent ? Palette::accent() : Palette::muted());
  QColor fill(Qt::white);
  fill.setAlphaF(0.12);
  box.setFillColor(fill);
  box.setLineWidth(1 / z);
  // Relies on the label being the box's first child, as `reconcileGroups` adds it.
  auto* label = static_cast<LabelNode*>(box.children().front().get());
  label->setText(group.name);
  label->setFont(labelFont_);
  label->setColor(Palette::text());
  // Scene y runs upwards, hence the minus. Dividing by zoom keeps the gap at 4 on screen: at zoom
  // 0.5 it is 8 scene units.
  label->setPosition(QPointF(bounds.minX() - 16, -bounds.minY() + 20 + 4 / z));
  label->setScale(1 / z);
}

Rect GraphScene::groupLabelFrame(const GraphGroup& group) const {
  const Rect u = groupBounds(group, QString());
  if (u.isNull()) return Rect::null();
  const double w = QFontMetricsF(labelFont_).horizontalAdvance(group.name);
  const Camera& c = cameraState;
  return Rect(c.x + (u.minX() - 16) * c.zoom, size().height() - c.y - (u.minY() - 20) * c.zoom + 4, w + 12, 20);
}

std::optional<GraphGroup> GraphScene::hitGroup(Point p) const {
  // Backwards, so that where labels overlap the one drawn on top wins.
  for (auto it = groups.crbegin(); it != groups.crend(); ++it)
    if (groupLabelFrame(*it).contains(p)) return *it;
  return std::nullopt;
}

void GraphScene::resetGroupLabels() {
  groupLayer_->removeAllChildren();
  movingGroups_->removeAllChildren();
  // The nodes went with their layers; entries left here would dangle.
  groupNodes_.clear();
}

}  // namespace sylvarin
