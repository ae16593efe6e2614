// The files arriving in watched folders, and when each is taken: only once it is whole. A file its
// writer closed (or that was moved in under its name) is whole at once when its content is (a JPEG
// ends with its end marker, another photo reads whole); one whose content is not, one found by a
// scan, and one written again after a close (a writer that reopens it) must also hold its size and
// time for the settle time. Temporary names (dot files, "~", ".part" and the like) and files that are no photo
// are left alone, with one notice each. Photos ready to publish wait in a queue, oldest first.
//
// Everything it follows is bounded: past `trackLimit` files at once, new arrivals are left for a
// rescan once the queue has room again (wantsRescan), as the kernel's own queue does when it
// overflows. What it took is remembered by version, so that a rescan or a restart does not take a
// photo again unless it was rewritten.
//
// Time is passed in: tests move it. Thread-safe: the watching thread feeds and settles it while
// the publishing side takes from it.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "host/watch/folder_events.h"
#include "host/watch/watch_policy.h"

namespace host {

// What a whole file's content is: a photo that can be published, none, or one that stops before its
// end (a copy or download broken off, a writer that paused longer than the settle time).
enum class PhotoVerdict { photo, notPhoto, cutShort };
using PhotoCheck = std::function<PhotoVerdict(const std::filesystem::path&)>;

struct ArrivalRules {
  double settle = kDefaultSettleSeconds;  // seconds a whole file's size and time must hold before it is taken
  std::size_t trackLimit = 10000;  // files followed or queued at once
  // --new-only: files found at the start not modified since then are left as they are.
  std::optional<std::int64_t> leaveOlderThanNs;
};

// Whether the name is one writers give a file they have not finished, or a hidden file.
bool temporaryName(const std::string& name);

class Arrivals final : public FolderEvents {
 public:
  Arrivals(ArrivalRules rules, PhotoCheck isPhoto, WatchNotices& notices);

  void written(const std::filesystem::path& file, double now) override;
  void closed(const std::filesystem::path& file, double now) override;
  void movedIn(const std::filesystem::path& file, double now) override;
  void found(const std::filesystem::path& file, FileVersion version, double now, Scan scan) override;
  void gone(const std::filesystem::path& path) override;

  // A file taken before (by an earlier run): found again as it was, it is left alone.
  void remember(const std::filesystem::path& file, FileVersion version);
  // Looks again at the files whose settle time is over: one that held is queued (or left alone
  // when it is no photo), one that changed waits another settle time.
  void settle(double now);
  // When settle() next has something to do; none while no whole file waits.
  std::optional<double> nextSettle();
  // True once when arrivals were left untracked for want of room and there is room again.
  bool wantsRescan();

  // The oldest photo ready to publish, if any.
  std::optional<std::filesystem::path> take();
  // The same, waiting up to `seconds` of real time for one.
  std::optional<std::filesystem::path> take(double seconds);
  std::size_t ready();
  std::size_t following();

 private:
  struct Tracked {
    std::optional<FileVersion> version;  // as last seen
    bool whole = false;                  // closed, moved in or found; not while a writer holds it
    double due = 0;                      // when to look again, once whole
    bool closedBefore = false;           // its writer closed it before: one that reopens it may again
    std::optional<PhotoVerdict> verdict;  // what `version`'s content was found to be, when looked at
  };
  struct Taken {
    FileVersion version;
    bool skipped = false;
  };

  // Starts following `file` (whole or not); false when there is no room.
  Tracked* follow(const std::string& file);
  void arrivedWhole(const std::filesystem::path& file, double now);
  // Follows a whole file from this version on: taken once it holds for the settle time.
  void settleFrom(const std::string& file, FileVersion version, double now);
  // Leaves a file alone for `reason`, saying so once for this version.
  void skip(const std::string& file, std::optional<FileVersion> version, SkipReason reason);
  bool takenAsIs(const std::string& file, const std::optional<FileVersion>& version) const;

  ArrivalRules rules_;
  PhotoCheck isPhoto_;
  WatchNotices& notices_;
  std::mutex mutex_;
  std::condition_variable readied_;
  std::map<std::string, Tracked> tracked_;
  std::map<std::string, Taken> taken_;
  std::deque<std::string> ready_;
  bool overflowed_ = false;
};

}  // namespace host
