#include "workspace/workspace_volume_import.h"

#include "cloud/sylvarin_error.h"
#include "platform/grouped_number.h"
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

// Every refusal names what was found first, then what to do: nothing of a
// workspace exists yet, so sending the owner to reconnect one never helps.
SylvarinError mendable(const QString& found) { return SylvarinError::message(found); }

QString errorText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

QString quoted(const QString& path) { return u'\u201C' + path + u'\u201D'; }

// `path` names an entry below the project folder; the folder itself is "".
QString named(const QString& path) {
  return path.isEmpty() ? QStringLiteral("The folder") : quoted(path);
}

// The source could not be read (a folder or file the owner cannot open or
// list): the error, and that the owner can give themselves the right.
SylvarinError unreadable(const QString& path, int error) {
  return mendable(QStringLiteral("%1 could not be read: %2. Make it readable to you, then choose the folder again.")
                      .arg(named(path), errorText(error)));
}

// The copy inside the new volume failed (a write, a sync, a folder that
// could not be made): the volume is removed again, so choosing the folder
// again starts afresh.
SylvarinError notWritten(const QString& path, int error) {
  return mendable(QStringLiteral("%1 could not be copied into the workspace volume: %2. Choose the folder again; "
                                 "nothing of it was kept.")
                      .arg(named(path), errorText(error)));
}

// Something wrote in the folder while it was read: its copy would be of no
// single moment.
SylvarinError changed(const QString& path) {
  return mendable(QStringLiteral("%1 changed while it was copied. Wait until nothing writes in the folder, then "
                                 "choose the folder again.")
                      .arg(named(path)));
}

