#pragma once

#include <QMap>
#include <QString>

#include <optional>

namespace sylvarin {

// "path?k=v&..." with the items sorted by key in Unicode code point order, so
// the same parameters always give the same string. The path is taken as plain
// text and percent-encoded ("?", "#", "%" and spaces included; "/" kept).
// Names and values are encoded as query items; "&", "=" and "+" are encoded
// too, since services decode "+" in a query as a space.
QString queryPath(const QString& path, const QMap<QString, QString>& items);

// The same for a path that is already percent-encoded (built from
// `pathSegment` pieces): only the query is added.
QString encodedQueryPath(const QString& encodedPath, const QMap<QString, QString>& items);

// A service id as exactly one percent-encoded path segment, so that no id can
// add a segment, a query or a fragment to a request ("/", "?", "#" and "%" are
// encoded). Nothing for an id that no encoding keeps one segment: the empty
// id and the dot segments "." and "..", which URL resolution removes even
// when encoded.
std::optional<QString> pathSegment(const QString& id);

// Percent-encoding with an explicit allowed set: every UTF-8 byte outside it
// becomes "%XX" (upper-case hexadecimal).
enum class PercentEncodingSet { path, queryItem, pathSegment };
QString percentEncode(const QString& text, PercentEncodingSet set);

}  // namespace sylvarin
