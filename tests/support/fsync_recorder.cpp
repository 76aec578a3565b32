/*
 * Each flush looks up the path behind its descriptor, notes it, then goes on to the next
 * definition, found once with dlsym. Notes are kept only while recordDuring runs its work; it
 * clears the list first, so recordings must not nest. One mutex guards the flag, the thread filter
 * and the list.
 */
#include "support/fsync_recorder.h"

#include <QFile>

#include <dlfcn.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace {

std::mutex syncedLock;
bool recording = false;
// Set: only the flushes of that thread are recorded.
std::optional<std::thread::id> onlyThread;
QStringList synced;

void record(int fd) {
  std::lock_guard guard(syncedLock);
  if (!recording || (onlyThread && *onlyThread != std::this_thread::get_id())) return;
  char target[4096];
  // readlink adds no terminating zero, so the path's length comes from n.
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
  synced.append(n > 0 ? QFile::decodeName(QByteArray(target, n)) : QStringLiteral("?"));
}

QStringList recordDuring(const std::function<void()>& work, std::optional<std::thread::id> thread) {
  {
    std::lock_guard guard(syncedLock);
    synced.clear();
    recording = true;
    onlyThread = thread;
  }
  struct Stop {
    ~Stop() {
      std::lock_guard guard(syncedLock);
      recording = false;
    }
  } stop;
  work();
  // Declared after `stop` and so released before it: Stop's destructor locks the same mutex, which
  // is not recursive.
  std::lock_guard guard(syncedLock);
  return synced;
}

}  // namespace

extern "C" int fsync(int fd) {
  static const auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  record(fd);
  return real(fd);
}

extern "C" int fdatasync(int fd) {
  static const auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fdatasync"));
  record(fd);
  return real(fd);
}

namespace sylvarin::testing {

QStringList syncedDuring(const std::function<void()>& work) { return recordDuring(work, std::nullopt); }

QStringList syncedHereDuring(const std::function<void()>& work) {
  return recordDuring(work, std::this_thread::get_id());
}

}  // namespace sylvarin::testing
