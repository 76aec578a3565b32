#include "scene/frame_driver.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace sylvarin {

double clockSeconds(const Clock& clock) {
  return std::chrono::duration<double>(clock.now().time_since_epoch()).count();
}

FrameDriver::FrameDriver(const Clock& clock, QObject* parent) : QObject(parent), clock_(clock) {
  timer_.setTimerType(Qt::PreciseTimer);
  timer_.setInterval(intervalMilliseconds);
  connect(&timer_, &QTimer::timeout, this, &FrameDriver::tick);
}

void FrameDriver::setPaused(bool paused) {
  if (paused == paused_) return;
  paused_ = paused;
  if (paused) {
    timer_.stop();
  } else {
    timer_.start(intervalMilliseconds);
  }
}

void FrameDriver::wake() {
  // A wake from inside a tick (a callback of `step` started a motion, or the
  // scene changed after its update) keeps that tick from stopping the timer.
  if (ticking_) woken_ = true;
  if (paused_) return;
  // From rest the first frame comes at once (as soon as the event that woke
  // the driver has been handled), not a frame's interval later: what the
  // owner did is answered up to 16 ms sooner. The tick puts the interval
  // back. A sleep between a slow animation's steps ends at the next frame.
  if (!timer_.isActive())
    timer_.start(0);
  else if (timer_.interval() != intervalMilliseconds && timer_.interval() != 0)
    timer_.start(intervalMilliseconds);
}

void FrameDriver::invalidate() {
  presented_ = false;
  wake();
}

void FrameDriver::tick() {
  ++ticks_;
  ticking_ = true;
  woken_ = false;
  const double t = clockSeconds(clock_);
  if (step) step(t);
  const std::uint64_t now = revision ? revision() : 0;
  bool presenting = false;
  if (!presented_ || now != lastRevision_) {
    presenting = true;
    presented_ = true;
    lastRevision_ = now;
    ++presents_;
    if (present) present();
  }
  ticking_ = false;
  // A tick that presented keeps the timer for one more: the repaint it asked
  // for may find the picture unsettled (scaled tiles) and invalidate.
  if (presenting || woken_) {
    if (timer_.isActive() && timer_.interval() != intervalMilliseconds) timer_.start(intervalMilliseconds);
    return;
  }
  if (!(animating && animating())) {
    timer_.stop();
    return;
  }
  // Rounded up: a tick a little before the step is due would do nothing and
  // leave the step to the frame after.
  const double wait = quiet ? std::ceil(quiet(t) * 1000) : 0;
  const int next = wait > intervalMilliseconds ? int(std::min(wait, 1000.0)) : intervalMilliseconds;
  if (timer_.isActive() && timer_.interval() != next) timer_.start(next);
}

}  // namespace sylvarin
