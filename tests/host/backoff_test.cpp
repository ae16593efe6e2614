// Back-off, pacing and the retry queue, on a clock the tests move: nothing here waits for real time.
#include "host/publishing/backoff.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <thread>

#include "support/fake_clock.h"

namespace {

using host::Backoff;
using host::BackoffPolicy;
using host::Pacer;
using host::RetryQueue;
using testing_support::FakeClock;

// 2000 seeds each run seven retries, with a total cap too large to end them. Every wait must lie
// in [0, ceiling], and the ceilings double from 1 and stop at 30: 1, 2, 4, 8, 16, then 30 instead
// of 32 and 64.
TEST(Backoff, EachWaitIsDrawnUpToACeilingThatDoublesUntilTheCap) {
  BackoffPolicy policy;
  policy.retries = 7;
  policy.totalCap = 1e9;
  const std::vector<double> ceilings = {1, 2, 4, 8, 16, 30, 30};
  std::vector<double> longest(ceilings.size(), 0.0), sum(ceilings.size(), 0.0);
  constexpr int kPhotos = 2000;
  for (int seed = 0; seed < kPhotos; ++seed) {
    Backoff backoff(policy, static_cast<std::uint64_t>(seed));
    for (std::size_t i = 0; i < ceilings.size(); ++i) {
      const auto wait = backoff.next();
      ASSERT_TRUE(wait);
      ASSERT_GE(*wait, 0.0);
      ASSERT_LE(*wait, ceilings[i]) << "retry " << i + 1;
      longest[i] = std::max(longest[i], *wait);
      sum[i] += *wait;
    }
    EXPECT_FALSE(backoff.next()) << "only as many retries as asked";
    EXPECT_EQ(backoff.retriesMade(), 7);
  }
  // Full jitter: the whole range is used, centred on half the ceiling.
  for (std::size_t i = 0; i < ceilings.size(); ++i) {
    // Across all seeds, the longest wait nearly reaches the ceiling, and the mean lies within 5%
    // of the ceiling around half of it. For retry 5 (ceiling 16), that is a mean between 7.2 and
    // 8.8.
    EXPECT_GT(longest[i], 0.95 * ceilings[i]);
    EXPECT_NEAR(sum[i] / kPhotos, ceilings[i] / 2, ceilings[i] * 0.05);
  }
}

TEST(Backoff, RetriesAndTheTotalWaitAreBounded) {
  struct Case {
    int retries;
    double totalCap;
    int expectedAtMost;
  };
  // With 0, 1 or 3 retries, the count is the limit. With 1000, the 120-second total must end the
  // retries first. 1e-9 allows for rounding in the sum.
  for (const Case& c : {Case{0, 120, 0}, Case{1, 120, 1}, Case{3, 120, 3}, Case{1000, 120, 1000}}) {
    BackoffPolicy policy;
    policy.retries = c.retries;
    policy.totalCap = c.totalCap;
    Backoff backoff(policy, 42);
    double total = 0;
    int made = 0;
    while (const auto wait = backoff.next()) {
      total += *wait;
      ++made;
      ASSERT_LE(made, c.expectedAtMost);
    }
    EXPECT_LE(total, c.totalCap + 1e-9) << c.retries;
  }
}

// took() reports a start 100 seconds past latest(), more than allowed, and the total is charged
// with latest(). latest() is never below the wait drawn and stays within that retry's ceiling.
// With the default policy, the charged total lands exactly on the cap, so the last latest() is cut
// to what the cap leaves. Fewer than ten retries happen, since the ceilings list has ten entries.
TEST(Backoff, AWaitMadeLongerForOthersStaysWithinItsCeilingAndTheTotal) {
  BackoffPolicy policy;
  policy.retries = 20;
  Backoff backoff(policy, 7);
  double total = 0;
  int made = 0;
  const std::vector<double> ceilings = {1, 2, 4, 8, 16, 30, 30, 30, 30, 30};
  while (const auto wait = backoff.next()) {
    const double latest = backoff.latest();
    EXPECT_GE(latest, *wait);
    ASSERT_LT(static_cast<std::size_t>(made), ceilings.size());
    EXPECT_LE(latest, ceilings[static_cast<std::size_t>(made)]) << "retry " << made + 1;
    // Every wait pushed as far back as the pacer may push it.
    backoff.took(latest + 100);
    total += latest;
    ++made;
  }
  EXPECT_LE(total, policy.totalCap + 1e-9);
  EXPECT_GE(total, policy.totalCap - 1e-9) << "the whole total was there to be used";
  EXPECT_LT(made, 20) << "the total, not the count, ended the retries";
}

TEST(Backoff, PhotosThatFailTogetherDoNotComeBackTogether) {
  BackoffPolicy policy;
  Backoff a(policy, 1), b(policy, 2);
  // Different seeds give different first waits, so photos that fail together are spread out.
  EXPECT_NE(*a.next(), *b.next());
}

TEST(Pacer, RetriesWantedAtOnceAreSpreadAndAnEarlierOneFitsInAGap) {
  // Spacing of 0.25. Trace: 10 is free; the second request at 10 moves to 10.25; 10.1 falls within
  // 0.25 of 10.25, so it moves to 10.5; 20 is free.
  Pacer pacer(0.25, 4.0);
  EXPECT_DOUBLE_EQ(pacer.slot(10.0), 10.0);
  EXPECT_DOUBLE_EQ(pacer.slot(10.0), 10.25);
  EXPECT_DOUBLE_EQ(pacer.slot(10.1), 10.5);
  EXPECT_DOUBLE_EQ(pacer.slot(20.0), 20.0);
  // There is room between 10.5 and 20.
  EXPECT_DOUBLE_EQ(pacer.slot(12.0), 12.0);
  // 19.9 is within the spacing of 20, and 20.25 is the first free slot after it.
  EXPECT_DOUBLE_EQ(pacer.slot(19.9), 20.25);
}

TEST(Pacer, ARetryThatFindsNoSlotBeforeItsLatestStartGoesThen) {
  // Spacing of 1: five requests at 10 with a latest start of 20 take 10, 11, 12, 13 and 14.
  Pacer pacer(1.0, 4.0);
  for (int i = 0; i < 5; ++i) EXPECT_DOUBLE_EQ(pacer.slot(10.0, 20.0), 10.0 + i);
  // Spaced, the next ones would start at 15, 16, ...: each goes at its own latest start instead.
  for (int i = 0; i < 50; ++i) EXPECT_DOUBLE_EQ(pacer.slot(10.0, 12.5), 12.5);
  // A wait drawn at 30 with a latest start of 30 goes at 30 even though that is later than the
  // other slots.
  EXPECT_DOUBLE_EQ(pacer.slot(30.0, 30.0), 30.0) << "never before the wait drawn";
}

TEST(Pacer, FailingRetriesWidenTheSpacingAndSuccessesNarrowIt) {
  // Spacing starts at 0.25 and is capped at 1.0: failures take it to 0.5, then 1.0, and a third
  // failure leaves it at 1.0.
  Pacer pacer(0.25, 1.0);
  pacer.retryFailed();
  EXPECT_DOUBLE_EQ(pacer.spacing(), 0.5);
  pacer.retryFailed();
  pacer.retryFailed();
  EXPECT_DOUBLE_EQ(pacer.spacing(), 1.0);
  EXPECT_DOUBLE_EQ(pacer.slot(5.0), 5.0);
  // With spacing 1.0, a second request at 5 is pushed to 6.
  EXPECT_DOUBLE_EQ(pacer.slot(5.0), 6.0);
  for (int i = 0; i < 5; ++i) pacer.retrySucceeded();
  // Five successes bring the spacing back to its starting 0.25.
  EXPECT_DOUBLE_EQ(pacer.spacing(), 0.25);
}

TEST(RetryQueue, APhotoWaitingForItsRetryLetsTheOthersGoFirst) {
  // In jump mode, a sleep moves the fake clock straight to its deadline, so the test never blocks.
  FakeClock clock(FakeClock::Waits::jump);
  Pacer pacer;
  RetryQueue queue({0, 1, 2}, clock, pacer);
  const std::atomic<bool> stop{false};
  const double start = clock.steadySeconds();

  EXPECT_EQ(queue.take(stop), 0u);
  // retryAfter returns the wait given, 5 seconds. The photo goes back into the queue behind the
  // work that is ready.
  EXPECT_DOUBLE_EQ(queue.retryAfter(0, 5.0), 5.0);
  EXPECT_EQ(queue.take(stop), 1u);
  queue.done(1);
  EXPECT_EQ(queue.take(stop), 2u);
  queue.done(2);
  EXPECT_DOUBLE_EQ(clock.steadySeconds(), start) << "nothing waited while there was other work";
  // Only the retry is left: its turn comes when its time does.
  EXPECT_EQ(queue.take(stop), 0u);
  EXPECT_DOUBLE_EQ(clock.steadySeconds(), start + 5.0);
  queue.done(0);
  // Every photo is done and the queue was not opened for more, so take ends with nullopt instead
  // of waiting.
  EXPECT_EQ(queue.take(stop), std::nullopt);
}

TEST(RetryQueue, AWaitingWorkerTakesTheRetryWhenItsTimeComesAndNotBefore) {
  // In the default mode, sleepers wait until the test steps the clock.
  FakeClock clock;
  Pacer pacer;
  RetryQueue queue({0}, clock, pacer);
  const std::atomic<bool> stop{false};
  ASSERT_EQ(queue.take(stop), 0u);
  ASSERT_DOUBLE_EQ(queue.retryAfter(0, 5.0), 5.0);
  std::atomic<bool> taken{false};
  // The worker blocks in take until the clock reaches the retry's time.
  std::jthread worker([&] {
    EXPECT_EQ(queue.take(stop), 0u);
    taken = true;
  });
  for (int quarter = 0; quarter < 19; ++quarter) {
    // Waits for the worker to be asleep on the clock before each step, so no step passes unseen.
    // Nineteen steps of 0.25 reach 4.75 seconds.
    clock.awaitSleepers(1);
    clock.step(0.25);
  }
  clock.awaitSleepers(1);
  EXPECT_FALSE(taken.load()) << "4.75 of 5 seconds";
  clock.step(0.25);
  worker.join();
  EXPECT_TRUE(taken.load());
}

// Once stop is set, take returns nullopt while a retry is still due. waiting() lists only that
// retry (photo 0), not photos 1 and 2, which were never taken.
TEST(RetryQueue, StoppingLeavesTheWaitingRetriesUnmade) {
  FakeClock clock(FakeClock::Waits::jump);
  Pacer pacer;
  RetryQueue queue({0, 1, 2}, clock, pacer);
  std::atomic<bool> stop{false};
  ASSERT_EQ(queue.take(stop), 0u);
  queue.retryAfter(0, 30.0);
  stop = true;
  EXPECT_EQ(queue.take(stop), std::nullopt);
  EXPECT_EQ(queue.waiting(), std::vector<std::size_t>{0});
}

TEST(RetryQueue, AnOpenQueueKeepsItsWorkersForPhotosAddedLaterUntilItIsClosed) {
  FakeClock clock;  // no time passes: only the photos added and the close wake the worker
  Pacer pacer;
  // An open intake starts empty, and take blocks until a photo is added or the queue is closed,
  // instead of returning nullopt.
  RetryQueue queue({}, clock, pacer, host::Intake::open);
  const std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::size_t> taken;
  std::jthread worker([&] {
    while (const auto photo = queue.take(stop)) {
      {
        std::lock_guard lock(mutex);
        taken.push_back(*photo);
      }
      changed.notify_all();
      queue.done(*photo);
    }
  });
  // Returns false if the worker has not recorded `count` photos within 10 seconds, so a stuck
  // worker fails the test instead of hanging it.
  const auto seen = [&](std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return taken.size() >= count; });
  };
  queue.add(7);
  ASSERT_TRUE(seen(1));
  // Nothing to do for a while is not the end: the next photo is still taken.
  queue.add(3);
  queue.add(9);
  ASSERT_TRUE(seen(3));
  // Closing is what lets the blocked take return nullopt and the worker end.
  queue.close();
  worker.join();
  EXPECT_EQ(taken, (std::vector<std::size_t>{7, 3, 9}));
  EXPECT_EQ(queue.take(stop), std::nullopt);
}

