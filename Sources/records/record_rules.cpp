/*
 * Derives the text, sizes and lists that record views show from records, JSON values and
 * snapshots, without changing its inputs. The functions on connections build on each other:
 * candidates uses connectionsOf and otherEntity to leave out entities already linked, and
 * varrowName to widen the text it searches. component follows the same source_id and target_id
 * pairs to any distance, and parentMap builds a map of the shape ancestors climbs.
 */
#include "records/record_rules.h"

#include "cloud/json_integer.h"

#include <QCollator>
#include <QLocale>
#include <QRegularExpression>

#include <algorithm>

namespace sylvarin::RecordRules {

QSizeF sheetSize(std::optional<QSizeF> content) {
  if (!content) return {1080, 784};
  // Width is only capped and height only floored: content of 1400 × 900 gives 1080 × 864, while
  // 1000 × 500 gives 964 × 540, taller than the window's content.
  return {std::min(content->width() - 36, 1080.0), std::max(content->height() - 36, 540.0)};
}

std::optional<QUrl> webLink(const QString& text) {
  if (text.isEmpty()) return std::nullopt;
  const QUrl url(text, QUrl::StrictMode);
  if (!url.isValid()) return std::nullopt;
  const QString scheme = url.scheme();
  if (scheme != QStringLiteral("http") && scheme != QStringLiteral("https")) return std::nullopt;
  if (!url.userName().isEmpty() || !url.password().isEmpty() || url.host().isEmpty()) return std::nullopt;
  // "https://@host" carries an empty user part that the parser keeps.
  if (!url.userInfo().isEmpty() || url.authority().contains(u'@')) return std::nullopt;
  return url;
}

QString followupStatus(const QJsonValue& status) {
  static const QHash<QString, QString> shown{
      {QStringLiteral("paused"), QStringLiteral("Paused")},
      {QStringLiteral("awaiting"), QStringLiteral("Awaiting reply")},
      {QStringLiteral("replied"), QStringLiteral("Replied")},
      {QStringLiteral("closed"), QStringLiteral("Closed")},
      {QStringLiteral("final_wait"), QStringLiteral("Waiting after follow-up 2")},
      {QStringLiteral("unresponsive"), QStringLiteral("Unresponsive")}};
  if (!status.isString()) return QStringLiteral("Not set");
  return shown.value(status.toString(), QStringLiteral("Not set"));
}

std::optional<QString> dueLine(const QJsonObject& followup) {
  const QJsonValue due = followup.value(QStringLiteral("due_on"));
  if (!due.isString() || due.toString().isEmpty()) return std::nullopt;
  const std::optional<qint64> number = jsonInteger(followup.value(QStringLiteral("number")));
  if (number && *number >= 1) {
    return QStringLiteral("Follow-up ") + QString::number(*number) + QStringLiteral(" due ") + due.toString();
  }
  return QStringLiteral("Reply window ends ") + due.toString();
}

// A missing key yields an undefined value and so an empty object, which lets callers look up
// members without checking first.
QJsonObject objectMember(const QJsonObject& object, const QString& key) {
  const QJsonValue value = object.value(key);
  return value.isObject() ? value.toObject() : QJsonObject();
}

QList<std::pair<QString, QString>> outreachRows(const QJsonObject& followup) {
  // The display order comes from this list, because QJsonObject keeps its members sorted by key.
  static const QList<std::pair<QString, QString>> members{
      {QStringLiteral("reason"), QStringLiteral("Reason")},
      {QStringLiteral("initial_on"), QStringLiteral("Initial letter sent")},
      {QStringLiteral("first_on"), QStringLiteral("Follow-up 1 sent")},
      {QStringLiteral("second_on"), QStringLiteral("Follow-up 2 sent")},
      {QStringLiteral("reply_on"), QStringLiteral("Reply received")}};
  const QJsonObject outreach = objectMember(followup, QStringLiteral("outreach"));
  QList<std::pair<QString, QString>> rows;
  for (const auto& [key, label] : members) {
    const QJsonValue value = outreach.value(key);
    if (value.isString() && !value.toString().isEmpty()) rows.append({label, value.toString()});
  }
  return rows;
}

QString capitaliseWords(const QString& text) {
  QString out = text.toLower();
  bool start = true;
  // The first letter or digit after any other character starts a word, so "e-MAIL" becomes
  // "E-Mail". A digit uses up the start: "3RD call" becomes "3rd Call".
  for (QChar& c : out) {
    if (c.isLetterOrNumber()) {
      if (start) c = c.toUpper();
      start = false;
    } else {
      start = true;
    }
  }
  return out;
}

QString communicationHeader(const CloudRecord& entry) {
  return entry[QStringLiteral("happened_on")] + QStringLiteral(" \u00b7 ") + capitaliseWords(entry[QStringLiteral("channel")]);
}

// Expects a connection that touches `entity`; for any other it returns source_id. A connection
// from an entity to itself returns that same entity.
QString otherEntity(const CloudRecord& connection, const QString& entity) {
  return connection[QStringLiteral("source_id")] == entity ? connection[QStringLiteral("target_id")]
                                                            : connection[QStringLiteral("source_id")];
}

QList<CloudRecord> connectionsOf(const QList<CloudRecord>& rows, const QString& entity) {
  QList<CloudRecord> mine;
  for (const CloudRecord& row : rows) {
    // One test covers both ends, so a connection from the entity to itself is listed once.
    if (row[QStringLiteral("source_id")] == entity || row[QStringLiteral("target_id")] == entity) mine.append(row);
  }
  return mine;
}

QString varrowName(const CloudRecord& entity, const QList<CloudRecord>& varrows) {
  const QString id = entity[QStringLiteral("varrow")];
  for (const CloudRecord& varrow : varrows) {
    if (varrow.id() == id) return varrow.name();
  }
  // An id without a matching row is shown as it stands; among duplicates the first row wins.
  return id;
}

QList<CloudRecord> candidates(const QList<CloudRecord>& entities, const QList<CloudRecord>& varrows,
                              const QList<CloudRecord>& rows, const QString& entity, const QString& query) {
  QSet<QString> linked;
  // Only direct connections are excluded; an entity reached through a third one stays a candidate.
  for (const CloudRecord& row : connectionsOf(rows, entity)) linked.insert(otherEntity(row, entity));
  static const QRegularExpression whitespace(QStringLiteral("\\s+"));
  // An empty or blank query leaves no terms, and all_of over none is true, so every entity not yet
  // linked is kept.
  const QStringList terms = query.toLower().split(whitespace, Qt::SkipEmptyParts);
  QList<CloudRecord> kept;
  for (const CloudRecord& candidate : entities) {
    const QString id = candidate.id();
    if (id == entity || linked.contains(id)) continue;
    // Terms may match in either name and in any order: "north acme" finds "Acme" in varrow
    // "North". The space stops a term from matching across the join.
    const QString haystack = (candidate.name() + u' ' + varrowName(candidate, varrows)).toLower();
    if (std::all_of(terms.begin(), terms.end(), [&](const QString& t) { return haystack.contains(t); })) {
      kept.append(candidate);
    }
  }
  // The C locale's collator compares plain code units (no numbers, no case
  // folding); a machine without a locale sorts as English does.
  QLocale locale;
  if (locale.language() == QLocale::C) locale = QLocale(QLocale::English, QLocale::UnitedStates);
  QCollator collator{locale};
  // Digits compare as numbers, so "Item 2" sorts before "Item 10".
  collator.setNumericMode(true);
  collator.setCaseSensitivity(Qt::CaseInsensitive);
  // Each name's sort key is made once, not once per comparison.
  QList<std::pair<QCollatorSortKey, qsizetype>> keys;
  keys.reserve(kept.size());
  for (qsizetype i = 0; i < kept.size(); ++i) keys.append({collator.sortKey(kept[i].name()), i});
  // Each key carries its index into `kept`, so `kept` must not change until the records are copied
  // out below. Equal names stay in the order of `entities`.
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first.compare(b.first) < 0; });
  QList<CloudRecord> sorted;
  sorted.reserve(kept.size());
  for (const auto& key : keys) sorted.append(kept[key.second]);
  return sorted;
}

