#pragma once

#include "platform/clock.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace sylvarin::testing {

// Runs the event loop until `done` holds, moving `clock` a second on whenever
// something sleeps on it, so that a retry's waits pass at once, however many
// there are. Fails the test after 30 s of the wall clock.
inline bool waitMovingClock(ManualClock& clock, const std::function<bool()>& done) {
  QElapsedTimer elapsed;
  elapsed.start();
  while (!done()) {
    if (elapsed.elapsed() > 30'000) {
      ADD_FAILURE() << "the awaited condition never held";
      return false;
    }
    if (clock.sleeperCount() > 0) clock.advance(std::chrono::seconds(1));
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

}  // namespace sylvarin::testing
