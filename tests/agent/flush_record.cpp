#include "flush_record.h"

#include <QFile>

#include <cstdio>
#include <mutex>

#include <limits.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

std::mutex& lock() {
  static std::mutex m;
  return m;
}

QStringList& recorded() {
  static QStringList paths;
  return paths;
}

}  // namespace

// Takes the place of the C library's fsync for this program and the
// libraries linked into it.
extern "C" int fsync(int fd) {
  char link[64];
  char target[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n > 0) {
    const std::lock_guard guard(lock());
    recorded().append(QFile::decodeName(QByteArray(target, n)));
  }
  return int(::syscall(SYS_fsync, fd));
}

namespace sylvarin::testing {

QStringList flushedPaths() {
  const std::lock_guard guard(lock());
  return recorded();
}

void forgetFlushes() {
  const std::lock_guard guard(lock());
  recorded().clear();
}

}  // namespace sylvarin::testing
