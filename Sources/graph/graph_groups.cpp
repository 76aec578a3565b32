/*
 * Turns the workspace records and the layout's settings into labelled groups of entity cards. The
 * layout's "group_by" first yields candidates by country, connections or stage, then each varrow
 * may add one entity group of its own. Candidates carry ids only; their frames come last, from the
 * shown cards, and a candidate without a shown member is dropped. Intermediate lists point into
 * the caller's records, so those must stay unchanged until the call returns.
 */
#include "graph/graph_groups.h"

#include <QHash>
#include <QJsonArray>
#include <QLocale>
#include <QSet>

#include <algorithm>
#include <optional>

namespace sylvarin::GraphGroups {

namespace {

// A group before its frame is known.
struct Candidate {
  QString id;
  QString name;
  QSet<QString> members;
};

const QString prospects = QStringLiteral("prospects");

// The entity group's members when every one is text; else none.
QList<QString> memberIds(const CloudRecord& group) {
  const QJsonValue value = group.fields.value(QStringLiteral("members"));
  if (!value.isArray()) return {};
  QList<QString> out;
  for (const QJsonValue& member : value.toArray()) {
    if (!member.isString()) return {};
    out.append(member.toString());
  }
  return out;
}

// A time that is missing or not a number counts as 0, so such a group sorts ahead of one with a
// positive time.
double createdAt(const CloudRecord& record) {
  const QJsonValue value = record.fields.value(QStringLiteral("created_at"));
  return value.isDouble() ? value.toDouble() : 0;
}

// "group_defaults" counts only when every value is text.
QJsonObject textDefaults(const QJsonObject& layout) {
  const QJsonValue value = layout.value(QStringLiteral("group_defaults"));
  if (!value.isObject()) return {};
  const QJsonObject object = value.toObject();
  for (auto it = object.begin(); it != object.end(); ++it)
    if (!it.value().isString()) return {};
  return object;
}

// Entities with an empty stage share one group with those whose stage is literally "prospects".
QString stageOf(const CloudRecord& entity) {
  const QString stage = entity[QStringLiteral("stage")];
  return stage.isEmpty() ? prospects : stage;
}

// Records grouped by a key, in the order each key first appears.
template <typename KeyOf>
QList<std::pair<QString, QList<const CloudRecord*>>> groupedBy(const QList<CloudRecord>& records, KeyOf keyOf) {
  QList<std::pair<QString, QList<const CloudRecord*>>> out;
  // Holds each key's position in `out` rather than a pointer, because `out` may move its entries
  // as it grows.
  QHash<QString, qsizetype> where;
  for (const CloudRecord& record : records) {
    const std::optional<QString> key = keyOf(record);
    // A record without a key joins no group.
    if (!key) continue;
    auto it = where.find(*key);
    if (it == where.end()) {
      it = where.insert(*key, out.size());
      out.append({*key, {}});
    }
    out[*it].second.append(&record);
  }
  return out;
}

}  // namespace

// Union-find over text ids: each id starts as its own root, each connection joins two roots, and a
// last pass looks up every id's root.
QHash<QString, QString> connectedRepresentatives(const QList<QString>& ids, const QList<CloudRecord>& connections) {
  QHash<QString, QString> parent;
  parent.reserve(ids.size());
  for (const QString& id : ids) parent.insert(id, id);
  // Links always point from a larger id to a smaller one, so the walk ends at
  // the component's smallest id; shortening the path on the way changes no
  // answer.
  auto find = [&](const QString& start) {
    QString root = start;
    while (true) {
      const QString& next = parent[root];
      if (next == root) break;
      root = next;
    }
    QString at = start;
    while (at != root) {
      QString next = parent[at];
      // Points each id on the walked path straight at the root, so later walks from it are short.
      parent[at] = root;
      at = std::move(next);
    }
    return root;
  };
  for (const CloudRecord& connection : connections) {
    const QString source = connection[QStringLiteral("source_id")];
    const QString target = connection[QStringLiteral("target_id")];
    // Besides skipping connections to unlisted ids, this keeps `find` from adding entries, since
    // `parent[...]` inserts a key it lacks.
    if (!parent.contains(source) || !parent.contains(target)) continue;
    const QString a = find(source);
    const QString b = find(target);
    if (a == b) continue;
    // The smaller root becomes the parent. Joining c with b and then b with a gives c → b → a, so
    // all three answer a.
    if (a < b)
      parent[b] = a;
    else
      parent[a] = b;
  }
  QHash<QString, QString> out;
  out.reserve(parent.size());
  // `find` may rewrite values while this loop runs, but each key it touches exists already, so
  // nothing is inserted and the iterator stays valid.
  for (auto it = parent.begin(); it != parent.end(); ++it) out.insert(it.key(), find(it.key()));
  return out;
}

QString countryName(const QString& code) {
  const QLocale::Territory territory = QLocale::codeToTerritory(code);
  // Qt answers AnyTerritory for a code it does not know.
  if (territory == QLocale::AnyTerritory) return code;
  return QLocale::territoryToString(territory);
}

// Lowers the whole text first, then raises the first character after each run of white space.
// Punctuation uses up the word start, so "(new lead)" gives "(new Lead)".
QString capitalizedWords(const QString& text) {
  const QString lower = text.toLower();
  QString out;
  out.reserve(lower.size());
  bool wordStart = true;
  for (qsizetype i = 0; i < lower.size();) {
    // Reads a surrogate pair as one character, so that changing case never splits it; a lone
    // surrogate passes as a single unit.
    const char32_t c = lower.at(i).isHighSurrogate() && i + 1 < lower.size() && lower.at(i + 1).isLowSurrogate()
                           ? QChar::surrogateToUcs4(lower.at(i), lower.at(i + 1))
                           : char32_t(lower.at(i).unicode());
    const qsizetype width = QChar::requiresSurrogates(c) ? 2 : 1;
    const QString piece = lower.mid(i, width);
    if (QChar::isSpace(c)) {
      out.append(piece);
      wordStart = true;
    } else if (wordStart) {
      // Upper-cased as a string because the result can be longer: "ß" becomes "SS". The index
      // therefore moves on by the width read, not the length written.
      out.append(piece.toUpper());
      wordStart = false;
    } else {
      out.append(piece);
    }
    i += width;
  }
  return out;
}

QList<GraphGroup> groups(const Records& records, const QList<GraphItem>& shown) {
  // With "none", or a value matching no branch below, only the overrides can produce groups.
  const QJsonValue groupByValue = records.layout.value(QStringLiteral("group_by"));
  const QString groupBy = groupByValue.isString() ? groupByValue.toString() : QStringLiteral("none");
  const QJsonValue overridesValue = records.layout.value(QStringLiteral("group_overrides"));
  const QJsonObject overrides = overridesValue.isObject() ? overridesValue.toObject() : QJsonObject();
  const QJsonObject defaults = textDefaults(records.layout);

  QList<const CloudRecord*> sortedGroups;
  sortedGroups.reserve(records.groups.size());
  for (const CloudRecord& group : records.groups) sortedGroups.append(&group);
  // Oldest first, then by id. The fallback to a varrow's first group further down relies on this
  // order.
  std::stable_sort(sortedGroups.begin(), sortedGroups.end(), [](const CloudRecord* a, const CloudRecord* b) {
    const double ca = createdAt(*a), cb = createdAt(*b);
    if (ca != cb) return ca < cb;
    return a->id() < b->id();
  });

  // Reading a field builds a string: read each entity's id once.
  QList<QString> entityIds;
  entityIds.reserve(records.entities.size());
  for (const CloudRecord& entity : records.entities) entityIds.append(entity.id());
  // The pointer's distance from the list's start is the entity's index, so it must point into
  // `records.entities` itself, not at a copy.
  auto idOf = [&](const CloudRecord* entity) { return entityIds[entity - records.entities.constData()]; };
  auto idsOf = [&](const QList<const CloudRecord*>& members) {
    QSet<QString> out;
    out.reserve(members.size());
    for (const CloudRecord* member : members) out.insert(idOf(member));
    return out;
  };

  QList<Candidate> candidates;

  if (groupBy == u"country") {
    const auto byKey = groupedBy(records.entities, [&](const CloudRecord& entity) -> std::optional<QString> {
      const QString country = entity[QStringLiteral("country")];
      const QString varrow = entity[QStringLiteral("varrow")];
      // An override takes the varrow's entities out of the country groups just by being present,
      // even if it names no usable group.
      if (country.isEmpty() || varrow.isEmpty() || overrides.contains(varrow)) return std::nullopt;
      // Grouped within each varrow: country "DE" under varrow "v1" gives the id "country:v1:DE"
      // and the label "Germany".
      return varrow + u':' + country;
    });
    for (const auto& [key, members] : byKey) {
      candidates.append({QStringLiteral("country:") + key, countryName((*members.first())[QStringLiteral("country")]),
                         idsOf(members)});
    }
  } else if (groupBy == u"connections") {
    QList<QString> ids;
    ids.reserve(records.entities.size());
    QSet<QString> seen;
    seen.reserve(records.entities.size());
    QList<const CloudRecord*> distinct;
    for (qsizetype i = 0; i < records.entities.size(); ++i) {
      // `connectedRepresentatives` ignores repeats too, but here they would also inflate the count
      // in the label.
      if (seen.contains(entityIds[i])) continue;  // a repeated id counts once
      seen.insert(entityIds[i]);
      ids.append(entityIds[i]);
      distinct.append(&records.entities[i]);
    }
    const QHash<QString, QString> representative = connectedRepresentatives(ids, records.connections);
    QList<std::pair<QString, QList<const CloudRecord*>>> components;
    QHash<QString, qsizetype> where;
    for (const CloudRecord* entity : distinct) {
      const QString key = representative.value(idOf(entity));
      auto it = where.find(key);
      if (it == where.end()) {
        it = where.insert(key, components.size());
        components.append({key, {}});
      }
      components[*it].second.append(entity);
    }
    for (const auto& [key, members] : components) {
      // An entity connected to no other listed one forms no group.
      if (members.size() < 2) continue;
      // Named after the component's smallest id, so the group's id does not depend on the order of
      // the connections.
      candidates.append({QStringLiteral("related-") + key, QString::number(members.size()) + QStringLiteral(" related"),
                         idsOf(members)});
    }
  } else if (groupBy == u"stage") {
    const auto byStage = groupedBy(records.entities, [](const CloudRecord& e) -> std::optional<QString> {
      return stageOf(e);
    });
    // The id keeps the stage as stored and only the label is recased, so "Won" and "won" stay two
    // groups, both labelled "Won".
    for (const auto& [stage, members] : byStage)
      candidates.append({QStringLiteral("stage:") + stage, capitalizedWords(stage), idsOf(members)});
  }

  // Each varrow's entities, read in one pass over the entities the first
  // time a varrow has a group to fill (a pass per varrow read every entity's
  // field once for each of them).
  std::optional<QHash<QString, QSet<QString>>> idsByVarrow;
  auto entitiesOf = [&](const QString& v) -> const QSet<QString>& {
    if (!idsByVarrow) {
      idsByVarrow.emplace();
      for (qsizetype i = 0; i < records.entities.size(); ++i)
        (*idsByVarrow)[records.entities[i][QStringLiteral("varrow")]].insert(entityIds[i]);
    }
    // Static because the function returns a reference, which must outlive the call when a varrow
    // has no entities.
    static const QSet<QString> none;
    const auto found = idsByVarrow->constFind(v);
    return found == idsByVarrow->constEnd() ? none : *found;
  };

  for (const CloudRecord& varrow : records.vezivud) {
    const QString v = varrow.id();
    QList<const CloudRecord*> own;
    for (const CloudRecord* group : sortedGroups)
      if ((*group)[QStringLiteral("varrow_id")] == v) own.append(group);
    // Searches only this varrow's groups, so an id belonging to another varrow's group finds
    // nothing.
    auto named = [&](const QJsonValue& value) -> const CloudRecord* {
      if (!value.isString()) return nullptr;
      for (const CloudRecord* group : own)
        if (group->id() == value.toString()) return group;
      return nullptr;
    };
    const CloudRecord* chosen = nullptr;
    // An override applies under every "group_by" value. One that names no group of this varrow
    // leaves it without a group, with no fallback to the default.
    if (overrides.contains(v)) {
      chosen = named(overrides.value(v));
    } else if (groupBy == u"groups" && !own.isEmpty()) {
      // The default counts only if it names one of the varrow's own groups; otherwise the earliest
      // made is taken.
      chosen = named(defaults.value(v));
      if (!chosen) chosen = own.first();
    }
    if (!chosen) continue;
    const QSet<QString>& ofVarrow = entitiesOf(v);
    QSet<QString> members;
    // Keeps only members that are entities of this varrow, dropping ids of deleted or moved ones.
    for (const QString& member : memberIds(*chosen))
      if (ofVarrow.contains(member)) members.insert(member);
    candidates.append({QStringLiteral("criterion:") + chosen->id(), chosen->name(), members});
  }

  // The shown entity cards by id; the first card of a repeated id wins.
  QHash<QString, Rect> shownFrames;
  for (const GraphItem& item : shown) {
    if (item.kind != GraphItem::Kind::entity || shownFrames.contains(item.id)) continue;
    shownFrames.insert(item.id, item.frame);
  }

  // Each candidate's frame from its shown members, found through the members
  // rather than by testing every shown card against every candidate.
  QList<std::optional<Rect>> frames(candidates.size());
  for (qsizetype c = 0; c < candidates.size(); ++c) {
    for (const QString& member : candidates[c].members) {
      const auto it = shownFrames.constFind(member);
      // A member that is not shown adds nothing to the frame but stays in the group's `members`.
      if (it == shownFrames.constEnd()) continue;
      frames[c] = frames[c] ? frames[c]->united(*it) : Rect::null().united(*it);
    }
  }
  QList<GraphGroup> out;
  for (qsizetype c = 0; c < candidates.size(); ++c) {
    if (!frames[c]) continue;
    // Its strings and set are moved out, so a candidate must not be read after this loop.
    Candidate& candidate = candidates[c];
    out.append(GraphGroup{std::move(candidate.id), std::move(candidate.name), std::move(candidate.members), *frames[c]});
  }
  // Plain text order puts "country:" before "criterion:", "related-" and "stage:"; equal ids keep
  // their candidate order.
  std::stable_sort(out.begin(), out.end(), [](const GraphGroup& a, const GraphGroup& b) { return a.id < b.id; });
  return out;
}

}  // namespace sylvarin::GraphGroups
