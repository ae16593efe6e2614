// Folders published as photos arrive in them: the one core behind `plinthmark watch` and the page's
// --watch. Photos go through the same plan, renders, keys, retries and journal as `publish`, so a
// photo written twice creates nothing new on the service.
//
// How it runs: the watcher (host/watch) follows the folders on a thread of its own and queues each
// photo once it is whole; photos are handed to an open publishing batch only while the workers have
// room, so the queue between them stays short. Every photo is journalled before it is published, in
// batches of at most a thousand photos (then a new one begins), and the watch's record names them:
// a watch killed and started again publishes what was left and knows what it published before.
//
// When the service fails for a passing reason (it is down, overloaded), a photo waits with the
// back-off and is published when the service is back, however long that takes; while the photos at
// work are all waiting so, no new photo is handed over: they wait in the queue, and the folders are
// scanned again for those that did not fit.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/session/host_session.h"
#include "host/session/watch_record.h"
#include "host/watch/arrivals.h"
#include "host/watch/folder_watch.h"

namespace host {

// Whether the photos already in the folders when a watch first begins are published.
enum class Existing { publish, leave };

struct WatchRequest {
  std::vector<std::filesystem::path> folders;
  std::optional<std::string> portfolio;  // for this watch only; the stored choice stays
  bool asIs = false;
  Depth depth = Depth::folder;
  Watching watching = Watching::automatic;
  double scanInterval = 2.0;  // seconds between scans where there is no inotify
  Existing existing = Existing::publish;
  double settle = 1.0;  // seconds a closed file must stay unchanged
  int jobs = 1;
  // Only the first wait's ceiling counts: a watch publishes a photo again until it goes.
  RetryDefaults retries = kRetryDefaults;
};

class WatchObserver : public WatchNotices {
 public:
  // Every change of a photo handed to publishing, as the publishing core reports it; `index` is its
  // place in its batch only. A photo failed for a passing reason goes on to `retrying` unless the
  // watch is stopping. Photos of an earlier run come with fromEarlierRun.
  virtual void photoChanged(const PhotoState& photo) = 0;
};

struct WatchTotals {
  std::size_t published = 0;
  std::size_t failed = 0;  // for good
  std::size_t left = 0;    // waiting for the service, or not started, when the watch stopped: the next start sends them
};

class HotFolder {
 public:
  HotFolder(HostSession& session, WatchRequest request, WatchObserver& observer);
  ~HotFolder();
  HotFolder(const HotFolder&) = delete;
  HotFolder& operator=(const HotFolder&) = delete;

  // Plans as `publish` does, watches and publishes until `stop` turns true, then lets the photos in
  // progress finish. HostError when the watch cannot begin: the plug-in refuses, a folder is missing
  // or cannot be watched, the same folders are watched already.
  WatchTotals run(const std::atomic<bool>& stop);

 private:
  struct Running;

  void rememberAndResume(Arrivals& arrivals);
  void publish(const std::filesystem::path& file);
  Running& startRunning(PreparedBatch prepared, Intake intake);
  void changed(Running& batch, const PhotoState& photo);
  bool roomForMore() const;
  void finishAll(WatchTotals& totals);
  PublishPlan watchPlan(PublishPlan plan) const;

  HostSession& session_;
  WatchRequest request_;
  WatchObserver& observer_;
  std::optional<PreparedBatch> planned_;  // the plan new batches are started with
  std::unique_ptr<WatchRecord> record_;
  bool journalTold_ = false;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::list<std::unique_ptr<Running>> running_;
  Running* current_ = nullptr;  // the open batch new photos join
  std::size_t working_ = 0;     // handed over and not done
  std::size_t retrying_ = 0;    // of them, waiting for a retry
  std::atomic<bool> stopping_{false};  // the batches' stop: set once the user asked for one
};

}  // namespace host
