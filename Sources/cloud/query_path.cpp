#include "cloud/query_path.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace sylvarin {

namespace {

bool isUnreserved(uchar c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool isAllowed(uchar c, PercentEncodingSet set) {
  if (isUnreserved(c)) return true;
  switch (set) {
    case PercentEncodingSet::path:
      // pchar plus "/": sub-delims, ":" and "@".
      return QByteArrayView("!$&'()*+,;=:@/").contains(char(c));
    case PercentEncodingSet::queryItem:
      // The query-allowed set without the item separators "&" and "=", and
      // without "+", which form decoders read as a space.
      return QByteArrayView("!$'()*,;:@/?").contains(char(c));
    case PercentEncodingSet::pathSegment:
      // One segment: "/" is encoded, so an id can never add a segment.
      return QByteArrayView("!$&'()*+,;=:@").contains(char(c));
  }
  return false;
}

}  // namespace

QString percentEncode(const QString& text, PercentEncodingSet set) {
  static constexpr char hex[] = "0123456789ABCDEF";
  const QByteArray utf8 = text.toUtf8();
  QString out;
  out.reserve(utf8.size());
  for (const char ch : utf8) {
    const uchar c = uchar(ch);
    if (isAllowed(c, set)) {
      out.append(QChar(c));
    } else {
      out.append(u'%');
      out.append(QChar(hex[c >> 4]));
      out.append(QChar(hex[c & 0x0F]));
    }
  }
  return out;
}

std::optional<QString> pathSegment(const QString& id) {
  if (id.isEmpty() || id == u"." || id == u"..") return std::nullopt;
  return percentEncode(id, PercentEncodingSet::pathSegment);
}

QString queryPath(const QString& path, const QMap<QString, QString>& items) {
  return encodedQueryPath(percentEncode(path, PercentEncodingSet::path), items);
}

QString encodedQueryPath(const QString& encodedPath, const QMap<QString, QString>& items) {
  // QMap orders by UTF-16 code units, which differs from code point order
  // above the basic plane; sort on composed code points instead.
  std::vector<std::pair<QList<uint>, QMap<QString, QString>::const_iterator>> sorted;
  sorted.reserve(items.size());
  for (auto it = items.cbegin(); it != items.cend(); ++it) {
    sorted.emplace_back(it.key().normalized(QString::NormalizationForm_C).toUcs4(), it);
  }
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  QString out = encodedPath;
  out.append(u'?');
  bool first = true;
  for (const auto& [key, it] : sorted) {
    if (!first) out.append(u'&');
    first = false;
    out.append(percentEncode(it.key(), PercentEncodingSet::queryItem));
    out.append(u'=');
    out.append(percentEncode(it.value(), PercentEncodingSet::queryItem));
  }
  return out;
}

}  // namespace sylvarin
