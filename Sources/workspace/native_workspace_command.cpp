/*
 * Reads files up to a size limit and creates new ones whose bytes and directory entry are synced
 * to disk before write() returns; failed steps are thrown as invalidResponse.
 */
#include "workspace/native_workspace_command.h"

#include "cloud/voza_error.h"
#include "platform/gui_thread_disk.h"
#include "platform/private_file.h"
#include "platform/unique_fd.h"

#include <QFile>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace sylvarin {

namespace {

// "/a/b" gives "/a". For "/a" the part before the slash is empty, so the root is named outright,
// and a bare "a" lies in the current directory.
QString parentOf(const QString& path) {
  const qsizetype slash = path.lastIndexOf(u'/');
  if (slash < 0) return QStringLiteral(".");
  if (slash == 0) return QStringLiteral("/");
  return path.left(slash);
}

}  // namespace

QByteArray NativeWorkspaceCommand::read(const QString& path, qint64 maximum) {
  PrivateFile file = PrivateFile::read(path, maximum);
  if (file.status != PrivateFile::Status::Read) throw VozaError::invalidResponse();
  return std::move(file.bytes);
}

void NativeWorkspaceCommand::write(QByteArrayView data, const QString& path) {
  GuiThreadDisk::noteSync("NativeWorkspaceCommand::write");
  // O_EXCL makes the open fail when the path exists, even as a symbolic link, so nothing is
  // overwritten.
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
    // A write may take only part: with 10 bytes left and 4 taken, the next round sends the other
    // 6.
    bytes += n;
    left -= n;
  }
  if (::fsync(fd) != 0) throw VozaError::invalidResponse();

  // Syncing a file does not cover its name, which is held by the directory, so that is synced too.
  const int dirFd =
      ::open(QFile::encodeName(parentOf(path)).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) throw VozaError::invalidResponse();
  const UniqueFd directory(dirFd);
  if (::fsync(dirFd) != 0) throw VozaError::invalidResponse();
}

}  // namespace sylvarin
