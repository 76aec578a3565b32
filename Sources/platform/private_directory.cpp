#include "platform/private_directory.h"

#include <QFile>

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace sylvarin {

namespace {

[[noreturn]] void throwErrno(int error, const QString& path) {
  throw std::system_error(error, std::generic_category(), QFile::encodeName(path).toStdString());
}

}  // namespace

void makePrivateDirectories(const QString& path) {
  qsizetype from = 1;
  while (true) {
    const qsizetype slash = path.indexOf(u'/', from);
    const QString prefix = slash < 0 ? path : path.left(slash);
    if (!prefix.isEmpty()) {
      const QByteArray native = QFile::encodeName(prefix);
      if (::mkdir(native.constData(), 0700) == 0) {
        // The umask may have removed owner bits; it never adds others.
        if (::chmod(native.constData(), 0700) != 0) throwErrno(errno, prefix);
      } else if (errno != EEXIST) {
        throwErrno(errno, prefix);
      }
    }
    if (slash < 0) break;
    from = slash + 1;
  }
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) throwErrno(errno, path);
  if (!S_ISDIR(st.st_mode)) throwErrno(ENOTDIR, path);
}

}  // namespace sylvarin
