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
  return asIs ? "not a JPEG file" : "not a photo";
}

}  // namespace host
