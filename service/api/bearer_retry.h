// Chooses the bearer token for one API call and, after a 401 on an OAuth token, refreshes once and
// runs the call once more.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "auth/oauth.h"
#include "platform/defaults.h"
#include "service/core/errors.h"
#include "service/core/messages.h"
#include "service/core/prefs.h"

namespace PlinthmarkAPI {

struct Bearer {
  std::string token;
  bool fromOAuth = false;
};

// The token for the next call to the service the base URL names: the OAuth session's, else the
// personal access token, of those stored for that service. A failure to refresh is the answer: the
// personal token never stands in for a broken session. A session stored for another service is no
// session of this one; when nothing is left, the answer says whose tokens are stored.
inline Bearer chooseBearer() {
  // The tokens and what they are for, from one look at the files that hold them (a refresh looks
  // again at what it needs).
  const platform::Defaults::OneLook oneLook;
  std::optional<std::string> elsewhere;
  try {
    if (auto access = PlinthmarkOAuth::shared().ensureAccessToken()) return {std::move(*access), true};
  } catch (const PlinthmarkPrefs::TokenElsewhereError& error) {
    elsewhere = error.message;
  }
  try {
    if (auto personal = PlinthmarkPrefs::personalAccessTokenFor(PlinthmarkPrefs::baseURL())) {
      return {std::move(*personal), false};
    }
  } catch (const PlinthmarkPrefs::TokenElsewhereError& error) {
    if (!elsewhere) elsewhere = error.message;
  }
  throw PlinthmarkAPIError(elsewhere.value_or(std::string(kNoCredentialMessage)));
}

template <typename Operation>
auto withBearerRetry(Operation&& operation) -> decltype(operation(std::string{})) {
  // The token is chosen for, and sent to, the address read here, whatever the preferences say by
  // the time the request goes out.
  const PlinthmarkPrefs::PinnedBaseURL pin;
  auto& oauth = PlinthmarkOAuth::shared();
  auto [token, fromOAuth] = chooseBearer();

  try {
    return operation(token);
  } catch (const HTTPStatusError& firstFailure) {
    if (!fromOAuth || !PlinthmarkPrefs::isOAuthConnected() || firstFailure.statusCode != 401) throw;
    oauth.refreshTokensReplacing(token);
    auto renewed = oauth.ensureAccessToken();
    if (!renewed) throw;
    return operation(*renewed);
  }
}

}  // namespace PlinthmarkAPI
