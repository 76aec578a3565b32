#pragma once

#include <QMap>
#include <QString>

namespace sylvarin {

// "path?k=v&..." with the items sorted by key in Unicode code point order, so
// the same parameters always give the same string. The path is taken as plain
// text and percent-encoded ("?", "#", "%" and spaces included; "/" kept).
// Names and values are encoded as query items; "&", "=" and "+" are encoded
// too, since services decode "+" in a query as a space.
QString queryPath(const QString& path, const QMap<QString, QString>& items);

// Percent-encoding with an explicit allowed set: every UTF-8 byte outside it
// becomes "%XX" (upper-case hexadecimal).
enum class PercentEncodingSet { path, queryItem, pathSegment };
QString percentEncode(const QString& text, PercentEncodingSet set);

}  // namespace sylvarin