QSet<QString> component(const QList<CloudRecord>& rows, const QString& entity) {
  // A breadth-first walk over an adjacency map: the same set as repeated
  // passes until nothing is added, in one pass over the rows.
  QHash<QString, QList<QString>> neighbours;
  for (const CloudRecord& row : rows) {
    const QString a = row[QStringLiteral("source_id")];
    const QString b = row[QStringLiteral("target_id")];
    // Connections count in both directions, so each end lists the other.
    neighbours[a].append(b);
    neighbours[b].append(a);
  }
  // The entity belongs to its own component, even when no row mentions it.
  QSet<QString> group{entity};
  QList<QString> queue{entity};
  // The queue grows inside the loop, so it is walked by index; an append could invalidate
  // iterators. Rows A–B and B–C, started from A, give A, B and C.
  for (qsizetype i = 0; i < queue.size(); ++i) {
    const auto found = neighbours.constFind(queue[i]);
    if (found == neighbours.constEnd()) continue;
    for (const QString& next : *found) {
      if (!group.contains(next)) {
        group.insert(next);
        queue.append(next);
      }
    }
  }
  return group;
}

QSet<QString> ancestors(const QSet<QString>& members, const QHash<QString, QString>& parents) {
  QSet<QString> found;
  for (const QString& member : members) {
    QString id = parents.value(member);
    // `found` also marks what has been climbed: an id already in it ends the climb, since its own
    // ancestors were followed then, and this also stops a cycle of parents. With a under b under
    // c, members a and b give b and c; a member is included only when it is itself an ancestor.
    while (!id.isEmpty() && !found.contains(id)) {
      found.insert(id);
      const auto next = parents.constFind(id);
      if (next == parents.constEnd()) break;
      id = *next;
    }
  }
  return found;
}

QHash<QString, QString> parentMap(const WorkspaceSnapshot& workspace) {
  QHash<QString, QString> parents;
  // A repeated id keeps the parent of its last item; an empty parent ends the climb in ancestors.
  for (const GraphItem& item : workspace.graphItems()) parents.insert(item.id, item.parent);
  return parents;
}

}  // namespace sylvarin::RecordRules
