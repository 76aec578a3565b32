#include "modelrelay/model_json.h"

#include <QJsonDocument>
#include <QJsonParseError>

namespace sylvarin::ModelJSON {

QByteArray canonical(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

QByteArray canonical(const QJsonArray& array) { return QJsonDocument(array).toJson(QJsonDocument::Compact); }

QByteArray pretty(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Indented); }

QString stringLiteral(const QString& text) {
  const QByteArray wrapped = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
  // "[" + literal + "]"
  return QString::fromUtf8(wrapped.mid(1, wrapped.size() - 2));
}

bool isArrayOfObjects(const QJsonValue& value) {
  if (!value.isArray()) return false;
  for (const QJsonValue& item : value.toArray())
    if (!item.isObject()) return false;
  return true;
}

QString trimSpacesAndTabs(const QString& text) {
  const auto space = [](QChar c) { return c == QChar('\t') || c.category() == QChar::Separator_Space; };
  qsizetype begin = 0;
  qsizetype end = text.size();
  while (begin < end && space(text[begin])) ++begin;
  while (end > begin && space(text[end - 1])) --end;
  return text.mid(begin, end - begin);
}

std::optional<QJsonValue> parseAnyValue(const QString& text) {
  // Most texts searched this way are prose: one whose first character after
  // JSON white space cannot begin a value is no JSON text, and is told so
  // without copying it for the parser.
  qsizetype first = 0;
  while (first < text.size() && (text[first] == u' ' || text[first] == u'\t' || text[first] == u'\n' ||
                                 text[first] == u'\r'))
    ++first;
  if (first == text.size()) return std::nullopt;
  const char16_t c = text[first].unicode();
  if (c != u'{' && c != u'[' && c != u'"' && c != u'-' && !(c >= u'0' && c <= u'9') && c != u't' && c != u'f' &&
      c != u'n')
    return std::nullopt;
  QJsonParseError error;
  const QJsonDocument document =
      QJsonDocument::fromJson(QByteArray("[") + text.toUtf8() + QByteArray("]"), &error);
  if (error.error != QJsonParseError::NoError || !document.isArray()) return std::nullopt;
  const QJsonArray array = document.array();
  if (array.size() != 1) return std::nullopt;
  return array.first();
}

}  // namespace sylvarin::ModelJSON
