/*
 * Parsing walks the text once, checks the hyphens at their fixed places and packs digit pairs into
 * 16 bytes, which Qt reads in RFC 4122 order; a random UUID is built through the same byte form.
 * The yes-or-no check runs the full parse, so the two cannot disagree.
 */
#include "platform/strict_uuid.h"

#include "platform/secure_random.h"

namespace sylvarin {

namespace {

int hexValue(QChar c) {
  const char16_t u = c.unicode();
  if (u >= u'0' && u <= u'9') return u - u'0';
  if (u >= u'a' && u <= u'f') return u - u'a' + 10;
  return -1;  // upper case is not the canonical form
}

}  // namespace

std::optional<QUuid> parseStrictUuid(QStringView text) {
  if (text.size() != 36) return std::nullopt;
  QByteArray bytes;
  bytes.reserve(16);
  int high = -1;
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != u'-') return std::nullopt;
      continue;
    }
    const int v = hexValue(text[i]);
    if (v < 0) return std::nullopt;
    if (high < 0) {
      high = v;
    } else {
      // For "3f", high holds 3, then 3 << 4 | 15 gives 0x3F. Each group has an even number of
      // digits, so no pair spans a hyphen.
      bytes.append(char((high << 4) | v));
      high = -1;
    }
  }
  return QUuid::fromRfc4122(bytes);
}

bool isStrictUuid(QStringView text) { return parseStrictUuid(text).has_value(); }

QString formatUuid(const QUuid& uuid) {
  // Qt writes lowercase today; force it so the form never depends on that.
  return uuid.toString(QUuid::WithoutBraces).toLower();
}

QUuid randomUuid() {
  QByteArray bytes = secureRandomBytes(16);
  bytes[6] = char((uchar(bytes[6]) & 0x0F) | 0x40);  // version 4
  bytes[8] = char((uchar(bytes[8]) & 0x3F) | 0x80);  // RFC 4122 variant
  return QUuid::fromRfc4122(bytes);
}

QString randomUuidString() { return formatUuid(randomUuid()); }

}  // namespace sylvarin
