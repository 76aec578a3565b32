#include "workspace/workspace_volume_import.h"

#include "cloud/sylvarin_error.h"
#include "platform/gui_thread_disk.h"
#include "platform/strict_utf8.h"
#include "platform/unique_fd.h"

#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace sylvarin::WorkspaceVolumeImport {

namespace {

SylvarinError unavailable() {
  return SylvarinError::message(
      QStringLiteral("The local workspace is unavailable. Reconnect it before running commands."));
}

// What was found and what to do about it, for what an owner can mend by
// hand: nothing of the general refusal, which would only send them to
// reconnect a workspace that was never made.
SylvarinError mendable(const QString& found) { return SylvarinError::message(found); }

QString quoted(const QString& path) { return u'\u201C' + path + u'\u201D'; }

// Entries below the folder `fd`, counting each folder's own entries, up to
// `cap` in all (only to tell the owner how many there are).
qint64 countEntries(int fd, int depth, qint64 cap) {
  const int listing = ::dup(fd);
  if (listing < 0) return 0;
  std::unique_ptr<DIR, void (*)(DIR*)> dir(::fdopendir(listing), [](DIR* d) { ::closedir(d); });
  if (!dir) {
    ::close(listing);
    return 0;
  }
  ::rewinddir(dir.get());  // the descriptor's offset is shared with its duplicates
  qint64 count = 0;
  while (count < cap) {
    const dirent* entry = ::readdir(dir.get());
    if (!entry) break;
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    ++count;
    if (entry->d_type == DT_DIR && depth < maximumDepth) {
      const int child = ::openat(fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
      if (child >= 0) {
        count += countEntries(child, depth + 1, cap - count);
        ::close(child);
      }
    }
  }
  return count;
}

// "The folder holds N files and folders, more than the 10000 …", with the
// folder at its top that holds the most of them.
QString tooMany(int root) {
  constexpr qint64 cap = 10000000;
  qint64 total = 0;
  QString biggest;
  qint64 most = 0;
  const int listing = ::dup(root);
  std::unique_ptr<DIR, void (*)(DIR*)> dir(listing >= 0 ? ::fdopendir(listing) : nullptr,
                                           [](DIR* d) { ::closedir(d); });
  if (!dir && listing >= 0) ::close(listing);
  if (dir) ::rewinddir(dir.get());  // the walk's listing left the shared offset at its end
  while (dir && total < cap) {
    const dirent* entry = ::readdir(dir.get());
    if (!entry) break;
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    ++total;
    if (entry->d_type != DT_DIR) continue;
    const int child = ::openat(root, entry->d_name, O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
    if (child < 0) continue;
    const qint64 inside = countEntries(child, 1, cap - total);
    ::close(child);
    total += inside;
    if (inside + 1 > most) {
      most = inside + 1;
      biggest = QString::fromUtf8(entry->d_name);
    }
  }
  QString text = QStringLiteral("The folder holds %1 files and folders, more than the %2 a workspace can take")
                     .arg(total)
                     .arg(maximumEntries);
  if (!biggest.isEmpty() && most > maximumEntries / 2) {
    text += QStringLiteral("; %1 of them are in %2").arg(most).arg(quoted(biggest));
  }
  return text + QStringLiteral(". Remove what the workspace does not need, then choose the folder again.");
}

// The entry that cannot go into a workspace, named first, then what the
// folder may hold.
SylvarinError unsuitable(const QString& found) {
  return SylvarinError::message(
      found + QStringLiteral(" Choose a folder of regular files up to 128 MB, without symbolic links or linked files."));
}

QString mebibytes(qint64 bytes) {
  const double value = double(bytes) / double(1 << 20);
  return value >= 10 ? QStringLiteral("%1 MiB").arg(qint64(value)) : QStringLiteral("%1 MiB").arg(value, 0, 'f', 1);
}

// Why the entry `st` at `path` is refused.
QString unsuitableEntry(const QString& path, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return QStringLiteral("%1 is a symbolic link.").arg(quoted(path));
  if (!S_ISREG(st.st_mode)) return QStringLiteral("%1 is not a regular file or folder.").arg(quoted(path));
  if (st.st_nlink != 1)
    return QStringLiteral("%1 is a linked file (it has %2 names).").arg(quoted(path)).arg(qulonglong(st.st_nlink));
  if (st.st_size > maximumFileBytes)
    return QStringLiteral("%1 is %2, more than the %3 one file of a workspace may be.")
        .arg(quoted(path), mebibytes(st.st_size), mebibytes(maximumFileBytes));
  return QStringLiteral("Its files come to more than the %1 a workspace can take.").arg(mebibytes(maximumTotalBytes));
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

constexpr int directoryFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool sameState(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && sameTime(a.st_mtim, b.st_mtim) &&
         sameTime(a.st_ctim, b.st_ctim);
}

bool validUtf8(const char* bytes, size_t length) {
  return strictUtf8(QByteArrayView(bytes, qsizetype(length))).has_value();
}

bool writeAll(int fd, const char* bytes, size_t count) {
  while (count > 0) {
    const ssize_t n = ::write(fd, bytes, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    bytes += n;
    count -= size_t(n);
  }
  return true;
}

struct Walk {
  uid_t user;
  dev_t device;
  const CancellationToken& cancel;
  int root;  // the project folder, for the count of a refusal
  int entries = 0;
  qint64 bytes = 0;

  void copyFile(int source, int target, const char* name, const struct stat& listed) {
    const UniqueFd in(::openat(source, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!in.valid()) throw unavailable();
    struct stat opened {};
    if (::fstat(in.get(), &opened) != 0 || opened.st_dev != listed.st_dev || opened.st_ino != listed.st_ino ||
        opened.st_nlink != 1) {
      throw unavailable();
    }
    // Asking for one byte more than the listed size shows a file that grew.
    const size_t request = size_t(listed.st_size) + 1;
    std::unique_ptr<char[]> data(new char[request]);
    size_t got = 0;
    while (got < request) {
      const ssize_t n = ::read(in.get(), data.get() + got, request - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw unavailable();
      }
      if (n == 0) break;
      got += size_t(n);
    }
    struct stat after {};
    if (::fstat(in.get(), &after) != 0 || qint64(got) != qint64(listed.st_size) || after.st_size != listed.st_size ||
        after.st_dev != opened.st_dev || after.st_ino != opened.st_ino || after.st_nlink != 1 ||
        !sameTime(after.st_mtim, listed.st_mtim) || !sameTime(after.st_ctim, listed.st_ctim)) {
      throw unavailable();
    }
    const mode_t mode = 0600 | (listed.st_mode & S_IXUSR);
    const UniqueFd out(::openat(target, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out.valid()) throw unavailable();
    // The umask may have narrowed the mode; never widen beyond it.
    if (::fchmod(out.get(), mode) != 0 || !writeAll(out.get(), data.get(), got) || ::fsync(out.get()) != 0) {
      throw unavailable();
    }
    bytes += qint64(got);
  }

  // `where` is the folder's path below the project folder, for a refusal.
  void walk(int source, int target, int depth, const QString& where) {
    cancel.throwIfCancelled();
    if (depth > maximumDepth) {
      throw mendable(QStringLiteral("The folder goes deeper than %1 levels at %2. Move what lies that deep out of "
                                    "it, then choose the folder again.")
                         .arg(maximumDepth)
                         .arg(quoted(where.chopped(1))));
    }
    const int listing = ::dup(source);
    if (listing < 0) throw unavailable();
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listing));
    if (!dir) {
      ::close(listing);
      throw unavailable();
    }
    ::rewinddir(dir.get());
    struct stat before {};
    if (::fstat(source, &before) != 0) throw unavailable();

    while (true) {
      errno = 0;
      const dirent* entry = ::readdir(dir.get());
      if (!entry) {
        if (errno != 0) throw unavailable();
        break;
      }
      const char* name = entry->d_name;
      const size_t length = std::strlen(name);
      if (!validUtf8(name, length)) {
        throw mendable(QStringLiteral("The name of %1 is not valid UTF-8. Rename it, then choose the folder again.")
                              .arg(quoted(where + QString::fromUtf8(name, qsizetype(length)))));
      }
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      if (++entries > maximumEntries) throw mendable(tooMany(root));
      if (length == 0 || std::strchr(name, '/')) throw unavailable();

      struct stat st {};
      if (::fstatat(source, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != user || st.st_dev != device) {
        throw unavailable();
      }
      const QString path = where + QString::fromUtf8(name);
      if (S_ISDIR(st.st_mode) && target < 0) {
        // Counting only: the folder is listed, nothing is made.
        const UniqueFd childSource(::openat(source, name, directoryFlags));
        struct stat opened {};
        if (!childSource.valid() || ::fstat(childSource.get(), &opened) != 0 || opened.st_dev != st.st_dev ||
            opened.st_ino != st.st_ino) {
          throw unavailable();
        }
        walk(childSource.get(), -1, depth + 1, path + u'/');
      } else if (S_ISDIR(st.st_mode)) {
        if (::mkdirat(target, name, 0700) != 0) throw unavailable();
        const UniqueFd childSource(::openat(source, name, directoryFlags));
        const UniqueFd childTarget(::openat(target, name, directoryFlags));
        struct stat opened {};
        if (!childSource.valid() || !childTarget.valid() || ::fstat(childSource.get(), &opened) != 0 ||
            opened.st_dev != st.st_dev || opened.st_ino != st.st_ino || ::fchmod(childTarget.get(), 0700) != 0) {
          throw unavailable();
        }
        walk(childSource.get(), childTarget.get(), depth + 1, path + u'/');
      } else if (S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_size <= maximumFileBytes &&
                 bytes + st.st_size <= maximumTotalBytes) {
        if (target < 0)
          bytes += st.st_size;
        else
          copyFile(source, target, name, st);
      } else {
        throw unsuitable(unsuitableEntry(path, st));
      }
    }
    if (target < 0) return;
    struct stat after {};
    if (::fstat(source, &after) != 0 || !sameState(before, after) || ::fsync(target) != 0) throw unavailable();
  }
};

}  // namespace

void check(const QString& source, const CancellationToken& cancel) {
  const UniqueFd from(::open(QFile::encodeName(source).constData(), directoryFlags));
  if (!from.valid()) throw unavailable();
  struct stat st {};
  if (::fstat(from.get(), &st) != 0 || st.st_uid != ::getuid()) throw unavailable();
  Walk walk{::getuid(), st.st_dev, cancel, from.get()};
  walk.walk(from.get(), -1, 0, QString());
}

void importFiles(const QString& source, const QString& target, const CancellationToken& cancel) {
  GuiThreadDisk::noteSync("WorkspaceVolumeImport::importFiles");
  const UniqueFd from(::open(QFile::encodeName(source).constData(), directoryFlags));
  const UniqueFd to(::open(QFile::encodeName(target).constData(), directoryFlags));
  if (!from.valid() || !to.valid()) throw unavailable();
  struct stat st {};
  if (::fstat(from.get(), &st) != 0 || st.st_uid != ::getuid()) throw unavailable();
  Walk walk{::getuid(), st.st_dev, cancel, from.get()};
  walk.walk(from.get(), to.get(), 0, QString());
}

}  // namespace sylvarin::WorkspaceVolumeImport
