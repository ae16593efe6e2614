/*
 * Holds the process-wide session object and the token-endpoint plumbing of the sign-in: form
 * encoding of requests, reading of token replies, and their error messages. Replies reach the
 * preference suite through storeTokens, which holds sessionMutex_ from the session check through
 * every write. Callers that pass the refresh token they sent are stored only while that token is
 * still the stored one. The sign-in and storeTokenResponse pass none, so they always overwrite.
 */
#include "auth/oauth.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "platform/json.h"
#include "service/core/errors.h"
#include "service/core/prefs.h"

namespace {

constexpr std::string_view kInvalidTokenResponse = "Invalid token response.";
constexpr std::string_view kNotConnected = "Not connected.";

// Besides letters and digits, the bytes a form value keeps as they are.
bool keptInForm(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  // These unreserved and sub-delimiter bytes stay as they are. Space, '&', '=' and '+' are not
  // among them, so they cannot split or change a field.
  return std::string_view("-._~!$'()*,;:@/?").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string formEncode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (keptInForm(c)) {
      out += static_cast<char>(c);
    } else {
      char escaped[4];
      // Four bytes hold '%', two uppercase hex digits and the terminator. A space becomes "%20",
      // not '+', and each byte of a UTF-8 character is escaped separately.
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      out += escaped;
    }
  }
  return out;
}

// Returns a pointer into the json object, valid only while that object lives. A key that is
// missing, not a string, or empty gives nullptr.
const std::string* nonEmptyString(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  const auto& text = it->get_ref<const std::string&>();
  return text.empty() ? nullptr : &text;
}

}  // namespace

PlinthmarkOAuth& PlinthmarkOAuth::shared() {
  // Never destroyed: host threads may still be refreshing while the process exits.
  static PlinthmarkOAuth* const instance = new PlinthmarkOAuth();
  return *instance;
}

// Fields are joined in the map's key order, each as an encoded name, '=' and an encoded value.
std::string PlinthmarkOAuth::formBody(const std::map<std::string, std::string>& fields) {
  std::string body;
  for (const auto& [key, value] : fields) {
    if (!body.empty()) body += '&';
    body += formEncode(key);
    body += '=';
    body += formEncode(value);
  }
  return body;
}

void PlinthmarkOAuth::storeTokenResponse(std::string_view data) {
  storeTokens(data, std::nullopt, PlinthmarkPrefs::originOf(PlinthmarkPrefs::baseURL()));
}

bool PlinthmarkOAuth::sessionReplacedSince(const std::string& sentRefreshToken) {
  const auto stored = PlinthmarkPrefs::suite().stringForKey(PlinthmarkPrefs::kOAuthRefreshToken);
  // The same token means the same session, so the caller proceeds. A missing or empty stored token
  // means a disconnect, which throws. Any other token means a newer sign-in, so the reply is
  // dropped.
  if (stored == sentRefreshToken) return false;
  if (!stored || stored->empty()) throw PlinthmarkAPIError(std::string(kNotConnected));
  return true;
}

bool PlinthmarkOAuth::storeTokens(std::string_view data, const std::optional<std::string>& sentRefreshToken,
                                  const std::string& origin) {
  auto& store = PlinthmarkPrefs::suite();
  // Held across the check and the writes, so that anything else that takes sessionMutex_ cannot
  // interleave between them.
  std::lock_guard session(sessionMutex_);
  if (sentRefreshToken && sessionReplacedSince(*sentRefreshToken)) return false;

  const nlohmann::json reply = platform::json::parse(data);
  if (!reply.is_object()) throw PlinthmarkAPIError(std::string(kInvalidTokenResponse));
  const std::string* accessToken = nonEmptyString(reply, "access_token");
  if (!accessToken) throw PlinthmarkAPIError(std::string(kInvalidTokenResponse));

  // Without expires_in, the default is 3540 s. expires_in 3600 gives 3540, and expires_in 60 gives
  // 0, raised to 30, so the expiry always lies at least 30 s ahead of common::clock::now().
  double lifetime = 3540;
  if (auto it = reply.find("expires_in"); it != reply.end() && it->is_number()) lifetime = it->get<double>() - 60;
  const double expiresAt = common::clock::now() + std::max(lifetime, 30.0);

  // The new refresh token goes first: the service may already have revoked the old one, and a crash
  // between the two writes must not leave only that one behind.
  if (const std::string* refreshToken = nonEmptyString(reply, "refresh_token")) {
    store.setToken(PlinthmarkPrefs::kOAuthRefreshToken, *refreshToken, origin);
  }
  store.setToken(PlinthmarkPrefs::kOAuthAccessToken, *accessToken, origin);
  store.setDouble(PlinthmarkPrefs::kOAuthExpiresAt, expiresAt);
  if (auto it = reply.find("scope"); it != reply.end() && it->is_string()) {
    store.setString(PlinthmarkPrefs::kOAuthScope, it->get<std::string>());
  }
  return true;
}

std::string PlinthmarkOAuth::tokenErrorMessage(std::string_view data, std::int64_t status) {
  // tryParse yields nothing for a body that is not JSON, such as a proxy's HTML page; that body,
  // with status 502, becomes "HTTP 502".
  if (auto reply = platform::json::tryParse(data); reply && reply->is_object()) {
    if (const std::string* description = nonEmptyString(*reply, "error_description")) return *description;
    if (const std::string* error = nonEmptyString(*reply, "error")) return *error;
  }
  return "HTTP " + std::to_string(status);
}
