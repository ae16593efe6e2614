// Browser sign-in: authorization code with PKCE (S256) through a loopback redirect.
#include "auth/authorization_flow.h"

#include <cstdint>
#include <optional>

#include "auth/oauth.h"
#include "common/clock.h"
#include "platform/browser.h"
#include "platform/crypto.h"
#include "platform/http.h"
#include "service/core/config.h"
#include "service/core/contract.h"
#include "service/core/errors.h"
#include "service/core/prefs.h"
#include "service/core/transport.h"

namespace PlinthmarkAuthorization {

// Keeps scheme, host and path of the authorize endpoint and puts the seven code-grant items after
// a single '?'. A base ending in '?x=1#y' loses both its query and its fragment.
platform::URL authorizeURL(std::string_view challenge, std::string_view state) {
  const std::string endpoint = PlinthmarkConfig::apiURL(PlinthmarkContract::kAuthorizePath).absoluteString();
  // The query is replaced whole, whatever the base brought along.
  const std::string withoutQuery = endpoint.substr(0, endpoint.find_first_of("?#"));
  // S256 tells the service to compare the SHA-256 of the verifier sent at the exchange with this
  // challenge. The state is echoed back in the redirect for the loopback to check.
  const std::string query = platform::encodeQueryItems({
      {"response_type", "code"},
      {"client_id", std::string(PlinthmarkOAuth::kClientID)},
      {"redirect_uri", std::string(PlinthmarkOAuth::kRedirectURI)},
      {"scope", std::string(PlinthmarkOAuth::kScope)},
      {"code_challenge", std::string(challenge)},
      {"code_challenge_method", "S256"},
      {"state", std::string(state)},
  });
  auto url = platform::URL::parse(withoutQuery + "?" + query);
  if (!url) throw PlinthmarkAPIError("Could not build authorization URL.");
  return *url;
}

// The comparison goes through std::errc, so the EADDRINUSE that bind reports in the system
// category matches. Any other failure shows its own message in parentheses, for example a
// permission error.
std::string loopbackFailureMessage(std::error_code error) {
  const std::string port = std::to_string(PlinthmarkOAuthLoopback::kPort);
  if (error == std::errc::address_in_use) {
    return "Port " + port +
           " on this computer is in use by another program, and the sign-in needs it to hear back from your "
           "browser. Close that program and connect again.";
  }
  return "Could not listen on port " + port + " on this computer to hear back from your browser (" + error.message() +
         "). Connect again.";
}

// A result counts only when ok and its code is non-empty. A failed result throws its own error
// text, such as the service's error_description. A result with neither throws the generic message.
std::string authorizationCode(const PlinthmarkOAuthLoopbackResult& result) {
  if (result.ok && result.code && !result.code->empty()) return *result.code;
  if (result.error) throw PlinthmarkAPIError(*result.error);
  throw PlinthmarkAPIError("Authorization did not complete.");
}

}  // namespace PlinthmarkAuthorization

std::string PlinthmarkOAuth::randomPKCEVerifier(std::size_t length) {
  using PlinthmarkAuthorization::kVerifierAlphabet;
  __extension__ typedef unsigned __int128 Wide;
  // 0 - kCount wraps to 2^64 - 66, so kRejectBelow is 2^64 mod 66 = 16: only 16 of the 2^64
  // possible words are drawn again.
  constexpr std::uint64_t kCount = kVerifierAlphabet.size();
  // Multiply-and-reject: the high word of word * 66 is the index; rejecting the few words whose low
  // word falls below 2^64 mod 66 leaves every index exactly equally likely.
  constexpr std::uint64_t kRejectBelow = (0 - kCount) % kCount;
  std::string verifier;
  verifier.reserve(length);
  while (verifier.size() < length) {
    // The 128-bit product of a 64-bit word and 66 lies below 66·2^64, so its high word is always 0
    // to 65, a valid index.
    const Wide product = static_cast<Wide>(platform::crypto::randomUInt64()) * kCount;
    if (static_cast<std::uint64_t>(product) < kRejectBelow) continue;
    // For example, word 2^63 + 1 gives 33·2^64 + 66: the low word 66 is not below 16, so index 33
    // is kept and appends 'h'.
    verifier += kVerifierAlphabet[static_cast<std::size_t>(product >> 64)];
  }
  return verifier;
}

