#include "graph/layout_merge.h"

#include <QSet>

namespace sylvarin::LayoutMerge {

namespace {

using Value = std::optional<QJsonValue>;

Value member(const QJsonObject& object, const QString& key) {
  const auto it = object.constFind(key);
  if (it == object.constEnd()) return std::nullopt;
  return it.value();
}

Value mergeValue(const Value& base, const Value& local, const Value& remote, const QString& path,
                 QStringList& conflicts) {
  if (equal(local, base)) return remote;
  if (equal(remote, base) || equal(local, remote)) return local;
  if (local && remote && local->isObject() && remote->isObject() && (!base || base->isObject())) {
    const QJsonObject b = base ? base->toObject() : QJsonObject();
    const QJsonObject l = local->toObject();
    const QJsonObject r = remote->toObject();
    QSet<QString> keys;
    for (const QJsonObject* side : {&b, &l, &r})
      for (auto it = side->begin(); it != side->end(); ++it) keys.insert(it.key());
    QJsonObject out = b;
    for (const QString& key : keys) {
      const QString child = path.isEmpty() ? key : path + u'.' + key;
      const Value merged = mergeValue(member(b, key), member(l, key), member(r, key), child, conflicts);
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
