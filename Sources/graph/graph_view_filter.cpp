/*
 * Decides which cards the graph shows, and records where each card's logo is fetched and at which
 * version. A search takes precedence over folding: matches pull in their ancestors, and a matching
 * varrow its branch, while without terms a card hides below a folded ancestor. The logo book is
 * built afresh from the records, and two of its version maps can be compared to find the logos
 * that changed.
 */
#include "graph/graph_view_filter.h"

#include "cloud/json_integer.h"
#include "cloud/query_path.h"
#include "graph/graph_gestures.h"

#include <QJsonArray>
#include <QRegularExpression>

namespace sylvarin {

namespace GraphViewFilter {

QSet<QString> collapsed(const QJsonObject& layout) {
  const QJsonValue value = layout.value(QStringLiteral("collapsed"));
  if (!value.isArray()) return {};
  QSet<QString> out;
  for (const QJsonValue& id : value.toArray()) {
    if (!id.isString()) return {};
    out.insert(id.toString());
  }
  return out;
}

QStringList terms(const QString& search) {
  static const QRegularExpression whitespace(QStringLiteral("\\s+"));
  // Blank text gives no terms, so `shown` treats it as no search.
  return search.toLower().split(whitespace, Qt::SkipEmptyParts);
}

QList<GraphItem> shown(const QList<GraphItem>& items, const QSet<QString>& collapsed, const QString& search,
                       const QString& searchVarrow) {
  const QStringList words = terms(search);
  // Nothing searched and nothing folded: every card shows, as it is (the
  // list shared, not each item copied).
  if (words.isEmpty() && collapsed.isEmpty()) return items;
  QHash<QString, QString> parents;
  // The first item of a repeated id sets its parent.
  for (const GraphItem& item : items)
    if (!parents.contains(item.id)) parents.insert(item.id, item.parent);

  // Calls `visit` with each ancestor of `id`, nearest first, until the chain
  // ends, loops, or `visit` returns false.
  auto ancestors = [&](const QString& id, auto&& visit) {
    // Chains are short: a list is searched until one grows long.
    QList<QString> path;
    QSet<QString> met;
    // `met` stays empty while `path` is in use, so its emptiness tells which of the two to search.
    auto seen = [&](const QString& at) { return met.isEmpty() ? path.contains(at) : met.contains(at); };
    QString at = parents.value(id);
    // The starting id is not recorded: in a loop of a and b, the walk from a visits b, then a, and
    // stops on meeting b again.
    while (!at.isEmpty() && !seen(at)) {
      if (met.isEmpty() && path.size() < 32) {
        path.append(at);
      } else {
        // The 33rd ancestor moves the 32 collected so far into the set.
        if (met.isEmpty()) met = QSet<QString>(path.begin(), path.end());
        met.insert(at);
      }
      if (!visit(at)) return;
      at = parents.value(at);
    }
  };

  QList<GraphItem> out;
  if (!words.isEmpty()) {
    // If `searchVarrow` names no varrow the scope is empty, so nothing matches and only the
    // "wendrel" item remains.
    const QSet<QString> scope = searchVarrow.isEmpty() ? QSet<QString>() : GraphGestures::branch(searchVarrow, items);
    QSet<QString> visible;
    for (const GraphItem& item : items) {
      if (!searchVarrow.isEmpty() && !scope.contains(item.id)) continue;
      const QString name = item.name.toLower();
      bool all = true;
      // Terms may stand in any order and inside words: "corp ac" finds "Acme Corp".
      for (const QString& word : words) all = all && name.contains(word);
      if (!all) continue;
      visible.insert(item.id);
      if (item.kind == GraphItem::Kind::varrow) visible.unite(GraphGestures::branch(item.id, items));
    }
    // A copy, because the loop inserts into `visible` and would upset a walk over it.
    const QList<QString> found = visible.values();
    for (const QString& id : found) {
      ancestors(id, [&](const QString& a) {
        visible.insert(a);
        return true;
      });
    }
    visible.insert(QStringLiteral("wendrel"));
    // Picking from `items` keeps their order, and an id in `visible` that no item has adds
    // nothing.
    for (const GraphItem& item : items)
      if (visible.contains(item.id)) out.append(item);
    return out;
  }
  for (const GraphItem& item : items) {
    bool folded = false;
    ancestors(item.id, [&](const QString& a) {
      // Only ancestors are tested, so a folded varrow still shows while the cards below it hide.
      folded = collapsed.contains(a);
      return !folded;
    });
    if (!folded) out.append(item);
  }
  return out;
}

}  // namespace GraphViewFilter

LogoBook LogoBook::of(const QList<CloudRecord>& entities, const QList<CloudRecord>& vezivud,
                      const std::optional<QJsonObject>& rootLogo) {
  LogoBook book;
  // Fills both maps together, so they hold the same ids. The first caller wins, which ranks
  // entities before varrows and varrows before the root.
  auto add = [&](const QString& id, const QString& version, const QString& tree) {
    if (book.versions.contains(id)) return;
    const std::optional<QString> segment = pathSegment(id);
    if (!segment) return;
    book.versions.insert(id, version);
    book.paths.insert(id, QStringLiteral("/api/") + tree + u'/' + *segment + QStringLiteral("/logo"));
  };
  for (const CloudRecord& entity : entities) {
    const QJsonValue logo = entity.fields.value(QStringLiteral("logo"));
    if (!logo.isBool() || !logo.toBool()) continue;
    QString version = entity[QStringLiteral("logo_version")];
    if (version.isEmpty()) {
      // Without a whole-number revision the version is "0".
      version = QString::number(jsonInteger(entity.fields.value(QStringLiteral("revision"))).value_or(0));
    }
    add(entity.id(), version, QStringLiteral("clients"));
  }
  for (const CloudRecord& varrow : vezivud) {
    // A "logo" that is not an object reads as an empty one, so its version is not text and the
    // varrow is skipped.
    const QJsonValue version = varrow.fields.value(QStringLiteral("logo")).toObject().value(QStringLiteral("version"));
    if (version.isString()) add(varrow.id(), version.toString(), QStringLiteral("vezivud"));
  }
  if (rootLogo) {
    const QJsonValue version = rootLogo->value(QStringLiteral("version"));
    if (version.isString()) add(QStringLiteral("wendrel"), version.toString(), QStringLiteral("vezivud"));
  }
  return book;
}

// The first pass finds removed and changed ids, the second added ones, so none is listed twice:
// {a:1, b:1} to {b:2, c:1} gives a, b, c.
QStringList LogoBook::changed(const QHash<QString, QString>& before, const QHash<QString, QString>& after) {
  QStringList out;
  for (auto it = before.begin(); it != before.end(); ++it) {
    const auto now = after.constFind(it.key());
    if (now == after.constEnd() || *now != it.value()) out.append(it.key());
  }
  for (auto it = after.begin(); it != after.end(); ++it)
    if (!before.contains(it.key())) out.append(it.key());
  out.sort();
  return out;
}

}  // namespace sylvarin
