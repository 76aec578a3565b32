#include "platform/detached_thread.h"

#include "platform/spawn.h"

#include <QThreadPool>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace sylvarin {

namespace {

struct Running {
  std::mutex mutex;
  std::condition_variable ended;
  int count = 0;
  std::vector<QThreadPool*> kept;
};

// Never destroyed: a thread may still end after main has returned.
Running& running() {
  static Running* const instance = new Running;
  return *instance;
}

}  // namespace

namespace detail {

void detachedThreadStarts() {
  Running& state = running();
  std::lock_guard lock(state.mutex);
  ++state.count;
}

void detachedThreadEnds() {
  Running& state = running();
  std::lock_guard lock(state.mutex);
  if (--state.count == 0) state.ended.notify_all();
}

}  // namespace detail

void keepThreadPoolUntilTheEnd(QThreadPool& pool) {
  Running& state = running();
  std::lock_guard lock(state.mutex);
  state.kept.push_back(&pool);
}

namespace {

bool waitForKeptPools(std::chrono::steady_clock::time_point until) {
  std::vector<QThreadPool*> kept;
  {
    Running& state = running();
    std::lock_guard lock(state.mutex);
    kept = state.kept;
  }
  for (QThreadPool* pool : kept) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (!pool->waitForDone(int(std::max<std::chrono::milliseconds::rep>(0, left.count())))) return false;
  }
  return true;
}

}  // namespace

bool waitForDetachedThreads(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  if (!waitForKeptPools(until)) return false;
  Running& state = running();
  std::unique_lock lock(state.mutex);
  return state.ended.wait_until(lock, until, [&] { return state.count == 0; });
}

int endWithDetachedThreads(int status, std::chrono::milliseconds limit) {
  // What a thread hands back is delivered as queued work, which may start
  // another: a few rounds of each.
  for (int round = 0; round < 4; ++round) {
    const bool quiet = waitForDetachedThreads(limit);
    deliverQueuedWork();
    if (!quiet) {
      std::fputs("Sylvarin: a background call was still at work at exit; ending without tearing down under it.\n",
                 stderr);
      std::fflush(nullptr);
      std::_Exit(status);
    }
  }
  return status;
}

}  // namespace sylvarin
