#include "scene/frame_driver.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace sylvarin
