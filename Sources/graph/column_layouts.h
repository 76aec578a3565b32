#pragma once

#include "cloud/cloud_record.h"
#include "graph/graph_item.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

namespace sylvarin::ColumnLayouts {

struct Band {
  QString stage;
  Rect frame;
  friend bool operator==(const Band&, const Band&) = default;
};

struct Result {
  QHash<QString, Point> positions;  // new card origins by item id
  Camera camera;
  QList<Band> bands;
};

// The root on top, one lane per varrow, and the entities of each lane in the
// bands "prospects", "demo" and "active". Entities of a varrow in `collapsed`
// are left out.
Result stages(const QList<GraphItem>& items, Size size, const QSet<QString>& collapsed);

// One band per key of `keys` (entity id to key; the empty key for an entity
// without one, banded last). Bands that do not meet side by side share a row.
// Its band list is always empty.
Result bandedByKey(const QList<GraphItem>& items, const QHash<QString, QString>& keys, Size size);
inline Result countries(const QList<GraphItem>& items, const QHash<QString, QString>& country, Size size) {
  return bandedByKey(items, country, size);
}

// One band per group of entities joined by connections ("related-" and the
// group's smallest id), then one for the unconnected entities.
Result related(const QList<GraphItem>& items, const QList<CloudRecord>& entities,
               const QList<CloudRecord>& connections, Size size);

}  // namespace sylvarin::ColumnLayouts
