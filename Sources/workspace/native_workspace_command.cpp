#include "workspace/native_workspace_command.h"

#include "cloud/voza_error.h"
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

namespace {

QString parentOf(const QString& path) {
  const qsizetype slash = path.lastIndexOf(u'/');
  if (slash < 0) return QStringLiteral(".");
  if (slash == 0) return QStringLiteral("/");
  return path.left(slash);
}

}  // namespace

QByteArray NativeWorkspaceCommand::read(const QString& path, qint64 maximum) {
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw VozaError::invalidResponse();
  const UniqueFd file(fd);

  struct stat st {};
  if (::fstat(fd, &st) != 0) throw VozaError::invalidResponse();
  if ((st.st_mode & S_IFMT) != S_IFREG) throw VozaError::invalidResponse();
  if (st.st_uid != ::getuid()) throw VozaError::invalidResponse();
  if (st.st_nlink != 1) throw VozaError::invalidResponse();
  if ((st.st_mode & 077) != 0) throw VozaError::invalidResponse();
  if (maximum < 0 || st.st_size > maximum) throw VozaError::invalidResponse();

  // One more byte than allowed, so a file that grew past its checked size
  // shows up as a count mismatch instead of being cut.
  const qint64 want = maximum == std::numeric_limits<qint64>::max() ? maximum : maximum + 1;
  QByteArray data;
  data.resize(qsizetype(std::min<qint64>(want, qint64(st.st_size) + 1)));
  qint64 total = 0;
  while (total < want) {
    if (total == data.size()) data.resize(qsizetype(std::min<qint64>(want, total * 2 + 4096)));
    const ssize_t n = ::read(fd, data.data() + total, size_t(data.size() - total));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category());
    }
    if (n == 0) break;
    total += n;
  }
  data.resize(qsizetype(total));
  if (total != qint64(st.st_size)) throw VozaError::invalidResponse();
  return data;
}

void NativeWorkspaceCommand::write(QByteArrayView data, const QString& path) {
  const int fd =
      ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw VozaError::invalidResponse();
  const UniqueFd file(fd);

  const char* bytes = data.data();
  qsizetype left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, bytes, size_t(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw VozaError::invalidResponse();
    }
    if (n == 0) throw VozaError::invalidResponse();
    bytes += n;
    left -= n;
  }
  if (::fsync(fd) != 0) throw VozaError::invalidResponse();

  const int dirFd =
      ::open(QFile::encodeName(parentOf(path)).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) throw VozaError::invalidResponse();
  const UniqueFd directory(dirFd);
  if (::fsync(dirFd) != 0) throw VozaError::invalidResponse();
}

}  // namespace sylvarin
