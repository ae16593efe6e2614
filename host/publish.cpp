// `plinthmark publish`: the publishing core with the terminal's face on it, a progress block while it
// runs and a result per photo at the end.
#include <cstdio>
#include <mutex>

#include "host/commands.h"
#include "host/host_error.h"
#include "host/panels.h"
#include "host/portfolio_choice.h"
#include "host/publish_batch.h"

namespace fs = std::filesystem;

namespace host {
namespace {

// Progress on a terminal while the batch runs, and the summary once it is over.
class TerminalProgress final : public PublishObserver {
 public:
  // One default state per photo, indexed as the batch numbers them.
  TerminalProgress(Console& console, std::size_t total) : console_(console), photos_(total) {}

  void photoChanged(const PhotoState& photo) override {
    // Off a terminal nothing is kept or drawn; summary() works from the list it is given.
    if (!console_.terminal().errorIsTerminal) return;
    // The stored photos and the redraw that reads them stay under one lock.
    std::lock_guard lock(mutex_);
    photos_[photo.index] = photo;
    redraw();
  }

  // Each photo's outcome, then the counts: as text, and as the JSON document of --json.
  std::pair<std::string, nlohmann::json> summary(const std::vector<PhotoState>& photos) const {
    // warned is counted among the published, and retryable among the failed.
    std::size_t published = 0, warned = 0, failed = 0, retryable = 0, notStarted = 0;
    nlohmann::json results = nlohmann::json::array();
    std::string text;
    for (const auto& photo : photos) {
      nlohmann::json entry{{"file", photo.file}};
      switch (photo.stage) {
        case PhotoStage::published:
          ++published;
          entry["status"] = "published";
          entry["url"] = photo.url;
          text += console_.green("Published") + "  " + photo.file + "  " + photo.url + "\n";
          if (!photo.warning.empty()) {
            ++warned;
            entry["warning"] = photo.warning;
            text += "           " + console_.yellow("Warning:") + " " + photo.warning + "\n";
          }
          break;
        case PhotoStage::failed:
          ++failed;
          if (photo.retryable) ++retryable;
          entry["status"] = "failed";
          entry["message"] = photo.message;
          entry["retryable"] = photo.retryable;
          text += console_.red("Failed") + "     " + photo.file + ": " + photo.message + "\n";
          break;
        // Every other stage is counted and reported as not started.
        default:
          ++notStarted;
          entry["status"] = "not_started";
          text += "Skipped    " + photo.file + ": not started (stopped)\n";
          break;
      }
      results.push_back(std::move(entry));
    }
    // Example: 3 published (1 with a warning), 1 failed (1 worth publishing again), 2 not started.
    std::string counts = std::to_string(published) + " published";
    if (warned > 0) counts += " (" + std::to_string(warned) + " with a warning)";
    counts += ", " + std::to_string(failed) + " failed";
    if (failed > 0) counts += " (" + std::to_string(retryable) + " worth publishing again)";
    if (notStarted > 0) counts += ", " + std::to_string(notStarted) + " not started";
    text += counts + ".\n";
    nlohmann::json document{{"results", results},
                            {"published", published},
                            {"failed", failed},
                            {"retryable", retryable},
                            {"not_started", notStarted}};
    return {text, document};
  }

 private:
  void redraw() {
    std::vector<std::string> lines;
    std::size_t published = 0, failed = 0;
    for (const auto& photo : photos_) {
      if (photo.stage == PhotoStage::published) ++published;
      if (photo.stage == PhotoStage::failed) ++failed;
      // A photo not yet tried and not done gets no line, though it still counts in the bar's
      // total.
      if (photo.attempt == 0 && !photo.done()) continue;
      const std::string& detail = photo.stage == PhotoStage::failed ? photo.message : photo.progress;
      lines.push_back("  " + stateWord(photo.stage) + "  " + fs::path(photo.file).filename().string() +
                      (detail.empty() ? "" : "  " + firstLine(detail)));
    }
    // One line per photo as far as the screen allows; the newest stay in view.
    const std::size_t room = console_.terminal().rows > 3 ? console_.terminal().rows - 2 : 1;
    // Drops the earliest lines in index order and keeps the last `room`.
    if (lines.size() > room) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(room));
    const std::size_t total = photos_.size();
    const std::size_t done = published + failed;
    const std::size_t width = 24;
    // Example: 5 of 20 done fills 5 * 24 / 20 = 6 marks; with no photos the bar is drawn full
    // rather than dividing by zero.
    const std::size_t filled = total == 0 ? width : done * width / total;
    lines.push_back("[" + std::string(filled, '#') + std::string(width - filled, '.') + "] " + std::to_string(done) +
                    "/" + std::to_string(total) + "  " + std::to_string(published) + " published" +
                    (failed ? ", " + console_.red(std::to_string(failed) + " failed") : ""));
    console_.showProgress(std::move(lines));
  }

  // With no newline, find gives npos and the whole text is kept.
  static std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }
  // Words are padded to one width, so file names line up; colour wraps the padded word.
  std::string stateWord(PhotoStage stage) const {
    switch (stage) {
      case PhotoStage::rendering:
        return "rendering ";
      case PhotoStage::publishing:
        return "publishing";
      case PhotoStage::published:
        return console_.green("published ");
      case PhotoStage::failed:
        return console_.red("failed    ");
      default:
        return "waiting   ";
    }
  }

  Console& console_;
  std::mutex mutex_;
  std::vector<PhotoState> photos_;
};

}  // namespace

int Commands::publish(const PublishOptions& options, const std::atomic<bool>& stop) {
  // Exits with the usage status before anything is planned.
  if (options.files.empty()) throw HostError("Name at least one photo to publish.", kExitUsage);
  auto& plugin = bundle_.publishing();
  auto action = publishAction(options.files.size());

  // A --portfolio option overrides the stored choice, making an empty dictionary when none is
  // stored.
  std::optional<COSettingsDictionary> settings = store_.settingsFor(action->identifier());
  if (options.portfolio) {
    if (!settings) settings.emplace();
    (*settings)[kPortfolioSetting] = *options.portfolio;
  }
  // Worked out before planning, so a refused plan can be told apart from one with no portfolio
  // chosen.
  const bool chosen = chosenPortfolio(plugin, *action, settings).has_value();
  PublishPlan plan;
  try {
    plan = planPublish(plugin, std::move(action), std::move(settings), options.asIs);
  } catch (const HostError& e) {
    // The plug-in's words stand; the host adds how to do what they ask.
    if (!chosen)
      throw HostError(e.what(), e.exitStatus(),
                      "Choose one with: plinthmark use ID (plinthmark portfolios lists them).");
    // With a portfolio chosen, the plug-in's error goes on unchanged.
    throw;
  }
  // Kept now, because the plan is moved into the batch.
  const auto portfolio = plan.portfolio;

  TerminalProgress progress(console_, options.files.size());
  PublishBatch batch(plugin, std::move(plan), options.files, options.jobs, progress);
  const std::vector<PhotoState> photos = batch.run(stop);
  // The progress block is cleared before the summary prints.
  console_.endProgress();

  auto [text, document] = progress.summary(photos);
  document["stopped"] = stop.load();
  document["portfolio_id"] = portfolio ? nlohmann::json(*portfolio) : nlohmann::json(nullptr);
  print(document, text);
  // Warnings do not count against success; any failure or unstarted photo gives the failed status.
  const bool allPublished = document["failed"] == 0 && document["not_started"] == 0;
  return allPublished ? kExitOK : kExitFailed;
}

}  // namespace host
