/*
 * Turns percent-encoded text back into characters in one pass over its UTF-8 bytes, giving nothing
 * on a malformed escape or bad UTF-8.
 */
#include "cloud/strict_percent_decoding.h"

#include "platform/strict_utf8.h"

#include <QByteArray>

namespace sylvarin {

namespace {

int hexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

}  // namespace

std::optional<QString> strictPercentDecode(QStringView text) {
  const QByteArray utf8 = text.toUtf8();
  QByteArray bytes;
  bytes.reserve(utf8.size());
  for (qsizetype i = 0; i < utf8.size(); ++i) {
    const char c = utf8[i];
    if (c != '%') {
      bytes.append(c);
      continue;
    }
    // "%4" has size 2 and ends here; "%41" has size 3 and passes.
    if (i + 2 >= utf8.size()) return std::nullopt;
    const int high = hexValue(char16_t(uchar(utf8[i + 1])));
    const int low = hexValue(char16_t(uchar(utf8[i + 2])));
    if (high < 0 || low < 0) return std::nullopt;
    bytes.append(char(high * 16 + low));
    // Steps past both digits, so decoded bytes are not looked at again: "%2541" gives "%41", not
    // "A".
    i += 2;
  }
  return strictUtf8(bytes);
}

}  // namespace sylvarin
