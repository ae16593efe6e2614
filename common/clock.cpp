#include "common/clock.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace common::clock {
namespace {

std::atomic<Source*> installed{nullptr};

}  // namespace

double now() {
  if (auto* source = installed.load(std::memory_order_acquire)) return source->now();
  auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double>(sinceEpoch).count();
}

void sleepFor(double seconds) {
  if (auto* source = installed.load(std::memory_order_acquire)) return source->sleepFor(seconds);
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

void setSourceForTesting(Source* source) { installed.store(source, std::memory_order_release); }

}  // namespace common::clock
