#pragma once

#include "graph/graph_item.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <utility>

namespace sylvarin::LayoutPositions {

// Sets "x" and "y" of each id's entry under the layout's "positions",
// keeping the entries' other keys; an id met twice takes its last point.
// An arrangement writes thousands at once: they are merged into the kept
// entries in key order and the object built once, rather than each inserted
// into the sorted object, which moves every later entry along.
void write(QJsonObject& layout, const QList<std::pair<QString, Point>>& moved);

}  // namespace sylvarin::LayoutPositions
