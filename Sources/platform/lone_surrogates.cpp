#include "platform/lone_surrogates.h"

#include <QJsonArray>

namespace sylvarin {

namespace {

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

bool holdsLoneSurrogate(const QJsonValue& value);

bool holdsLoneSurrogate(const QJsonObject& object) {
  for (auto it = object.begin(); it != object.end(); ++it)
    if (hasLoneSurrogate(it.key()) || holdsLoneSurrogate(it.value())) return true;
  return false;
}

bool holdsLoneSurrogate(const QJsonValue& value) {
  if (value.isString()) return hasLoneSurrogate(value.toString());
  if (value.isObject()) return holdsLoneSurrogate(value.toObject());
  if (value.isArray()) {
    const QJsonArray array = value.toArray();
    for (const QJsonValue& item : array)
      if (holdsLoneSurrogate(item)) return true;
  }
  return false;
}

}  // namespace

QString withoutLoneSurrogates(QString text) {
  // Most text has none: it is handed back without a copy.
  if (!hasLoneSurrogate(text)) return text;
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
  if (!holdsLoneSurrogate(object)) return object;
  QJsonObject out;
  for (auto it = object.begin(); it != object.end(); ++it) {
    out.insert(withoutLoneSurrogates(it.key()), withoutLoneSurrogates(it.value()));
  }
  return out;
}

}  // namespace sylvarin
