// The blocking bridge to the service: one request, one reply or one error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/http.h"

namespace PlinthmarkAPI {

// Sends `request` on `session` and waits. Throws PlinthmarkAPIError (network message) for a failure
// of the HTTP stack or a missing reply, HTTPStatusError for status 401 (body dropped); every other
// status is returned.
std::pair<std::string, platform::URLResponse> syncData(platform::URLSession& session,
                                                       const platform::URLRequest& request);

// The session for uploads: 300 s for further data and 300 s for the whole transfer; made once.
platform::URLSession& uploadSession();

// A request with the settings shared by the API calls: the stored base URL joined with `path`,
// a 60-second time-out, "Authorization: Bearer <token>" and "Accept: application/json".
platform::URLRequest apiRequest(std::string_view method, std::string_view path, std::string_view bearerToken);

// The reply rule: 2xx decodes the body as JSON with `decode` (whose errors pass unchanged);
// anything else throws PlinthmarkAPIError with apiErrorMessage(). A response that is not HTTP
// counts as status 0.
template <typename Decode>
auto decodeReply(const std::string& body, const platform::URLResponse& response, Decode decode)
    -> decltype(decode(nlohmann::json{}));

// The HTTP status of a response, or 0 when it is not an HTTP response.
std::int64_t statusOf(const platform::URLResponse& response);

}  // namespace PlinthmarkAPI

#include "service/core/transport_inl.h"
