// `plinthmark watch`: the hot folder with the terminal's face on it. Each photo gets one line when it
// is published, fails or is left alone; on a terminal a block below them shows the photos at work
// and the running count. With --json every event is one JSON object on a line of its own.
#include "host/cli/watch_command.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "host/core/host_error.h"
#include "host/core/visible.h"
#include "host/session/face_words.h"

namespace fs = std::filesystem;

namespace host {
namespace {

// These names are the JSON "event" values for a photo and the words in the progress block. The
// return after the switch covers a value outside the enumerators.
std::string stageName(PhotoStage stage) {
  switch (stage) {
    case PhotoStage::waiting:
      return "waiting";
    case PhotoStage::rendering:
      return "rendering";
    case PhotoStage::publishing:
      return "publishing";
    case PhotoStage::retrying:
      return "retrying";
    case PhotoStage::published:
      return "published";
    case PhotoStage::failed:
      return "failed";
    case PhotoStage::notStarted:
      return "not_started";
  }
  return "waiting";
}

std::string seconds(double value) {
  // The value is rounded to one decimal, then std::to_string's six decimals are trimmed: 2.04
  // gives "2.000000", then "2.", then "2"; 0.25 gives 0.3 and "0.3".
  const double rounded = std::round(value * 10) / 10;
  std::string text = std::to_string(rounded);
  text.erase(text.find_last_not_of('0') + 1);
  if (text.ends_with('.')) text.pop_back();
  return text;
}

// Shows one watch on the terminal: notices and photo changes print lines and redraw the block of
// photos at work. The mutex serializes the calls, so a printed line and the redrawn block always
// agree about the counts.
class WatchFace final : public WatchObserver {
 public:
  WatchFace(Console& console, Output output, bool asIs, double scanInterval, const std::atomic<bool>& stop)
      : console_(console), output_(output), asIs_(asIs), scanInterval_(scanInterval), stop_(stop) {}

  void notice(const WatchNotice& notice) override {
    std::lock_guard lock(mutex_);
    // In JSON mode each notice is one object, and no progress block is drawn.
    if (output_ == Output::json) return line(noticeJSON(notice));
    const std::string path = visible(notice.path.string());
    const std::string name = visible(notice.path.filename().string());
    switch (notice.event) {
      case WatchEvent::watching:
        console_.note("Watching " + path + "; Ctrl-C stops.");
        break;
      case WatchEvent::polling:
        console_.note("Scanning " + path + " every " + seconds(scanInterval_) + " s" +
                      (notice.detail == "asked" ? std::string(", as asked (--poll).")
                                                : ": it is on " + notice.detail +
                                                      ", where changes made on other machines are not announced.") +
                      " Ctrl-C stops.");
        break;
      case WatchEvent::folderGone:
        console_.note(path + " is gone; it is watched again once it is back.");
        break;
      case WatchEvent::folderBack:
        console_.note(path + " is back, and watched again.");
        break;
      case WatchEvent::rescanned:
        console_.note(notice.detail == "overflow" ? "More changed at once than the system could tell: the folders "
                                                    "were scanned again."
                      : notice.detail == "mount"
                          ? "A drive was mounted over a watched folder, or taken from it: the folders were scanned again."
                          : "The folders were scanned again for the photos that had to wait.");
        break;
      case WatchEvent::gaveUp:
        console_.printLine(stdout, console_.yellow("Paused") + "     " + visible(notice.detail) +
                                       " The watch tries again in " + seconds(std::max(notice.wait, 0.1)) +
                                       " s; the photos wait.");
        break;
      case WatchEvent::publishingAgain:
        console_.printLine(stdout, console_.green("Going on") + "   photos go through again; those that waited follow.");
        break;
      case WatchEvent::unwatchable:
        console_.note("plinthmark: " + visible(notice.detail));
        break;
      case WatchEvent::notJournalled:
        console_.note("plinthmark: " + visible(notice.detail) +
                      " What is published now cannot be resumed if the watch is killed.");
        break;
      // Nothing is printed for an arriving file, but the block is still redrawn below.
      case WatchEvent::arriving:
        break;
      case WatchEvent::skipped:
        console_.printLine(stdout, "Left alone " + name + ": " + leftAloneReason(notice.reason, asIs_));
        break;
    }
    redraw();
  }

