/*
 * Decodes in one stateless pass, so a sequence cut off at the end is an error, not held-back
 * input.
 */
#include "platform/strict_utf8.h"

#include <QStringDecoder>

namespace sylvarin {

std::optional<QString> strictUtf8(QByteArrayView bytes) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
  QString text = decoder.decode(bytes);
  if (decoder.hasError()) return std::nullopt;
  return text;
}

}  // namespace sylvarin
