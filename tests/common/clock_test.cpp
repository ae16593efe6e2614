/*
 * Tests the process clock and its fake. Installing a FakeClock through setSourceForTesting routes
 * now() and sleepFor() to it, until nullptr brings back the system clock. Waits take an absolute
 * steady-seconds deadline, a condition variable and a held lock, and must return with the lock
 * still held. A FakeClock starts at steady 1000 and wall 1'700'000'000. By default it moves only
 * through step(), and awaitSleepers lets the test wait until a thread is blocked before stepping.
 * In jump mode each wait instead moves the clock to its deadline at once.
 */
#include "common/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "support/fake_clock.h"

namespace {

using testing_support::FakeClock;

TEST(Clock, InstalledSourceDrivesTheProcessClockUntilRemoved) {
  FakeClock fake(FakeClock::Waits::jump);
  common::clock::setSourceForTesting(&fake);
  EXPECT_EQ(common::clock::now(), 1'700'000'000);
  common::clock::sleepFor(180);  // returns at once
  // The jumping sleep moved both clocks by 180: wall from 1'700'000'000 to 1'700'000'180, steady
  // from 1000 to 1180.
  EXPECT_EQ(common::clock::now(), 1'700'000'180);
  EXPECT_EQ(fake.steadySeconds(), 1180);
  common::clock::setSourceForTesting(nullptr);
  EXPECT_GT(common::clock::now(), 1.6e9);  // the system clock again: seconds since 1970
}

TEST(Clock, SystemWaitEndsAtItsDeadlineOrAtOnceWhenItHasPassed) {
  auto& clock = common::Clock::system();
  std::mutex mutex;
  std::condition_variable never;
  std::unique_lock lock(mutex);
  const double start = clock.steadySeconds();
  // A deadline already a second in the past returns without waiting.
  clock.waitUntil(never, lock, start - 1);
  EXPECT_TRUE(lock.owns_lock());
  while (clock.steadySeconds() < start + 0.01) clock.waitUntil(never, lock, start + 0.01);
  // A wait may return early, so the loop above repeats until steady time reaches start + 0.01;
  // this checks that it got there and still holds the lock.
  EXPECT_GE(clock.steadySeconds(), start + 0.01);
  EXPECT_TRUE(lock.owns_lock());
}

TEST(Clock, SystemWaitWithNoDeadlineEndsWhenNotified) {
  auto& clock = common::Clock::system();
  std::mutex mutex;
  std::condition_variable changed;
  bool ready = false;
  // The notifier sets ready under the mutex, so the main thread either sees it before waiting or
  // is already waiting when the notify comes. The infinite deadline leaves notification as the
  // only way out.
  std::thread notifier([&] {
    std::lock_guard guard(mutex);
    ready = true;
    changed.notify_all();
  });
  std::unique_lock lock(mutex);
  while (!ready) clock.waitUntil(changed, lock, std::numeric_limits<double>::infinity());
  lock.unlock();
  notifier.join();
}

TEST(FakeClock, SleeperWakesOnlyWhenStepsReachItsDeadline) {
  FakeClock clock;
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    clock.sleepFor(10);
    woke = true;
  });
  // Blocks until the sleeper is inside sleepFor, so the steps below cannot come before its
  // deadline of 1000 + 10 = 1010 is set.
  clock.awaitSleepers(1);
  clock.step(4);
  clock.step(5);
  EXPECT_FALSE(woke.load()) << "9 of 10 seconds";
  clock.awaitSleepers(1);  // still asleep, not merely not yet scheduled
  // The tenth second reaches the deadline 1010 and wakes the sleeper.
  clock.step(1);
  sleeper.join();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(clock.steadySeconds(), 1010);
  EXPECT_EQ(clock.wallSeconds(), 1'700'000'010);
}

TEST(FakeClock, WaiterWakesWhenNotifiedBeforeItsDeadline) {
  FakeClock clock;
  std::mutex mutex;
  std::condition_variable changed;
  bool ready = false;
  std::thread waiter([&] {
    std::unique_lock lock(mutex);
    while (!ready) clock.waitUntil(changed, lock, 1e9);
  });
  // The waiter's deadline of 1e9 lies far beyond steady 1000, and this clock moves only on step(),
  // so only the notify below can wake it.
  clock.awaitSleepers(1);
  {
    std::lock_guard guard(mutex);
    ready = true;
  }
  changed.notify_all();
  waiter.join();
  EXPECT_EQ(clock.steadySeconds(), 1000) << "no time passed";
}

TEST(FakeClock, JumpingWaitMovesTheClockToItsDeadline) {
  FakeClock clock(FakeClock::Waits::jump);
  std::mutex mutex;
  std::condition_variable changed;
  std::unique_lock lock(mutex);
  // Moves steady from 1000 to 1030, and wall by the same 30 seconds.
  clock.waitUntil(changed, lock, 1030);
  clock.waitUntil(changed, lock, 1010);  // never back
  EXPECT_EQ(clock.steadySeconds(), 1030);
  EXPECT_EQ(clock.wallSeconds(), 1'700'000'030);
  EXPECT_TRUE(lock.owns_lock());
}

}  // namespace
