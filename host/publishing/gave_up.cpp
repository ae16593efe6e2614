#include "host/publishing/gave_up.h"

namespace host {

std::string gaveUpReason(const Outage& outage) {
  return outage.retryable ? "The service is not answering" : "Photo after photo failed alike";
}

std::string gaveUpSentence(const Outage& outage, std::size_t left) {
  return gaveUpReason(outage) + "; " + std::to_string(left) + (left == 1 ? " photo is" : " photos are") + " left";
}

}  // namespace host
