#include "service/core/prefs.h"

#include <exception>

#include "platform/defaults.h"
#include "platform/secrets.h"
#include "platform/unicode.h"
#include "service/core/config.h"

namespace PlinthmarkPrefs {
namespace {

platform::Defaults& defaults() { return platform::Defaults::standard(); }

platform::SecretStore& secrets() {
  static platform::SecretStore& store = platform::SecretStore::forDomain(platform::Defaults::standardDomain());
  return store;
}

bool isSecretKey(std::string_view key) {
  return key == kPersonalAccessToken || key == kOAuthAccessToken || key == kOAuthRefreshToken;
}

std::string withoutTrailingSlashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// Trimmed, or nothing when blank.
std::optional<std::string> readTrimmed(std::string_view key) {
  auto value = suite().stringForKey(key);
  if (!value) return std::nullopt;
  auto trimmed = platform::unicode::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

void writeTrimmed(std::string_view key, const std::optional<std::string>& value) {
  if (!value) return suite().removeObject(key);
  auto trimmed = platform::unicode::trim(*value);
  if (trimmed.empty()) return suite().removeObject(key);
  suite().setString(key, trimmed);
}

}  // namespace

std::optional<std::string> Suite::stringForKey(std::string_view key) {
  if (isSecretKey(key)) return secrets().get(key);
  return defaults().stringForKey(key);
}

std::vector<std::string> Suite::everyCopy(std::string_view key) {
  if (isSecretKey(key)) return secrets().everyCopy(key);
  std::vector<std::string> copies;
  if (auto value = defaults().stringForKey(key)) copies.push_back(std::move(*value));
  return copies;
}

double Suite::doubleForKey(std::string_view key) { return defaults().doubleForKey(key); }

void Suite::setString(std::string_view key, std::optional<std::string> value) {
  if (!value) return removeObject(key);
  if (isSecretKey(key)) return secrets().set(key, *value);
  defaults().setObject(key, nlohmann::json(std::move(*value)));
}

void Suite::setDouble(std::string_view key, double value) { defaults().setDouble(key, value); }

void Suite::removeObject(std::string_view key) {
  if (isSecretKey(key)) return secrets().remove(key);
  defaults().removeObject(key);
}

Suite& suite() {
  static Suite instance;
  return instance;
}

platform::URL baseURL() {
  auto text = platform::unicode::trim(suite().stringForKey(kBaseURL).value_or(""));
  if (text.empty()) return PlinthmarkConfig::defaultBaseURL();
  auto url = platform::URL::parse(withoutTrailingSlashes(text));
  if (!url || !PlinthmarkConfig::isUsableBaseURL(*url)) return PlinthmarkConfig::defaultBaseURL();
  return *url;
}

void setBaseURL(const platform::URL& url) { suite().setString(kBaseURL, withoutTrailingSlashes(url.absoluteString())); }

std::optional<std::string> lastPortfolioID() { return readTrimmed(kLastPortfolioID); }
void setLastPortfolioID(const std::optional<std::string>& id) { writeTrimmed(kLastPortfolioID, id); }

std::optional<std::string> personalAccessToken() { return readTrimmed(kPersonalAccessToken); }
void setPersonalAccessToken(const std::optional<std::string>& token) { writeTrimmed(kPersonalAccessToken, token); }

bool isOAuthConnected() {
  auto refreshToken = suite().stringForKey(kOAuthRefreshToken);
  return refreshToken && !refreshToken->empty();
}

void clearOAuthTokens() {
  // A store that cannot be cleared keeps no other store from being cleared.
  std::exception_ptr failure;
  const auto attempt = [&](auto&& change) {
    try {
      change();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  };
  attempt([] { suite().setString(kOAuthAccessToken, std::nullopt); });
  attempt([] { suite().setString(kOAuthRefreshToken, std::nullopt); });
  attempt([] { suite().setDouble(kOAuthExpiresAt, 0.0); });
  attempt([] { suite().setString(kOAuthScope, std::nullopt); });
  if (failure) std::rethrow_exception(failure);
}

void recordRemoteMediaID(const std::string& remoteID, const std::string& idempotencyKey) {
  // Appended to the record's journal under the domain's lock: publications finishing together
  // never lose an entry, and one costs the same at the hundred-thousandth as at the first.
  defaults().setStringEntry(kPublishedRemoteIDs, idempotencyKey, remoteID);
}

}  // namespace PlinthmarkPrefs
