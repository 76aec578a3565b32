#pragma once

#include "support/temporary_home.h"

#include <QFile>
#include <QProcess>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace sylvarin::testing {

// An exclusive flock on `path` held by another process (the test child)
// until `release()`. A watchdog thread ends that process after `limit`, so
// a test whose main thread wrongly waits for the lock fails instead of
// hanging; `held()` tells whether the lock is still the child's.
class HeldLock {
 public:
  explicit HeldLock(const QString& path, std::chrono::seconds limit = std::chrono::seconds(30)) : path_(path) {
    child_.start(testChildProgram(), {QStringLiteral("hold-lock"), path});
    if (!child_.waitForReadyRead(10000) || child_.readLine().trimmed() != "locked") return;
    locked_ = true;
    const pid_t pid = static_cast<pid_t>(child_.processId());
    watchdog_ = std::thread([this, pid, limit] {
      std::unique_lock guard(mutex_);
      if (!released_.wait_for(guard, limit, [this] { return done_; })) {
        forced_ = true;
        ::kill(pid, SIGKILL);
      }
    });
  }
  ~HeldLock() { release(); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

  bool held() const { return locked_ && !forced_ && !releasedByTest_; }

  void release() {
    {
      std::lock_guard guard(mutex_);
      done_ = true;
    }
    released_.notify_all();
    if (watchdog_.joinable()) watchdog_.join();
    if (child_.state() != QProcess::NotRunning) {
      child_.closeWriteChannel();
      if (!child_.waitForFinished(10000)) {
        child_.kill();
        child_.waitForFinished(10000);
      }
    }
    releasedByTest_ = true;
  }

  // Whether a thread of this process waits for the lock (a blocked flock of
  // the file listed in /proc/locks under this process's id).
  bool waitedForHere() const {
    struct stat st {};
    if (::stat(QFile::encodeName(path_).constData(), &st) != 0) return false;
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly)) return false;
    const QByteArray pid = QByteArray::number(::getpid());
    const QByteArray inode = ':' + QByteArray::number(quint64(st.st_ino));
    for (const QByteArray& line : locks.readAll().split('\n')) {
      const QList<QByteArray> fields = line.simplified().split(' ');
      // "N: -> FLOCK ADVISORY WRITE PID MAJ:MIN:INODE START END"
      if (fields.size() < 7 || fields[1] != "->" || fields[2] != "FLOCK") continue;
      if (fields[5] == pid && fields[6].endsWith(inode)) return true;
    }
    return false;
  }

 private:
  QString path_;
  QProcess child_;
  bool locked_ = false;
  bool releasedByTest_ = false;
  std::atomic<bool> forced_ = false;
  std::mutex mutex_;
  std::condition_variable released_;
  bool done_ = false;
  std::thread watchdog_;
};

}  // namespace sylvarin::testing
