/*
 * Keeps the page's picture of a watch: each watched folder with a state word and a line, one
 * message for the watch as a whole, a bounded list of files left alone, and counters of photos by
 * the state their card is in. notice() turns the hot folder's events into folder lines and
 * messages, photoMoved() moves a photo from one counter to another, and stopped() rewrites every
 * folder line and records the totals. toJSON() renders all of it for the page. Nothing here locks,
 * so every caller must hold the lock that guards the view.
 */
#include "host/page/watch_view.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "host/session/face_words.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace host {
namespace {

// As short as it reads: 2, 0.5, 0.25.
std::string seconds(double value) {
  // to_chars with no precision writes the shortest text that reads back as the same double, so 2.0
  // becomes "2" and 0.25 stays "0.25".
  char text[32];
  const auto written = std::to_chars(text, text + sizeof text, value);
  return std::string(text, written.ptr);
}

const char* phaseName(int phase) {
  // Indexed by the Phase value, so these names must stay in the order of the enum's members.
  static const char* const kNames[] = {"starting", "waiting", "watching", "stopping", "stopped"};
  return kNames[phase];
}

// The card's states a photo can rest in; every other one is at work.
bool atWork(const std::string& state) {
  // An empty state is no state: photoMoved gets "" as `from` for a photo new on the page, and it
  // must fall in no counter.
  return !state.empty() && state != "published" && state != "failed" && state != "skipped";
}

}  // namespace

WatchView::WatchView(const std::vector<fs::path>& folders, double scanInterval, bool asIs)
    : scanInterval_(scanInterval), asIs_(asIs) {
  // Each folder starts in "starting" with its own line until the hot folder says how it is
  // watched.
  for (const auto& path : folders) folders_.push_back({path, "starting", "Starting to watch " + path.string() + "…"});
}

void WatchView::waiting(std::string why) {
  phase_ = Phase::waiting;
  message_ = std::move(why);
}

void WatchView::notice(const WatchNotice& notice) {
  const std::string path = notice.path.string();
  // Any notice, even one that changes nothing shown, means the watch has begun, so a waiting
  // message such as why the plug-in would not publish is cleared.
  if (phase_ == Phase::starting || phase_ == Phase::waiting) {
    phase_ = Phase::watching;
    message_.clear();
  }
  switch (notice.event) {
    case WatchEvent::watching:
      *folder(notice.path) = {notice.path, "watching",
                              "Watching " + path + ": new photos are published as they arrive."};
      break;
    case WatchEvent::polling:
      *folder(notice.path) = {
          notice.path, "scanning",
          "Scanning " + path + " every " + seconds(scanInterval_) + " s" +
              (notice.detail == "asked"
                   ? ", as asked."
                   : ": it is on " + notice.detail + ", where changes made on other machines are not announced.")};
      break;
    case WatchEvent::folderGone:
      *folder(notice.path) = {notice.path, "gone", path + " is gone; it is watched again once it is back."};
      break;
    case WatchEvent::folderBack:
      // The line that says how it is watched stays; only that it is there again is news.
      if (Folder* back = folder(notice.path); back->state == "gone") {
        *back = {notice.path, "watching", path + " is back, and watched again."};
      }
      break;
    case WatchEvent::unwatchable:
    case WatchEvent::notJournalled:
      message_ = notice.detail;
      break;
    case WatchEvent::gaveUp:
      // The wait is rounded to a tenth before printing: 2.349 becomes 23.49, then 23, then 2.3.
      message_ = "Publishing paused: " + notice.detail + " The watch tries again in " +
                 seconds(std::round(notice.wait * 10) / 10) + " s; the photos wait.";
      break;
    case WatchEvent::publishingAgain:
      message_.clear();
      break;
    case WatchEvent::skipped:
      leaveAlone(notice.path, leftAloneReason(notice.reason, asIs_));
      break;
    case WatchEvent::rescanned:
    case WatchEvent::arriving:
      break;
  }
}

