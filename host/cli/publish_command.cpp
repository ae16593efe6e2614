// `plinthmark publish`: the publishing core with the terminal's face on it, a progress block while it
// runs and a result per photo at the end.
#include "host/cli/publish_command.h"
#include "host/cli/progress_block.h"
#include "host/core/host_error.h"
#include "host/core/visible.h"
#include "host/journal/batch_journal.h"
#include "host/publishing/gave_up.h"

namespace fs = std::filesystem;

namespace host {
namespace {

// Each photo's outcome, then the counts: as text, or as the JSON document of --json. The counts are
// in the document either way; the photos only in the form that is printed, which for a card of
// thousands is most of a batch's memory.
std::pair<std::string, nlohmann::json> summary(const Console& console, Output output,
                                               const std::vector<PhotoState>& photos,
                                               const std::string& whyNotStarted) {
  std::size_t published = 0, warned = 0, failed = 0, retryable = 0, notStarted = 0, retried = 0, earlier = 0;
  std::size_t left = 0;     // what a resume would send
  std::size_t missing = 0;  // of them, those whose file was not there
  bool needsCredential = false;
  nlohmann::json results = nlohmann::json::array();
  std::string text;
  for (const auto& photo : photos) {
    nlohmann::json entry{{"file", photo.file}, {"attempts", photo.attempt}, {"waited", photo.waited}};
    std::string line;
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
        line += console.green("Published") + "  " + visible(photo.file) + "  " + visible(photo.url) +
                (photo.fromEarlierRun ? "  (earlier)" : "") + "\n";
        if (!photo.warning.empty()) {
          ++warned;
          entry["warning"] = photo.warning;
          line += "           " + console.yellow("Warning:") + " " + visible(photo.warning) + "\n";
        }
        break;
      case PhotoStage::failed:
        ++failed;
        if (photo.retryable) ++retryable;
        if (!photo.lasting || photo.missing) ++left;
        if (photo.missing) ++missing;
        entry["status"] = "failed";
        entry["message"] = photo.message;
        entry["retryable"] = photo.retryable;
        if (photo.needsCredential) needsCredential = true;
        line += console.red("Failed") + "     " + visible(photo.file) + ": " + visible(photo.message) +
                (photo.fromEarlierRun ? "  (earlier)" : "") + "\n";
        break;
      default:
        ++notStarted;
        ++left;
        entry["status"] = "not_started";
        line += "Skipped    " + visible(photo.file) + ": not started (" + whyNotStarted + ")\n";
        break;
    }
    if (output == Output::json) {
      results.push_back(std::move(entry));
    } else {
      text += line;
    }
  }
  std::string counts = std::to_string(published) + " published";
  if (warned > 0) counts += " (" + std::to_string(warned) + " with a warning)";
  counts += ", " + std::to_string(failed) + " failed";
  if (failed > 0) counts += " (" + std::to_string(retryable) + " worth publishing again)";
  if (notStarted > 0) counts += ", " + std::to_string(notStarted) + " not started";
  text += counts + ".\n";
  if (retried > 0) text += std::to_string(retried) + (retried == 1 ? " photo" : " photos") + " needed a retry.\n";
  nlohmann::json document{
      {"results", results},        {"published", published}, {"failed", failed},   {"retryable", retryable},
      {"not_started", notStarted}, {"retried", retried},     {"earlier", earlier}, {"left", left},
      {"missing", missing}};
  if (needsCredential) document["hint"] = hintFor(Remedy::credential);
  return {text, document};
}

}  // namespace

int publishPhotos(HostSession& session, Console& console, Output output, const PublishOptions& options,
                  const std::atomic<bool>& stop) {
  PublishRequest request;
  request.files = options.files;
  request.portfolio = options.portfolio;
  request.asIs = options.asIs;
  request.raw = options.raw;
  request.metadata = options.metadata;
  request.retries = options.retries;
  if (options.resuming) request.resume = options.resume.value_or("");
  request.failed = options.resendFailed ? FailedPhotos::resend : FailedPhotos::keep;
  PreparedBatch prepared = session.prepareBatch(request);
  std::unique_ptr<ResumableBatch>& batch = prepared.batch;

  const std::vector<std::string> files = batch->files();
  ProgressBlock progress(console, files.size());
  PublishBatch run(session.bundle().publishing(), std::move(prepared.plan), files, options.jobs, progress, batch.get());
  const std::vector<PhotoState> photos = run.run(stop);
  console.endProgress();
  batch->finish();

  const auto outage = run.outage();
  auto [text, document] = summary(console, output, photos, outage ? gaveUpCause(*outage) : "stopped");
  document["stopped"] = stop.load();
  document["portfolio_id"] = prepared.portfolio ? nlohmann::json(*prepared.portfolio) : nlohmann::json(nullptr);
  document["batch"] = batch->id().empty() ? nlohmann::json(nullptr) : nlohmann::json(batch->id());
  const std::size_t left = document["left"].get<std::size_t>();
  const auto problem = batch->journalProblem();
  document["resumable"] = !problem;
  if (problem) document["why_not_resumable"] = *problem;
  if (outage) {
    document["gave_up"] = outage->retryable ? "The service is not answering." : "Every photo failed alike.";
    // One sentence for the whole batch rather than a failure per photo that never started.
    console.note(
        "plinthmark: " + gaveUpSentence(*outage, left) +
        (problem ? ", and this batch cannot be resumed: " + *problem : ": plinthmark publish --resume " + batch->id()));
  } else if (problem) {
    console.note("plinthmark: " + *problem + " This batch cannot be resumed.");
  } else if (left > 0) {
    // Named by its identifier: a batch whose only photos left are missing is not one a plain
    // --resume goes on with.
    const std::size_t missing = document["missing"].get<std::size_t>();
    if (missing == 0) {
      text += "To publish the rest: plinthmark publish --resume " + batch->id() + "\n";
    } else {
      text += std::to_string(missing) + (missing == 1 ? " photo was" : " photos were") +
              " not found (moved, deleted, or on a card or drive that is not there). Once " +
              (missing == 1 ? "it is" : "they are") + " back, to publish the rest: plinthmark publish --resume " +
              batch->id() + "\n";
    }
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
