// Watching folders: inotify where the kernel sees every change, and a scan every few seconds where
// it cannot (a network file system, whose changes made on other machines inotify never hears of,
// or when asked). What happens goes to FolderEvents; what the user should know, to WatchNotices.
//
// It survives the world changing under it: a watched folder removed is awaited and scanned when it
// comes back; a drive mounted over a watched folder (or taken from it) is watched and scanned in its
// place, as the mount table tells; the kernel's queue overflowing means a rescan; with subfolders
// (Depth::recursive), folders made or moved in are watched and scanned as they come.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "common/clock.h"
#include "common/file_descriptor.h"
#include "host/watch/folder_events.h"
#include "host/watch/watch_policy.h"

namespace host {

// A folder that cannot be watched; the message says why and what to do, as sentences.
class WatchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Depth { folder, recursive };
enum class Watching { automatic, scanning };

struct WatchPlan {
  std::vector<std::filesystem::path> folders;  // absolute
  Depth depth = Depth::folder;
  Watching watching = Watching::automatic;
  double scanInterval = kDefaultScanSeconds;  // seconds between scans where there is no inotify
};

// The name of a file system (by statfs's f_type) whose files may change without inotify hearing of
// it: network and cluster file systems, FUSE (sshfs and the like) and a virtual machine's shared
// folders. None for a local one.
std::optional<std::string> remoteFileSystem(long type);

// The words for reaching the kernel's limit of inotify watches while watching `folder`.
std::string watchLimitMessage(const std::filesystem::path& folder);

class FolderWatch {
 public:
  // Times are steady seconds on `clock`, which also measures the waits in pump().
  FolderWatch(WatchPlan plan, FolderEvents& events, WatchNotices& notices, common::Clock& clock);
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Watches every folder, then reports the files already there (Scan::start). WatchError when a
  // folder is missing, is no folder, or cannot be watched.
  void start(double now);
  // Waits up to `seconds` for something to happen and passes on what did; returns early once it
  // has. Scans where that is how the folder is watched, and looks for folders that are gone.
  void pump(double seconds, double now);
  // Scans every folder again (Scan::again), reporting why.
  void rescan(double now, const std::string& why);
  // When pump next has a scan to make, for a caller that waits on other things too.
  std::optional<double> nextScan() const;
  common::Clock& clock() const { return clock_; }

 private:
  struct Root {
    std::filesystem::path path;
    bool scanning = false;  // no inotify for it
    bool present = true;
    int parentWatch = -1;  // while it is gone: its parent's, to hear of its return
    std::set<std::string> seen;  // scanning: the files of the last round
    // What the path named when it was last watched: another folder there (a drive mounted over
    // it) is watched afresh.
    std::optional<std::pair<dev_t, ino_t>> identity;
  };

  void watchRoot(Root& root, double now, Scan scan);
  // Watches `folder` and, recursively, its subfolders; reports their files when `scan` is given.
  void watchTree(const std::filesystem::path& folder, std::optional<Scan> scan, double now, bool atStart);
  void scanFolder(const std::filesystem::path& folder, Scan scan, double now, std::set<std::string>* seen);
  void scanRoot(Root& root, Scan scan, double now);
  void readEvents(double now);
  void rootGone(Root& root);
  void lookForReturns(double now);
  // Watches again each folder that a mount (or unmount) put another folder in place of.
  void lookForMounts(double now);
  Root* rootAt(const std::filesystem::path& path);
  void forgetWatchesUnder(const std::filesystem::path& folder);

  WatchPlan plan_;
  FolderEvents& events_;
  WatchNotices& notices_;
  common::Clock& clock_;
  std::vector<Root> roots_;
  common::FileDescriptor inotify_;  // none while every folder is scanned
  common::FileDescriptor mounts_;   // the mount table, which poll says has changed
  std::map<int, std::filesystem::path> watches_;  // watch descriptor -> folder
  double nextScan_ = 0;
  double nextLook_ = 0;
};

class Arrivals;

// Watches until `stop` turns true: passes what happens to the arrivals and settles them on time.
// `wake` bounds each wait, so that a stop is seen that soon.
void keepWatching(FolderWatch& watch, Arrivals& arrivals, const std::atomic<bool>& stop, double wake = 0.5);

}  // namespace host
