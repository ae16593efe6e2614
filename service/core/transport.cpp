/*
 * Holds the blocking helpers for calling the service. syncData performs one request and turns
 * stack failures into PlinthmarkAPIError and a 401 into HTTPStatusError. apiRequest builds the
 * request settings the API calls share. uploadSession lazily builds one long-timeout session for
 * uploads.
 */
#include "service/core/transport.h"

#include "service/core/config.h"
#include "service/core/errors.h"
#include "service/core/messages.h"

namespace PlinthmarkAPI {

std::pair<std::string, platform::URLResponse> syncData(platform::URLSession& session,
                                                       const platform::URLRequest& request) {
  std::pair<std::string, platform::URLResponse> reply;
  try {
    // Only platform::URLError is translated; any other exception passes through unchanged.
    reply = session.perform(request);
  } catch (const platform::URLError& error) {
    throw PlinthmarkAPIError(networkErrorMessage(error));
  }
  // The caller never sees a 401's body: the bearer retry acts on the status alone.
  if (reply.second.isHTTP && reply.second.statusCode == 401) throw HTTPStatusError(401);
  return reply;
}

platform::URLSession& uploadSession() {
  // Made once, kept for the life of the process.
  static platform::URLSession* session = [] {
    auto configuration = platform::SessionConfiguration::defaultConfiguration();
    configuration.timeoutIntervalForRequest = 300;
    configuration.timeoutIntervalForResource = 300;
    return new platform::URLSession(configuration);
  }();
  return *session;
}

platform::URLRequest apiRequest(std::string_view method, std::string_view path, std::string_view bearerToken) {
  platform::URLRequest request;
  request.url = PlinthmarkConfig::apiURL(path).absoluteString();
  request.method = std::string(method);
  request.cachePolicy = 0;
  request.timeoutInterval = 60;
  request.setValue("Bearer " + std::string(bearerToken), "Authorization");
  request.setValue("application/json", "Accept");
  return request;
}

// Returning 0 for a non-HTTP response keeps it outside the 2xx range that decodeReply accepts.
std::int64_t statusOf(const platform::URLResponse& response) { return response.isHTTP ? response.statusCode : 0; }

}  // namespace PlinthmarkAPI
