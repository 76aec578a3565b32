#pragma once

#include "graph/graph_item.h"

#include <QHash>
#include <QList>
#include <QString>

#include <optional>

namespace sylvarin::CompactLayout {

struct Result {
  QHash<QString, Point> positions;  // new card origins by item id
  Camera camera;
};

// Keeps the root and the varrow cards where they are and packs each varrow's
// entities in rows under its card (in sections by group when `groups` is
// given), each row steered clear of the cards, the headers' footprints at
// every zoom and the rows placed before it.
Result arrange(const QList<GraphItem>& items, Size size, const std::optional<QList<GraphGroup>>& groups);

// Places the root and the varrows first (one shelf-packed slot per varrow,
// sized for its entities), then arranges the moved items.
Result organize(const QList<GraphItem>& items, Size size, const std::optional<QList<GraphGroup>>& groups);

}  // namespace sylvarin::CompactLayout