// Base64url without padding: the 32-byte digest gives 44 base64 characters ending in one '=',
// which is dropped, leaving 43. '+' and '/' become '-' and '_'.
std::string PlinthmarkOAuth::pkceChallengeS256(std::string_view verifier) {
  const auto digest = platform::crypto::sha256(verifier);
  std::string encoded =
      platform::crypto::base64(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  std::string challenge;
  challenge.reserve(encoded.size());
  for (char c : encoded) {
    if (c == '+') {
      challenge += '-';
    } else if (c == '/') {
      challenge += '_';
    } else if (c != '=') {
      challenge += c;
    }
  }
  return challenge;
}

void PlinthmarkOAuth::connect() {
  using namespace PlinthmarkAuthorization;
  // 64 characters lie inside the 43 to 128 that PKCE allows. The verifier stays in this function
  // until the code exchange sends it.
  const std::string verifier = randomPKCEVerifier(kVerifierLength);
  const std::string challenge = pkceChallengeS256(verifier);
  // The state comes from the same generator. evaluateRequest refuses any redirect that does not
  // carry it back exactly.
  const std::string state = randomPKCEVerifier(kStateLength);
  const platform::URL url = authorizeURL(challenge, state);

  std::optional<PlinthmarkOAuthLoopbackResult> result;
  {
    PlinthmarkOAuthLoopback loopback;
    // The worker's own bound is a backstop; leaving this scope ends it whatever happened.
    // A port we cannot listen on would send the code to whoever holds it: stop before the browser opens.
    if (const std::error_code failure = loopback.start(state, kWaitLimitSeconds)) {
      throw PlinthmarkAPIError(loopbackFailureMessage(failure));
    }
    // The browser opens only after start succeeded, so the listener is already bound before any
    // redirect can come.
    platform::browser::open(url.absoluteString());

    // On the steady clock: the wall clock set back while the user signs in must not stretch the wait.
    common::Clock& clock = common::clock::process();
    const double deadline = clock.steadySeconds() + kWaitLimitSeconds;
    // Polls every kPollIntervalSeconds until kWaitLimitSeconds have passed on the steady clock. It
    // stops at the first stored result, whether success or failure.
    while (clock.steadySeconds() < deadline) {
      result = loopback.result();
      if (result) break;
      clock.sleepFor(kPollIntervalSeconds);
    }
    // Joins the worker and frees the port before the token request. A result stored after the loop
    // ended is never read, and the attempt counts as timed out.
    loopback.close();
  }
  if (!result) throw PlinthmarkAPIError("Timed out waiting for authorization.");
  // authorizationCode throws for any failed result, so the exchange runs only with a non-empty
  // code from a redirect whose state matched.
  exchangeAuthorizationCode(authorizationCode(*result), verifier);
}

// The base URL is read once and serves both as the token URL and as the origin the tokens are
// stored under, so the two cannot differ if the preference changes meanwhile.
void PlinthmarkOAuth::exchangeAuthorizationCode(const std::string& code, const std::string& verifier) {
  const platform::URL base = PlinthmarkPrefs::baseURL();
  platform::URLRequest request;
  request.url = PlinthmarkConfig::apiURL(PlinthmarkContract::kTokenPath, base).absoluteString();
  request.method = "POST";
  request.timeoutInterval = 60;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  // formBody takes a std::map, so the fields go out sorted by name, not in the order written here.
  request.body = formBody({
      {"grant_type", "authorization_code"},
      {"code", code},
      {"redirect_uri", std::string(kRedirectURI)},
      {"client_id", std::string(kClientID)},
      {"code_verifier", verifier},
  });

  const auto [body, response] = PlinthmarkAPI::syncData(platform::URLSession::shared(), request);
  const std::int64_t status = PlinthmarkAPI::statusOf(response);
  // Any 2xx counts. storeTokens gets no sent refresh token, so a sign-in overwrites whatever
  // session is stored. Other statuses throw the service's error_description or error, else "HTTP
  // <status>".
  if (status >= 200 && status <= 299) {
    storeTokens(body, std::nullopt, PlinthmarkPrefs::originOf(base));
    return;
  }
  throw PlinthmarkAPIError(tokenErrorMessage(body, status));
}
