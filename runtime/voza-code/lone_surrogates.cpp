/*
 * Replaces unpaired surrogates in plain text and within JSON strings. For JSON, the raw text is
 * repaired first, then parsed if it holds a Unicode escape; objects and arrays are walked
 * recursively, and each level reports whether anything below it changed, which decides if the text
 * is written anew.
 */
#include "lone_surrogates.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

namespace voza {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

bool repairValue(QJsonValue& value);

// Keys need repair as well as values, so a second object is built and taken only on a change. Keys
// that become equal through repair collapse into one, the later value winning.
bool repairObject(QJsonObject& object) {
  bool changed = false;
  QJsonObject repaired;
  for (auto it = object.begin(); it != object.end(); ++it) {
    QString key = it.key();
    QJsonValue item = it.value();
    changed |= replaceLoneSurrogates(key);
    changed |= repairValue(item);
    repaired.insert(key, item);
  }
  if (changed) object = repaired;
  return changed;
}

bool repairArray(QJsonArray& array) {
  bool changed = false;
  for (qsizetype i = 0; i < array.size(); ++i) {
    QJsonValue item = array.at(i);
    if (repairValue(item)) {
      array.replace(i, item);
      changed = true;
    }
  }
  return changed;
}

bool repairValue(QJsonValue& value) {
  if (value.isString()) {
    QString text = value.toString();
    if (!replaceLoneSurrogates(text)) return false;
    value = text;
    return true;
  }
  if (value.isObject()) {
    QJsonObject object = value.toObject();
    if (!repairObject(object)) return false;
    value = object;
    return true;
  }
  if (value.isArray()) {
    QJsonArray array = value.toArray();
    if (!repairArray(array)) return false;
    value = array;
    return true;
  }
  return false;
}

}  // namespace

bool replaceLoneSurrogates(QString& text) {
  bool changed = false;
  const qsizetype size = text.size();
  for (qsizetype i = 0; i < size; ++i) {
    const QChar c = text.at(i);
    // A pair is skipped whole. In high, high, low the first becomes U+FFFD and the other two stay
    // a pair.
    if (c.isHighSurrogate() && i + 1 < size && text.at(i + 1).isLowSurrogate()) {
      ++i;
      continue;
    }
    if (c.isSurrogate()) {
      text[i] = QChar(kReplacement);
      changed = true;
    }
  }
  return changed;
}

bool replaceLoneSurrogatesInJson(QString& text) {
  bool changed = replaceLoneSurrogates(text);
  // An escaped half is plain ASCII here, so the pass above cannot see it; only parsing brings it
  // out.
  if (!text.contains(QLatin1String("\\u"), Qt::CaseInsensitive)) return changed;
  QJsonParseError error{};
  QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
  // Text that does not parse keeps just the raw repair.
  if (error.error != QJsonParseError::NoError) return changed;
  if (document.isObject()) {
    QJsonObject object = document.object();
    if (!repairObject(object)) return changed;
    text = QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
    return true;
  }
  if (document.isArray()) {
    QJsonArray array = document.array();
    if (!repairArray(array)) return changed;
    text = QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
    return true;
  }
  return changed;
}

}  // namespace voza
