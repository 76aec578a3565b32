#pragma once

#include "platform/clock.h"

#include <QObject>
#include <QTimer>

#include <cstdint>
#include <functional>

namespace sylvarin {

// Seconds on a clock, the unit of frame times and camera motion.
double clockSeconds(const Clock& clock);

// The display loop of the graph: about 60 ticks a second on the main thread
// while anything moves, none at rest. Each tick hands the frame time (seconds
// on the injected clock) to `step`; `revision` tells whether anything visible
// changed since the last present, and only then `present` runs (the view
// schedules a repaint). A tick that presented nothing, after which `animating`
// says nothing moves and nothing woke the driver meanwhile, stops the timer:
// the driver is then idle until `wake` (anything that changes the picture or
// starts a motion calls it). A paused driver does not tick at all, and a wake
// does not start it. While things move only now and then (the forest's calm
// sway), `quiet` tells how long the next tick may wait; the driver then sleeps
// that long instead of ticking every frame, and a wake ends the sleep.
class FrameDriver : public QObject {
  Q_OBJECT

 public:
  static constexpr int intervalMilliseconds = 16;

  explicit FrameDriver(const Clock& clock, QObject* parent = nullptr);

  std::function<void(double)> step;
  std::function<std::uint64_t()> revision;
  std::function<void()> present;
  // Whether something still moves on its own (an animation, a camera motion,
  // work the next frame must do); unset reads as nothing.
  std::function<bool()> animating;
  // Seconds from the tick's frame time until the next tick could change
  // anything while animating (the next step of a slow animation); unset, or
  // a frame or less, reads as the next frame.
  std::function<double(double)> quiet;

  void setPaused(bool paused);
  bool paused() const { return paused_; }
  // Something changed or started moving: an idle driver runs again, and a
  // tick in progress does not stop it.
  void wake();
  // Runs one frame now (the timer calls this; tests call it by hand).
  void tick();
  // The next tick presents even when nothing changed (after a resize, or a
  // new pixel ratio the tree does not know of); wakes an idle driver.
  void invalidate();
  bool running() const { return timer_.isActive(); }
  // Milliseconds until the next tick while running.
  int waitMilliseconds() const { return timer_.interval(); }
  // Unpaused with its timer stopped: at rest, drawing nothing.
  bool idle() const { return !paused_ && !timer_.isActive(); }
  std::uint64_t ticks() const { return ticks_; }
  std::uint64_t presents() const { return presents_; }

 private:
  const Clock& clock_;
  QTimer timer_;
  bool paused_ = true;
  bool presented_ = false;
  bool ticking_ = false;
  bool woken_ = false;
  std::uint64_t lastRevision_ = 0;
  std::uint64_t ticks_ = 0;
  std::uint64_t presents_ = 0;
};

}  // namespace sylvarin
