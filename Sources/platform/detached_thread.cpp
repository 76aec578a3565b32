#include "platform/detached_thread.h"

#include "platform/spawn.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace sylvarin {

namespace {

struct Running {
  std::mutex mutex;
  std::condition_variable ended;
  int count = 0;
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

bool waitForDetachedThreads(std::chrono::milliseconds limit) {
  Running& state = running();
  std::unique_lock lock(state.mutex);
  return state.ended.wait_for(lock, limit, [&] { return state.count == 0; });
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
