// plinthmark batches: the journal's batches, newest first, with what is left of each and how to go on.
#include <ctime>

#include "host/cli/batches_command.h"
#include "host/core/host_error.h"
#include "host/core/visible.h"
#include "host/journal/batch_journal.h"

namespace host {
namespace {

// Whole seconds only; the UTC form, with seconds and a Z, goes into the JSON, and the shorter
// local form goes into the text lines.
std::string timeText(double seconds, bool utc) {
  const auto time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  if (utc) {
    gmtime_r(&time, &parts);
  } else {
    localtime_r(&time, &parts);
  }
  char text[32];
  std::strftime(text, sizeof text, utc ? "%Y-%m-%dT%H:%M:%SZ" : "%Y-%m-%d %H:%M", &parts);
  return text;
}

// A batch held by a running process shows as publishing whatever its condition; a sound batch is
// finished or unfinished by whether it has a finish time.
std::string stateOf(const BatchSummary& batch) {
  if (batch.heldBy) return "publishing";
  switch (batch.condition) {
    case BatchSummary::Condition::abandoned:
      return "abandoned";
    case BatchSummary::Condition::readOnly:
      return "read_only";
    case BatchSummary::Condition::damaged:
      return "damaged";
    case BatchSummary::Condition::sound:
      break;
  }
  return batch.finished ? "finished" : "unfinished";
}

// A pid of zero or below means the holder could not be identified.
std::string holderText(std::int64_t pid) {
  return pid > 0 ? "process " + std::to_string(pid) : std::string("a process this one cannot see");
}

}  // namespace

int listBatches(Console& console, Output output) {
  std::vector<BatchSummary> batches;
  try {
    batches = BatchJournal::list(BatchJournal::standardFolder());
  } catch (const JournalError& e) {
    // Rethrown as HostError so the caller reports it with the host's exit status.
    throw HostError(e.what());
  }
  nlohmann::json list = nlohmann::json::array();
  std::string text;
  if (batches.empty()) text = "No batches yet; plinthmark publish starts one.\n";
  for (const auto& batch : batches) {
    const BatchCounts& n = batch.counts;
    nlohmann::json entry{{"id", batch.id},
                         {"state", stateOf(batch)},
                         {"created", timeText(batch.created, true)},
                         {"updated", timeText(batch.updated, true)},
                         {"portfolio_id", batch.portfolioID},
                         {"total", n.total},
                         {"published", n.published},
                         {"left", n.pending},
                         {"failed", n.failed},
                         {"vanished", n.vanished}};
    entry["finished"] = batch.finished ? nlohmann::json(timeText(*batch.finished, true)) : nlohmann::json(nullptr);
    entry["pid"] = batch.heldBy ? nlohmann::json(*batch.heldBy) : nlohmann::json(nullptr);
    // Resumable here means the journal allows it, no process holds it, and at least one photo is
    // still pending.
    entry["resumable"] = batch.resumable() && !batch.heldBy && n.pending > 0;
    if (!batch.resumable()) entry["why"] = batch.why;
    // Only a damaged batch carries the list of inputs that can still be read from it.
    if (batch.condition == BatchSummary::Condition::damaged) {
      nlohmann::json recoverable = nlohmann::json::array();
      for (const auto& input : batch.recoverable) recoverable.push_back(input.string());
      entry["recoverable"] = std::move(recoverable);
    }
    list.push_back(std::move(entry));

    std::string line = batch.id + "  " + timeText(batch.created, false) + "  ";
    if (batch.condition == BatchSummary::Condition::damaged) {
      // Its counts cannot be told; what can be read of it can.
      line += console.red("damaged") + ": " + visible(batch.why) + " " +
              (batch.recoverable.empty()
                   ? "Nothing can be read from it."
                   : std::to_string(batch.recoverable.size()) + " of its photos can be read from it: " +
                         "plinthmark batches --json lists them, to publish again.");
      text += line + "\n";
      continue;
    }
    // An empty portfolio ID means the batch publishes to whichever portfolio is chosen.
    line += (batch.portfolioID.empty() ? "(chosen portfolio)" : batch.portfolioID) + "  " +
            std::to_string(n.published) + "/" + std::to_string(n.total) + " published";
    if (n.pending) line += ", " + std::to_string(n.pending) + " left";
    if (n.failed) line += ", " + std::to_string(n.failed) + " failed";
    if (n.vanished) line += ", " + std::to_string(n.vanished) + " gone";
    if (batch.heldBy) {
      line += "  (being published by " + holderText(*batch.heldBy) + ")";
    } else if (!batch.resumable()) {
      // Damaged batches never get here, so a batch that cannot be resumed is either abandoned or
      // read-only.
      line += "  " + console.yellow(stateOf(batch) == "abandoned" ? "not resumable" : "read-only") + ": " +
              visible(batch.why);
    } else if (!batch.finished) {
      line += "  " + console.yellow("unfinished");
    }
    text += line + "\n";
  }
  // The advice follows what a resume without an identifier would do.
  for (const auto& batch : batches) {
    // The walk goes newest first. A damaged batch met before any unfinished one stops it with
    // advice to name a batch. Abandoned ones are skipped, finished ones are passed over, and the
    // first other unfinished batch decides.
    if (batch.condition == BatchSummary::Condition::damaged) {
      text += "\nThe newest batch is damaged: name the one to go on with: plinthmark publish --resume ID\n";
      break;
    }
    if (batch.condition == BatchSummary::Condition::abandoned) continue;
    if (!batch.finished && !batch.heldBy && batch.resumable()) {
      text += "\nTo go on with the newest unfinished batch: plinthmark publish --resume\n";
      break;
    }
    // An unfinished batch that is held, or that cannot be resumed, ends the walk with no advice.
    if (!batch.finished) break;
  }
  // One call serves both outputs: the JSON document or the text, as output chooses.
  print(console, output, {{"batches", list}}, text);
  return kExitOK;
}

}  // namespace host
