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

// Times the turns of the event loop from its making: the longest gap
// between two of them, the one running now counted to the moment asked.
class LoopTurns {
 public:
  LoopTurns() {
    tick_.setInterval(0);
    QObject::connect(&tick_, &QTimer::timeout, [this] { turned(); });
    tick_.start();
    clock_.start();
  }
  // The turn that ran until now counts as one.
  void turned() {
    const qint64 now = clock_.nsecsElapsed();
    longest_ = std::max(longest_, now - last_);
    last_ = now;
  }
  qint64 nsecsElapsed() const { return clock_.nsecsElapsed(); }
  qint64 elapsed() const { return clock_.elapsed(); }
  qint64 longestNsecs() const { return longest_; }

 private:
  QElapsedTimer clock_;
  QTimer tick_;
  qint64 last_ = 0;
  qint64 longest_ = 0;
};

// The longest gap between two turns of the event loop while `work` runs and
// until `done` holds (at most two minutes), in seconds: what the owner feels
// as the window not answering.
template <typename Done>
double longestStall(const std::function<void()>& work, Done done) {
  LoopTurns turns;
  work();
  turns.turned();
  while (!done() && turns.elapsed() < 120000)
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
  turns.turned();
  return double(turns.longestNsecs()) / 1e9;
}

}  // namespace sylvarin::bench
