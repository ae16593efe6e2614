// A host whose user dismisses every alert at once, so tests can read back what was shown.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/sdk.h"

namespace testing_host {

struct Alert {
  std::string title;
  std::string message;
  COAlertStyle style;
  friend bool operator==(const Alert&, const Alert&) = default;
};

// The main thread is the one that made the host. Blocks for the main thread run in place, one at a
// time, as a main thread would run them.
class RecordingHost : public COHostServices {
 public:
  bool isMainThread() const override { return std::this_thread::get_id() == main_; }
  void runOnMainThreadSync(const std::function<void()>& block) override {
    std::lock_guard lock(mainThreadMutex_);
    block();
  }
  void runModalAlert(const std::string& title, const std::string& message, COAlertStyle style) override {
    std::lock_guard lock(mutex_);
    alerts_.push_back({title, message, style});
  }
  std::vector<Alert> alerts() {
    std::lock_guard lock(mutex_);
    return alerts_;
  }

 private:
  const std::thread::id main_ = std::this_thread::get_id();
  std::mutex mainThreadMutex_;
  std::mutex mutex_;
  std::vector<Alert> alerts_;
};

}  // namespace testing_host
