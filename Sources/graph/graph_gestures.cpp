/*
 * Finds which items hang below a varrow, and which header a dragged card would drop on. Both
 * answers come only from the lists passed in, and nothing is kept between calls. An id that names
 * no varrow gives an empty set, and a card out of reach gives no target.
 */
#include "graph/graph_gestures.h"

#include <QHash>

#include <algorithm>

namespace sylvarin::GraphGestures {

QSet<QString> branch(const QString& id, const QList<GraphItem>& items) {
  const bool isVarrow = std::any_of(items.begin(), items.end(), [&](const GraphItem& item) {
    return item.id == id && item.kind == GraphItem::Kind::varrow;
  });
  if (!isVarrow) return {};
  // Every item whose parent is in the set joins it, until nothing more does:
  // a walk down a map of children reaches the same set in one pass.
  QHash<QString, QList<QString>> children;
  for (const GraphItem& item : items) children[item.parent].append(item.id);
  QSet<QString> result{id};
  QList<QString> queue{id};
  // Walked by index because the loop appends to the queue, which would invalidate an iterator.
  for (qsizetype i = 0; i < queue.size(); ++i) {
    const auto it = children.constFind(queue[i]);
    if (it == children.constEnd()) continue;
    for (const QString& child : *it) {
      // Ends the walk when parents form a loop, since no id is queued twice.
      if (result.contains(child)) continue;
      result.insert(child);
      queue.append(child);
    }
  }
  return result;
}

std::optional<QString> varrowTarget(const Rect& card, const QList<std::pair<QString, Rect>>& headers) {
  struct Candidate {
    double gap;
    double centre;
    const QString* id;
  };
  QList<Candidate> candidates;
  for (const auto& [id, h] : headers) {
    const double gapX = std::max({0.0, h.minX() - card.maxX(), card.minX() - h.maxX()});
    const double gapY = std::max({0.0, h.minY() - card.maxY(), card.minY() - h.maxY()});
    // Squared like the radius: gaps of 30 and 40 give 2500, within 5184, but 60 and 60 give 7200
    // and miss.
    const double g = gapX * gapX + gapY * gapY;
    if (!(g <= dropRadius * dropRadius)) continue;
    const double dx = card.midX() - h.midX(), dy = card.midY() - h.midY();
    candidates.append({g, dx * dx + dy * dy, &id});
  }
  if (candidates.isEmpty()) return std::nullopt;
  // Headers overlapping the card tie at gap 0, so the centre distance decides.
  const auto best = std::min_element(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.gap != b.gap) return a.gap < b.gap;
    if (a.centre != b.centre) return a.centre < b.centre;
    return *a.id < *b.id;
  });
  return *best->id;
}

}  // namespace sylvarin::GraphGestures
