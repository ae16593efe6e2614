// A photo as the page shows it: its card, how it stands, and the rule that turns what the publishing
// core says of a photo into what its card says. States are words only in the JSON the page reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "host/publishing/publish_batch.h"

namespace host {

enum class CardState { ready, waiting, rendering, publishing, retrying, published, failed, skipped };

// The word the page knows the state by: "ready", "waiting", ..., "skipped".
const char* wordFor(CardState state);

// Whether nothing more happens to the photo until it is published again.
bool settled(CardState state);

struct PhotoCard {
  std::uint64_t id = 0;
  std::filesystem::path file;
  std::string name;
  CardState state = CardState::ready;
  std::string detail;   // the plug-in's progress message, or when it tries again
  std::string message;  // why it failed, the last time it did
  std::string url;
  std::string warning;
  int attempt = 0;
  std::int64_t retryAt = 0;  // retrying: when, in milliseconds since 1970; 0 while not yet known
  std::optional<std::filesystem::path> droppedFolder;  // where a photo dropped on the page was put
  std::uint64_t droppedBytes = 0;
};

nlohmann::json cardJSON(const PhotoCard& card);

// Whether a photo's state is the last its batch gives it.
enum class Outcome { mayChange, final };

// What the batch that moves a card stands at.
struct BatchStand {
  int retries = 0;       // how often it tries a photo again
  bool stopped = false;  // Stop was pressed
  double now = 0;        // wall seconds since 1970, by the session's clock
};

// What a change of a card tells about the credential the page holds.
enum class CredentialSeen { nothing, worked, refused };

// Moves the card to what `state` says; the failure a batch tries again is shown as retrying from
// the moment it is told, so that it never counts as done in between.
CredentialSeen applyState(PhotoCard& card, const PhotoState& state, Outcome outcome, const BatchStand& batch);

// The photo waited for its retry and will not be tried again: nothing was tried, as for the photos
// that never started.
void leaveUntried(PhotoCard& card);

}  // namespace host
