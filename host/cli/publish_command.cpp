// `plinthmark publish`: the publishing core with the terminal's face on it, a progress block while it
// runs and a result per photo at the end.
#include <cstdio>
#include <mutex>

#include "host/cli/publish_command.h"
#include "host/core/host_error.h"
#include "host/core/visible.h"
#include "host/journal/batch_journal.h"

namespace fs = std::filesystem;

namespace host {
namespace {

// Progress on a terminal while the batch runs, and the summary once it is over.
class TerminalProgress final : public PublishObserver {
 public:
  TerminalProgress(Console& console, std::size_t total) : console_(console), photos_(total) {}

  void photoChanged(const PhotoState& photo) override {
    if (!console_.terminal().errorIsTerminal) return;
    std::lock_guard lock(mutex_);
    photos_[photo.index] = photo;
    redraw();
  }

  // Each photo's outcome, then the counts: as text, and as the JSON document of --json.
  std::pair<std::string, nlohmann::json> summary(const std::vector<PhotoState>& photos) const {
    std::size_t published = 0, warned = 0, failed = 0, retryable = 0, notStarted = 0, retried = 0, earlier = 0;
    bool needsCredential = false;
    nlohmann::json results = nlohmann::json::array();
    std::string text;
    for (const auto& photo : photos) {
      nlohmann::json entry{{"file", photo.file}, {"attempts", photo.attempt}};
      if (photo.attempt > 1) ++retried;
      if (photo.fromEarlierRun) {
        ++earlier;
        entry["earlier"] = true;
      }
      switch (photo.stage) {
        case PhotoStage::published:
          ++published;
          entry["status"] = "published";
          entry["url"] = photo.url;
          text += console_.green("Published") + "  " + visible(photo.file) + "  " + visible(photo.url) +
                  (photo.fromEarlierRun ? "  (earlier)" : "") + "\n";
          if (!photo.warning.empty()) {
            ++warned;
            entry["warning"] = photo.warning;
            text += "           " + console_.yellow("Warning:") + " " + visible(photo.warning) + "\n";
          }
          break;
        case PhotoStage::failed:
          ++failed;
          if (photo.retryable) ++retryable;
          entry["status"] = "failed";
          entry["message"] = photo.message;
          entry["retryable"] = photo.retryable;
          if (photo.needsCredential) needsCredential = true;
          text += console_.red("Failed") + "     " + visible(photo.file) + ": " + visible(photo.message) + "\n";
          break;
        default:
          ++notStarted;
          entry["status"] = "not_started";
          text += "Skipped    " + visible(photo.file) + ": not started (stopped)\n";
          break;
      }
      results.push_back(std::move(entry));
    }
    std::string counts = std::to_string(published) + " published";
    if (warned > 0) counts += " (" + std::to_string(warned) + " with a warning)";
    counts += ", " + std::to_string(failed) + " failed";
    if (failed > 0) counts += " (" + std::to_string(retryable) + " worth publishing again)";
    if (notStarted > 0) counts += ", " + std::to_string(notStarted) + " not started";
    text += counts + ".\n";
    if (retried > 0) text += std::to_string(retried) + (retried == 1 ? " photo" : " photos") + " needed a retry.\n";
    nlohmann::json document{{"results", results},     {"published", published},    {"failed", failed},
                            {"retryable", retryable}, {"not_started", notStarted}, {"retried", retried},
                            {"earlier", earlier}};
    if (needsCredential) document["hint"] = hintFor(Remedy::credential);
    return {text, document};
  }

 private:
  void redraw() {
    std::vector<std::string> lines;
    std::size_t published = 0, failed = 0;
    for (const auto& photo : photos_) {
      if (photo.stage == PhotoStage::published) ++published;
      if (photo.stage == PhotoStage::failed) ++failed;
      if (photo.attempt == 0 && !photo.done()) continue;
      const std::string& detail = photo.stage == PhotoStage::failed ? photo.message : photo.progress;
      lines.push_back("  " + stateWord(photo.stage) + "  " + visible(fs::path(photo.file).filename().string()) +
                      (detail.empty() ? "" : "  " + visible(firstLine(detail))));
    }
    // One line per photo as far as the screen allows; the newest stay in view.
    const std::size_t room = console_.terminal().rows > 3 ? console_.terminal().rows - 2 : 1;
    if (lines.size() > room) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(room));
    const std::size_t total = photos_.size();
    const std::size_t done = published + failed;
    const std::size_t width = 24;
    const std::size_t filled = total == 0 ? width : done * width / total;
    lines.push_back("[" + std::string(filled, '#') + std::string(width - filled, '.') + "] " + std::to_string(done) +
                    "/" + std::to_string(total) + "  " + std::to_string(published) + " published" +
                    (failed ? ", " + console_.red(std::to_string(failed) + " failed") : ""));
    console_.showProgress(std::move(lines));
  }

  static std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }
  std::string stateWord(PhotoStage stage) const {
    switch (stage) {
      case PhotoStage::rendering:
        return "rendering ";
      case PhotoStage::publishing:
        return "publishing";
      case PhotoStage::retrying:
        return console_.yellow("retrying  ");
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

int publishPhotos(HostSession& session, Console& console, Output output, const PublishOptions& options,
                  const std::atomic<bool>& stop) {
  if (options.resuming && !options.files.empty()) {
    throw HostError("--resume continues a batch with its own photos; name no files with it.", kExitUsage);
  }
  if (options.resuming && (options.portfolio || options.asIs)) {
    throw HostError("--resume continues a batch where and as it was published; leave out --portfolio and --as-is.",
                    kExitUsage);
  }
  if (!options.resuming && options.files.empty()) throw HostError("Name at least one photo to publish.", kExitUsage);
  if (options.resume && !options.resume->empty() && !BatchJournal::validID(*options.resume)) {
    throw HostError("There is no batch " + *options.resume + "; plinthmark batches lists them.", kExitUsage);
  }
  PublishRequest request;
  request.files = options.files;
  request.portfolio = options.portfolio;
  request.asIs = options.asIs;
  request.retries = options.retries;
  if (options.resuming) request.resume = options.resume.value_or("");
  PreparedBatch prepared = session.prepareBatch(request);
  std::unique_ptr<ResumableBatch>& batch = prepared.batch;

  const std::vector<std::string> files = batch->files();
  TerminalProgress progress(console, files.size());
  PublishBatch run(session.bundle().publishing(), std::move(prepared.plan), files, options.jobs, progress, batch.get());
  const std::vector<PhotoState> photos = run.run(stop);
  console.endProgress();
  batch->finish();

  auto [text, document] = progress.summary(photos);
  document["stopped"] = stop.load();
  document["portfolio_id"] = prepared.portfolio ? nlohmann::json(*prepared.portfolio) : nlohmann::json(nullptr);
  document["batch"] = batch->id().empty() ? nlohmann::json(nullptr) : nlohmann::json(batch->id());
  if (const auto problem = batch->journalProblem()) {
    console.note("plinthmark: " + *problem + " This batch cannot be resumed.");
  } else if (document["retryable"] > 0 || document["not_started"] > 0) {
    text += "To publish the rest: plinthmark publish --resume " + batch->id() + "\n";
  }
  print(console, output, document, text);
  // The plug-in's alerts said what failed; the host adds what to run about it.
  if (output == Output::text && document.contains("hint")) console.note(document["hint"].get<std::string>());
  batch.reset();
  // Housekeeping once the results are out, so that it never delays them.
  session.pruneBatches();
  const bool allPublished = document["failed"] == 0 && document["not_started"] == 0;
  return allPublished ? kExitOK : kExitFailed;
}

}  // namespace host
