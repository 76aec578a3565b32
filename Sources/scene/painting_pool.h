#pragma once

#include <QObject>
#include <QPointer>
#include <QThreadPool>

#include <deque>
#include <functional>

namespace sylvarin {

// Runs a job somewhere else. The painting pool is the real one; tests use a
// manual executor that runs jobs only when told, on the test's own thread.
class JobExecutor {
 public:
  virtual ~JobExecutor() = default;
  virtual void start(std::function<void()> job) = 0;
};

// The one worker pool of the graph's painting (card bitmaps now, terrain
// later): at most one thread fewer than the processor cores this process may
// run on, at least one, at low priority so that the frame loop wins on small
// machines.
class PaintingPool final : public JobExecutor {
 public:
  static PaintingPool& instance();
  // Threads for `cores` usable processors.
  static int threadsFor(int cores);
  // Processors this process may run on (its affinity mask).
  static int usableCores();

  void start(std::function<void()> job) override;
  int maxThreads() const { return pool_.maxThreadCount(); }
  // How much nicer than the process the workers run (the main thread is
  // left alone).
  static constexpr int workerNice = 10;
  // Waits for every started job (tests, benchmarks and shutdown).
  void waitForDone() { pool_.waitForDone(); }

 private:
  PaintingPool();
  QThreadPool pool_;
};

// A queue of painting jobs with its own bound on jobs running at once. Jobs
// wait in order; `cancelQueued` drops those not started. A job's result goes
// back to the queue's thread by a queued call bound to `receiver`, so it is
// dropped when the receiver is gone; the receiver checks whether the result
// is still wanted (its generation) itself.
class RasterQueue : public QObject {
  Q_OBJECT

 public:
  static constexpr int maxRunning = 2;
  static constexpr int maxPending = 32;

  explicit RasterQueue(JobExecutor& executor, int running = maxRunning, QObject* parent = nullptr);

  // `work` runs on the executor; `done` with its result on this thread.
  template <typename Result>
  void submit(std::function<Result()> work, QObject* receiver, std::function<void(Result)> done) {
    QPointer<QObject> target(receiver);
    enqueue([work = std::move(work), target, done = std::move(done)]() mutable {
      Result result = work();
      // The weak reference is only read back on the queue's thread.
      home([target, done = std::move(done), result = std::move(result)]() mutable {
        if (target) done(std::move(result));
      });
    });
  }

  void cancelQueued();
  int running() const { return running_; }
  int queued() const { return int(waiting_.size()); }

 private:
  void enqueue(std::function<void()> job);
  // Runs `call` on the main thread (where queues live) from its event loop.
  static void home(std::function<void()> call);
  void startWaiting();
  void finished();

  JobExecutor& executor_;
  int limit_;
  int running_ = 0;
  std::deque<std::function<void()>> waiting_;
};

}  // namespace sylvarin
