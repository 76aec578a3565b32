#pragma once

#include "cloud/cloud_record.h"
#include "cloud/workspace_snapshot.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QSizeF>
#include <QString>
#include <QUrl>

#include <optional>
#include <utility>

namespace sylvarin::RecordRules {

// The entity sheet: at most 1080 wide, at least 540 tall, 36 less than the
// window's content; 1080 × 784 without a window.
QSizeF sheetSize(std::optional<QSizeF> content);

// The address a link may open: http or https, no user name or password (a
// user part can disguise the host: "https://bank.example@other.example").
std::optional<QUrl> webLink(const QString& text);

// Follow-up block of the dossier.
QString followupStatus(const QJsonValue& status);
// "Follow-up N due <day>" for an integer number of at least 1, else "Reply
// window ends <day>"; none when "due_on" is not a non-empty string.
std::optional<QString> dueLine(const QJsonObject& followup);
// (label, value) for each non-empty outreach member, in the fixed order.
QList<std::pair<QString, QString>> outreachRows(const QJsonObject& followup);
// A member of an object when it is an object, else an empty object.
QJsonObject objectMember(const QJsonObject& object, const QString& key);

// Communication rows: "happened_on · Channel".
QString communicationHeader(const CloudRecord& entry);
QString capitaliseWords(const QString& text);

// Related entities.
// The other entity of a connection as seen from `entity`.
QString otherEntity(const CloudRecord& connection, const QString& entity);
// The connections of `entity`, in row order.
QList<CloudRecord> connectionsOf(const QList<CloudRecord>& rows, const QString& entity);
// The entities that may be connected now, sorted stably by name (current
// locale, numeric, case-insensitive).
QList<CloudRecord> candidates(const QList<CloudRecord>& entities, const QList<CloudRecord>& varrows,
                              const QList<CloudRecord>& rows, const QString& entity, const QString& query);
QString varrowName(const CloudRecord& entity, const QList<CloudRecord>& varrows);
// The connected component of `entity` over every row.
QSet<QString> component(const QList<CloudRecord>& rows, const QString& entity);
// Every ancestor of the members, from the item → parent map.
QSet<QString> ancestors(const QSet<QString>& members, const QHash<QString, QString>& parents);
QHash<QString, QString> parentMap(const WorkspaceSnapshot& workspace);

}  // namespace sylvarin::RecordRules
