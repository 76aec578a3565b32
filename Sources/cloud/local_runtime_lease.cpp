/*
 * Grants one holder at a time the lease on a workspace folder: an entry in a process-wide set plus
 * an flock on runtime.lock. Taking it claims the entry, locks the file, then probes
 * runtime-execution.lock, and a step that fails undoes the earlier ones. When the probe finds that
 * lock held, the public constructor throws and tryTake() returns null; other failures throw from
 * both.
 */
#include "cloud/local_runtime_lease.h"

#include "cloud/sylvarin_error.h"

#include <QFile>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <utility>

namespace sylvarin {

namespace {

using FileKey = std::pair<unsigned long long, unsigned long long>;

std::mutex& registryMutex() {
  static std::mutex mutex;
  return mutex;
}

std::set<FileKey>& registry() {
  static std::set<FileKey> held;
  return held;
}

// False when the key is already held. Device and inode identify the file, so two spellings of one
// path give the same key.
bool claim(FileKey key) {
  std::lock_guard guard(registryMutex());
  return registry().insert(key).second;
}

void release(FileKey key) {
  std::lock_guard guard(registryMutex());
  registry().erase(key);
}

// O_CLOEXEC keeps the descriptor out of programs started later; an inherited copy could hold the
// lock after this process ends.
int openLockFile(const QString& path) {
  return ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

}  // namespace

const QString& LocalRuntimeLease::stillClosingText() {
  static const QString text =
      QStringLiteral("The previous local agent is still closing. Try connecting again.");
  return text;
}

LocalRuntimeLease::LocalRuntimeLease(const QString& root) {
  StillClosing* closing = nullptr;
  LocalRuntimeLease taken(root, closing);
  if (closing) throw SylvarinError::message(stillClosingText());
  // `taken` leaves with this object's initial descriptor, which must be negative so that its
  // destructor releases nothing.
  std::swap(descriptor_, taken.descriptor_);
  std::swap(device_, taken.device_);
  std::swap(inode_, taken.inode_);
}

std::shared_ptr<LocalRuntimeLease> LocalRuntimeLease::tryTake(const QString& root) {
  StillClosing* closing = nullptr;
  std::shared_ptr<LocalRuntimeLease> lease(new LocalRuntimeLease(root, closing));
  if (closing) return nullptr;
  return lease;
}

LocalRuntimeLease::LocalRuntimeLease(const QString& root, StillClosing*& closing) {
  static StillClosing marker;
  const int fd = openLockFile(root + QStringLiteral("/runtime.lock"));
  if (fd < 0) throw SylvarinError::message(QStringLiteral("Could not lock this local agent workspace."));

  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    throw SylvarinError::message(QStringLiteral("Could not lock this local agent workspace."));
  }
  const FileKey key{st.st_dev, st.st_ino};
  const SylvarinError running = SylvarinError::message(
      QStringLiteral("This account already has a local agent running in another Sylvarin window."));
  // A failed claim must not call release(): the entry belongs to the other lease.
  if (!claim(key)) {
    ::close(fd);
    throw running;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    release(key);
    ::close(fd);
    throw running;
  }

  // Only a test: the lock is dropped at once when it is obtained.
  const int probe = openLockFile(root + QStringLiteral("/runtime-execution.lock"));
  if (probe >= 0 && ::flock(probe, LOCK_EX | LOCK_NB) == 0) {
    ::flock(probe, LOCK_UN);
    ::close(probe);
    descriptor_ = fd;
    device_ = key.first;
    inode_ = key.second;
    return;
  }
  if (probe >= 0) ::close(probe);
  ::flock(fd, LOCK_UN);
  release(key);
  ::close(fd);
  // `probe` keeps its value after the close, so a negative one still means the open failed, not
  // that the lock is held.
  if (probe < 0) throw SylvarinError::message(QStringLiteral("Could not lock this local agent workspace."));
  closing = &marker;
}

LocalRuntimeLease::~LocalRuntimeLease() {
  if (descriptor_ < 0) return;
  ::flock(descriptor_, LOCK_UN);
  ::close(descriptor_);
  // Comes last: freed earlier, the key could be claimed by a thread whose flock then fails.
  release({device_, inode_});
}

}  // namespace sylvarin
