/*
 * Replaces, reads and removes small files in a private directory, either at once or through
 * HeldFile. The direct writers share one path: check the directory, fill a temporary file inside
 * it, then rename that over the target, with flushes only where the content must survive a power
 * loss. The held variants give HeldFile the new content together with a closure that does the disk
 * work, and readers ask HeldFile first, so a pending change is seen before it is on disk. Both
 * sides must build the same path from root and name to meet at the same entry.
 */
#include "cloud/private_json_file.h"

#include "cloud/sylvarin_error.h"
#include "cloud/voza_error.h"
#include "platform/gui_thread_disk.h"
#include "platform/held_file.h"
#include "platform/strict_uuid.h"
#include "platform/unique_fd.h"

#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sylvarin::PrivateJSONFile {

namespace {

// Closes a descriptor on every path out of write().
bool writeAll(int fd, const char* bytes, qsizetype count) {
  // write() may take fewer bytes than asked: if 4 of 10 are taken, the next round offers the
  // remaining 6. An interrupted call is repeated, and zero progress counts as failure so the loop
  // can't spin.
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

// The descriptor is checked, not the path: a directory swapped in after a
// check of the path would escape the owner and mode test.
UniqueFd openPrivateDirectory(const QString& root) {
  UniqueFd dir(::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return dir;
  struct stat st {};
  // The mask 077 covers every group and other bit: mode 0700 passes, while 0750 leaves 050 and is
  // refused.
  if (::fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return UniqueFd();
  }
  return dir;
}

enum class Flush { yes, no };

bool replaceInto(QByteArrayView data, const QString& root, const QString& name, const QString& prefix, Flush flush) {
  // The name is resolved relative to the checked directory, so a slash could lead out of it, and
  // an embedded null would cut the name short in the C call.
  if (name.isEmpty() || name.contains(u'/') || name.contains(QChar(0))) return false;

  UniqueFd dir = openPrivateDirectory(root);
  if (!dir.valid()) return false;

  if (flush == Flush::yes) GuiThreadDisk::noteSync("PrivateJSONFile::writeCrashSafely");
  const QByteArray temporary = QFile::encodeName(prefix + randomUuidString());
  const QByteArray target = QFile::encodeName(name);
  // O_EXCL ensures a fresh file instead of reusing an existing one, and placing it in the target's
  // directory keeps the rename within one folder.
  UniqueFd file(::openat(dir.get(), temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return false;

  const bool unflushed = flush == Flush::no;
  // The order matters: the data is flushed before the rename, so the final name never points at
  // content that isn't on disk yet, and the directory is flushed last to make the rename itself
  // durable. The first failing step stops the chain.
  const bool ok = writeAll(file.get(), data.data(), data.size()) && (unflushed || ::fsync(file.get()) == 0) &&
                  ::renameat(dir.get(), temporary.constData(), dir.get(), target.constData()) == 0 &&
                  (unflushed || ::fsync(dir.get()) == 0);
  if (!ok) {
    file.reset();
    // After the rename the name is gone (ENOENT, harmless); the final name is
    // never touched here.
    ::unlinkat(dir.get(), temporary.constData(), 0);
    return false;
  }
  return true;
}

}  // namespace

bool writeCrashSafely(QByteArrayView data, const QString& root, const QString& name, const QString& prefix) {
  return replaceInto(data, root, name, prefix, Flush::yes);
}

int removeTemporaries(const QString& root, const QString& prefix) {
  if (prefix.isEmpty() || prefix.contains(u'/')) return 0;
  UniqueFd dir = openPrivateDirectory(root);
  if (!dir.valid()) return 0;
  // The listing gets a descriptor of its own: closedir closes it, and the
  // checked one stays for the unlinks.
  const int listed = ::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return 0;
  DIR* stream = ::fdopendir(listed);
  if (!stream) {
    ::close(listed);
    return 0;
  }
  const QByteArray start = QFile::encodeName(prefix);
  // Names are collected first and unlinked after the listing is closed, so the directory doesn't
  // change while it is being read.
  QList<QByteArray> names;
  while (const dirent* entry = ::readdir(stream)) {
    const QByteArray name(entry->d_name);
    if (!name.startsWith(start)) continue;
    const QString rest = QFile::decodeName(name.mid(start.size()));
    // With the prefix ".receipt-", a file called ".receipt-notes" stays, because "notes" is not a
    // UUID.
    if (!isStrictUuid(rest)) continue;
    names.append(name);
  }
  ::closedir(stream);
  int removed = 0;
  for (const QByteArray& name : names) {
    struct stat st {};
    if (::fstatat(dir.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(dir.get(), name.constData(), 0) == 0) ++removed;
  }
  return removed;
}

void write(QByteArrayView data, const QString& root, const QString& name) {
  // Exactly 1048576 bytes are still accepted; one more throws before the disk is touched.
  if (data.size() > maximumSize) throw VozaError::invalidResponse();
  if (!writeCrashSafely(data, root, name, QStringLiteral(".receipt-"))) throw VozaError::invalidResponse();
}

void replace(QByteArrayView data, const QString& root, const QString& name) {
  if (data.size() > maximumSize) throw VozaError::invalidResponse();
  if (!replaceInto(data, root, name, QStringLiteral(".receipt-"), Flush::no)) throw VozaError::invalidResponse();
}

namespace {

QString heldPath(const QString& root, const QString& name) { return root + QLatin1Char('/') + name; }

}  // namespace

PrivateFile readHeld(const QString& root, const QString& name, qint64 maximum) {
  // Two optionals are nested here: an empty outer one means nothing is held and the disk is read,
  // an empty inner one means a pending removal. Held content is returned without applying
  // `maximum`.
  if (const std::optional<HeldFile::Content> held = HeldFile::at(heldPath(root, name)).held()) {
    if (!*held) return PrivateFile{PrivateFile::Status::Missing, {}};
    return PrivateFile{PrivateFile::Status::Read, **held};
  }
  return PrivateFile::read(heldPath(root, name), maximum);
}

Promise<void> heldWritten(const QString& root, const QString& name) {
  return HeldFile::at(heldPath(root, name)).written();
}

Promise<void> hold(QByteArray data, const QString& root, const QString& name) {
  if (data.size() > maximumSize) throw VozaError::invalidResponse();
  // Root and name are captured by value because the closure can run after this call has returned.
  return HeldFile::at(heldPath(root, name)).change(data, [root, name](const HeldFile::Content& content) {
    write(*content, root, name);
  });
}

Promise<void> holdCrashSafely(QByteArray data, const QString& root, const QString& name, const QString& prefix,
                              std::function<void()> failed) {
  return HeldFile::at(heldPath(root, name))
      .change(data, [root, name, prefix, failed = std::move(failed)](const HeldFile::Content& content) {
        // `failed` has to throw: if it returned normally, the closure would end just as it does
        // after a successful write.
        if (!writeCrashSafely(*content, root, name, prefix)) failed();
      });
}

Promise<void> holdRemoval(const QString& root, const QString& name) {
  return HeldFile::at(heldPath(root, name)).change(std::nullopt, [root, name](const HeldFile::Content&) {
    const auto fail = [] { throw SylvarinError::message(QString::fromLocal8Bit(std::strerror(errno))); };
    const QByteArray path = QFile::encodeName(heldPath(root, name));
    // A file that is already absent ends the removal as a success, without a directory flush.
    if (::unlink(path.constData()) != 0) {
      if (errno == ENOENT) return;
      fail();
    }
    UniqueFd dir(::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    GuiThreadDisk::noteSync("PrivateJSONFile::holdRemoval");
    if (!dir.valid() || ::fsync(dir.get()) != 0) fail();
  });
}

}  // namespace sylvarin::PrivateJSONFile
