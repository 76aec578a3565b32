#pragma once

#include <chrono>
#include <thread>
#include <utility>

namespace sylvarin {

// Blocking calls that may never return (a keyring that does not answer, a
// waiting lock, a decode of a hostile image) run on threads nobody joins. The
// process still must not end under them: returning from main tears down Qt
// and the statics such a thread is using (a decode mid-way crashed at exit).
// So they are counted, and the end of main waits for them.
namespace detail {
void detachedThreadStarts();
void detachedThreadEnds();
}  // namespace detail

template <typename F>
void startDetachedThread(F work) {
  detail::detachedThreadStarts();
  try {
    std::thread([work = std::move(work)]() mutable {
      // The work and what it holds are gone before the thread counts as ended.
      {
        F local = std::move(work);
        local();
      }
      detail::detachedThreadEnds();
    }).detach();
  } catch (...) {
    detail::detachedThreadEnds();
    throw;
  }
}

// True once no detached thread is at work, false when some still are after
// `limit`.
bool waitForDetachedThreads(std::chrono::milliseconds limit);

// The end of a program's main: waits up to `limit` for the detached threads,
// delivers what they queued, and returns `status`; when one is still at work
// after the limit, the process ends here without running the statics'
// destructors under it (standard streams flushed first).
int endWithDetachedThreads(int status, std::chrono::milliseconds limit);

}  // namespace sylvarin