  void photoChanged(const PhotoState& photo) override {
    // Settled in an earlier run: told then.
    if (photo.fromEarlierRun) return;
    std::lock_guard lock(mutex_);
    auto& last = working_[photo.file];
    // Compared with the stored state before it is overwritten. A repeat report with the same stage
    // and attempt, such as a progress update, prints nothing new.
    const bool stageChanged = last.attempt == 0 || last.stage != photo.stage || last.attempt != photo.attempt;
    last = photo;
    // A passing failure is retried, unless the watch is stopping: then it is left for the next start.
    const bool passing = photo.stage == PhotoStage::failed && photo.retryable && !stop_.load();
    if (photo.done() && !passing) working_.erase(photo.file);
    // A photo that was never started is dropped from the block whether or not it counts as done.
    if (photo.stage == PhotoStage::notStarted) working_.erase(photo.file);
    if (output_ == Output::json) {
      // JSON gets one event per stage or attempt change, never per progress update.
      if (stageChanged) line(photoJSON(photo));
      return;
    }
    const std::string name = visible(fs::path(photo.file).filename().string());
    if (photo.stage == PhotoStage::published && stageChanged) {
      // Counted only on a stage change, so a published photo reported twice adds one.
      ++published_;
      console_.printLine(stdout, console_.green("Published") + "  " + name + "  " + visible(photo.url));
      if (!photo.warning.empty()) {
        console_.printLine(stdout, "           " + console_.yellow("Warning:") + " " + visible(photo.warning));
      }
    } else if (photo.stage == PhotoStage::failed && !photo.retryable && stageChanged) {
      ++failed_;
      console_.printLine(stdout, console_.red("Failed") + "     " + name + ": " + visible(photo.message));
      // What to run about it, once; the photos refused meanwhile are tried again at the next start.
      if (photo.needsCredential && !hinted_) {
        hinted_ = true;
        console_.note(hintFor(Remedy::credential) + "; the watch goes on by itself.");
      }
    }
    redraw();
  }

  void finish(const WatchTotals& totals) {
    // The block is cleared first so that the closing line does not land inside it.
    console_.endProgress();
    if (output_ == Output::json) {
      std::lock_guard lock(mutex_);
      nlohmann::json stopped{
          {"event", "stopped"}, {"published", totals.published}, {"failed", totals.failed}, {"left", totals.left}};
      if (!totals.error.empty()) stopped["message"] = totals.error;
      line(stopped);
    } else {
      console_.printLine(stdout, "Stopped: " + watchCount(totals) + ".");
    }
    // The error is repeated as a note in both modes, so JSON readers still see it on the console.
    if (!totals.error.empty()) console_.note("plinthmark: " + visible(totals.error));
  }

