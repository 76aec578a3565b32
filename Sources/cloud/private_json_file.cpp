#include "cloud/private_json_file.h"

#include "cloud/voza_error.h"
#include "platform/strict_uuid.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace sylvarin::PrivateJSONFile {

namespace {

// Closes a descriptor on every path out of write().
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool writeAll(int fd, const char* bytes, qsizetype count) {
  while (count > 0) {
    const ssize_t n = ::write(fd, bytes, size_t(count));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    bytes += n;
    count -= n;
  }
  return true;
}

}  // namespace

void write(QByteArrayView data, const QString& root, const QString& name) {
  if (name.isEmpty() || name.contains(u'/') || name.contains(QChar(0))) throw VozaError::invalidResponse();
  if (data.size() > maximumSize) throw VozaError::invalidResponse();

  Fd dir;
  dir.fd = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir.fd < 0) throw VozaError::invalidResponse();
  struct stat st {};
  if (::fstat(dir.fd, &st) != 0 || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    throw VozaError::invalidResponse();
  }

  const QByteArray temporary = QFile::encodeName(QStringLiteral(".receipt-") + randomUuidString());
  const QByteArray target = QFile::encodeName(name);
  Fd file;
  file.fd = ::openat(dir.fd, temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (file.fd < 0) throw VozaError::invalidResponse();

  const bool ok = writeAll(file.fd, data.data(), data.size()) && ::fsync(file.fd) == 0 &&
                  ::renameat(dir.fd, temporary.constData(), dir.fd, target.constData()) == 0 &&
                  ::fsync(dir.fd) == 0;
  if (!ok) {
    ::close(file.fd);
    file.fd = -1;
    ::unlinkat(dir.fd, temporary.constData(), 0);
    throw VozaError::invalidResponse();
  }
}

}  // namespace sylvarin::PrivateJSONFile
