#include "host/page/photo_card.h"

#include <algorithm>

#include "host/page/page_alerts.h"
#include "host/session/face_words.h"

namespace host {
namespace {

// The plug-in tells the user to publish again when a failure may pass; while the batch tries again
// by itself, that is not for the user to do, so the card keeps only what went wrong.
std::string withoutAdviceToPublishAgain(const std::string& message) {
  std::string lower = message;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto advice = lower.find(" publish again");
  return advice == std::string::npos ? message : message.substr(0, advice);
}

// When a photo waiting for its retry is tried again, in milliseconds since 1970 as the page reads it.
std::int64_t retryTime(double now, double in) { return static_cast<std::int64_t>((now + std::max(0.0, in)) * 1000); }

}  // namespace

const char* wordFor(CardState state) {
  switch (state) {
    case CardState::ready:
      return "ready";
    case CardState::waiting:
      return "waiting";
    case CardState::rendering:
      return "rendering";
    case CardState::publishing:
      return "publishing";
    case CardState::retrying:
      return "retrying";
    case CardState::published:
      return "published";
    case CardState::failed:
      return "failed";
    case CardState::skipped:
      return "skipped";
  }
  return "ready";
}

bool settled(CardState state) {
  return state == CardState::published || state == CardState::failed || state == CardState::skipped;
}

nlohmann::json cardJSON(const PhotoCard& card) {
  nlohmann::json shown{{"id", card.id},           {"name", card.name},       {"state", wordFor(card.state)},
                       {"detail", card.detail},   {"message", card.message}, {"url", card.url},
                       {"warning", card.warning}, {"attempt", card.attempt}};
  if (card.state == CardState::retrying && card.retryAt > 0) shown["retry_at"] = card.retryAt;
  return shown;
}

CredentialSeen applyState(PhotoCard& card, const PhotoState& state, Outcome outcome, const BatchStand& batch) {
  card.detail.clear();
  card.attempt = state.attempt;
  switch (state.stage) {
    case PhotoStage::waiting:
      card.state = CardState::waiting;
      break;
    case PhotoStage::rendering:
      card.state = CardState::rendering;
      break;
    case PhotoStage::publishing:
      card.state = CardState::publishing;
      card.detail = state.progress;
      break;
    case PhotoStage::retrying:
      // The failure stays in the card, with when it is tried again: no alert for it.
      card.state = CardState::retrying;
      card.detail = state.progress;
      card.retryAt = retryTime(batch.now, state.retryIn);
      if (!state.message.empty()) card.message = withoutAdviceToPublishAgain(state.message);
      break;
    case PhotoStage::published:
      card.state = CardState::published;
      card.url = state.url;
      card.warning = state.warning;
      card.message.clear();
      return CredentialSeen::worked;
    case PhotoStage::failed: {
      const bool waitedForRetry = card.state == CardState::retrying;
      if (!state.message.empty()) card.message = state.message;
      // The batch tells a failure it will try again only after it has told the failure: shown as
      // tried again from the start, it is never counted as done in between. Should its retries be
      // spent after all, the end of the batch says so.
      card.state = outcome == Outcome::mayChange && state.retryable && state.attempt <= batch.retries && !batch.stopped
                       ? CardState::retrying
                       : CardState::failed;
      if (card.state == CardState::retrying) {
        card.message = withoutAdviceToPublishAgain(card.message);
        card.retryAt = 0;  // until the batch says when
      } else if (waitedForRetry && batch.stopped) {
        leaveUntried(card);
      }
      if (!state.needsCredential) break;
      // The account panel's words, which say what to do, rather than the plug-in's code for it.
      card.message = kTokenRefused;
      return CredentialSeen::refused;
    }
    case PhotoStage::notStarted:
      card.state = CardState::skipped;
      // Not stopped: the batch gave up, which it says once it has ended.
      card.message = batch.stopped ? "Not started: " + notStartedCause(std::nullopt) + "." : "Not started.";
      break;
  }
  return CredentialSeen::nothing;
}

void leaveUntried(PhotoCard& card) {
  card.state = CardState::skipped;
  card.detail.clear();
  card.retryAt = 0;
  card.message = "Not tried again: " + notStartedCause(std::nullopt) + ".";
}

}  // namespace host
