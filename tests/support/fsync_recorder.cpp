#include "support/fsync_recorder.h"

#include <QFile>

#include <dlfcn.h>
#include <unistd.h>

#include <mutex>
#include <string>

namespace {

std::mutex syncedLock;
bool recording = false;
QStringList synced;

}  // namespace

extern "C" int fsync(int fd) {
  static const auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  {
    std::lock_guard guard(syncedLock);
    if (recording) {
      char target[4096];
      const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
      synced.append(n > 0 ? QFile::decodeName(QByteArray(target, n)) : QStringLiteral("?"));
    }
  }
  return real(fd);
}

namespace sylvarin::testing {

QStringList syncedDuring(const std::function<void()>& work) {
  {
    std::lock_guard guard(syncedLock);
    synced.clear();
    recording = true;
  }
  struct Stop {
    ~Stop() {
      std::lock_guard guard(syncedLock);
      recording = false;
    }
  } stop;
  work();
  std::lock_guard guard(syncedLock);
  return synced;
}

}  // namespace sylvarin::testing
