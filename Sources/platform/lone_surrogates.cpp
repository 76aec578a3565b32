/*
 * Finds unpaired UTF-16 surrogates in strings and JSON trees and puts U+FFFD in their place.
 * Objects and arrays are walked by mutual recursion. The plain object overload scans first and
 * rebuilds only on a find; of the IdTexts overloads, only `only` scans first, while leftAsTheyCame
 * rebuilds the containers each time.
 */
#include "platform/lone_surrogates.h"

#include <QJsonArray>

namespace sylvarin {

namespace {

// A high surrogate counts as paired only with a low one right after it: in D83D D83D DE00 the
// first unit is lone and the other two form a pair.
bool hasLoneSurrogate(const QString& text) {
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar unit = text.at(i);
    if (unit.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
      ++i;
      continue;
    }
    if (unit.isSurrogate()) return true;
  }
  return false;
}

bool isId(const QString& key, const QJsonValue& value) { return key == u"id" && value.isString(); }

// Whether a lone surrogate is anywhere in the value, member names included,
// or, with `idsOnly`, in the texts of members named "id".
bool holdsLoneSurrogate(const QJsonValue& value, bool idsOnly);

bool holdsLoneSurrogate(const QJsonObject& object, bool idsOnly) {
  // An "id" whose value is not a string is searched like any other member, so ids nested below it
  // are still found.
  for (auto it = object.begin(); it != object.end(); ++it) {
    const QJsonValue value = it.value();
    if (idsOnly && isId(it.key(), value) ? hasLoneSurrogate(value.toString())
                                         : (!idsOnly && hasLoneSurrogate(it.key())) || holdsLoneSurrogate(value, idsOnly))
      return true;
  }
  return false;
}

bool holdsLoneSurrogate(const QJsonValue& value, bool idsOnly) {
  // String ids are dealt with by the object overload, so a string that gets here with `idsOnly` is
  // not an id, even inside an array named "id".
  if (value.isString()) return !idsOnly && hasLoneSurrogate(value.toString());
  if (value.isObject()) return holdsLoneSurrogate(value.toObject(), idsOnly);
  if (value.isArray()) {
    const QJsonArray array = value.toArray();
    for (const QJsonValue& item : array)
      if (holdsLoneSurrogate(item, idsOnly)) return true;
  }
  return false;
}

}  // namespace

QString withoutLoneSurrogates(QString text) {
  // Most text has none: it is handed back without a copy.
  if (!hasLoneSurrogate(text)) return text;
  // Must pair units exactly as hasLoneSurrogate does. One unit replaces one unit, so the length
  // and the index stay right.
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar unit = text.at(i);
    if (unit.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
      ++i;
      continue;
    }
    if (unit.isSurrogate()) text[i] = QChar::ReplacementCharacter;
  }
  return text;
}

QJsonValue withoutLoneSurrogates(const QJsonValue& value) {
  if (value.isString()) {
    const QString text = value.toString();
    return hasLoneSurrogate(text) ? QJsonValue(withoutLoneSurrogates(text)) : value;
  }
  if (value.isObject()) return withoutLoneSurrogates(value.toObject());
  if (value.isArray()) {
    QJsonArray array = value.toArray();
    for (qsizetype i = 0; i < array.size(); ++i) {
      const QJsonValue item = array.at(i);
      if (item.isString() || item.isObject() || item.isArray()) array.replace(i, withoutLoneSurrogates(item));
    }
    return array;
  }
  return value;
}

QJsonObject withoutLoneSurrogates(const QJsonObject& object) {
  // Nearly every object holds none: it is handed back as it is, not rebuilt.
  if (!holdsLoneSurrogate(object, false)) return object;
  QJsonObject out;
  for (auto it = object.begin(); it != object.end(); ++it) {
    // Names that differ only in their lone surrogates become equal here; insert then overwrites,
    // and the last one visited stays.
    out.insert(withoutLoneSurrogates(it.key()), withoutLoneSurrogates(it.value()));
  }
  return out;
}

namespace {

QJsonValue readable(const QJsonValue& value, IdTexts ids);

QJsonObject readable(const QJsonObject& object, IdTexts ids) {
  QJsonObject out;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const QJsonValue value = it.value();
    const bool id = isId(it.key(), value);
    // With `only`, member names stay as they came and just the id texts change; otherwise names
    // and other strings change and the id value passes through untouched.
    if (ids == IdTexts::only)
      out.insert(it.key(), id ? QJsonValue(withoutLoneSurrogates(value.toString())) : readable(value, ids));
    else
      out.insert(withoutLoneSurrogates(it.key()), id ? value : readable(value, ids));
  }
  return out;
}

QJsonValue readable(const QJsonValue& value, IdTexts ids) {
  if (value.isString()) return ids == IdTexts::only ? value : QJsonValue(withoutLoneSurrogates(value.toString()));
  if (value.isObject()) return readable(value.toObject(), ids);
  if (value.isArray()) {
    QJsonArray out;
    for (const QJsonValue& item : value.toArray()) out.append(readable(item, ids));
    return out;
  }
  return value;
}

}  // namespace

QJsonValue withoutLoneSurrogates(const QJsonValue& value, IdTexts ids) {
  if (ids == IdTexts::only && !holdsLoneSurrogate(value, true)) return value;
  return readable(value, ids);
}

QJsonObject withoutLoneSurrogates(const QJsonObject& object, IdTexts ids) {
  // Nearly every row's ids are whole: it is handed back as it is.
  if (ids == IdTexts::only && !holdsLoneSurrogate(object, true)) return object;
  return readable(object, ids);
}

}  // namespace sylvarin
