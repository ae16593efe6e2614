// The host's main thread: it serves the plug-in's main-thread requests (alerts) while the plug-in
// is called on worker threads, as the photo application does. Alerts go to a presenter that the host
// may replace (the terminal's, the page's).
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "host/core/alerts.h"
#include "sdk/sdk.h"

namespace host {

class MainLoop final : public COHostServices {
 public:
  // The thread that constructs the loop is its main thread.
  explicit MainLoop(AlertPresenter& presenter);

  // From now on alerts go to `presenter`, which must outlive the loop or the next replacement.
  void setAlertPresenter(AlertPresenter& presenter);

  bool isMainThread() const override;
  void runOnMainThreadSync(const std::function<void()>& block) override;
  void runModalAlert(const std::string& messageText, const std::string& informativeText, COAlertStyle style) override;

  // Runs `work` on a worker thread and serves main-thread requests until it returns; gives back
  // its result (an exception it throws is rethrown here).
  int run(const std::function<int()>& work);

 private:
  const std::thread::id mainThread_;
  std::atomic<AlertPresenter*> presenter_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  bool serving_ = false;
};

}  // namespace host
