/*
 * Queues fault scripts per path under one mutex and hands them out one use at a time. clear bumps
 * a generation counter that wakes delayed requests early. Counters is a locked map of tallies.
 */
#include "sandbox/faults.h"

#include <chrono>

namespace sandbox {

void FaultBook::add(Fault fault) {
  std::lock_guard lock(mutex_);
  byPath_[fault.path].push_back(std::move(fault));
}

// For a script with count 3, three calls each return a copy with count 1, and then it is popped.
// Emptied paths are erased.
std::optional<Fault> FaultBook::take(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = byPath_.find(path);
  if (it == byPath_.end() || it->second.empty()) return std::nullopt;
  Fault& front = it->second.front();
  Fault one = front;
  one.count = 1;
  if (--front.count <= 0) it->second.pop_front();
  if (it->second.empty()) byPath_.erase(it);
  return one;
}

void FaultBook::clear() {
  {
    std::lock_guard lock(mutex_);
    byPath_.clear();
    ++clears_;
  }
  cleared_.notify_all();
}

void FaultBook::delay(int ms) {
  std::unique_lock lock(mutex_);
  const std::uint64_t seen = clears_;
  // The predicate ignores spurious wakeups; only a clear ends the wait early.
  cleared_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return clears_ != seen; });
}

void Counters::count(const std::string& key) {
  std::lock_guard lock(mutex_);
  ++counts_[key];
}

std::map<std::string, std::int64_t> Counters::snapshot() {
  std::lock_guard lock(mutex_);
  return counts_;
}

void Counters::reset() {
  std::lock_guard lock(mutex_);
  counts_.clear();
}

}  // namespace sandbox
