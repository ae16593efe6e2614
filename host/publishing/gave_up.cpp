/*
 * Turns an outage into shared wording: a cause chosen by whether it was retryable, the same with a
 * capital letter, and a sentence counting the photos left.
 */
#include "host/publishing/gave_up.h"

namespace host {

std::string gaveUpCause(const Outage& outage) {
  return outage.retryable ? "the service is not answering" : "photo after photo failed alike";
}

std::string gaveUpReason(const Outage& outage) {
  std::string reason = gaveUpCause(outage);
  reason[0] = static_cast<char>(reason[0] - 'a' + 'A');
  return reason;
}

std::string gaveUpSentence(const Outage& outage, std::size_t left) {
  return gaveUpReason(outage) + "; " + std::to_string(left) + (left == 1 ? " photo is" : " photos are") + " left";
}

}  // namespace host
