#pragma once

#include "cloud/cloud_record.h"
#include "graph/graph_item.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <optional>

namespace sylvarin {

// The loaded workspace as one value.
struct WorkspaceSnapshot {
  QString businessName = QStringLiteral("Sylvarin");
  // The varrow records. The field keeps the service's own name: the service
  // calls its varrow tree "vezivud" (as in its X-Vezivud-Account header).
  QList<CloudRecord> vezivud;
  QList<CloudRecord> entities;
  QJsonObject layout;  // the local arrangement body
  qint64 layoutRevision = 0;
  std::optional<QJsonObject> rootLogo;
  QList<CloudRecord> groups;
  QList<CloudRecord> connections;

  // The cards of the whole workspace: the root, then each varrow, then each
  // entity, at its saved position or its default slot. Computed on each call.
  QList<GraphItem> graphItems() const;

  // The labelled groups of the shown entity cards, sorted by id (country,
  // connections or stage by the layout's "group_by", and the entity group each
  // varrow shows).
  QList<GraphGroup> graphGroups(const QList<GraphItem>& shown) const;

  // The names of the varrow and its ancestors, outermost first, joined with
  // " / ", following "parent_id" through the varrow records until an id that
  // names none (the root is none) or one already visited; "" for an id that
  // names no varrow.
  QString varrowPath(const QString& id) const;

  // A JSON number as a double; nothing for any other value (booleans included).
  static std::optional<double> coordinate(const std::optional<QJsonValue>& value);

  static inline const QString rootId = QStringLiteral("wendrel");
};

}  // namespace sylvarin
