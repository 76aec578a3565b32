/*
 * Opens the file once, checks it with fstat on that descriptor, reads to the end and compares the
 * count with the checked size.
 */
#include "platform/private_file.h"

#include "platform/unique_fd.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

namespace sylvarin {

PrivateFile PrivateFile::read(const QString& path, qint64 maximum) {
  const UniqueFd file(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  // Any open error but ENOENT is Refused, including the one O_NOFOLLOW gives for a symbolic link.
  if (!file.valid()) return {errno == ENOENT ? Status::Missing : Status::Refused, {}};

  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || (st.st_mode & S_IFMT) != S_IFREG || st.st_uid != ::getuid() ||
      st.st_nlink != 1 || (st.st_mode & 077) != 0 || maximum < 0 || st.st_size > maximum) {
    return {Status::Refused, {}};
  }

  // One more byte than allowed, so a file that grew past its checked size
  // shows up as a count mismatch instead of being cut.
  const qint64 want = maximum == std::numeric_limits<qint64>::max() ? maximum : maximum + 1;
  QByteArray data;
  // The spare byte lets an unchanged file reach its end without growing the buffer: 10 bytes get
  // 11, and the second read returns 0.
  data.resize(qsizetype(std::min<qint64>(want, qint64(st.st_size) + 1)));
  qint64 total = 0;
  while (total < want) {
    // Keeps the requested length above zero, since a zero-length read would look like the end of
    // the file.
    if (total == data.size()) data.resize(qsizetype(std::min<qint64>(want, total * 2 + 4096)));
    const ssize_t n = ::read(file.get(), data.data() + total, size_t(data.size() - total));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category());
    }
    if (n == 0) break;
    total += n;
  }
  data.resize(qsizetype(total));
  if (total != qint64(st.st_size)) return {Status::Refused, {}};
  return {Status::Read, std::move(data)};
}

}  // namespace sylvarin
