#include "common/clock.h"

#include <gtest/gtest.h>

namespace {

class FakeClock : public common::clock::Source {
 public:
  double now() override { return time; }
  void sleepFor(double seconds) override { time += seconds; }
  double time = 1000;
};

TEST(Clock, InstalledSourceDrivesTimeAndSleepUntilRemoved) {
  FakeClock fake;
  common::clock::setSourceForTesting(&fake);
  EXPECT_EQ(common::clock::now(), 1000);
  common::clock::sleepFor(180);  // returns at once
  EXPECT_EQ(common::clock::now(), 1180);
  common::clock::setSourceForTesting(nullptr);
  EXPECT_GT(common::clock::now(), 1.6e9);  // the system clock again: seconds since 1970
}

}  // namespace
