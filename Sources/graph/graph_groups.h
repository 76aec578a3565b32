#pragma once

#include "cloud/cloud_record.h"
#include "graph/graph_item.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>

namespace sylvarin::GraphGroups {

// The workspace records the grouping reads. Held by reference: the caller's
// lists outlive the call.
struct Records {
  const QList<CloudRecord>& vezivud;
  const QList<CloudRecord>& entities;
  const QList<CloudRecord>& groups;
  const QList<CloudRecord>& connections;
  const QJsonObject& layout;
};

// The labelled groups of entity cards, sorted by id: by country, connections
// or stage (the layout's "group_by"), and one entity group per varrow chosen by
// "group_overrides", else "group_defaults" under "groups", else the earliest
// made. A group is kept only when one of the `shown` entity cards is a member;
// its frame is the union of those cards' frames.
QList<GraphGroup> groups(const Records& records, const QList<GraphItem>& shown);

// The smallest id (text order) of each id's component, the components being
// joined by the connections' "source_id" and "target_id" wherever both name one
// of `ids`. A repeated id counts once.
QHash<QString, QString> connectedRepresentatives(const QList<QString>& ids, const QList<CloudRecord>& connections);

// Qt's English name of a region code ("DE" gives "Germany"), else the code.
QString countryName(const QString& code);

// Each whitespace-delimited word with an upper-case first letter and the rest
// lower case: "closed-won" gives "Closed-won".
QString capitalizedWords(const QString& text);

}  // namespace sylvarin::GraphGroups
