/*
 * Fills a buffer from getrandom in a loop, since one call may deliver fewer bytes than asked or be
 * interrupted by a signal before delivering any.
 */
#include "platform/secure_random.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace sylvarin {

QByteArray secureRandomBytes(qsizetype count) {
  QByteArray out(count, Qt::Uninitialized);
  qsizetype filled = 0;
  while (filled < count) {
    const ssize_t n = ::getrandom(out.data() + filled, size_t(count - filled), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += n;
  }
  return out;
}

}  // namespace sylvarin
