#include "toolconnection/local_worker_identity.h"

#include "cloud/background_call.h"
#include "cloud/sylvarin_error.h"
#include "platform/gui_thread_disk.h"
#include "platform/strict_uuid.h"
#include "platform/unique_fd.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sylvarin::LocalWorkerIdentity {

namespace {

[[noreturn]] void fail(const char* text) { throw SylvarinError::message(QString::fromUtf8(text)); }

// A regular file of this user, one link, no group or other bits, and locked
// exclusively (waiting for another holder).
bool verifyAndLock(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid() || st.st_nlink != 1 ||
      (st.st_mode & 077) != 0) {
    return false;
  }
  int result;
  do {
    result = ::flock(fd, LOCK_EX);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

// Releases the lock and closes, in this order, on every way out.
class HeldLock {
 public:
  explicit HeldLock(UniqueFd fd) : fd_(std::move(fd)) {}
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  ~HeldLock() {
    if (locked_) ::flock(fd_.get(), LOCK_UN);
  }
  int get() const { return fd_.get(); }
  void markLocked() { locked_ = true; }

 private:
  UniqueFd fd_;
  bool locked_ = false;
};

}  // namespace

QString load(const QString& directory) {
  const QByteArray lockPath = QFile::encodeName(directory + QStringLiteral("/worker-id.lock"));
  const QByteArray idPath = QFile::encodeName(directory + QStringLiteral("/worker-id"));

  UniqueFd lockFd(::open(lockPath.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lockFd.valid()) fail("Could not lock this local worker's identity.");
  HeldLock lock(std::move(lockFd));
  if (!verifyAndLock(lock.get())) fail("Could not verify this local worker's identity lock.");
  lock.markLocked();

  bool created = false;
  UniqueFd idFd(::open(idPath.constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!idFd.valid() && errno == ENOENT) {
    idFd.reset(::open(idPath.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (idFd.valid()) {
      created = true;
    } else if (errno == EEXIST) {
      idFd.reset(::open(idPath.constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    }
  }
  if (!idFd.valid()) fail("Could not read this local worker's identity.");
  HeldLock identity(std::move(idFd));
  if (!verifyAndLock(identity.get())) fail("Could not verify this local worker's identity.");
  identity.markLocked();

  if (created) {
    GuiThreadDisk::noteSync("local worker identity");
    const QByteArray text = randomUuidString().toLatin1();
    // A failed save leaves the file as it is (empty or partial): the next load
    // reports that it needs review rather than inventing another identity.
    if (::write(identity.get(), text.constData(), size_t(text.size())) != text.size() ||
        ::fsync(identity.get()) != 0) {
      fail("Could not save this local worker's identity.");
    }
    return QString::fromLatin1(text);
  }

  struct stat st {};
  char bytes[36];
  if (::fstat(identity.get(), &st) != 0 || st.st_size != 36 || ::read(identity.get(), bytes, 36) != 36) {
    fail("This local worker's saved identity needs review.");
  }
  const QByteArray raw(bytes, 36);
  const QString text = QString::fromUtf8(raw);
  if (text.toUtf8() != raw || !isStrictUuid(text)) fail("This local worker's saved identity needs review.");
  return text;
}

// Not a coroutine itself: the lambda is made outside any coroutine frame.
QCoro::Task<QString> loadInBackground(QString directory) {
  return callInBackground([directory = std::move(directory)] { return load(directory); });
}

}  // namespace sylvarin::LocalWorkerIdentity
