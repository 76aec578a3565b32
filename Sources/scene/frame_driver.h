#pragma once

#include "platform/clock.h"

#include <QObject>
#include <QTimer>

#include <cstdint>
#include <functional>

namespace sylvarin {

// Seconds on a clock, the unit of frame times and camera motion.
double clockSeconds(const Clock& clock);

// The display loop of the graph: about 60 ticks a second on the main thread.
// Each tick hands the frame time (seconds on the injected clock) to `step`;
// `revision` tells whether anything visible changed since the last present,
// and only then `present` runs (the view schedules a repaint). A paused driver
// does not tick at all.
class FrameDriver : public QObject {
  Q_OBJECT

 public:
  static constexpr int intervalMilliseconds = 16;

  explicit FrameDriver(const Clock& clock, QObject* parent = nullptr);

  std::function<void(double)> step;
  std::function<std::uint64_t()> revision;
  std::function<void()> present;

  void setPaused(bool paused);
  bool paused() const { return paused_; }
  // Runs one frame now (the timer calls this; tests call it by hand).
  void tick();
  // The next tick presents even when nothing changed (after a resize, or a
  // new pixel ratio the tree does not know of).
  void invalidate() { presented_ = false; }
  bool running() const { return timer_.isActive(); }
  std::uint64_t presents() const { return presents_; }

 private:
  const Clock& clock_;
  QTimer timer_;
  bool paused_ = true;
  bool presented_ = false;
  std::uint64_t lastRevision_ = 0;
  std::uint64_t presents_ = 0;
};

}  // namespace sylvarin
