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
  QJsonObject out;
  for (auto it = object.begin(); it != object.end(); ++it) {
    out.insert(withoutLoneSurrogates(it.key()), withoutLoneSurrogates(it.value()));
  }
  return out;
}

}  // namespace sylvarin
