#include "graph/layout_positions.h"

#include <map>

namespace sylvarin::LayoutPositions {

namespace {

const QString positionsKey = QStringLiteral("positions");

QJsonObject placed(QJsonObject entry, Point at) {
  entry.insert(QStringLiteral("x"), at.x);
  entry.insert(QStringLiteral("y"), at.y);
  return entry;
}

// Below this many, inserting each in place costs less than a rebuild.
constexpr qsizetype fewMoved = 32;

}  // namespace

void write(QJsonObject& layout, const QList<std::pair<QString, Point>>& moved) {
  QJsonObject positions = layout.value(positionsKey).toObject();
  if (moved.size() < fewMoved) {
    for (const auto& [id, at] : moved) positions.insert(id, placed(positions.value(id).toObject(), at));
    layout.insert(positionsKey, positions);
    return;
  }
  std::map<QString, QJsonValue> merged;
  for (auto it = positions.constBegin(); it != positions.constEnd(); ++it)
    merged.emplace_hint(merged.end(), it.key(), it.value());
  for (const auto& [id, at] : moved) {
    QJsonValue& entry = merged[id];
    entry = placed(entry.toObject(), at);
  }
  // In key order each insertion lands at the end.
  QJsonObject rebuilt;
  for (const auto& [id, entry] : merged) rebuilt.insert(id, entry);
  layout.insert(positionsKey, rebuilt);
}

}  // namespace sylvarin::LayoutPositions
