/*
 * Keeps the plug-in's settings in two stores. The three token keys go to the secret store, each
 * wrapped in a small JSON envelope that records the origin it was issued for. Every other key goes
 * to the platform defaults. A token stored without an envelope gets its origin from the stored
 * base URL, or from the default when none was ever set. It is then rewritten with that origin, but
 * only if the session lock can be taken at once and the stored value has not changed.
 * tokenForService compares a token's origin with the origin of the base about to be used, and
 * throws TokenElsewhereError when they differ or the origin cannot be told. baseURL() answers an
 * address held by a PinnedBaseURL on the same thread, when one is alive.
 */
#include "service/core/prefs.h"

#include <cctype>
#include <exception>

#include <nlohmann/json.hpp>

#include "platform/defaults.h"
#include "platform/secrets.h"
#include "platform/unicode.h"
#include "service/core/config.h"
#include "service/core/session_lock.h"

namespace PlinthmarkPrefs {
namespace {

platform::Defaults& defaults() { return platform::Defaults::standard(); }

platform::SecretStore& secrets() {
  // A function-local static reference, so the store for the standard domain is looked up once and
  // reused by every later call.
  static platform::SecretStore& store = platform::SecretStore::forDomain(platform::Defaults::standardDomain());
  return store;
}

bool isSecretKey(std::string_view key) {
  // Only these three keys reach the secret store; every other key, including kBaseURL, goes to the
  // defaults.
  return key == kPersonalAccessToken || key == kOAuthAccessToken || key == kOAuthRefreshToken;
}

std::string withoutTrailingSlashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// Trimmed, or nothing when blank.
std::optional<std::string> readTrimmed(std::string_view key) {
  // For a token key this is the unwrapped token, whatever origin it carries.
  auto value = suite().stringForKey(key);
  if (!value) return std::nullopt;
  auto trimmed = platform::unicode::trim(*value);
  // A value of only whitespace, such as "  ", reads as nothing, the same as an absent key.
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

void writeTrimmed(std::string_view key, const std::optional<std::string>& value) {
  // Nothing, or a blank value, removes the key rather than storing an empty string.
  if (!value) return suite().removeObject(key);
  auto trimmed = platform::unicode::trim(*value);
  if (trimmed.empty()) return suite().removeObject(key);
  suite().setString(key, trimmed);
}

// A token is kept in its store as {"origin": ..., "token": ...}. Anything else is a token stored
// before tokens kept their origin, taken whole.
std::string envelope(const std::string& token, const std::string& origin) {
  return nlohmann::json{{"origin", origin}, {"token", token}}.dump();
}

StoredToken unwrap(const std::string& stored) {
  // Only a value beginning with '{' is tried as JSON. A parse failure gives a discarded value,
  // which is not an object, so it falls through to the whole-string case.
  if (!stored.empty() && stored.front() == '{') {
    const auto parsed = nlohmann::json::parse(stored, nullptr, /*allow_exceptions=*/false);
    // The envelope must have exactly two members, both strings. A JSON text with a third member is
    // taken whole as a bare token.
    if (parsed.is_object() && parsed.size() == 2) {
      const auto token = parsed.find("token");
      const auto origin = parsed.find("origin");
      if (token != parsed.end() && token->is_string() && origin != parsed.end() && origin->is_string()) {
        return {token->get<std::string>(), origin->get<std::string>()};
      }
    }
  }
  return {stored, std::nullopt};
}

// The origin a token stored without one was issued for, as far as the preferences can tell; nothing
// with the reason in `why` when they cannot.
std::optional<std::string> originOfAnOlderToken(std::string& why) {
  auto& store = defaults();
  // A defaults file that cannot be read gives no origin, rather than falling back to the default
  // URL.
  if (auto problem = store.readProblem()) {
    why =
        "Which service your stored token is for cannot be told while the preferences cannot be read, so it was not "
        "sent. " +
        *problem;
    return std::nullopt;
  }
  const std::string text = withoutTrailingSlashes(platform::unicode::trim(store.stringForKey(kBaseURL).value_or("")));
  if (text.empty()) {
    // An empty base URL with no set-aside copies means none was ever stored, so the token is taken
    // as issued for the default service.
    if (!store.hasSetAsideCopies()) return originOf(PlinthmarkConfig::defaultBaseURL());
    why =
        "Which service your stored token is for cannot be told: the preferences that named it were set aside as "
        "unreadable, so it was not sent. Set the base URL again, or sign in again.";
    return std::nullopt;
  }
  const auto url = platform::URL::parse(text);
  // A value that does not parse or is not usable is refused here. baseURL() instead falls back to
  // the default for the same value.
  if (url && PlinthmarkConfig::isUsableBaseURL(*url)) return originOf(*url);
  why =
      "Which service your stored token is for cannot be told: the stored base URL is not one Plinthmark uses, so "
      "it was not sent. Set the base URL again, or sign in again.";
  return std::nullopt;
}

}  // namespace

std::string originOf(const platform::URL& url) {
  std::string scheme = url.scheme();
  std::string host = url.host();
  for (auto* text : {&scheme, &host}) {
    for (auto& c : *text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string origin = scheme + "://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host);
  const auto port = url.port();
  const bool defaultPort = !port || (scheme == "https" && *port == 443) || (scheme == "http" && *port == 80);
  if (!defaultPort) origin += ":" + std::to_string(*port);
  return origin;
}

std::optional<StoredToken> storedToken(std::string_view key) {
  auto stored = secrets().get(key);
  if (!stored) return std::nullopt;
  StoredToken token = unwrap(*stored);
  // An enveloped token keeps the origin it was stored with, whatever the preferences say now.
  if (token.origin) return token;
  std::string why;
  token.origin = originOfAnOlderToken(why);
  // No origin can be derived: the token goes back without one, and tokenForService refuses to send
  // it.
  if (!token.origin) return token;
  // Stored with its origin, so that what the preferences say later can no longer move it. Only
  // while nobody changes the session: a refresh in another program may be storing its successor.
  if (auto held = SessionLock::tryAcquire(SessionLock::defaultFile())) {
    const platform::Defaults::FreshLooks fresh;  // under the lock: what is stored now
    try {
      // Writes the envelope only if the secret still equals what was read first, so a successor
      // stored meanwhile is not overwritten. The lock is released when `held` leaves this scope.
      if (secrets().get(key) == stored) secrets().set(key, envelope(token.token, *token.origin));
    } catch (const platform::SecretStoreError&) {
      // Taken as issued there all the same; the next write stores it so.
    }
  }
  return token;
}

std::optional<std::string> tokenForService(std::string_view key, const platform::URL& base) {
  const auto stored = storedToken(key);
  if (!stored) return std::nullopt;
  if (!stored->origin) {
    std::string why;
    // Called a second time only to obtain the reason; the fallback message covers an empty `why`.
    originOfAnOlderToken(why);
    throw TokenElsewhereError(why.empty() ? "Which service your stored token is for cannot be told, so it was not "
                                            "sent. Set the base URL again, or sign in again."
                                          : why);
  }
  const std::string wanted = originOf(base);
  // An exact string comparison of two origins, so the scheme and port must match as well as the
  // host.
  if (*stored->origin != wanted) {
    throw TokenElsewhereError("This token was stored for " + *stored->origin + "; sign in again for " + wanted +
                              ", or set the base URL back.");
  }
  return stored->token;
}

std::optional<std::string> Suite::stringForKey(std::string_view key) {
  if (isSecretKey(key)) {
    auto stored = secrets().get(key);
    if (!stored) return std::nullopt;
    // Drops the origin; only tokenForService checks it.
    return unwrap(*stored).token;
  }
  return defaults().stringForKey(key);
}

std::vector<std::string> Suite::everyCopy(std::string_view key) {
  std::vector<std::string> copies;
  if (isSecretKey(key)) {
    // Every copy the secret store returns is listed, each unwrapped the same way as a single read.
    for (auto& copy : everyStoredCopy(key)) copies.push_back(std::move(copy.token));
    return copies;
  }
  // A defaults key contributes at most one copy.
  if (auto value = defaults().stringForKey(key)) copies.push_back(std::move(*value));
  return copies;
}

std::vector<StoredToken> Suite::everyStoredCopy(std::string_view key) {
  std::vector<StoredToken> copies;
  if (!isSecretKey(key)) return copies;
  for (const auto& copy : secrets().everyCopy(key)) {
    StoredToken token = unwrap(copy);
    // A copy without an envelope gets a derived origin, or none. Unlike storedToken, nothing is
    // rewritten here.
    if (!token.origin) {
      std::string why;
      token.origin = originOfAnOlderToken(why);
    }
    copies.push_back(std::move(token));
  }
  return copies;
}

double Suite::doubleForKey(std::string_view key) { return defaults().doubleForKey(key); }

void Suite::setString(std::string_view key, std::optional<std::string> value) {
  if (!value) return removeObject(key);
  // The origin is taken from baseURL(), which is the pinned address when a PinnedBaseURL is alive
  // on this thread.
  if (isSecretKey(key)) return setToken(key, *value, originOf(baseURL()));
  // Stored as a JSON string value in the defaults.
  defaults().setObject(key, nlohmann::json(std::move(*value)));
}

void Suite::setToken(std::string_view key, const std::string& token, const std::string& origin) {
  secrets().set(key, envelope(token, origin));
}

void Suite::setDouble(std::string_view key, double value) { defaults().setDouble(key, value); }

void Suite::removeObject(std::string_view key) {
  if (isSecretKey(key)) return secrets().remove(key);
  defaults().removeObject(key);
}

Suite& suite() {
  // One instance for the process; Suite holds no state of its own, and every call reads the
  // stores.
  static Suite instance;
  return instance;
}

namespace {
// Each thread has its own pin. Nested pins form a stack through outer_, so they must end in
// reverse order of creation, as scoped objects do.
thread_local const platform::URL* pinnedBaseURL = nullptr;
}  // namespace

// outer_ is initialized before url_, and url_ reads baseURL() before this pin is installed, so a
// nested pin copies the address of the pin around it.
PinnedBaseURL::PinnedBaseURL() : outer_(pinnedBaseURL), url_(baseURL()) { pinnedBaseURL = &url_; }
PinnedBaseURL::~PinnedBaseURL() { pinnedBaseURL = outer_; }

platform::URL baseURL() {
  if (pinnedBaseURL) return *pinnedBaseURL;
  // Reads through suite(); kBaseURL is not a token key, so this goes to the defaults.
  auto text = platform::unicode::trim(suite().stringForKey(kBaseURL).value_or(""));
  if (text.empty()) return PlinthmarkConfig::defaultBaseURL();
  auto url = platform::URL::parse(withoutTrailingSlashes(text));
  // An unparsable or unusable stored address falls back to the default without any error.
  if (!url || !PlinthmarkConfig::isUsableBaseURL(*url)) return PlinthmarkConfig::defaultBaseURL();
  return *url;
}

void setBaseURL(const platform::URL& url) { suite().setString(kBaseURL, withoutTrailingSlashes(url.absoluteString())); }

std::optional<std::string> lastPortfolioID() { return readTrimmed(kLastPortfolioID); }
void setLastPortfolioID(const std::optional<std::string>& id) { writeTrimmed(kLastPortfolioID, id); }

std::optional<std::string> personalAccessToken() { return readTrimmed(kPersonalAccessToken); }

std::optional<std::string> personalAccessTokenFor(const platform::URL& base) {
  // May throw TokenElsewhereError; the origin is checked before the token is trimmed.
  auto token = tokenForService(kPersonalAccessToken, base);
  if (!token) return std::nullopt;
  auto trimmed = platform::unicode::trim(*token);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}
void setPersonalAccessToken(const std::optional<std::string>& token) { writeTrimmed(kPersonalAccessToken, token); }

bool isOAuthConnected() {
  auto refreshToken = suite().stringForKey(kOAuthRefreshToken);
  // An empty refresh token counts as not connected; the token's origin plays no part.
  return refreshToken && !refreshToken->empty();
}

void clearOAuthTokens() {
  // A store that cannot be cleared keeps no other store from being cleared.
  std::exception_ptr failure;
  // Runs one change and keeps only the first exception, so later keys are still cleared after an
  // earlier one fails.
  const auto attempt = [&](auto&& change) {
    try {
      change();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  };
  attempt([] { suite().setString(kOAuthAccessToken, std::nullopt); });
  attempt([] { suite().setString(kOAuthRefreshToken, std::nullopt); });
  // The expiry is set to 0.0 rather than removed.
  attempt([] { suite().setDouble(kOAuthExpiresAt, 0.0); });
  attempt([] { suite().setString(kOAuthScope, std::nullopt); });
  // Rethrown only after all four attempts have run.
  if (failure) std::rethrow_exception(failure);
}

// The idempotency key names the entry and the remote ID is its value.
void recordRemoteMediaID(const std::string& remoteID, const std::string& idempotencyKey) {
  // Appended to the record's journal under the domain's lock: publications finishing together
  // never lose an entry, and one costs the same at the hundred-thousandth as at the first.
  defaults().setStringEntry(kPublishedRemoteIDs, idempotencyKey, remoteID);
}

}  // namespace PlinthmarkPrefs