 private:
  void line(const nlohmann::json& event) {
    // Compact on one line; invalid UTF-8, for example in a file name, is replaced rather than
    // throwing.
    console_.printLine(stdout, event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }

  nlohmann::json noticeJSON(const WatchNotice& notice) const {
    switch (notice.event) {
      case WatchEvent::watching:
        return {{"event", "watching"}, {"folder", notice.path.string()}};
      case WatchEvent::polling:
        return {{"event", "scanning"},
                {"folder", notice.path.string()},
                {"why", notice.detail},
                {"every", scanInterval_}};
      case WatchEvent::folderGone:
        return {{"event", "folder_gone"}, {"folder", notice.path.string()}};
      case WatchEvent::folderBack:
        return {{"event", "folder_back"}, {"folder", notice.path.string()}};
      case WatchEvent::rescanned:
        return {{"event", "rescanned"}, {"why", notice.detail}};
      case WatchEvent::unwatchable:
        return {{"event", "unwatchable"}, {"folder", notice.path.string()}, {"message", notice.detail}};
      case WatchEvent::notJournalled:
        return {{"event", "not_journalled"}, {"message", notice.detail}};
      case WatchEvent::gaveUp:
        return {{"event", "gave_up"}, {"message", notice.detail}, {"retry_in", notice.wait}};
      case WatchEvent::publishingAgain:
        return {{"event", "publishing_again"}};
      case WatchEvent::arriving:
        return {{"event", "arriving"}, {"file", notice.path.string()}};
      case WatchEvent::skipped:
        return {{"event", "skipped"},
                {"file", notice.path.string()},
                {"reason", notice.reason == SkipReason::temporary  ? "temporary"
                           : notice.reason == SkipReason::cutShort ? "cut_short"
                                                                   : "not_photo"}};
    }
    // Reached only for a value outside the enumerators, which yields a JSON null.
    return nullptr;
  }

  static nlohmann::json photoJSON(const PhotoState& photo) {
    nlohmann::json event{{"event", stageName(photo.stage)}, {"file", photo.file}, {"attempt", photo.attempt}};
    switch (photo.stage) {
      case PhotoStage::published:
        event["url"] = photo.url;
        if (!photo.warning.empty()) event["warning"] = photo.warning;
        break;
      case PhotoStage::failed:
        event["message"] = photo.message;
        event["retryable"] = photo.retryable;
        if (photo.needsCredential) event["hint"] = hintFor(Remedy::credential);
        break;
      case PhotoStage::retrying:
        event["message"] = photo.message;
        event["retry_in"] = photo.retryIn;
        break;
      default:
        break;
    }
    return event;
  }

  void redraw() {
    // The block goes to the error stream, so it is drawn only when that stream is a terminal.
    if (output_ == Output::json || !console_.terminal().errorIsTerminal) return;
    std::vector<std::string> lines;
    for (const auto& [file, photo] : working_) {
      // Only the first line of a multi-line detail is shown, so each photo takes one row.
      const std::string& detail = photo.stage == PhotoStage::failed ? photo.message : photo.progress;
      lines.push_back("  " + stageName(photo.stage) + "  " + visible(fs::path(file).filename().string()) +
                      (detail.empty() ? "" : "  " + visible(detail.substr(0, detail.find('\n')))));
    }
    // Two rows are kept free for the count line and the cursor; a terminal of three rows or fewer
    // still gets one row.
    const std::size_t room = console_.terminal().rows > 3 ? console_.terminal().rows - 2 : 1;
    // The block keeps the last entries in file-name order: with 10 rows, room is 8, and of 12
    // photos the first 4 by name are dropped.
    if (lines.size() > room) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(room));
    std::string count = std::to_string(published_) + " published";
    if (failed_ > 0) count += ", " + console_.red(std::to_string(failed_) + " failed");
    if (!working_.empty()) count += ", " + std::to_string(working_.size()) + " at work";
    lines.push_back(count + "   (Ctrl-C stops)");
    console_.showProgress(std::move(lines));
  }

  Console& console_;
  Output output_;
  bool asIs_;
  double scanInterval_;
  const std::atomic<bool>& stop_;
  std::mutex mutex_;
  std::map<std::string, PhotoState> working_;
  std::size_t published_ = 0;
  std::size_t failed_ = 0;
  bool hinted_ = false;
};

}  // namespace

int watchFolders(HostSession& session, Console& console, Output output, WatchRequest request,
                 const std::atomic<bool>& stop) {
  // The face is declared before the hot folder, so it is destroyed after it and outlives every
  // report made to it.
  WatchFace face(console, output, request.asIs, request.scanInterval, stop);
  HotFolder hotFolder(session, std::move(request), face);
  // This blocks until the watch ends, for example when stop turns true, and then returns the
  // totals for the closing line and the exit status.
  const WatchTotals totals = hotFolder.run(stop);
  face.finish(totals);
  return exitStatus(totals);
}

}  // namespace host
