#include "graph/layout_merge.h"

#include <QHash>
#include <QSet>

namespace sylvarin::LayoutMerge {

namespace {

using Value = std::optional<QJsonValue>;

QHash<QString, QJsonValue> entries(const QJsonObject& object) {
  QHash<QString, QJsonValue> out;
  out.reserve(object.size());
  for (auto it = object.begin(); it != object.end(); ++it) out.insert(it.key(), it.value());
  return out;
}

Value member(const QHash<QString, QJsonValue>& object, const QString& key) {
  const auto it = object.constFind(key);
  if (it == object.constEnd()) return std::nullopt;
  return *it;
}

Value mergeValue(const Value& base, const Value& local, const Value& remote, const QString& path,
                 QStringList& conflicts) {
  if (equal(local, base)) return remote;
  if (equal(remote, base) || equal(local, remote)) return local;
  if (local && remote && local->isObject() && remote->isObject() && (!base || base->isObject())) {
    const QJsonObject b = base ? base->toObject() : QJsonObject();
    const QJsonObject l = local->toObject();
    const QJsonObject r = remote->toObject();
    // One pass over each side; keyed lookups in a large QJsonObject are slow.
    const QHash<QString, QJsonValue> bm = entries(b), lm = entries(l), rm = entries(r);
    QSet<QString> keys;
    keys.reserve(bm.size() + lm.size() + rm.size());
    for (const QHash<QString, QJsonValue>* side : {&bm, &lm, &rm})
      for (auto it = side->begin(); it != side->end(); ++it) keys.insert(it.key());
    QJsonObject out = b;
    for (const QString& key : keys) {
      const Value bv = member(bm, key), lv = member(lm, key), rv = member(rm, key);
      // Most keys of a large layout are untouched on both sides: keep the
      // base's entry as it is rather than writing it again.
      if (equal(lv, bv) && equal(rv, bv)) continue;
      const QString child = path.isEmpty() ? key : path + u'.' + key;
      const Value merged = mergeValue(bv, lv, rv, child, conflicts);
      if (merged)
        out.insert(key, *merged);
      else
        out.remove(key);
    }
    return QJsonValue(out);
  }
  conflicts.append(path);
  return local;
}

}  // namespace

bool equal(const Value& a, const Value& b) {
  if (!a || !b) return !a && !b;
  // Qt compares numbers by value whatever their stored form, keeps Booleans
  // apart from numbers, and compares arrays and objects deeply.
  return *a == *b;
}

Result merge(const QJsonObject& base, const QJsonObject& local, const QJsonObject& remote) {
  Result result;
  const Value merged = mergeValue(QJsonValue(base), QJsonValue(local), QJsonValue(remote), QString(), result.conflicts);
  if (merged && merged->isObject()) result.layout = merged->toObject();
  result.conflicts.sort();
  return result;
}

}  // namespace sylvarin::LayoutMerge
