// Keeping the session alive (refresh with coalescing) and ending it (disconnect with revocation).
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "auth/oauth.h"
#include "common/clock.h"
#include "log/plinthmark_log.h"
#include "platform/defaults.h"
#include "platform/http.h"
#include "platform/secrets.h"
#include "service/core/config.h"
#include "service/core/contract.h"
#include "service/core/errors.h"
#include "service/core/prefs.h"
#include "service/core/session_lock.h"
#include "service/core/transport.h"

namespace {

constexpr std::string_view kNotConnected = "Not connected.";
constexpr std::string_view kRefreshNotUsable = "Could not refresh session. Connect again.";
// Longer than the request of the program that holds the lock may take (60 seconds), and its store.
constexpr double kRefreshLockPatience = 90;

bool storedAccessTokenIsLive(PlinthmarkPrefs::Suite& store) {
  return store.stringForKey(PlinthmarkPrefs::kOAuthAccessToken).has_value() &&
         common::clock::now() < store.doubleForKey(PlinthmarkPrefs::kOAuthExpiresAt);
}

std::string messageOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const PlinthmarkAPIError& error) {
    return error.message;
  } catch (const std::exception& error) {
    return localizedDescription(error);
  } catch (...) {
    return std::string(kRefreshNotUsable);
  }
}

}  // namespace

std::optional<std::string> PlinthmarkOAuth::ensureAccessToken() {
  auto& store = PlinthmarkPrefs::suite();
  // A session of another service is never sent here, nor refreshed here.
  const platform::URL base = PlinthmarkPrefs::baseURL();
  const auto token = PlinthmarkPrefs::tokenForService(PlinthmarkPrefs::kOAuthAccessToken, base);
  if (token && !token->empty() && common::clock::now() < store.doubleForKey(PlinthmarkPrefs::kOAuthExpiresAt)) {
    return token;
  }
  if (!PlinthmarkPrefs::isOAuthConnected()) return std::nullopt;
  PlinthmarkPrefs::tokenForService(PlinthmarkPrefs::kOAuthRefreshToken, base);
  refresh(token);
  return PlinthmarkPrefs::tokenForService(PlinthmarkPrefs::kOAuthAccessToken, base);
}

void PlinthmarkOAuth::refreshTokens() {
  refresh(PlinthmarkPrefs::suite().stringForKey(PlinthmarkPrefs::kOAuthAccessToken));
}

void PlinthmarkOAuth::refreshTokensReplacing(const std::string& refusedAccessToken) { refresh(refusedAccessToken); }

void PlinthmarkOAuth::refresh(const std::optional<std::string>& unusable) {
  // What another program stored while this one waited, for the refresh or for its lock, decides.
  const platform::Defaults::FreshLooks fresh;
  {
    std::unique_lock lock(refreshMutex_);
    if (refreshInFlight_) {
      ++refreshWaiters_;
      refreshCondition_.notify_all();  // only waitForRefreshWaitersForTesting cares about arrivals
      refreshCondition_.wait(lock, [this] { return !refreshInFlight_; });
      --refreshWaiters_;
      const std::optional<std::string> lastError = refreshLastError_;
      lock.unlock();
      if (storedAccessTokenIsLive(PlinthmarkPrefs::suite())) return;
      throw PlinthmarkAPIError(lastError.value_or(std::string(kRefreshNotUsable)));
    }
    refreshInFlight_ = true;
    refreshLastError_.reset();
  }

  std::exception_ptr failure;
  try {
    performRefresh(unusable);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Recorded before the waiters are released, so every one of them finds it.
    const std::string message = messageOf(failure);
    {
      std::lock_guard lock(refreshMutex_);
      refreshLastError_ = message;
    }
    PlinthmarkLog::write({{"event", "oauth_refresh_failed"}, {"error", message}}, "warn");
  }
  {
    std::lock_guard lock(refreshMutex_);
    refreshInFlight_ = false;
  }
  refreshCondition_.notify_all();
  if (failure) std::rethrow_exception(failure);
}

