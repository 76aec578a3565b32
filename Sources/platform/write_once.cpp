/*
 * Publishes bytes under a free name: a quick look for a taken name, a synced temporary file, a
 * move that refuses to replace, then a sync of the folder. The file steps all work relative to one
 * open folder descriptor, so renaming the folder midway cannot split them between two places.
 * Failures leave as exceptions, and the temporary's destructor does the clean-up.
 */
#include "platform/write_once.h"

#include "platform/gui_thread_disk.h"
#include "platform/strict_uuid.h"
#include "platform/unique_fd.h"

#include <QFile>

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sylvarin::WriteOnce {

namespace {

// Takes the error by value, so destructors that run during the throw cannot change it through
// errno.
[[noreturn]] void fail(int error) { throw std::system_error(error, std::generic_category()); }

// One write may take only part of the bytes: if 4 of 10 go out, offset becomes 4 and the next call
// offers the other 6.
void writeAll(int fd, const QByteArray& bytes) {
  qsizetype offset = 0;
  while (offset < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.constData() + offset, std::size_t(bytes.size() - offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno);
    // No progress and no error would loop forever, so it counts as an I/O error.
    if (n == 0) fail(EIO);
    offset += n;
  }
}

// Removes the temporary file on every way out unless it was moved.
class Temporary {
 public:
  Temporary(int folder, QByteArray name) : folder_(folder), name_(std::move(name)) {}
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  ~Temporary() {
    if (!name_.isEmpty()) ::unlinkat(folder_, name_.constData(), 0);
  }
  const char* name() const { return name_.constData(); }
  void moved() { name_.clear(); }

 private:
  int folder_;
  QByteArray name_;
};

enum class Move { rename, link };

Outcome publishWith(const QString& folder, const QString& name, const QByteArray& bytes, Move move) {
  if (name.isEmpty() || name == u"." || name == u".." || name.contains(u'/') || name.contains(QChar(0))) {
    fail(EINVAL);
  }
  const QByteArray target = QFile::encodeName(name);
  UniqueFd directory(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory.valid()) fail(errno);

  // A taken name is the common case of a repeat; it costs no write.
  struct stat existing {};
  // This look reserves nothing: another process may take the name afterwards, so the move below
  // must still refuse an existing target.
  if (::fstatat(directory.get(), target.constData(), &existing, AT_SYMLINK_NOFOLLOW) == 0) return Outcome::exists;
  if (errno != ENOENT) fail(errno);

  GuiThreadDisk::noteSync("WriteOnce::publish");
  // Declared after directory and so destroyed before it: the destructor's unlinkat still has an
  // open descriptor.
  Temporary temporary(directory.get(),
                      ".write-once-" + randomUuidString().toLatin1());
  {
    UniqueFd file(::openat(directory.get(), temporary.name(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           0600));
    if (!file.valid()) {
      const int error = errno;
      temporary.moved();  // nothing of ours to remove
      fail(error);
    }
    // The umask can take bits away from the mode given to openat; this sets exactly 0600.
    if (::fchmod(file.get(), 0600) != 0) fail(errno);
    writeAll(file.get(), bytes);
    if (::fsync(file.get()) != 0) fail(errno);
    if (::close(file.release()) != 0) fail(errno);
  }

  bool byLink = move == Move::link;
  if (!byLink) {
    if (::renameat2(directory.get(), temporary.name(), directory.get(), target.constData(), RENAME_NOREPLACE) == 0) {
      temporary.moved();
    } else if (errno == EEXIST) {
      return Outcome::exists;
    } else if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
      // Rename without replacing is not supported here; the temporary still has its name, so the
      // link path can take over.
      byLink = true;
    } else {
      fail(errno);
    }
  }
  if (byLink) {
    // linkat fails with EEXIST instead of replacing, which keeps the rule of the rename.
    if (::linkat(directory.get(), temporary.name(), directory.get(), target.constData(), 0) != 0) {
      if (errno == EEXIST) return Outcome::exists;
      fail(errno);
    }
    // The receipt stands under its name; the second link goes.
    ::unlinkat(directory.get(), temporary.name(), 0);
    temporary.moved();
  }
  // The name is taken by now even if this sync fails: the call then throws, and a repeat returns
  // exists.
  if (::fsync(directory.get()) != 0) fail(errno);
  return Outcome::created;
}

}  // namespace

Outcome publish(const QString& folder, const QString& name, const QByteArray& bytes) {
  return publishWith(folder, name, bytes, Move::rename);
}

namespace detail {
Outcome publishByLink(const QString& folder, const QString& name, const QByteArray& bytes) {
  return publishWith(folder, name, bytes, Move::link);
}
}  // namespace detail

}  // namespace sylvarin::WriteOnce
