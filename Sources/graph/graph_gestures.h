#pragma once

#include "graph/graph_item.h"

#include <QList>
#include <QSet>
#include <QString>

#include <optional>
#include <utility>

namespace sylvarin::GraphGestures {

// The varrow `id` with every item below it at any depth; empty when `id` is
// not a varrow among `items`.
QSet<QString> branch(const QString& id, const QList<GraphItem>& items);

// The header a dragged card would drop onto: among the headers within a gap of
// 72, the nearest by gap, then by centre distance, then by id.
inline constexpr double dropRadius = 72;
std::optional<QString> varrowTarget(const Rect& card, const QList<std::pair<QString, Rect>>& headers);

}  // namespace sylvarin::GraphGestures
