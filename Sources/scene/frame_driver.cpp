#include "scene/frame_driver.h"

#include <chrono>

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
    timer_.start();
  }
}

void FrameDriver::tick() {
  if (step) step(clockSeconds(clock_));
  const std::uint64_t now = revision ? revision() : 0;
  if (presented_ && now == lastRevision_) return;
  presented_ = true;
  lastRevision_ = now;
  ++presents_;
  if (present) present();
}

}  // namespace sylvarin
