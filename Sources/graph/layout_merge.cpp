#include "graph/layout_merge.h"

#include <QHash>
#include <QSet>

namespace sylvarin::LayoutMerge {

namespace {

using Value = std::optional<QJsonValue>;

Value mergeValue(const Value& base, const Value& local, const Value& remote, const QString& path,
                 QStringList& conflicts);

// An object's entries in their key order, the current key read once.
struct Cursor {
  QJsonObject::const_iterator at, end;
  QString key;
  Cursor(const QJsonObject& o) : at(o.constBegin()), end(o.constEnd()) { load(); }
  bool done() const { return at == end; }
  void load() {
    if (!done()) key = at.key();
  }
};

// Object members merged key by key. A JSON object iterates in ascending key
// order, so one walk over the three sides in step meets each key once, with
// no lookups; should an object ever iterate otherwise, the keyed walk below
// takes over.
// One key of an object merged into `out` (which starts as the base). Most
// keys of a large layout are untouched on both sides: the base's entry is
// kept as it is rather than written again.
void mergeKey(const QString& key, const Value& bv, const Value& lv, const Value& rv, const QString& path,
              QStringList& conflicts, QJsonObject& out) {
  if (equal(lv, bv) && equal(rv, bv)) return;
  const QString child = path.isEmpty() ? key : path + u'.' + key;
  const Value merged = mergeValue(bv, lv, rv, child, conflicts);
  if (merged)
    out.insert(key, *merged);
  else
    out.remove(key);
}

bool mergeSorted(const QJsonObject& b, const QJsonObject& l, const QJsonObject& r, const QString& path,
                 QStringList& conflicts, QJsonObject& out) {
  Cursor cb(b), cl(l), cr(r);
  QString previous;
  bool first = true;
  while (!cb.done() || !cl.done() || !cr.done()) {
    // The smallest key ahead on any side.
    const QString* smallest = nullptr;
    for (const Cursor* c : {&cb, &cl, &cr})
      if (!c->done() && (!smallest || c->key < *smallest)) smallest = &c->key;
    const QString key = *smallest;
    if (!first && !(previous < key)) return false;
    first = false;
    previous = key;
    auto take = [&key](Cursor& c) -> Value {
      if (c.done() || c.key != key) return std::nullopt;
      Value v = QJsonValue(c.at.value());
      ++c.at;
      c.load();
      return v;
    };
    const Value bv = take(cb), lv = take(cl), rv = take(cr);
    mergeKey(key, bv, lv, rv, path, conflicts, out);
  }
  return true;
}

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

void mergeKeyed(const QJsonObject& b, const QJsonObject& l, const QJsonObject& r, const QString& path,
                QStringList& conflicts, QJsonObject& out) {
  const QHash<QString, QJsonValue> bm = entries(b), lm = entries(l), rm = entries(r);
  QSet<QString> keys;
  keys.reserve(bm.size() + lm.size() + rm.size());
  for (const QHash<QString, QJsonValue>* side : {&bm, &lm, &rm})
    for (auto it = side->begin(); it != side->end(); ++it) keys.insert(it.key());
  for (const QString& key : keys) {
    mergeKey(key, member(bm, key), member(lm, key), member(rm, key), path, conflicts, out);
  }
}

Value mergeValue(const Value& base, const Value& local, const Value& remote, const QString& path,
                 QStringList& conflicts) {
  const bool objects = local && remote && local->isObject() && remote->isObject() && (!base || base->isObject());
  // Objects skip the whole-value comparisons: the walk below compares each
  // member anyway, and a side that kept the base comes out as the other side.
  if (!objects) {
    if (equal(local, base)) return remote;
    if (equal(remote, base) || equal(local, remote)) return local;
    conflicts.append(path);
    return local;
  }
  const QJsonObject b = base ? base->toObject() : QJsonObject();
  const QJsonObject l = local->toObject();
  const QJsonObject r = remote->toObject();
  QJsonObject out = b;
  const qsizetype mark = conflicts.size();
  if (!mergeSorted(b, l, r, path, conflicts, out)) {
    conflicts.resize(mark);
    out = b;
    mergeKeyed(b, l, r, path, conflicts, out);
  }
  return QJsonValue(out);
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
