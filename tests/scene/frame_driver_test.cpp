#include "scene/frame_driver.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace sylvarin {
namespace {

TEST(FrameDriver, StepsWithClockSecondsAndPresentsOnlyWhenSomethingChanged) {
  ManualClock clock;
  FrameDriver driver(clock);
  std::vector<double> times;
  std::uint64_t revision = 7;
  int presents = 0;
  driver.step = [&](double t) { times.push_back(t); };
  driver.revision = [&] { return revision; };
  driver.present = [&] { ++presents; };

  driver.tick();  // the first frame always shows
  EXPECT_EQ(presents, 1);
  clock.advance(std::chrono::milliseconds(250));
  driver.tick();  // nothing changed
  EXPECT_EQ(presents, 1);
  ASSERT_EQ(times.size(), 2u);
  EXPECT_DOUBLE_EQ(times[1] - times[0], 0.25);
  EXPECT_DOUBLE_EQ(times[0], clockSeconds(clock) - 0.25);

  revision = 8;
  driver.tick();
  EXPECT_EQ(presents, 2);
  driver.invalidate();
  driver.tick();
  EXPECT_EQ(presents, 3);
}

TEST(FrameDriver, PausedDriverDoesNotRun) {
  ManualClock clock;
  FrameDriver driver(clock);
  EXPECT_TRUE(driver.paused());
  EXPECT_FALSE(driver.running());
  driver.setPaused(false);
  EXPECT_TRUE(driver.running());
  driver.setPaused(true);
  EXPECT_FALSE(driver.running());
}

// The driver's rest: it stops only after a tick that presented nothing while
// nothing animates and nothing woke it during that tick, and a wake starts it
// again unless it is paused.
TEST(FrameDriver, StopsAtRestAndWakesOnChange) {
  ManualClock clock;
  FrameDriver driver(clock);
  std::uint64_t revision = 1;
  bool animating = false;
  std::function<void()> during;  // what a step does besides
  driver.revision = [&] { return revision; };
  driver.animating = [&] { return animating; };
  driver.step = [&](double) {
    if (during) during();
  };
  driver.setPaused(false);
  ASSERT_TRUE(driver.running());

  driver.tick();  // presents: one more tick before resting
  EXPECT_EQ(driver.presents(), 1u);
  EXPECT_TRUE(driver.running());
  driver.tick();
  EXPECT_FALSE(driver.running());
  EXPECT_TRUE(driver.idle());

  driver.wake();
  EXPECT_TRUE(driver.running());
  // Woken from rest, its first frame is due at once; the frames after it
  // come at the interval.
  EXPECT_EQ(driver.waitMilliseconds(), 0);
  driver.wake();
  EXPECT_EQ(driver.waitMilliseconds(), 0);
  animating = true;  // a motion runs: no rest though nothing changes
  driver.tick();
  EXPECT_EQ(driver.waitMilliseconds(), FrameDriver::intervalMilliseconds);
  driver.tick();
  EXPECT_TRUE(driver.running());
  animating = false;
  driver.tick();
  EXPECT_FALSE(driver.running());

  // A wake from inside a tick (the step started a motion the scene does not
  // report as animating yet) keeps the timer.
  driver.wake();
  during = [&] { driver.wake(); };
  driver.tick();
  EXPECT_TRUE(driver.running());
  during = nullptr;
  driver.tick();
  EXPECT_FALSE(driver.running());

  // The next frame must present (a repaint found the picture unsettled).
  driver.invalidate();
  EXPECT_TRUE(driver.running());
  driver.tick();
  EXPECT_EQ(driver.presents(), 2u);
  EXPECT_TRUE(driver.running());

  // Paused, a wake starts nothing; unpaused, it runs again.
  driver.setPaused(true);
  driver.wake();
  driver.invalidate();
  EXPECT_FALSE(driver.running());
  EXPECT_FALSE(driver.idle());
  driver.setPaused(false);
  EXPECT_TRUE(driver.running());
}

// While only a slow animation moves, a tick that presented nothing waits for
// its next step (rounded up to a millisecond, at most a second); anything
// presenting or waking ends the wait.
TEST(FrameDriver, SleepsUntilASlowAnimationsNextStep) {
  ManualClock clock;
  FrameDriver driver(clock);
  std::uint64_t revision = 1;
  double quiet = 0;
  std::vector<double> asked;
  driver.revision = [&] { return revision; };
  driver.animating = [] { return true; };
  driver.quiet = [&](double t) {
    asked.push_back(t);
    return quiet;
  };
  driver.setPaused(false);
  driver.tick();  // presents: the next frame comes as usual
  EXPECT_EQ(driver.waitMilliseconds(), FrameDriver::intervalMilliseconds);
  EXPECT_TRUE(asked.empty());

  struct Row {
    double quiet;
    int wait;
  } rows[] = {{0.25, 250}, {0.2501, 251}, {0.016, 16}, {0.0101, 16}, {0, 16}, {5, 1000}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.quiet);
    quiet = row.quiet;
    clock.advance(std::chrono::milliseconds(20));
    driver.tick();
    EXPECT_TRUE(driver.running());
    EXPECT_EQ(driver.waitMilliseconds(), row.wait);
    ASSERT_FALSE(asked.empty());
    EXPECT_DOUBLE_EQ(asked.back(), clockSeconds(clock));  // from the tick's own time
  }

  quiet = 0.3;
  driver.tick();
  ASSERT_EQ(driver.waitMilliseconds(), 300);
  driver.wake();  // something changed meanwhile
  EXPECT_EQ(driver.waitMilliseconds(), FrameDriver::intervalMilliseconds);
  driver.tick();
  ASSERT_EQ(driver.waitMilliseconds(), 300);
  revision = 2;
  driver.tick();  // the step came and presented
  EXPECT_EQ(driver.waitMilliseconds(), FrameDriver::intervalMilliseconds);
  driver.tick();
  ASSERT_EQ(driver.waitMilliseconds(), 300);
  driver.setPaused(true);
  driver.setPaused(false);
  EXPECT_EQ(driver.waitMilliseconds(), FrameDriver::intervalMilliseconds);

  // Paused, a tick by hand starts no timer.
  driver.setPaused(true);
  revision = 3;
  driver.tick();
  driver.tick();
  EXPECT_FALSE(driver.running());
}

// Without `animating` the driver rests after a tick that presented nothing.
TEST(FrameDriver, RestsUnlessTold) {
  ManualClock clock;
  FrameDriver driver(clock);
  driver.setPaused(false);
  driver.tick();
  EXPECT_TRUE(driver.running());
  driver.tick();
  EXPECT_FALSE(driver.running());
  EXPECT_EQ(driver.ticks(), 2u);
}

}  // namespace
}  // namespace sylvarin