// An entry of another user, or one on another file system (a mount inside
// the folder): neither may become the owner's workspace.
SylvarinError foreign(const QString& path, const struct stat& st, uid_t user) {
  if (st.st_uid != user && path.isEmpty()) {
    return mendable(QStringLiteral("The folder belongs to user %1, not to user %2 who runs Sylvarin. Make it yours, "
                                   "or choose a folder of your own.")
                        .arg(st.st_uid)
                        .arg(user));
  }
  if (st.st_uid != user) {
    return mendable(QStringLiteral("%1 belongs to user %2, not to user %3 who runs Sylvarin. Move it out of the "
                                   "folder or make it yours, then choose the folder again.")
                        .arg(named(path))
                        .arg(st.st_uid)
                        .arg(user));
  }
  return mendable(QStringLiteral("%1 is on another file system than the folder (something is mounted there). "
                                 "Unmount it or move it out of the folder, then choose the folder again.")
                      .arg(named(path)));
}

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
                     .arg(groupedNumber(total), groupedNumber(maximumEntries));
  if (!biggest.isEmpty() && most > maximumEntries / 2) {
    text += QStringLiteral("; %1 of them are in %2").arg(groupedNumber(most), quoted(biggest));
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

  void copyFile(int source, int target, const char* name, const QString& path, const struct stat& listed) {
    const UniqueFd in(::openat(source, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!in.valid()) throw unreadable(path, errno);
    struct stat opened {};
    if (::fstat(in.get(), &opened) != 0) throw unreadable(path, errno);
    if (opened.st_dev != listed.st_dev || opened.st_ino != listed.st_ino || opened.st_nlink != 1) throw changed(path);
    // Asking for one byte more than the listed size shows a file that grew.
    const size_t request = size_t(listed.st_size) + 1;
    std::unique_ptr<char[]> data(new char[request]);
    size_t got = 0;
    while (got < request) {
      const ssize_t n = ::read(in.get(), data.get() + got, request - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw unreadable(path, errno);
      }
      if (n == 0) break;
      got += size_t(n);
    }
    struct stat after {};
    if (::fstat(in.get(), &after) != 0) throw unreadable(path, errno);
    if (qint64(got) != qint64(listed.st_size) || after.st_size != listed.st_size || after.st_dev != opened.st_dev ||
        after.st_ino != opened.st_ino || after.st_nlink != 1 || !sameTime(after.st_mtim, listed.st_mtim) ||
        !sameTime(after.st_ctim, listed.st_ctim)) {
      throw changed(path);
    }
    const mode_t mode = 0600 | (listed.st_mode & S_IXUSR);
    const UniqueFd out(::openat(target, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out.valid()) throw notWritten(path, errno);
    // The umask may have narrowed the mode; never widen beyond it.
    if (::fchmod(out.get(), mode) != 0) throw notWritten(path, errno);
    if (!writeAll(out.get(), data.get(), got)) throw notWritten(path, errno == 0 ? EIO : errno);
    if (::fsync(out.get()) != 0) throw notWritten(path, errno);
    bytes += qint64(got);
  }

  // `where` is the folder's path below the project folder ("" for the
  // folder itself, else ending in "/"), for a refusal.
  void walk(int source, int target, int depth, const QString& where) {
    cancel.throwIfCancelled();
    const QString here = where.isEmpty() ? where : where.chopped(1);
    if (depth > maximumDepth) {
      throw mendable(QStringLiteral("The folder goes deeper than %1 levels at %2. Move what lies that deep out of "
                                    "it, then choose the folder again.")
                         .arg(groupedNumber(maximumDepth), quoted(here)));
    }
    const int listing = ::dup(source);
    if (listing < 0) throw unreadable(here, errno);
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listing));
    if (!dir) {
      const int error = errno;
      ::close(listing);
      throw unreadable(here, error);
    }
    ::rewinddir(dir.get());
    struct stat before {};
    if (::fstat(source, &before) != 0) throw unreadable(here, errno);

    while (true) {
      errno = 0;
      const dirent* entry = ::readdir(dir.get());
      if (!entry) {
        if (errno != 0) throw unreadable(here, errno);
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
      // No file system lists such a name; one that does cannot be trusted.
      if (length == 0 || std::strchr(name, '/')) throw unreadable(here, EIO);

      const QString path = where + QString::fromUtf8(name);
      struct stat st {};
      if (::fstatat(source, name, &st, AT_SYMLINK_NOFOLLOW) != 0) throw unreadable(path, errno);
      if (st.st_uid != user || st.st_dev != device) throw foreign(path, st, user);
      if (S_ISDIR(st.st_mode)) {
        // Counting only (no target): the folder is listed, nothing is made.
        if (target >= 0 && ::mkdirat(target, name, 0700) != 0) throw notWritten(path, errno);
        const UniqueFd childSource(::openat(source, name, directoryFlags));
        if (!childSource.valid()) throw unreadable(path, errno);
        struct stat opened {};
        if (::fstat(childSource.get(), &opened) != 0) throw unreadable(path, errno);
        if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) throw changed(path);
        if (target < 0) {
          walk(childSource.get(), -1, depth + 1, path + u'/');
          continue;
        }
        const UniqueFd childTarget(::openat(target, name, directoryFlags));
        if (!childTarget.valid() || ::fchmod(childTarget.get(), 0700) != 0) throw notWritten(path, errno);
        walk(childSource.get(), childTarget.get(), depth + 1, path + u'/');
      } else if (S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_size <= maximumFileBytes &&
                 bytes + st.st_size <= maximumTotalBytes) {
        if (target < 0)
          bytes += st.st_size;
        else
          copyFile(source, target, name, path, st);
      } else {
        throw unsuitable(unsuitableEntry(path, st));
      }
    }
    if (target < 0) return;
    struct stat after {};
    if (::fstat(source, &after) != 0) throw unreadable(here, errno);
    if (!sameState(before, after)) throw changed(here);
    if (::fsync(target) != 0) throw notWritten(here, errno);
  }
};

// The project folder itself, open for reading: the owner's own folder.
UniqueFd openSource(const QString& source, struct stat& st) {
  UniqueFd from(::open(QFile::encodeName(source).constData(), directoryFlags));
  if (!from.valid()) throw unreadable(QString(), errno);
  if (::fstat(from.get(), &st) != 0) throw unreadable(QString(), errno);
  if (st.st_uid != ::getuid()) throw foreign(QString(), st, ::getuid());
  return from;
}

}  // namespace

void check(const QString& source, const CancellationToken& cancel) {
  struct stat st {};
  const UniqueFd from = openSource(source, st);
  Walk walk{::getuid(), st.st_dev, cancel, from.get()};
  walk.walk(from.get(), -1, 0, QString());
}

void importFiles(const QString& source, const QString& target, const CancellationToken& cancel) {
  GuiThreadDisk::noteSync("WorkspaceVolumeImport::importFiles");
  struct stat st {};
  const UniqueFd from = openSource(source, st);
  const UniqueFd to(::open(QFile::encodeName(target).constData(), directoryFlags));
  if (!to.valid()) throw notWritten(QString(), errno);
  Walk walk{::getuid(), st.st_dev, cancel, from.get()};
  walk.walk(from.get(), to.get(), 0, QString());
}

}  // namespace sylvarin::WorkspaceVolumeImport