void PlinthmarkOAuth::performRefresh(const std::optional<std::string>& unusable) {
  auto& store = PlinthmarkPrefs::suite();
  if (const auto before = store.stringForKey(PlinthmarkPrefs::kOAuthRefreshToken); !before || before->empty()) {
    throw PlinthmarkAPIError(std::string(kNotConnected));
  }
  // Held until the new tokens are stored (or the refresh failed), so that the next program to
  // need a refresh finds them, instead of spending the refresh token we are about to spend.
  const auto held =
      PlinthmarkPrefs::SessionLock::acquire(PlinthmarkPrefs::SessionLock::defaultFile(), kRefreshLockPatience);
  if (storedAccessTokenIsLive(store) && store.stringForKey(PlinthmarkPrefs::kOAuthAccessToken) != unusable) {
    return;
  }
  // The service the refresh token is sent to is the one it was issued by, or none.
  const platform::URL base = PlinthmarkPrefs::baseURL();
  const std::optional<std::string> refreshToken =
      PlinthmarkPrefs::tokenForService(PlinthmarkPrefs::kOAuthRefreshToken, base);
  if (!refreshToken || refreshToken->empty()) throw PlinthmarkAPIError(std::string(kNotConnected));

  platform::URLRequest request;
  request.url = PlinthmarkConfig::apiURL(PlinthmarkContract::kTokenPath, base).absoluteString();
  request.method = "POST";
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  request.body = formBody(
      {{"grant_type", "refresh_token"}, {"refresh_token", *refreshToken}, {"client_id", std::string(kClientID)}});
  request.timeoutInterval = 60;

  // Whatever became of our request, a session the user changed while it was out is the one that
  // counts: ended by a disconnect, the caller is not connected; replaced by a sign-in, its tokens
  // serve the caller as well as ours would have.
  std::pair<std::string, platform::URLResponse> reply;
  try {
    reply = PlinthmarkAPI::syncData(platform::URLSession::shared(), request);
  } catch (...) {
    std::lock_guard session(sessionMutex_);
    if (sessionReplacedSince(*refreshToken)) return;
    throw;
  }
  const auto& [body, response] = reply;
  const std::int64_t status = PlinthmarkAPI::statusOf(response);
  if (status >= 200 && status <= 299) {
    if (storeTokens(body, refreshToken, PlinthmarkPrefs::originOf(base)))
      PlinthmarkLog::write({{"event", "oauth_refresh"}, {"status", status}}, "info");
    return;
  }
  {
    // The service refused this refresh token: the session is over.
    std::lock_guard session(sessionMutex_);
    if (sessionReplacedSince(*refreshToken)) return;
    PlinthmarkPrefs::clearOAuthTokens();
  }
  throw PlinthmarkAPIError(tokenErrorMessage(body, status));
}

void PlinthmarkOAuth::disconnect() {
  const platform::URL base = PlinthmarkPrefs::baseURL();
  auto& store = PlinthmarkPrefs::suite();
  // Every copy that can be found, wherever it is kept, is ended at the service: a session left in a
  // store that was out of reach must not come back to life when the store does.
  std::vector<PlinthmarkPrefs::StoredToken> tokens = store.everyStoredCopy(PlinthmarkPrefs::kOAuthRefreshToken);
  if (tokens.empty()) tokens = store.everyStoredCopy(PlinthmarkPrefs::kOAuthAccessToken);

  for (const auto& [token, origin] : tokens) {
    // Ended at the service that issued it, which need not be the one named now; one that cannot be
    // told is sent nowhere.
    if (token.empty() || !origin) continue;
    const auto issuer =
        *origin == PlinthmarkPrefs::originOf(base) ? std::optional(base) : platform::URL::parse(*origin);
    if (!issuer) continue;
    platform::URLRequest request;
    request.url = PlinthmarkConfig::apiURL(PlinthmarkContract::kRevokePath, issuer).absoluteString();
    request.method = "POST";
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    request.body = formBody({{"token", token}});
    request.timeoutInterval = 60;
    try {
      PlinthmarkAPI::syncData(platform::URLSession::shared(), request);
    } catch (...) {
      // The tokens are cleared whatever the service says: the user asked to be signed out.
    }
  }

  std::lock_guard session(sessionMutex_);
  try {
    PlinthmarkPrefs::clearOAuthTokens();
  } catch (const platform::SecretStoreError& error) {
    throw PlinthmarkAPIError("Disconnect is not complete: a session may remain in the keyring. " +
                             std::string(error.what()));
  }
}

void PlinthmarkOAuth::waitForRefreshWaitersForTesting(std::size_t count) {
  std::unique_lock lock(refreshMutex_);
  refreshCondition_.wait(lock, [&] { return refreshWaiters_ >= count; });
}
