/*
 * Tries the session's folder first and falls back to one under the cache, holding both to the same
 * test of type, owner and mode. A session folder that fails the test is passed over silently; a
 * cache folder that fails it ends in an exception.
 */
#include "platform/user_runtime_directory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace sylvarin {

namespace {

bool isPrivateFolderOfOurs(const QString& path, int& error) {
  struct stat st {};
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
    error = errno;
    return false;
  }
  error = 0;
  // 077 covers the group and other bits: 0700 passes, while 0750 leaves 050 and fails. As lstat
  // does not follow links, a link to a folder fails too.
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

}  // namespace

QString userRuntimeDirectory() {
  int error = 0;
  const QString session = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (QDir::isAbsolutePath(session)) {
    const QString clean = QDir::cleanPath(session);
    if (isPrivateFolderOfOurs(clean, error)) return clean;
  }
  const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
  if (!QDir::isAbsolutePath(cache)) throw std::system_error(ENOENT, std::generic_category(), "no cache folder");
  const QString folder = QDir::cleanPath(cache) + QStringLiteral("/Sylvarin/run");
  // Not synced: what lives here is for this boot alone, like the session's
  // own runtime folder.
  if (!QDir().mkpath(QFileInfo(folder).absolutePath()) ||
      (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0 && errno != EEXIST)) {
    throw std::system_error(errno ? errno : EACCES, std::generic_category(), folder.toStdString());
  }
  // EEXIST above says only that the name is taken, by whatever kind of entry. If the entry exists
  // but fails the test, error is 0 and EACCES is thrown.
  if (!isPrivateFolderOfOurs(folder, error)) {
    throw std::system_error(error ? error : EACCES, std::generic_category(), folder.toStdString());
  }
  return folder;
}

}  // namespace sylvarin
