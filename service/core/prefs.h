// Everything the plug-in remembers between launches, in the host application's preferences domain.
// Tokens go to the secret store under the same key names; every read goes to the stores, nothing
// is cached in memory.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/url.h"

namespace PlinthmarkPrefs {

inline constexpr std::string_view kBaseURL = "baseUrl";
inline constexpr std::string_view kLastPortfolioID = "lastPortfolioId";
inline constexpr std::string_view kPersonalAccessToken = "personalAccessToken";
inline constexpr std::string_view kOAuthAccessToken = "oauthAccessToken";
inline constexpr std::string_view kOAuthRefreshToken = "oauthRefreshToken";
inline constexpr std::string_view kOAuthExpiresAt = "oauthExpiresAt";
inline constexpr std::string_view kOAuthScope = "oauthScope";
inline constexpr std::string_view kPublishedRemoteIDs = "publishedRemoteIds";

// Typed access to the domain for the keys above; the three token keys are routed to the secret
// store, the rest to the defaults file.
class Suite {
 public:
  std::optional<std::string> stringForKey(std::string_view key);
  // Every copy of a token that can be read in any store that may keep it (a string key of the
  // defaults file has one copy at most).
  std::vector<std::string> everyCopy(std::string_view key);
  double doubleForKey(std::string_view key);
  void setString(std::string_view key, std::optional<std::string> value);  // nothing removes
  void setDouble(std::string_view key, double value);
  void removeObject(std::string_view key);
};
Suite& suite();

platform::URL baseURL();
void setBaseURL(const platform::URL& url);

std::optional<std::string> lastPortfolioID();
void setLastPortfolioID(const std::optional<std::string>& id);

std::optional<std::string> personalAccessToken();
void setPersonalAccessToken(const std::optional<std::string>& token);

bool isOAuthConnected();
// Clears all four OAuth keys, each in every store that may keep it; throws the first store's
// failure (platform::SecretStoreError) once all have been tried.
void clearOAuthTokens();

void recordRemoteMediaID(const std::string& remoteID, const std::string& idempotencyKey);

}  // namespace PlinthmarkPrefs
