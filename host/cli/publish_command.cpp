// `plinthmark publish`: the publishing core with the terminal's face on it, a progress block while it
// runs and a result per photo at the end.
#include "host/cli/publish_command.h"

#include <cstdio>
#include <string_view>

#include "host/cli/progress_block.h"
#include "host/core/host_error.h"
#include "host/core/visible.h"
#include "host/journal/batch_journal.h"
#include "host/session/face_words.h"

namespace fs = std::filesystem;

namespace host {
namespace {

// What the summary counts, in one pass over the photos.
struct Tally {
  std::size_t published = 0, warned = 0, failed = 0, retryable = 0, notStarted = 0, retried = 0, earlier = 0;
  std::size_t left = 0;     // what a resume would send
  std::size_t missing = 0;  // of them, those whose file was not there
  bool needsCredential = false;
};

Tally tally(const BatchPhotos& photos) {
  Tally counts;
  for (const auto& photo : photos) {
    if (photo.attempt > 1) ++counts.retried;
    if (photo.fromEarlierRun) ++counts.earlier;
    switch (photo.stage) {
      case PhotoStage::published:
        ++counts.published;
        if (!photo.warning.empty()) ++counts.warned;
        break;
      case PhotoStage::failed:
        ++counts.failed;
        if (photo.retryable) ++counts.retryable;
        if (!photo.lasting || photo.missing) ++counts.left;
        if (photo.missing) ++counts.missing;
        if (photo.needsCredential) counts.needsCredential = true;
        break;
      default:
        ++counts.notStarted;
        ++counts.left;
        break;
    }
  }
  return counts;
}

// The counts, as text and as the JSON document of --json, whose results go in as it is printed.
std::pair<std::string, nlohmann::json> summary(const Tally& counts) {
  std::string text = std::to_string(counts.published) + " published";
  if (counts.warned > 0) text += " (" + std::to_string(counts.warned) + " with a warning)";
  text += ", " + std::to_string(counts.failed) + " failed";
  if (counts.failed > 0) text += " (" + std::to_string(counts.retryable) + " worth publishing again)";
  if (counts.notStarted > 0) text += ", " + std::to_string(counts.notStarted) + " not started";
  text += ".\n";
  if (counts.retried > 0) {
    text += std::to_string(counts.retried) + (counts.retried == 1 ? " photo" : " photos") + " needed a retry.\n";
  }
  nlohmann::json document{{"results", nlohmann::json::array()},
                          {"published", counts.published},
                          {"failed", counts.failed},
                          {"retryable", counts.retryable},
                          {"not_started", counts.notStarted},
                          {"retried", counts.retried},
                          {"earlier", counts.earlier},
                          {"left", counts.left},
                          {"missing", counts.missing}};
  if (counts.needsCredential) document["hint"] = hintFor(Remedy::credential);
  return {text, document};
}

// A photo's outcome, on the lines of the text.
std::string lineFor(const Console& console, const PhotoState& photo, const std::string& whyNotStarted) {
  const std::string earlier = photo.fromEarlierRun ? "  (earlier)" : "";
  switch (photo.stage) {
    case PhotoStage::published: {
      std::string line = console.green("Published") + "  " + visible(photo.file) + "  " + visible(photo.url) +
                         earlier + "\n";
      if (!photo.warning.empty()) {
        line += "           " + console.yellow("Warning:") + " " + visible(photo.warning) + "\n";
      }
      return line;
    }
    case PhotoStage::failed:
      return console.red("Failed") + "     " + visible(photo.file) + ": " + visible(photo.message) + earlier + "\n";
    default:
      return "Skipped    " + visible(photo.file) + ": not started (" + whyNotStarted + ")\n";
  }
}

// A photo's outcome, as an entry of the document's results.
nlohmann::json entryFor(const PhotoState& photo) {
  nlohmann::json entry{{"file", photo.file}, {"attempts", photo.attempt}, {"waited", photo.waited}};
  if (photo.fromEarlierRun) entry["earlier"] = true;
  switch (photo.stage) {
    case PhotoStage::published:
      entry["status"] = "published";
      entry["url"] = photo.url;
      if (!photo.warning.empty()) entry["warning"] = photo.warning;
      break;
    case PhotoStage::failed:
      entry["status"] = "failed";
      entry["message"] = photo.message;
      entry["retryable"] = photo.retryable;
      break;
    default:
      entry["status"] = "not_started";
      break;
  }
  return entry;
}

// Prints what print() would of the document with every photo's entry in its results, or of the
// photos' lines followed by `text`, writing each photo as it comes: a card of thousands is never
// held whole, as text or as JSON.
void printResults(Console& console, Output output, const nlohmann::json& document, const BatchPhotos& photos,
                  const std::string& whyNotStarted, const std::string& text) {
  console.settleRecords();
  if (output == Output::json) {
    const auto dump = [](const nlohmann::json& value) {
      return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    const std::string whole = dump(document);
    static constexpr std::string_view kEmpty = "\n  \"results\": []";
    const auto at = whole.find(kEmpty);
    if (at == std::string::npos || photos.empty()) {
      std::fputs((whole + "\n").c_str(), stdout);
    } else {
      const std::size_t open = at + kEmpty.size() - 1;  // the `]`
      std::fwrite(whole.data(), 1, open, stdout);
      std::fputs("\n", stdout);
      for (std::size_t i = 0; i < photos.size(); ++i) {
        // Indented as nested in the document: two levels in.
        std::string entry = "    " + dump(entryFor(photos[i]));
        for (std::size_t n = entry.find('\n'); n != std::string::npos; n = entry.find('\n', n + 1)) {
          entry.insert(n + 1, "    ");
        }
        if (i + 1 < photos.size()) entry += ",";
        entry += "\n";
        std::fputs(entry.c_str(), stdout);
      }
      std::fputs("  ", stdout);
      std::fputs((whole.substr(open) + "\n").c_str(), stdout);
    }
  } else {
    for (const auto& photo : photos) std::fputs(lineFor(console, photo, whyNotStarted).c_str(), stdout);
    std::fputs(text.c_str(), stdout);
  }
  std::fflush(stdout);
}

}  // namespace

int publishPhotos(HostSession& session, Console& console, Output output, PublishOptions options,
                  const std::atomic<bool>& stop) {
  PublishRequest request;
  request.files = std::move(options.files);
  request.portfolio = options.portfolio;
  request.asIs = options.asIs;
  request.raw = options.raw;
  request.metadata = options.metadata;
  request.retries = options.retries;
  if (options.resuming) request.resume = options.resume.value_or("");
  request.failed = options.resendFailed ? FailedPhotos::resend : FailedPhotos::keep;
  // The batch holds the names from here on.
  PreparedBatch prepared = session.prepareBatch(std::move(request));
  std::unique_ptr<ResumableBatch>& batch = prepared.batch;

  ProgressBlock progress(console, batch->size());
  PublishBatch run(session.bundle().publishing(), std::move(prepared.plan), batch->takeNames(), options.jobs, progress,
                   batch.get());
  const BatchPhotos photos = run.run(stop);
  console.endProgress();
  batch->finish();

  const auto outage = run.outage();
  const std::string whyNotStarted = notStartedCause(outage);
  auto [text, document] = summary(tally(photos));
  document["stopped"] = stop.load();
  document["portfolio_id"] = prepared.portfolio ? nlohmann::json(*prepared.portfolio) : nlohmann::json(nullptr);
  document["batch"] = batch->id().empty() ? nlohmann::json(nullptr) : nlohmann::json(batch->id());
  const std::size_t left = document["left"].get<std::size_t>();
  const auto problem = batch->journalProblem();
  document["resumable"] = !problem;
  if (problem) document["why_not_resumable"] = *problem;
  if (outage) {
    document["gave_up"] = gaveUpReason(*outage) + ".";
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
  printResults(console, output, document, photos, whyNotStarted, text);
  // The plug-in's alerts said what failed; the host adds what to run about it.
  if (output == Output::text && document.contains("hint")) console.note(document["hint"].get<std::string>());
  batch.reset();
  // Housekeeping once the results are out, so that it never delays them.
  session.pruneBatches();
  const bool allPublished = document["failed"] == 0 && document["not_started"] == 0;
  return allPublished ? kExitOK : kExitFailed;
}

}  // namespace host
