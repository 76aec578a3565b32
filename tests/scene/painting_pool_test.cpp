/*
 * Checks how many threads the painting pool uses and how nice they are, then how RasterQueue
 * limits, cancels and delivers work. The queue's limit and order are checked on a ManualExecutor,
 * where a job runs only when the test says so. The last test uses the real pool, so it has to wait
 * for the workers and then dispatch posted events itself.
 */
#include "scene/painting_pool.h"

#include "manual_executor.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QThread>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <memory>

namespace sylvarin {
namespace {

using testing::ManualExecutor;

TEST(PaintingPool, OneThreadFewerThanTheCoresAndAtLeastOne) {
  struct Row {
    int cores, threads;
  } rows[] = {{1, 1}, {2, 1}, {3, 2}, {8, 7}, {0, 1}};
  // One core would leave 1 - 1 = 0 threads, so the result is held at 1; a core count of 0 gives 1
  // as well.
  for (const Row& r : rows) EXPECT_EQ(PaintingPool::threadsFor(r.cores), r.threads) << r.cores;
  EXPECT_EQ(PaintingPool::instance().maxThreads(), PaintingPool::threadsFor(PaintingPool::usableCores()));
}

// A worker runs nicer than the thread that started the job, every job on it,
// so a frame drawn on the main thread takes a shared processor first.
TEST(PaintingPool, WorkersRunNicerThanTheMainThread) {
  // getpriority may return -1 as a valid nice value, so only errno, cleared beforehand, tells a
  // failure apart.
  errno = 0;
  const int main = getpriority(PRIO_PROCESS, id_t(::gettid()));
  ASSERT_EQ(errno, 0);
  for (int round = 0; round < 2; ++round) {
    // Nice values run from -20 to 19, so -100 can only mean that the job never ran.
    std::atomic<int> seen{-100};
    PaintingPool::instance().start([&seen] { seen = getpriority(PRIO_PROCESS, id_t(::gettid())); });
    PaintingPool::instance().waitForDone();
    EXPECT_EQ(seen.load(), std::min(19, main + PaintingPool::workerNice)) << "round " << round;
  }
  EXPECT_EQ(getpriority(PRIO_PROCESS, id_t(::gettid())), main) << "the main thread is left alone";
}

TEST(RasterQueue, RunsAtMostTwoAtOnceInOrderAndCanDropTheQueued) {
  ManualExecutor executor;
  RasterQueue queue(executor);
  QObject receiver;
  std::vector<int> results;
  for (int i = 0; i < 5; ++i)
    queue.submit<int>([i] { return i; }, &receiver, [&](int v) { results.push_back(v); });
  EXPECT_EQ(executor.pending(), 2);
  EXPECT_EQ(queue.queued(), 3);
  executor.runNext();
  EXPECT_EQ(results, (std::vector<int>{0}));
  EXPECT_EQ(executor.pending(), 2);  // the freed slot took the next job
  // Job 2 took job 0's slot, so only 3 and 4 are still queued and dropped; 1 and 2 are already
  // with the executor and finish.
  queue.cancelQueued();
  EXPECT_EQ(queue.queued(), 0);
  executor.runAll();
  EXPECT_EQ(results, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(queue.running(), 0);
}

TEST(RasterQueue, ResultForAGoneReceiverIsDropped) {
  ManualExecutor executor;
  RasterQueue queue(executor);
  auto receiver = std::make_unique<QObject>();
  bool delivered = false;
  queue.submit<int>([] { return 1; }, receiver.get(), [&](int) { delivered = true; });
  receiver.reset();
  executor.runAll();
  EXPECT_FALSE(delivered);
  // The slot must come free even when nobody takes the result, or later jobs would be held back.
  EXPECT_EQ(queue.running(), 0);
}

TEST(RasterQueue, RealWorkersHandResultsBackToTheMainThread) {
  RasterQueue queue(PaintingPool::instance());
  QObject receiver;
  // Atomic because the workers increment it; the plain variables below are touched only in the
  // delivery callback and the test body.
  std::atomic<int> ran{0};
  int delivered = 0;
  bool onMain = true;
  for (int i = 0; i < 4; ++i)
    queue.submit<QImage>(
        [&ran] {
          ++ran;
          QImage image(8, 8, QImage::Format_ARGB32_Premultiplied);
          image.fill(Qt::red);
          return image;
        },
        &receiver,
        [&](QImage image) {
          onMain = onMain && QThread::currentThread() == QCoreApplication::instance()->thread();
          if (image.pixelColor(0, 0) == QColor(Qt::red)) ++delivered;
        });
  // Waits for the workers, not for a time: each round either delivers or
  // lets a finished job hand its slot on.
  for (int round = 0; round < 1000 && delivered < 4; ++round) {
    PaintingPool::instance().waitForDone();
    QCoreApplication::sendPostedEvents();
  }
  EXPECT_EQ(delivered, 4);
  EXPECT_EQ(ran.load(), 4);
  EXPECT_TRUE(onMain);
}

}  // namespace
}  // namespace sylvarin
