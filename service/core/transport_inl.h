/*
 * decodeReply decodes the body when the HTTP status is 2xx and throws otherwise. A non-HTTP
 * response has status 0, so it always throws.
 */
#pragma once

#include "platform/json.h"
#include "service/core/errors.h"
#include "service/core/messages.h"

namespace PlinthmarkAPI {

template <typename Decode>
auto decodeReply(const std::string& body, const platform::URLResponse& response, Decode decode)
    -> decltype(decode(nlohmann::json{})) {
  const std::int64_t status = statusOf(response);
  if (status >= 200 && status <= 299) return decode(platform::json::parse(body));
  throw PlinthmarkAPIError(apiErrorMessage(body, status), status);
}

}  // namespace PlinthmarkAPI
