#include "platform/private_directory.h"

#include "platform/gui_thread_disk.h"
#include "platform/unique_fd.h"

#include <QFile>
#include <QSet>
#include <QStringList>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

namespace sylvarin {

namespace {

[[noreturn]] void throwErrno(int error, const QString& path) {
  throw std::system_error(error, std::generic_category(), QFile::encodeName(path).toStdString());
}

QString folderOf(const QString& path) {
  const qsizetype slash = path.lastIndexOf(u'/');
  if (slash < 0) return QStringLiteral(".");
  if (slash == 0) return QStringLiteral("/");
  return path.left(slash);
}

// Flushes the directory's entries to the disk.
void syncDirectory(const QString& path) {
  const UniqueFd directory(::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid()) throwErrno(errno, path);
  if (::fsync(directory.get()) != 0) throwErrno(errno, path);
}

// Directories this process found existing and synced, with their folders:
// asked for again with nothing to create (an account's folder, before every
// draft save), they need no flush. One that was removed meanwhile is made
// again, and a made one is always synced.
// Never destroyed: a worker may still make a folder while the process ends.
struct Durable {
  std::mutex lock;
  QSet<QString> paths;
};
Durable& durable() {
  static auto* known = new Durable;
  return *known;
}

bool knownDurable(const QString& path) {
  std::lock_guard guard(durable().lock);
  return durable().paths.contains(path);
}

}  // namespace

void makePrivateDirectories(const QString& path) {
  // Each directory whose entries must reach the disk, in path order: the
  // folder of every new directory, then the final one and its folder.
  QStringList toSync;
  const auto needsSync = [&toSync](const QString& directory) {
    if (!toSync.contains(directory)) toSync.append(directory);
  };
  bool made = false;
  qsizetype from = 1;
  while (true) {
    const qsizetype slash = path.indexOf(u'/', from);
    const QString prefix = slash < 0 ? path : path.left(slash);
    if (!prefix.isEmpty()) {
      const QByteArray native = QFile::encodeName(prefix);
      if (::mkdir(native.constData(), 0700) == 0) {
        // The umask may have removed owner bits; it never adds others.
        if (::chmod(native.constData(), 0700) != 0) throwErrno(errno, prefix);
        needsSync(folderOf(prefix));
        made = true;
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
  if (!made && knownDurable(path)) return;
  needsSync(folderOf(path));
  needsSync(path);
  GuiThreadDisk::noteSync("makePrivateDirectories");
  for (const QString& directory : toSync) syncDirectory(directory);
  std::lock_guard guard(durable().lock);
  durable().paths.insert(path);
}

void removeDurably(const QString& path) {
  if (::unlink(QFile::encodeName(path).constData()) != 0) {
    if (errno != ENOENT) throwErrno(errno, path);
  }
  // Flushed also when the file was already gone: a removal before a crash
  // may not have reached the disk.
  GuiThreadDisk::noteSync("removeDurably");
  syncDirectory(folderOf(path));
}

}  // namespace sylvarin
