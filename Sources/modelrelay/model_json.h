#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QLatin1StringView>
#include <QList>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace sylvarin::ModelJSON {

// The one canonical writer of model messages and structured tool content:
// keys sorted, no insignificant white space, "/" not escaped. Both sides of
// every comparison go through it, so an unchanged value gives identical bytes.
QByteArray canonical(const QJsonObject& object);
QByteArray canonical(const QJsonArray& array);

// The canonical encoding of each element of `parsed`, the array of objects
// that the JSON object `text` (as the strict reader accepted it) holds under
// `key`. An
// element whose bytes already are canonical but for white space and member
// order (plain JSON of a usual client) is taken from the text, without a
// round trip through strings; any other is written from `parsed`. Either
// way each encoding is canonical() of that element, byte for byte.
QList<QByteArray> canonicalElements(QByteArrayView text, QLatin1StringView key, const QJsonArray& parsed);

// The platform writer's indented form.
QByteArray pretty(const QJsonObject& object);

// The text written as one JSON string value, quotation marks included, with
// the platform writer's escapes ("/" and non-ASCII characters as they are).
QString stringLiteral(const QString& text);

// Whether the value is an array whose every element is an object.
bool isArrayOfObjects(const QJsonValue& value);

// The text without the Unicode space separators and tabs at both ends (line
// breaks stay).
QString trimSpacesAndTabs(const QString& text);

// A JSON text of any kind, a bare scalar included (wrapped in an array for
// the platform parser, which reads only objects and arrays at the top).
std::optional<QJsonValue> parseAnyValue(const QString& text);

}  // namespace sylvarin::ModelJSON
