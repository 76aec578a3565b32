#pragma once

#include "cloud/cloud_record.h"
#include "graph/graph_item.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>

#include <optional>

namespace sylvarin {

namespace GraphViewFilter {

// The layout's "collapsed" ids; empty unless it is an array of strings.
QSet<QString> collapsed(const QJsonObject& layout);

// The search terms: the text lowercased, split at white space.
QStringList terms(const QString& search);

// The items the graph shows, in item order. With search terms: the items (of
// `searchVarrow`'s branch, when given) whose lowercased name holds every term,
// the whole branch of each matching varrow, every ancestor and the root; folding
// is ignored. Without: every item none of whose ancestors is folded. Parent
// chains that loop end at the first id met again.
QList<GraphItem> shown(const QList<GraphItem>& items, const QSet<QString>& collapsed, const QString& search,
                       const QString& searchVarrow);

}  // namespace GraphViewFilter

// Where each card's logo is fetched and the version it was last known at.
struct LogoBook {
  QHash<QString, QString> versions;  // item id → version
  QHash<QString, QString> paths;     // item id → percent-encoded request path

  // Entities whose "logo" is true ("/api/clients/<id>/logo", version
  // "logo_version", else the revision), varrows whose "logo" object has a
  // text "version" ("/api/vezivud/<id>/logo") and the root when its logo has
  // one ("/api/vezivud/wendrel/logo"). An id that cannot be one path segment
  // gets no logo; the first of a repeated id wins.
  static LogoBook of(const QList<CloudRecord>& entities, const QList<CloudRecord>& vezivud,
                     const std::optional<QJsonObject>& rootLogo);

  // The ids whose version was added, removed or changed, sorted.
  static QStringList changed(const QHash<QString, QString>& before, const QHash<QString, QString>& after);
};

}  // namespace sylvarin
