/*
 * A FakeClock installed with setSourceForTesting takes the place of the system clock for both now
 * and sleepFor; installing nullptr brings the system clock back.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

namespace {

class FakeClock : public platform::clock::Source {
 public:
  double now() override { return time; }
  // Sleeping only moves the fake time forward, so 180 s pass at once and now() reads 1180.
  void sleepFor(double seconds) override { time += seconds; }
  double time = 1000;
};

TEST(Clock, InstalledSourceDrivesTimeAndSleepUntilRemoved) {
  FakeClock fake;
  platform::clock::setSourceForTesting(&fake);
  EXPECT_EQ(platform::clock::now(), 1000);
  platform::clock::sleepFor(180);  // returns at once
  EXPECT_EQ(platform::clock::now(), 1180);
  platform::clock::setSourceForTesting(nullptr);
  EXPECT_GT(platform::clock::now(), 1.6e9);  // the system clock again: seconds since 1970
}

}  // namespace
