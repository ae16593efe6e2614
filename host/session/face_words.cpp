/*
 * Turns skip reasons, watch totals and outages into shared phrases; the sentence-start form comes
 * from the in-sentence cause with its first letter capitalised.
 */
#include "host/session/face_words.h"

namespace host {

std::string leftAloneReason(SkipReason reason, bool asIs) {
  switch (reason) {
    case SkipReason::temporary:
      return "a temporary name";
    case SkipReason::cutShort:
      return "cut short: published once it is written to its end";
    case SkipReason::notPhoto:
    case SkipReason::none:
      break;
  }
  // Both notPhoto and none end here, so only asIs picks the wording.
  return asIs ? "not a JPEG file" : "not a photo";
}

std::string watchCount(const WatchTotals& totals) {
  std::string count = std::to_string(totals.published) + " published, " + std::to_string(totals.failed) + " failed";
  // A zero left count adds nothing: "2 published, 0 failed".
  if (totals.left > 0) count += ", " + std::to_string(totals.left) + " left for the next start";
  return count;
}

std::string gaveUpCause(const Outage& outage) {
  return outage.retryable ? "the service is not answering" : "photo after photo failed alike";
}

std::string gaveUpReason(const Outage& outage) {
  std::string reason = gaveUpCause(outage);
  // Shifts by ASCII offset, so each cause must start lowercase: "the service…" becomes "The
  // service…".
  reason[0] = static_cast<char>(reason[0] - 'a' + 'A');
  return reason;
}

std::string gaveUpSentence(const Outage& outage, std::size_t left) {
  // Singular only at exactly one: left 1 gives "1 photo is left", left 0 gives "0 photos are
  // left".
  return gaveUpReason(outage) + "; " + std::to_string(left) + (left == 1 ? " photo is" : " photos are") + " left";
}

std::string notStartedCause(const std::optional<Outage>& outage) {
  return outage ? gaveUpCause(*outage) : "publishing was stopped";
}

}  // namespace host
