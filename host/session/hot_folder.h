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
//
// When photo after photo is refused alike (a credential refused, the service failing the same way
// every time), the batch gives up, and the watch says so and pauses, longer each time the failure
// comes back (never more than a minute): then the photos of that batch go again, and once one of
// them goes through, the rest and the new ones follow. Whatever mends it (the service back, a token
// set while the watch runs) takes effect without a restart.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/session/desktop_notices.h"
#include "host/session/host_session.h"
#include "host/session/watch_record.h"
#include "host/watch/arrivals.h"
#include "host/watch/folder_watch.h"
#include "host/watch/watch_policy.h"

namespace host {

// Whether the photos already in the folders when a watch first begins are published.
enum class Existing { publish, leave };

struct WatchRequest {
  std::vector<std::filesystem::path> folders;
  std::optional<std::string> portfolio;  // for this watch only; the stored choice stays
  bool asIs = false;
  std::optional<RawRendering> raw;         // none: the stored choice
  std::optional<MetadataPolicy> metadata;  // none: the stored choice
  Depth depth = Depth::folder;
  Watching watching = Watching::automatic;
  double scanInterval = kDefaultScanSeconds;  // seconds between scans where there is no inotify
  Existing existing = Existing::publish;
  double settle = kDefaultSettleSeconds;  // seconds a closed file must stay unchanged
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
  // Not yet published when the watch stopped (waiting for the service, not started, or found in the
  // folders and not yet handed over): the next start sends them.
  std::size_t left = 0;
  // Why the watch stopped of its own accord (its record cannot be written), as a sentence; empty
  // when it was asked to stop.
  std::string error = {};
};

// What a watch's end means to whoever started it, whatever its face: a failure when a photo failed
// for good or the watch ended of its own accord, else success; photos left for the next start are
// not failures.
int exitStatus(const WatchTotals& totals);

class HotFolder {
 public:
  HotFolder(HostSession& session, WatchRequest request, WatchObserver& observer);
  ~HotFolder();
  HotFolder(const HotFolder&) = delete;
  HotFolder& operator=(const HotFolder&) = delete;

  // Plans as `publish` does, watches and publishes until `stop` turns true, then lets the photos in
  // progress finish. HostError when the watch cannot begin: the plug-in refuses, a folder is missing
  // or cannot be watched, a folder is watched already. A watch that cannot go on (its record cannot
  // be written) stops at once and says why in the totals' `error`.
  WatchTotals run(const std::atomic<bool>& stop);

 private:
  struct Running;
  // A batch that gave up, as its thread left it for the watch to act on.
  struct GaveUp {
    std::string batch;                // its journal, resumed once the pause is over; empty: none
    std::vector<std::string> photos;  // without a journal: its photos not published, handed over again
    std::size_t left = 0;             // its photos not published
    Outage outage;
  };

  void rememberAndResume(Arrivals& arrivals);
  // Starts a batch's resume; false (and a notice) when its journal cannot be taken.
  bool resume(const std::string& batch);
  // Hands the photo to the open batch, beginning a new one when there is none to join; false when
  // that batch gave up just now (the photo waits). HostError when the watch's record cannot be
  // written.
  bool publish(const std::filesystem::path& file);
  std::unique_ptr<ResumableBatch> newBatch();
  Running& startRunning(PreparedBatch prepared, Intake intake);
  void changed(Running& batch, const PhotoState& photo);
  void ended(Running& batch);
  bool roomForMore() const;
  // Between two photos: lets go of the batches that are over, says when one gave up and pauses,
  // and once the pause is over or a photo went through, sends again what waited.
  void tend();
  void letGoOfEnded();
  void count(const Running& batch);
  void finishAll();
  void tell(const std::string& cause, const std::string& summary, const std::string& body);
  PublishPlan watchPlan(PublishPlan plan) const;

  HostSession& session_;
  WatchRequest request_;
  WatchObserver& observer_;
  std::optional<PreparedBatch> planned_;  // the plan new batches are started with
  std::unique_ptr<WatchRecord> record_;
  bool journalTold_ = false;
  DesktopNotices desktop_;
  std::set<std::string> told_;  // the causes the desktop heard of, until they pass
  WatchTotals totals_;          // of the batches let go

  // Pausing after a batch gave up: the photos wait until `pauseUntil_` (steady seconds).
  double pause_ = 0;
  double pauseUntil_ = 0;
  std::deque<GaveUp> toResume_;              // batches that gave up, to be sent again
  std::deque<std::filesystem::path> again_;  // photos of unjournalled batches that gave up

  std::mutex mutex_;
  std::condition_variable changed_;
  std::list<std::unique_ptr<Running>> running_;
  Running* current_ = nullptr;  // the open batch new photos join
  std::size_t working_ = 0;     // handed over and not done
  std::size_t retrying_ = 0;    // of them, waiting for a retry
  std::vector<GaveUp> gaveUp_;  // not yet acted on
  bool recovering_ = false;     // since a batch gave up, until a photo goes through
  bool recovered_ = false;      // a photo went through while recovering, not yet acted on
  struct ToTell {
    std::string cause, summary, body;
  };
  std::vector<ToTell> toTell_;  // met by the batches' threads, told by tend()
  std::atomic<bool> stopping_{false};  // the batches' stop: set once the user asked for one
};

}  // namespace host
