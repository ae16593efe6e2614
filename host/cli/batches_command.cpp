// plinthmark batches: the journal's batches, newest first, with what is left of each and how to go on.
#include <ctime>

#include "host/cli/batches_command.h"
#include "host/core/host_error.h"
#include "host/journal/batch_journal.h"

namespace host {
namespace {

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

std::string stateOf(const BatchSummary& batch) {
  if (batch.heldBy) return "publishing";
  return batch.finished ? "finished" : "unfinished";
}

}  // namespace

int listBatches(Console& console, Output output) {
  std::vector<BatchSummary> batches;
  try {
    batches = BatchJournal::list(BatchJournal::standardFolder());
  } catch (const JournalError& e) {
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
    list.push_back(std::move(entry));

    std::string line = batch.id + "  " + timeText(batch.created, false) + "  " +
                       (batch.portfolioID.empty() ? "(chosen portfolio)" : batch.portfolioID) + "  " +
                       std::to_string(n.published) + "/" + std::to_string(n.total) + " published";
    if (n.pending) line += ", " + std::to_string(n.pending) + " left";
    if (n.failed) line += ", " + std::to_string(n.failed) + " failed";
    if (n.vanished) line += ", " + std::to_string(n.vanished) + " gone";
    if (batch.heldBy) {
      line += "  (being published by process " + std::to_string(*batch.heldBy) + ")";
    } else if (!batch.finished) {
      line += "  " + console.yellow("unfinished");
    }
    text += line + "\n";
  }
  for (const auto& batch : batches) {
    if (!batch.finished && !batch.heldBy) {
      text += "\nTo go on with the newest unfinished batch: plinthmark publish --resume\n";
      break;
    }
  }
  print(console, output, {{"batches", list}}, text);
  return kExitOK;
}

}  // namespace host
