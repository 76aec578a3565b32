#include "cloud/workspace_snapshot.h"

#include "graph/graph_groups.h"
#include "graph/header_metrics.h"

#include <QHash>
#include <QSet>
#include <QStringList>

#include <cmath>

namespace sylvarin {

namespace {

const QString prospects = QStringLiteral("prospects");

// A lane's entities stand in three columns 190 apart, 170 wide: the grid
// spans 550, and a lane's first slot sits under its varrow's origin. Lanes
// one column pitch wider apart than that keep the gap between columns
// between neighbouring lanes too; nearer, their cards overlap.
constexpr double columnPitch = 190;
constexpr double lanePitch = 3 * columnPitch;

// The saved positions by id, those whose coordinates are finite numbers
// (the others keep their slots), or nothing at all when any entry is not an
// object. Read in one pass: looking each id up in the object again costs a
// search of thousands of keys per card.
std::optional<QHash<QString, Point>> savedPositions(const QJsonObject& layout) {
  const QJsonValue positions = layout.value(QStringLiteral("positions"));
  if (!positions.isObject()) return std::nullopt;
  const QJsonObject object = positions.toObject();
  QHash<QString, Point> out;
  out.reserve(object.size());
  for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
    const QJsonValue value = it.value();
    if (!value.isObject()) return std::nullopt;
    const QJsonObject entry = value.toObject();
    const auto x = WorkspaceSnapshot::coordinate(entry.value(u"x"));
    const auto y = WorkspaceSnapshot::coordinate(entry.value(u"y"));
    if (x && y && std::isfinite(*x) && std::isfinite(*y)) out.insert(it.key(), Point{*x, *y});
  }
  return out;
}

Point point(const std::optional<QHash<QString, Point>>& positions, const QString& id, Point fallback) {
  if (!positions) return fallback;
  return positions->value(id, fallback);
}

std::optional<QJsonObject> objectField(const QJsonObject& fields, const QString& key) {
  const QJsonValue value = fields.value(key);
  if (!value.isObject()) return std::nullopt;
  return value.toObject();
}

QString versionOf(const std::optional<QJsonObject>& logo) {
  if (!logo) return {};
  const QJsonValue version = logo->value(QStringLiteral("version"));
  return version.isString() ? version.toString() : QString();
}

// An integral JSON number within the range a double holds exactly.
std::optional<qint64> integerValue(const QJsonValue& value) {
  if (!value.isDouble()) return std::nullopt;
  const double d = value.toDouble();
  constexpr double limit = 9007199254740992.0;  // 2^53
  if (!std::isfinite(d) || std::floor(d) != d || std::fabs(d) > limit) return std::nullopt;
  return value.toInteger();
}

}  // namespace

std::optional<double> WorkspaceSnapshot::coordinate(const std::optional<QJsonValue>& value) {
  if (!value || !value->isDouble()) return std::nullopt;
  return value->toDouble();
}

QList<GraphItem> WorkspaceSnapshot::graphItems() const {
  const std::optional<QHash<QString, Point>> positions = savedPositions(layout);
  QList<GraphItem> items;
  items.reserve(1 + vezivud.size() + entities.size());

  {
    const HeaderSizes sizes = HeaderMetrics::sizes(businessName, true, rootLogo);
    items.append(GraphItem{rootId, businessName, QString(), GraphItem::Kind::root,
                           Rect(point(positions, rootId, {440, 70}), sizes.card), versionOf(rootLogo), sizes.caption,
                           prospects});
  }

  // First varrow card of each id: the anchor of its entities' grid.
  QHash<QString, Point> anchors;
  for (qsizetype i = 0; i < vezivud.size(); ++i) {
    const CloudRecord& record = vezivud[i];
    const QString parentId = record[QStringLiteral("parent_id")];
    const std::optional<QJsonObject> logo = objectField(record.fields, QStringLiteral("logo"));
    const HeaderSizes sizes = HeaderMetrics::sizes(record.name(), false, logo);
    const Point origin = point(positions, record.id(), {lanePitch * double(i), 400});
    items.append(GraphItem{record.id(), record.name(), parentId.isEmpty() ? rootId : parentId,
                           GraphItem::Kind::varrow, Rect(origin, sizes.card), versionOf(logo), sizes.caption,
                           prospects});
    // Entities without a varrow, or of the root, sit in the free grid even if
    // a record carries such an id.
    const QString id = record.id();
    if (!id.isEmpty() && id != rootId && !anchors.contains(id)) anchors.insert(id, origin);
  }

  // Entities of no varrow card (none named, the root, or one since deleted)
  // share one lane of their own right of the rightmost varrow: anchored at
  // one point in the first lane's column they hid its own cards.
  Point freeLane{0, 800};
  bool anyVarrow = false;
  for (const GraphItem& item : items) {
    if (item.kind != GraphItem::Kind::varrow) continue;
    if (!anyVarrow || item.frame.minX() + lanePitch > freeLane.x) freeLane = {item.frame.minX() + lanePitch, item.frame.minY()};
    anyVarrow = true;
  }
  QHash<QString, int> counters;
  int freeCount = 0;
  for (const CloudRecord& record : entities) {
    const QString v = record[QStringLiteral("varrow")];
    const auto found = anchors.constFind(v);
    const bool own = found != anchors.constEnd();
    const int n = own ? counters.value(v, 0) : freeCount++;
    if (own) counters.insert(v, n + 1);
    const Point anchor = own ? *found : freeLane;
    const Point slot{anchor.x + columnPitch * (n % 3), anchor.y + 100 + 170.0 * (n / 3)};

    QString logoVersion = record[QStringLiteral("logo_version")];
    if (logoVersion.isEmpty()) {
      const std::optional<qint64> revision = integerValue(record.fields.value(QStringLiteral("revision")));
      logoVersion = revision ? QString::number(*revision) : QStringLiteral("0");
    }
    const QString stage = record[QStringLiteral("stage")];
    items.append(GraphItem{record.id(), record.name(), v, GraphItem::Kind::entity,
                           Rect(point(positions, record.id(), slot), Size{170, 140}), logoVersion, std::nullopt,
                           stage.isEmpty() ? prospects : stage});
  }
  return items;
}

QList<GraphGroup> WorkspaceSnapshot::graphGroups(const QList<GraphItem>& shown) const {
  return GraphGroups::groups({vezivud, entities, groups, connections, layout}, shown);
}

QString WorkspaceSnapshot::varrowPath(const QString& id) const {
  auto find = [this](const QString& wanted) -> const CloudRecord* {
    for (const CloudRecord& varrow : vezivud)
      if (varrow.id() == wanted) return &varrow;
    return nullptr;
  };
  QStringList names;
  QSet<QString> visited;
  QString at = id;
  while (!visited.contains(at)) {
    const CloudRecord* varrow = find(at);
    if (!varrow) break;
    visited.insert(at);
    names.prepend(varrow->name());
    at = (*varrow)[QStringLiteral("parent_id")];
  }
  return names.join(QStringLiteral(" / "));
}

}  // namespace sylvarin
