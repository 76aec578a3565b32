#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <functional>

namespace sylvarin::bench {

// Whatever the state and the layouts left for the event loop is done.
inline void settle() {
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
}

// The longest gap between two turns of the event loop while `work` runs and
// until `done` holds (at most two minutes), in seconds: what the owner feels
// as the window not answering.
template <typename Done>
double longestStall(const std::function<void()>& work, Done done) {
  QElapsedTimer clock;
  qint64 last = 0;
  qint64 longest = 0;
  QTimer tick;
  tick.setInterval(0);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    const qint64 now = clock.nsecsElapsed();
    longest = std::max(longest, now - last);
    last = now;
  });
  tick.start();
  clock.start();
  work();
  longest = std::max(longest, clock.nsecsElapsed() - last);
  last = clock.nsecsElapsed();
  QElapsedTimer limit;
  limit.start();
  while (!done() && limit.elapsed() < 120000)
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
  longest = std::max(longest, clock.nsecsElapsed() - last);
  return double(longest) / 1e9;
}

}  // namespace sylvarin::bench
