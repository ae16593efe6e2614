// `plinthmark ui --watch FOLDER`: the hot folder behind the page. Its photos join the page as they are
// handed over and change there live, as a batch's do; what it says of its folders is the page's watch
// section. Until the plug-in will publish (nobody signed in, no portfolio chosen), the section says
// what to do on the page, and the watch begins once it is done.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "host/page/watch_controller.h"
#include "host/session/hot_folder.h"

namespace host {

class PageWatch final : public WatchObserver {
 public:
  // Starts watching `request.folders` on a thread of its own; its Stop on the page stops it.
  PageWatch(HostSession& host, WatchController& page, WatchRequest request);
  ~PageWatch() override;
  PageWatch(const PageWatch&) = delete;
  PageWatch& operator=(const PageWatch&) = delete;

  // Asks the watch to end, as Ctrl-C does: no new photo is taken, those in progress finish.
  void requestStop();
  // Asks, then waits until it has ended.
  void stop();
  // Until it has ended, by a stop or because it could not begin.
  bool running() const { return !ended_.load(); }
  // How it ended, once stop() has returned; a watch that could not begin ended of its own accord.
  const WatchTotals& outcome() const { return outcome_; }

  void notice(const WatchNotice& notice) override;
  void photoChanged(const PhotoState& photo) override;

 private:
  void run(HostSession& host);

  WatchController& page_;
  WatchRequest request_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  WatchTotals outcome_;  // written by its thread before it ends
  std::mutex mutex_;
  std::condition_variable stopped_;
  std::thread thread_;
};

}  // namespace host
