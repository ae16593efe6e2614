// Everything the plug-in remembers between launches, in the host application's preferences domain.
// Tokens go to the secret store under the same key names; every read goes to the stores, nothing
// is cached in memory.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/preference_keys.h"
#include "platform/url.h"
#include "service/core/errors.h"

namespace PlinthmarkPrefs {

inline constexpr std::string_view kBaseURL = platform::preferences::kBaseURL;
inline constexpr std::string_view kLastPortfolioID = platform::preferences::kLastPortfolioID;
inline constexpr std::string_view kPersonalAccessToken = platform::preferences::kPersonalAccessToken;
inline constexpr std::string_view kOAuthAccessToken = platform::preferences::kOAuthAccessToken;
inline constexpr std::string_view kOAuthRefreshToken = platform::preferences::kOAuthRefreshToken;
inline constexpr std::string_view kOAuthExpiresAt = platform::preferences::kOAuthExpiresAt;
inline constexpr std::string_view kOAuthScope = platform::preferences::kOAuthScope;
inline constexpr std::string_view kPublishedRemoteIDs = platform::preferences::kPublishedRemoteIDs;

// A token as it is stored: with the origin of the service it was issued for (scheme, host and
// port), so that it is never sent to another.
struct StoredToken {
  std::string token;
  // Nothing for a token stored before tokens kept their origin, while the preferences cannot tell
  // which service it belongs to.
  std::optional<std::string> origin;
};

// A stored token that may not go to the service the base URL names now; the message says why and
// what to do. Nothing has been sent.
class TokenElsewhereError : public PlinthmarkAPIError {
 public:
  using PlinthmarkAPIError::PlinthmarkAPIError;
};

// Typed access to the domain for the keys above; the three token keys are routed to the secret
// store, the rest to the defaults file. A token key reads as the bare token, whatever service it
// belongs to: what is sent goes through tokenForService().
class Suite {
 public:
  std::optional<std::string> stringForKey(std::string_view key);
  // Every copy of a token that can be read in any store that may keep it (a string key of the
  // defaults file has one copy at most).
  std::vector<std::string> everyCopy(std::string_view key);
  std::vector<StoredToken> everyStoredCopy(std::string_view key);
  double doubleForKey(std::string_view key);
  // A token is stored as issued for the base URL in effect now.
  void setString(std::string_view key, std::optional<std::string> value);  // nothing removes
  // A token issued by the service at `origin`.
  void setToken(std::string_view key, const std::string& token, const std::string& origin);
  void setDouble(std::string_view key, double value);
  void removeObject(std::string_view key);
};
Suite& suite();

// "https://host" or "http://host:port": what tells one service from another.
std::string originOf(const platform::URL& url);

// The token at `key` with the service it belongs to. A token stored before tokens kept their
// origin is taken as issued for the base URL the preferences hold (or the default, when none was
// ever set), and is stored so; while the preferences cannot be read, or hold an address that is
// not used, it stays without one.
std::optional<StoredToken> storedToken(std::string_view key);

// The token at `key` if it may be sent to the service `base` names; nothing when none is stored.
// Throws TokenElsewhereError when it belongs to another service, or to one that cannot be told.
std::optional<std::string> tokenForService(std::string_view key, const platform::URL& base);

platform::URL baseURL();
void setBaseURL(const platform::URL& url);

// While one lives, baseURL() on this thread answers the address it read when it was made. A call to
// the service checks its token against one address and must send it to that same one: another
// program may rewrite the preferences between the two reads.
class PinnedBaseURL {
 public:
  PinnedBaseURL();
  ~PinnedBaseURL();
  PinnedBaseURL(const PinnedBaseURL&) = delete;
  PinnedBaseURL& operator=(const PinnedBaseURL&) = delete;

 private:
  const platform::URL* outer_;
  platform::URL url_;
};

std::optional<std::string> lastPortfolioID();
void setLastPortfolioID(const std::optional<std::string>& id);

std::optional<std::string> personalAccessToken();
// The personal access token when it may go to the service `base` names; see tokenForService().
std::optional<std::string> personalAccessTokenFor(const platform::URL& base);
void setPersonalAccessToken(const std::optional<std::string>& token);

bool isOAuthConnected();
// Clears all four OAuth keys, each in every store that may keep it; throws the first store's
// failure (platform::SecretStoreError) once all have been tried.
void clearOAuthTokens();

void recordRemoteMediaID(const std::string& remoteID, const std::string& idempotencyKey);

}  // namespace PlinthmarkPrefs
