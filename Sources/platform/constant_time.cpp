/*
 * Reads equal-length inputs to the end, gathering each pair's XOR into a byte that equality leaves
 * zero.
 */
#include "platform/constant_time.h"

namespace sylvarin {

bool constantTimeEquals(QByteArrayView a, QByteArrayView b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (qsizetype i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

}  // namespace sylvarin
