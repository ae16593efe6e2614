// A clock that moves only when a test says so, for every layer that takes a common::Clock.
//
// Two kinds of wait. With Waits::untilStepped a wait blocks until step() brings its deadline (or
// its condition variable is notified), and awaitSleepers() tells the test when a thread has begun
// to wait. With Waits::jump time passes whenever someone waits: the wait moves the clock to its
// deadline at once, so that code waiting for seconds on end runs through in no time.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "common/clock.h"

namespace testing_support {

class FakeClock final : public common::Clock {
 public:
  enum class Waits { untilStepped, jump };

  explicit FakeClock(Waits waits = Waits::untilStepped, double steady = 1000, double wall = 1'700'000'000)
      : waits_(waits), steady_(steady), wall_(wall) {}
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  double wallSeconds() override {
    std::lock_guard guard(mutex_);
    return wall_;
  }
  double steadySeconds() override {
    std::lock_guard guard(mutex_);
    return steady_;
  }

  void waitUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& lock, double deadline) override {
    if (waits_ == Waits::jump) {
      moveTo(deadline);
      // Let the others in, as a real wait would.
      lock.unlock();
      std::this_thread::yield();
      lock.lock();
      return;
    }
    Sleeper me{&changed, lock.mutex(), deadline};
    {
      std::lock_guard guard(mutex_);
      if (steady_ >= deadline) return;
      sleepers_.push_back(&me);
    }
    sleepersChanged_.notify_all();
    // step() notifies `changed` under `lock`'s mutex, so its wake-up cannot slip in before this wait.
    changed.wait(lock);
    lock.unlock();
    {
      std::unique_lock guard(mutex_);
      sleepersChanged_.wait(guard, [&] { return !me.notifying; });
      sleepers_.remove(&me);
    }
    lock.lock();
  }

  void sleepFor(double seconds) override {
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock lock(mutex);
    const double deadline = steadySeconds() + seconds;
    while (steadySeconds() < deadline) waitUntil(never, lock, deadline);
  }

  // Moves both clocks on by `seconds` and wakes the waits whose deadline has come.
  void step(double seconds) {
    std::list<Sleeper*> due;
    {
      std::lock_guard guard(mutex_);
      steady_ += seconds;
      wall_ += seconds;
      for (auto* sleeper : sleepers_) {
        if (sleeper->woken || sleeper->deadline > steady_) continue;
        sleeper->woken = sleeper->notifying = true;
        due.push_back(sleeper);
      }
    }
    // The sleepers stay registered, and so alive, until `notifying` is cleared.
    for (auto* sleeper : due) {
      std::lock_guard theirs(*sleeper->mutex);
      sleeper->changed->notify_all();
    }
    {
      std::lock_guard guard(mutex_);
      for (auto* sleeper : due) sleeper->notifying = false;
    }
    sleepersChanged_.notify_all();
  }

  // Returns once a wait for `deadline` is under way and not yet woken by step(): unlike counting the
  // waits, it never takes one that a notification has just ended for the wait that follows it.
  void awaitSleeperUntil(double deadline) {
    std::unique_lock guard(mutex_);
    sleepersChanged_.wait(guard, [&] {
      return std::any_of(sleepers_.begin(), sleepers_.end(),
                         [&](auto* s) { return !s->woken && s->deadline == deadline; });
    });
  }

  // Returns once `count` waits are under way and not yet woken by step().
  void awaitSleepers(std::size_t count) {
    std::unique_lock guard(mutex_);
    sleepersChanged_.wait(guard, [&] {
      return static_cast<std::size_t>(std::count_if(sleepers_.begin(), sleepers_.end(), [](auto* s) { return !s->woken; })) >=
             count;
    });
  }

 private:
  struct Sleeper {
    std::condition_variable* changed;
    std::mutex* mutex;
    double deadline;
    bool woken = false;
    bool notifying = false;
  };

  void moveTo(double deadline) {
    std::lock_guard guard(mutex_);
    if (deadline <= steady_) return;
    wall_ += deadline - steady_;
    steady_ = deadline;
  }

  const Waits waits_;
  std::mutex mutex_;
  std::condition_variable sleepersChanged_;
  double steady_;
  double wall_;
  std::list<Sleeper*> sleepers_;
};

}  // namespace testing_support