void WatchView::photoMoved(const fs::path& file, const std::string& from, const std::string& to) {
  // Maps a state word to its counter: "skipped" counts as not started, any other non-empty word
  // except published or failed counts as at work, and "" counts nowhere.
  const auto count = [&](const std::string& state) -> std::size_t* {
    if (state == "published") return &published_;
    if (state == "failed") return &failed_;
    if (state == "skipped") return &notStarted_;
    return atWork(state) ? &atWork_ : nullptr;
  };
  // The zero guard keeps a counter from wrapping when a photo leaves a state it was never counted
  // in. From "published" to "retrying": published_ 3 becomes 2 and atWork_ 0 becomes 1.
  if (std::size_t* before = count(from); before != nullptr && *before > 0) --*before;
  if (std::size_t* after = count(to); after != nullptr) ++*after;
  // A file left alone while it was cut short is taken once it is whole: it is no longer left alone.
  if (from.empty()) {
    const auto listed =
        std::find_if(leftAlone_.begin(), leftAlone_.end(), [&](const LeftAlone& each) { return each.path == file; });
    if (listed != leftAlone_.end()) {
      leftAlone_.erase(listed);
      // The count falls only for a file still in the list; a file already pushed out of the list
      // stays counted.
      --leftAloneCount_;
    }
  }
}

void WatchView::stopping() {
  // A stop that comes after the watch has ended does not move it back to stopping.
  if (phase_ != Phase::stopped) phase_ = Phase::stopping;
}

void WatchView::stopped(const WatchTotals& totals, std::string why) {
  phase_ = Phase::stopped;
  // An empty `why` keeps the message already shown, such as a pause notice.
  if (!why.empty()) message_ = std::move(why);
  // How each folder was watched is no longer so; a line that still said "Watching" would contradict it.
  for (auto& each : folders_) each = {each.path, "stopped", "No longer watching " + each.path.string() + "."};
  // Until this point totals_ is a default json, so toJSON sends null for totals.
  totals_ = {{"published", totals.published}, {"failed", totals.failed}, {"left", totals.left}};
}

json WatchView::toJSON() const {
  json folders = json::array();
  for (const auto& each : folders_)
    folders.push_back({{"path", each.path.string()}, {"state", each.state}, {"line", each.line}});
  json leftAlone = json::array();
  for (const auto& each : leftAlone_) {
    leftAlone.push_back({{"name", each.path.filename().string()}, {"path", each.path.string()}, {"why", each.why}});
  }
  return {{"phase", phaseName(static_cast<int>(phase_))},
          {"message", message_},
          {"folders", std::move(folders)},
          {"left_alone", std::move(leftAlone)},
          {"count",
           {{"published", published_},
            {"failed", failed_},
            {"at_work", atWork_},
            {"not_started", notStarted_},
            {"left_alone", leftAloneCount_}}},
          {"totals", totals_}};
}

WatchView::Folder* WatchView::folder(const fs::path& path) {
  const auto known =
      std::find_if(folders_.begin(), folders_.end(), [&](const Folder& each) { return each.path == path; });
  if (known != folders_.end()) return &*known;
  // A path not seen before is appended in "starting" with an empty line, for the caller to
  // overwrite.
  folders_.push_back({path, "starting", ""});
  return &folders_.back();
}

void WatchView::leaveAlone(const fs::path& path, std::string why) {
  const auto listed =
      std::find_if(leftAlone_.begin(), leftAlone_.end(), [&](const LeftAlone& each) { return each.path == path; });
  if (listed != leftAlone_.end()) {
    // Once each: a file told again keeps its place, with the latest reason.
    listed->why = std::move(why);
    return;
  }
  leftAlone_.push_back({path, std::move(why)});
  ++leftAloneCount_;
  // At most kLeftAloneListed entries are kept, dropping the oldest; leftAloneCount_ is not
  // lowered, so the count includes files no longer listed.
  if (leftAlone_.size() > kLeftAloneListed) leftAlone_.pop_front();
}

}  // namespace host
