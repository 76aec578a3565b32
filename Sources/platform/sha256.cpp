/*
 * Hashes in one call; hex digits are ASCII, so Latin-1 decoding loses nothing.
 */
#include "platform/sha256.h"

#include <QCryptographicHash>

namespace sylvarin {

QString sha256Hex(QByteArrayView bytes) {
  return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

}  // namespace sylvarin
