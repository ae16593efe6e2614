// The one OAuth session object: stored tokens, sign-in, refresh with coalescing, and disconnect.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

class PlinthmarkOAuth {
 public:
  static PlinthmarkOAuth& shared();

  static constexpr std::string_view kClientID = "uqhx_lgyugl_4w7z0m35t0v71p30n9p6n0j50q0a8f66";
  static constexpr std::string_view kRedirectURI = "http://127.0.0.1:54322/callback";
  static constexpr std::string_view kScope = "media:read media:write portfolios:read portfolios:write";

  // Browser sign-in with PKCE; blocks until the tokens are stored or the attempt failed.
  void connect();
  // A valid access token, refreshing first when the stored one has run out; nothing when not connected.
  std::optional<std::string> ensureAccessToken();
  // The refresh-token grant; concurrent callers share one request and learn its outcome, whether
  // they are threads of this process or other programs of the user.
  void refreshTokens();
  // The same, for a caller whose access token the service refused: when a live token other than
  // that one is stored by the time this caller's turn comes, it is what the caller needed, and no
  // request is sent.
  void refreshTokensReplacing(const std::string& refusedAccessToken);
  // Revokes the session at the service (outcome ignored) and clears the stored tokens.
  void disconnect();

  // Token endpoint forms and replies.
  static std::string formBody(const std::map<std::string, std::string>& fields);
  void storeTokenResponse(std::string_view data);
  static std::string tokenErrorMessage(std::string_view data, std::int64_t status);

  // Sign-in pieces.
  static std::string randomPKCEVerifier(std::size_t length);
  static std::string pkceChallengeS256(std::string_view verifier);
  void exchangeAuthorizationCode(const std::string& code, const std::string& verifier);

  // Test seam: blocks until at least `count` callers are waiting for a refresh in flight.
  void waitForRefreshWaitersForTesting(std::size_t count);

 private:
  PlinthmarkOAuth() = default;

  // `unusable`: the access token the caller found stale or refused (nothing when none was stored).
  void refresh(const std::optional<std::string>& unusable);
  // The refresh grant proper, run by the one refresher of this process under the lock all the
  // user's programs share; throws what the refresh failed with.
  void performRefresh(const std::optional<std::string>& unusable);
  // Writes a token response from the service at `origin`. With `sentRefreshToken`, only while that
  // is still the stored refresh token: a session cleared or replaced while the refresh was out is
  // not brought back. False when a newer session was kept instead; see sessionReplacedSince().
  bool storeTokens(std::string_view data, const std::optional<std::string>& sentRefreshToken,
                   const std::string& origin);
  // Whether the stored session is no longer the one `sentRefreshToken` belongs to because a sign-in
  // replaced it; throws "Not connected." when a disconnect ended it. Call under sessionMutex_.
  static bool sessionReplacedSince(const std::string& sentRefreshToken);

  // Guards the fields below; waiters sleep on refreshCondition_.
  std::mutex refreshMutex_;
  std::condition_variable refreshCondition_;
  bool refreshInFlight_ = false;
  std::optional<std::string> refreshLastError_;
  std::size_t refreshWaiters_ = 0;

  // Held only around "is the session still the one we refreshed, then store" and around clearing,
  // never across a request, so that disconnect always wins over a refresh in flight.
  std::mutex sessionMutex_;
};