// Four workers share 40 photos. Each photo is put back with a retry wait of 2 and then 3 seconds
// before it is done, so every photo must be taken exactly three times.
TEST(RetryQueue, WorkersSeeEveryPhotoThroughItsRetriesAndAllEnd) {
  FakeClock clock(FakeClock::Waits::jump);
  Pacer pacer;
  constexpr std::size_t kPhotos = 40;
  constexpr int kFailures = 2;  // each photo fails twice, then goes through
  std::vector<std::size_t> order(kPhotos);
  for (std::size_t i = 0; i < kPhotos; ++i) order[i] = i;
  RetryQueue queue(order, clock, pacer);
  const std::atomic<bool> stop{false};
  std::mutex mutex;
  std::map<std::size_t, int> tries;
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < 4; ++w) {
      workers.emplace_back([&, w] {
        Backoff backoff(BackoffPolicy{}, static_cast<std::uint64_t>(w));
        while (const auto photo = queue.take(stop)) {
          int attempt = 0;
          {
            // Workers count attempts concurrently, so the map is guarded by the mutex.
            std::lock_guard lock(mutex);
            attempt = ++tries[*photo];
          }
          if (attempt <= kFailures) {
            queue.retryAfter(*photo, 1.0 + attempt);
          } else {
            queue.done(*photo);
          }
        }
      });
    }
  }
  ASSERT_EQ(tries.size(), kPhotos);
  for (const auto& [photo, count] : tries) EXPECT_EQ(count, kFailures + 1) << photo;
  EXPECT_TRUE(queue.waiting().empty());
}

}  // namespace
