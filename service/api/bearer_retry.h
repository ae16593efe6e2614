// Chooses the bearer token for one API call and, after a 401 on an OAuth token, refreshes once and
// runs the call once more.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "auth/oauth.h"
#include "service/core/errors.h"
#include "service/core/messages.h"
#include "service/core/prefs.h"

namespace PlinthmarkAPI {

template <typename Operation>
auto withBearerRetry(Operation&& operation) -> decltype(operation(std::string{})) {
  auto& oauth = PlinthmarkOAuth::shared();
  std::string token;
  bool fromOAuth = false;
  // A failure to refresh is the answer: the personal token never stands in for a broken session.
  if (auto access = oauth.ensureAccessToken()) {
    token = std::move(*access);
    fromOAuth = true;
  } else if (auto personal = PlinthmarkPrefs::personalAccessToken()) {
    token = std::move(*personal);
  } else {
    throw PlinthmarkAPIError(std::string(kNoCredentialMessage));
  }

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
