#include "graph/layout_positions.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <cmath>
#include <optional>

namespace sylvarin::LayoutPositions {

namespace {

const QString positionsKey = QStringLiteral("positions");

QJsonObject placed(QJsonObject entry, Point at) {
  entry.insert(QStringLiteral("x"), at.x);
  entry.insert(QStringLiteral("y"), at.y);
  return entry;
}

// Below this many, inserting each in place costs less than a rebuild.
constexpr qsizetype fewMoved = 32;

// Appends `text` as a JSON string, or refuses one the text could not carry
// as it is (a lone surrogate reads back as a replacement character).
bool appendString(QByteArray& out, QStringView text) {
  out += '"';
  for (qsizetype i = 0; i < text.size(); ++i) {
    const char16_t c = text[i].unicode();
    if (c == u'"' || c == u'\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      static const char hex[] = "0123456789abcdef";
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else if (c < 0x80) {
      out += char(c);
    } else {
      const bool high = QChar::isHighSurrogate(c);
      if (QChar::isLowSurrogate(c) || (high && (i + 1 == text.size() || !QChar::isLowSurrogate(text[i + 1].unicode()))))
        return false;
      out += text.mid(i, high ? 2 : 1).toUtf8();
      if (high) ++i;
    }
  }
  out += '"';
  return true;
}

void appendNumber(QByteArray& out, double value) {
  out += QByteArray::number(value, 'g', QLocale::FloatingPointShortest);
}

// Whether `value` reads back from its JSON text as it is: no lone
// surrogate in a string, no number JSON cannot write.
bool carried(const QJsonValue& value) {
  QByteArray scratch;
  switch (value.type()) {
    case QJsonValue::String: return appendString(scratch, value.toString());
    case QJsonValue::Double: return std::isfinite(value.toDouble());
    case QJsonValue::Array: {
      const QJsonArray array = value.toArray();
      return std::all_of(array.begin(), array.end(), [](const QJsonValue& v) { return carried(v); });
    }
    case QJsonValue::Object: {
      const QJsonObject object = value.toObject();
      for (auto it = object.constBegin(); it != object.constEnd(); ++it)
        if (!appendString(scratch, it.key()) || !carried(it.value())) return false;
      return true;
    }
    default: return true;
  }
}

bool appendValue(QByteArray& out, const QJsonValue& value) {
  if (!carried(value)) return false;
  // A document holds an array or an object: the value is written as an
  // array's one element, its brackets left out.
  const QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
  out.append(text.constData() + 1, text.size() - 2);
  return true;
}

// The positions written as one document and read back: thousands of
// entries inserted one by one into the object, each a new object of two
// keys, cost several times what the parser takes to build them. Nothing
// when some key or kept value would not read back as it is.
std::optional<QJsonObject> rebuilt(const QJsonObject& positions, QList<std::pair<QString, Point>> moved) {
  for (const auto& [id, at] : moved)
    if (!std::isfinite(at.x) || !std::isfinite(at.y)) return std::nullopt;
  // By key, an id's last point last among its own.
  std::stable_sort(moved.begin(), moved.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  QByteArray text;
  text.reserve((positions.size() + moved.size()) * 48);
  text += '{';
  bool first = true;
  auto open = [&](QStringView key) {
    if (!first) text += ',';
    first = false;
    if (!appendString(text, key)) return false;
    text += ':';
    return true;
  };
  auto kept = positions.constBegin();
  const auto keptEnd = positions.constEnd();
  auto keepUntil = [&](const QString* before) {
    for (; kept != keptEnd && (!before || kept.key() < *before); ++kept)
      if (!open(kept.key()) || !appendValue(text, kept.value())) return false;
    return true;
  };
  for (qsizetype i = 0; i < moved.size(); ++i) {
    const QString& id = moved[i].first;
    if (i + 1 < moved.size() && moved[i + 1].first == id) continue;  // a later point of the same id holds
    if (!keepUntil(&id) || !open(id)) return std::nullopt;
    const Point at = moved[i].second;
    QJsonObject entry;
    if (kept != keptEnd && kept.key() == id) {
      const QJsonValue was = kept.value();
      ++kept;
      if (was.isObject()) entry = was.toObject();
    }
    // (Asked, not removed: removing would copy each kept entry.)
    if (entry.size() == qsizetype(entry.contains(u"x")) + qsizetype(entry.contains(u"y"))) {
      text += "{\"x\":";
      appendNumber(text, at.x);
      text += ",\"y\":";
      appendNumber(text, at.y);
      text += '}';
    } else if (!appendValue(text, placed(entry, at))) {
      return std::nullopt;
    }
  }
  if (!keepUntil(nullptr)) return std::nullopt;
  text += '}';
  QJsonParseError error;
  const QJsonDocument document = QJsonDocument::fromJson(text, &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
  return document.object();
}

}  // namespace

void write(QJsonObject& layout, const QList<std::pair<QString, Point>>& moved) {
  QJsonObject positions = layout.value(positionsKey).toObject();
  if (moved.size() >= fewMoved) {
    if (std::optional<QJsonObject> whole = rebuilt(positions, moved)) {
      layout.insert(positionsKey, *whole);
      return;
    }
  }
  for (const auto& [id, at] : moved) positions.insert(id, placed(positions.value(id).toObject(), at));
  layout.insert(positionsKey, positions);
}

}  // namespace sylvarin::LayoutPositions
