#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <functional>

namespace sylvarin::testing {

// Runs the event loop until `done` holds; fails the test after 30 s. For
// waiting on work that another thread or process does, never for a timer of
// ours. The bound is on the wall clock: one pass of the event loop takes no
// time at all when nothing is due, so a count of passes bounds nothing.
inline bool waitUntil(const std::function<bool()>& done) {
  QElapsedTimer elapsed;
  elapsed.start();
  while (!done()) {
    if (elapsed.elapsed() > 30'000) {
      ADD_FAILURE() << "the awaited condition never held";
      return false;
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

}  // namespace sylvarin::testing
