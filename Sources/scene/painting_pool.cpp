#include "scene/painting_pool.h"

#include <QCoreApplication>
#include <QThread>

#include <errno.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace sylvarin {

int PaintingPool::threadsFor(int cores) { return std::max(1, cores - 1); }

int PaintingPool::usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1, QThread::idealThreadCount());
}

PaintingPool& PaintingPool::instance() {
  static PaintingPool pool;
  return pool;
}

PaintingPool::PaintingPool() {
  pool_.setMaxThreadCount(threadsFor(usableCores()));
  pool_.setThreadPriority(QThread::LowPriority);
  pool_.setObjectName(QStringLiteral("painting"));
  // The workers use Qt's per-thread state (fonts); they must end while the
  // application object still exists, not at static destruction after it.
  qAddPostRoutine([] { instance().pool_.waitForDone(); });
}

// Qt's thread priorities do nothing under Linux's default scheduler, so
// each worker raises its own nice value once, by `workerNice`: on a machine
// with few cores the frame being drawn on the main thread (and the raster
// engine's helpers it waits for) then takes the processor first, and the
// pictures painted for later frames take what is left.
void PaintingPool::start(std::function<void()> job) {
  pool_.start([job = std::move(job)] {
    thread_local bool lowered = false;
    if (!lowered) {
      lowered = true;
      // Relative to the nice value the thread was started with (the
      // process's), so a program started niced keeps its workers below it.
      const auto self = id_t(::gettid());
      errno = 0;
      const int now = getpriority(PRIO_PROCESS, self);
      if (errno == 0) setpriority(PRIO_PROCESS, self, std::min(19, now + workerNice));
    }
    job();
  });
}

RasterQueue::RasterQueue(JobExecutor& executor, int running, QObject* parent)
    : QObject(parent), executor_(executor), limit_(std::max(1, running)) {}

void RasterQueue::enqueue(std::function<void()> job) {
  waiting_.push_back(std::move(job));
  startWaiting();
}

void RasterQueue::startWaiting() {
  while (running_ < limit_ && !waiting_.empty()) {
    std::function<void()> job = std::move(waiting_.front());
    waiting_.pop_front();
    ++running_;
    QPointer<RasterQueue> self(this);
    executor_.start([job = std::move(job), self] {
      job();
      // The slot frees up on the queue's own thread, after the result's call
      // was posted, so results arrive in the order jobs finish.
      home([self] {
        if (self) self->finished();
      });
    });
  }
}

void RasterQueue::home(std::function<void()> call) {
  // Posted to the application object, which outlives every queue; the call
  // itself checks whether its receiver still exists.
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(call), Qt::QueuedConnection);
}

void RasterQueue::finished() {
  running_ = std::max(0, running_ - 1);
  startWaiting();
}

void RasterQueue::cancelQueued() { waiting_.clear(); }

}  // namespace sylvarin
