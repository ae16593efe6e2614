// A clock for the back-off on which time passes only when someone waits: a wait jumps it to its
// deadline at once, so that tests of waits of seconds take none.
#pragma once

#include <atomic>
#include <thread>

#include "host/publishing/backoff.h"

namespace testing_host {

class JumpingClock final : public host::RetryClock {
 public:
  double now() override { return now_.load(); }
  void waitUntil(std::condition_variable&, std::unique_lock<std::mutex>& lock, double deadline) override {
    double seen = now_.load();
    while (seen < deadline && !now_.compare_exchange_weak(seen, deadline)) {
    }
    // Let the others in, as a real wait would.
    lock.unlock();
    std::this_thread::yield();
    lock.lock();
  }

 private:
  std::atomic<double> now_{1000.0};
};

}  // namespace testing_host
