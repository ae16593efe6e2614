/*
 * Supplies the operating system's clocks behind Clock and a process-wide clock that tests can
 * replace. SystemClock reports both clocks as double seconds since their epochs; Clock::system()
 * hands out one function-local instance. process() reads the pointer stored by setSourceForTesting
 * with acquire ordering, pairing with its release store, and falls back to the system clock when
 * it is null; now() and sleepFor() go through it.
 */
#include "common/clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

namespace common {
namespace {

template <typename Reading>
double seconds(Reading reading) {
  return std::chrono::duration<double>(reading.time_since_epoch()).count();
}

class SystemClock final : public Clock {
 public:
  double wallSeconds() override { return seconds(std::chrono::system_clock::now()); }
  double steadySeconds() override { return seconds(std::chrono::steady_clock::now()); }
  void waitUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& lock, double deadline) override {
    const double wait = deadline - steadySeconds();
    // A NaN or past deadline returns at once: deadline 5.0 at steady 7.0 gives a wait of -2.
    if (std::isnan(wait) || wait <= 0) return;
    // A wait of years is as good as forever, and stays clear of overflowing the clock's ticks.
    const auto bounded = std::chrono::duration<double>(std::min(wait, 1e9));
    changed.wait_for(lock, std::chrono::duration_cast<std::chrono::nanoseconds>(bounded));
  }
  void sleepFor(double seconds) override {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
};

std::atomic<Clock*> installed{nullptr};

}  // namespace

Clock& Clock::system() {
  static SystemClock clock;
  return clock;
}

}  // namespace common

namespace common::clock {

Clock& process() {
  if (auto* source = installed.load(std::memory_order_acquire)) return *source;
  return Clock::system();
}

double now() { return process().wallSeconds(); }

void sleepFor(double seconds) { process().sleepFor(seconds); }

void setSourceForTesting(Clock* source) { installed.store(source, std::memory_order_release); }

}  // namespace common::clock
