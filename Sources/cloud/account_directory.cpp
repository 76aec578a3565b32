#include "cloud/account_directory.h"

#include "platform/sha256.h"

#include <QFile>
#include <QStandardPaths>

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace sylvarin::AgentRuntime {

namespace {

[[noreturn]] void throwErrno(int error, const QString& path) {
  throw std::system_error(error, std::generic_category(), QFile::encodeName(path).toStdString());
}

// mkdir -p with 0700 on every directory this call creates; existing ones are
// left exactly as they are.
void createPrivateDirectories(const QString& path) {
  qsizetype from = 1;
  while (true) {
    const qsizetype slash = path.indexOf(u'/', from);
    const QString prefix = slash < 0 ? path : path.left(slash);
    if (!prefix.isEmpty()) {
      const QByteArray native = QFile::encodeName(prefix);
      if (::mkdir(native.constData(), 0700) == 0) {
        // The umask may have removed owner bits; never added others.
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

}  // namespace

QString applicationDataRoot() {
  const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  if (base.isEmpty() || !base.startsWith(u'/')) throwErrno(ENOENT, QStringLiteral("data location"));
  return base + QStringLiteral("/Sylvarin");
}

QString accountDirectory(const QString& account) {
  const QString path = applicationDataRoot() + QStringLiteral("/Accounts/") + sha256Hex(account.toUtf8());
  createPrivateDirectories(path);
  return path;
}

}  // namespace sylvarin::AgentRuntime
