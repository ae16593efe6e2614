/*
 * Decides when a file arriving in the watched folders is complete and is a photo, then queues it
 * for take. Filesystem events (written, closed, movedIn, gone) and scan results (found) put files
 * into tracked_ with a due time. settle, called at the time nextSettle gives, checks each due file
 * again and moves it into the FIFO ready_ or records a skip. taken_ holds the version each file
 * was queued or skipped at, so the same version is never handled twice. All of this state sits
 * under one mutex, and a condition variable wakes take(seconds) when files are readied.
 */
#include "host/watch/arrivals.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <limits>

namespace fs = std::filesystem;

namespace host {
namespace {

// This is the due time of a file whose writer still holds it. settle and nextSettle also pass over
// any file that is not whole.
constexpr double kNever = std::numeric_limits<double>::infinity();

// Endings that browsers, copy tools and editors give a file until it is complete.
constexpr const char* kTemporaryEndings[] = {".part", ".partial", ".crdownload", ".download", ".tmp",
                                             ".temp", ".filepart", ".swp",       "~"};

bool endsWithNoCase(const std::string& text, const std::string& ending) {
  return text.size() >= ending.size() &&
         std::equal(ending.rbegin(), ending.rend(), text.rbegin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

// Whether `path` is `folder` or lies under it.
bool under(const std::string& path, const std::string& folder) {
  // The character after the prefix must be a separator: "/a/b/c" is under "/a/b", but "/a/bc" is
  // not.
  return path.size() >= folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         (path.size() == folder.size() || path[folder.size()] == '/' || folder.ends_with('/'));
}

}  // namespace

std::optional<FileVersion> fileVersion(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return FileVersion{info.st_size,
                     static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

bool temporaryName(const std::string& name) {
  // Hidden names (those with a leading dot), #name#, ~$ lock files and the empty name all count as
  // temporary.
  if (name.empty() || name.front() == '.' || (name.front() == '#' && name.back() == '#')) return true;
  if (name.starts_with("~$")) return true;
  return std::any_of(std::begin(kTemporaryEndings), std::end(kTemporaryEndings),
                     [&](const char* ending) { return endsWithNoCase(name, ending); });
}

Arrivals::Arrivals(ArrivalRules rules, PhotoCheck isPhoto, WatchNotices& notices)
    : rules_(rules), isPhoto_(std::move(isPhoto)), notices_(notices) {}

Arrivals::Tracked* Arrivals::follow(const std::string& file) {
  if (const auto it = tracked_.find(file); it != tracked_.end()) return &it->second;
  // Waiting files and ready files share trackLimit. A file past the limit is not followed, and
  // overflowed_ is set so that wantsRescan can ask for a rescan.
  if (tracked_.size() + ready_.size() >= rules_.trackLimit) {
    // Found again by the rescan once there is room.
    overflowed_ = true;
    return nullptr;
  }
  return &tracked_[file];
}

void Arrivals::skip(const std::string& file, std::optional<FileVersion> version, SkipReason reason) {
  if (!version) return;
  auto& taken = taken_[file];
  const bool told = taken.skipped;
  // The skip is kept with this version, so takenAsIs passes the file over until it changes.
  taken = Taken{*version, true};
  // Once for the file, however often it is written to (a download closed after every piece).
  if (!told) notices_.notice({WatchEvent::skipped, file, reason, ""});
}

bool Arrivals::takenAsIs(const std::string& file, const std::optional<FileVersion>& version) const {
  const auto it = taken_.find(file);
  return it != taken_.end() && version && it->second.version == *version;
}

void Arrivals::written(const fs::path& file, double /*now*/) {
  if (temporaryName(file.filename().string())) return;
  std::lock_guard lock(mutex_);
  const std::string key = file.string();
  // A file counts as fresh only when it is not followed yet. Only then does it leave the ready
  // queue and send an arriving notice, so there is one notice per arrival, not one per write.
  const bool fresh = tracked_.find(key) == tracked_.end();
  Tracked* tracked = follow(key);
  if (tracked == nullptr) return;
  // Rewritten while it waited for its turn: it is taken again once whole.
  if (fresh) std::erase(ready_, key);
  // Its writer holds it: nothing is decided until it is closed.
  tracked->whole = false;
  tracked->due = kNever;
  if (fresh) notices_.notice({WatchEvent::arriving, file, SkipReason::none, ""});
}

void Arrivals::closed(const fs::path& file, double now) { arrivedWhole(file, now); }

void Arrivals::movedIn(const fs::path& file, double now) { arrivedWhole(file, now); }

void Arrivals::arrivedWhole(const fs::path& file, double now) {
  const auto version = fileVersion(file);
  std::lock_guard lock(mutex_);
  const std::string key = file.string();
  if (temporaryName(file.filename().string())) return skip(key, version, SkipReason::temporary);
  if (!version) {
    tracked_.erase(key);
    return;
  }
  const bool writtenAgain = taken_.find(key) != taken_.end();
  settleFrom(key, *version, now);
  const auto found = tracked_.find(key);
  if (found == tracked_.end()) return;
  Tracked& tracked = found->second;
  // A writer that closes a file it closed before may well reopen it again: it gets the settle time.
  const bool first = !tracked.closedBefore && !writtenAgain;
  tracked.closedBefore = true;
  if (!first) return;
  // At a first close a photo becomes due at once, so the next settle readies it. Any other verdict
  // keeps the settle time, and settle reuses that verdict if the file is unchanged by then.
  tracked.verdict = isPhoto_(file);
  if (tracked.verdict == PhotoVerdict::photo) tracked.due = now;
}

void Arrivals::settleFrom(const std::string& file, FileVersion version, double now) {
  Tracked* tracked = follow(file);
  if (tracked == nullptr) return;
  tracked->version = version;
  tracked->whole = true;
  tracked->due = now + rules_.settle;
  tracked->verdict.reset();
}

void Arrivals::found(const fs::path& file, FileVersion version, double now, Scan scan) {
  std::lock_guard lock(mutex_);
  const std::string key = file.string();
  if (temporaryName(file.filename().string())) return skip(key, version, SkipReason::temporary);
  if (const auto it = tracked_.find(key); it != tracked_.end()) {
    // Still changing: its settle time starts again. A scan also stands in for a close the kernel
    // may have dropped.
    if (it->second.version != version || !it->second.whole) settleFrom(key, version, now);
    return;
  }
  if (takenAsIs(key, version)) return;
  if (std::find(ready_.begin(), ready_.end(), key) != ready_.end()) return;
  // Only the first scan leaves older files alone. They are marked taken, as skipped, with no
  // notice, and come back only if their size or time changes.
  if (scan == Scan::start && rules_.leaveOlderThanNs && version.modifiedNs < *rules_.leaveOlderThanNs) {
    taken_[key] = Taken{version, true};
    return;
  }
  settleFrom(key, version, now);
}

void Arrivals::gone(const fs::path& path) {
  std::lock_guard lock(mutex_);
  const std::string key = path.string();
  // A removed folder takes everything under it with it. In the ordered maps, those entries begin
  // at key plus a slash, so lower_bound finds the first one and the loop stops at the first key
  // that is not under it.
  const std::string inside = key.ends_with('/') ? key : key + "/";
  const auto forget = [&](auto& map) {
    map.erase(key);
    for (auto it = map.lower_bound(inside); it != map.end() && it->first.starts_with(inside);) it = map.erase(it);
  };
  forget(tracked_);
  forget(taken_);
  std::erase_if(ready_, [&](const std::string& file) { return under(file, key); });
}

void Arrivals::remember(const fs::path& file, FileVersion version) {
  std::lock_guard lock(mutex_);
  // Marks the file as taken at this version without queuing it, so scans and closes that report
  // the same version pass it over.
  taken_[file.string()] = Taken{version, false};
}

void Arrivals::settle(double now) {
  std::lock_guard lock(mutex_);
  bool readied = false;
  for (auto it = tracked_.begin(); it != tracked_.end();) {
    Tracked& tracked = it->second;
    if (!tracked.whole || tracked.due > now) {
      ++it;
      continue;
    }
    // The file is checked again at its due time. A size or modified time that has moved means the
    // writer is still at it, and the settle time starts over.
    const auto version = fileVersion(it->first);
    if (!version) {
      it = tracked_.erase(it);
      continue;
    }
    if (version != tracked.version) {
      tracked.version = version;
      tracked.due = now + rules_.settle;
      tracked.verdict.reset();
      ++it;
      continue;
    }
    if (takenAsIs(it->first, version)) {
      // Closed again without a change: the same photo, taken already.
      it = tracked_.erase(it);
      continue;
    }
    // A verdict made at the first close is used as it is, because the version has just been found
    // unchanged. Otherwise the file is checked now.
    switch (tracked.verdict ? *tracked.verdict : isPhoto_(it->first)) {
      case PhotoVerdict::photo:
        taken_[it->first] = Taken{*version, false};
        ready_.push_back(it->first);
        readied = true;
        break;
      case PhotoVerdict::notPhoto:
        skip(it->first, version, SkipReason::notPhoto);
        break;
      case PhotoVerdict::cutShort:
        // Left until it changes: written to its end, it is taken then.
        skip(it->first, version, SkipReason::cutShort);
        break;
    }
    it = tracked_.erase(it);
  }
  if (readied) readied_.notify_all();
}

std::optional<double> Arrivals::nextSettle() {
  std::lock_guard lock(mutex_);
  std::optional<double> next;
  for (const auto& [file, tracked] : tracked_) {
    // Files that are not whole have no due time. The earliest due time may already be past, as it
    // is for a photo made due at its first close.
    if (tracked.whole && (!next || tracked.due < *next)) next = tracked.due;
  }
  return next;
}

bool Arrivals::wantsRescan() {
  std::lock_guard lock(mutex_);
  // Half the room free, so that the rescan does not fill it at once and leave files out again.
  if (!overflowed_ || tracked_.size() + ready_.size() > rules_.trackLimit / 2) return false;
  overflowed_ = false;
  return true;
}

std::optional<fs::path> Arrivals::take() {
  std::lock_guard lock(mutex_);
  if (ready_.empty()) return std::nullopt;
  fs::path file = ready_.front();
  ready_.pop_front();
  return file;
}

std::optional<fs::path> Arrivals::take(double seconds) {
  std::unique_lock lock(mutex_);
  // The predicate also covers spurious wakeups and a file readied before the wait began. ready_ is
  // checked again because the wait may have timed out.
  readied_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return !ready_.empty(); });
  if (ready_.empty()) return std::nullopt;
  fs::path file = ready_.front();
  ready_.pop_front();
  return file;
}

std::size_t Arrivals::ready() {
  std::lock_guard lock(mutex_);
  return ready_.size();
}

std::size_t Arrivals::following() {
  std::lock_guard lock(mutex_);
  return tracked_.size();
}

}  // namespace host
