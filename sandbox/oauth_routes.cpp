/*
 * Serves the OAuth sign-in flow: the authorization endpoint checks every query parameter and
 * either issues a code at once or shows a consent page, the decision endpoint turns that page's
 * answer into a redirect, and the token and revocation endpoints act on form bodies. A browser
 * that passes the client and redirect checks always gets its errors as redirects to the registered
 * URI, while earlier failures get an HTML page. Authorization and decision share the consents_
 * map, guarded by consentMutex_, keyed by a random token that lives from the consent page to the
 * single answer that uses it. Codes and tokens are issued, redeemed and revoked through store_.
 */
#include <set>
#include <sstream>

#include "sandbox/route_support.h"
#include "sandbox/server.h"
#include "sandbox/wire.h"

namespace sandbox {
namespace {

using web::Request;
using web::Response;
using nlohmann::json;

// Builds the redirect back to the registered URI, keeping the given order and percent-encoding
// only the values; keys are written as they are, so callers pass fixed names.
std::string redirectWith(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string url = std::string(kRedirectUri) + "?";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) url += "&";
    url += items[i].first + "=" + percentEncode(items[i].second);
  }
  return url;
}

}  // namespace

void Server::authorize(const Request& req, Response& res) {
  Params params;
  auto parsed = parseQuery(queryOf(req), params);
  // A query that cannot be parsed is answered with a page, since it is not yet known where the
  // browser may be sent.
  if (!parsed.ok) {
    htmlPage(res, 400, "Invalid sign-in request",
             "<h1>Invalid sign-in request</h1><p>" + htmlEscape(parsed.error) + "</p>");
    return;
  }
  // Without a known client and its own redirect URI, nothing may be sent back to the URI given.
  if (param(params, "client_id") != std::optional<std::string>(kClientId)) {
    htmlPage(res, 400, "Unknown client", "<h1>Unknown client</h1><p>The client_id is not registered.</p>");
    return;
  }
  if (param(params, "redirect_uri") != std::optional<std::string>(kRedirectUri)) {
    htmlPage(res, 400, "Invalid redirect URI",
             "<h1>Invalid redirect URI</h1><p>The redirect_uri is not registered for this client.</p>");
    return;
  }
  // Read before any redirected error so that every error from here on echoes state when the client
  // sent one, even an empty one.
  auto state = param(params, "state");
  auto fail = [&](const std::string& error, const std::string& description) {
    std::vector<std::pair<std::string, std::string>> items = {{"error", error}, {"error_description", description}};
    if (state) items.emplace_back("state", *state);
    res.set_redirect(redirectWith(items), 302);
  };
  static const std::set<std::string> known = {
      "response_type", "client_id", "redirect_uri", "scope", "code_challenge", "code_challenge_method", "state"};
  // Any parameter outside the seven known names is refused before the required ones are checked.
  for (const auto& [name, value] : params)
    if (!known.count(name)) return fail("invalid_request", "Unexpected parameter \"" + name + "\".");
  auto responseType = param(params, "response_type");
  if (!responseType) return fail("invalid_request", "response_type is required.");
  if (*responseType != "code") return fail("unsupported_response_type", "Only response_type=code is supported.");
  if (!state || state->empty()) return fail("invalid_request", "state is required.");
  auto scope = param(params, "scope");
  if (!scope || scope->empty()) return fail("invalid_scope", "scope is required.");
  {
    // Words are split on single spaces only, so "media:read  media:write" or a trailing space
    // yields an empty word that is not supported and is refused as invalid_scope.
    static const std::set<std::string> supported = {"media:read", "media:write", "portfolios:read", "portfolios:write"};
    std::size_t start = 0;
    while (true) {
      std::size_t end = scope->find(' ', start);
      std::string word = scope->substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (!supported.count(word)) return fail("invalid_scope", "The scope \"" + word + "\" is not supported.");
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  auto method = param(params, "code_challenge_method");
  if (!method) return fail("invalid_request", "PKCE is required: code_challenge_method must be S256.");
  if (*method != "S256") return fail("invalid_request", "Only the S256 code challenge method is supported.");
  auto challenge = param(params, "code_challenge");
  // Both a missing and a malformed challenge get the same message.
  if (!challenge || !isValidS256Challenge(*challenge))
    return fail("invalid_request", "code_challenge must be 43 base64url characters.");

  PendingCode pending{kClientId, kRedirectUri, *challenge, *scope};
  // With autoApprove the consent page is skipped and the code is issued straight from this
  // request.
  if (options_.autoApprove) {
    std::string code = store_.issueCode(pending, now() + kCodeLifetime);
    res.set_redirect(redirectWith({{"code", code}, {"state", *state}}), 302);
    return;
  }
  std::string consent = randomToken(24);
  {
    // Expired consents are swept only here, whenever a new one is created, so the map holds at
    // most the requests of the last consent lifetime plus this one.
    std::lock_guard lock(consentMutex_);
    const double t = now();
    std::erase_if(consents_, [t](const auto& entry) { return entry.second.expiresAt <= t; });
    consents_[consent] = {pending, *state, t + kConsentLifetime};
  }
  std::string scopes;
  // The page lists the scope words split on any whitespace, each HTML-escaped; the stored scope
  // stays the exact string that was validated above.
  std::istringstream words(*scope);
  for (std::string word; words >> word;) scopes += "<li><code>" + htmlEscape(word) + "</code></li>";
  // The page carries a single-use consent token, so it must not be cached.
  res.set_header("Cache-Control", "no-store");
  htmlPage(res, 200, "Authorize Capture One",
           "<h1>Authorize Capture One</h1>\n<p>The Plinthmark publishing plug-in for Capture One asks to:</p>\n<ul>" +
               scopes +
               "</ul>\n<form method=\"post\" action=\"/oauth/authorize/decision\">\n"
               "<input type=\"hidden\" name=\"consent\" value=\"" +
               htmlEscape(consent) +
               "\">\n<button type=\"submit\" name=\"decision\" value=\"allow\">Allow</button>\n"
               "<button type=\"submit\" name=\"decision\" value=\"deny\">Deny</button>\n</form>");
}

void Server::decide(const Request& req, Response& res) {
  Params params;
  // A wrong content type and an unparseable form get the same page.
  if (!isFormContentType(req.get_header_value("Content-Type")) || !parseForm(req.body, params).ok) {
    htmlPage(res, 400, "Invalid request", "<h1>Invalid request</h1><p>The consent form was not understood.</p>");
    return;
  }
  auto consent = param(params, "consent");
  auto decision = param(params, "decision");
  std::optional<PendingConsent> pending;
  if (consent) {
    std::lock_guard lock(consentMutex_);
    auto it = consents_.find(*consent);
    if (it != consents_.end()) {
      // An expired entry is still erased, and an unknown or expired consent both end in the
      // expired page below.
      if (it->second.expiresAt > now()) pending = it->second;
      consents_.erase(it);  // one answer per request
    }
  }
  if (!pending) {
    htmlPage(res, 400, "Request expired",
             "<h1>This sign-in request has expired</h1><p>Start again from Capture One.</p>");
    return;
  }
  // The consent is already spent here, so an answer other than allow or deny also uses it up. The
  // 303 makes the browser follow the redirect with a GET after this POST.
  if (decision == std::optional<std::string>("allow")) {
    std::string code = store_.issueCode(pending->code, now() + kCodeLifetime);
    res.set_redirect(redirectWith({{"code", code}, {"state", pending->state}}), 303);
  } else if (decision == std::optional<std::string>("deny")) {
    res.set_redirect(
        redirectWith(
            {{"error", "access_denied"}, {"error_description", "The request was denied."}, {"state", pending->state}}),
        303);
  } else {
    htmlPage(res, 400, "Invalid request", "<h1>Invalid request</h1><p>Choose Allow or Deny.</p>");
  }
}

void Server::token(const Request& req, Response& res) {
  Params params;
  if (!isFormContentType(req.get_header_value("Content-Type")))
    return oauthError(res, 400, "invalid_request", "The body must be application/x-www-form-urlencoded.");
  if (auto parsed = parseForm(req.body, params); !parsed.ok)
    return oauthError(res, 400, "invalid_request", parsed.error);
  auto grantType = param(params, "grant_type");
  if (!grantType) return oauthError(res, 400, "invalid_request", "grant_type is required.");

  // Returns the first missing required name, then the first parameter in neither list, or an empty
  // string when the form fits; both lists name grant_type so it is never reported as unexpected.
  auto require = [&](std::initializer_list<const char*> required, std::initializer_list<const char*> optional) {
    for (const char* name : required)
      if (!param(params, name)) return std::string(name) + " is required.";
    for (const auto& [name, value] : params) {
      bool listed = false;
      for (const char* n : required) listed |= name == n;
      for (const char* n : optional) listed |= name == n;
      if (!listed) return "Unexpected parameter \"" + name + "\".";
    }
    return std::string();
  };

  GrantOutcome outcome;
  if (*grantType == "authorization_code") {
    // The authorization_code grant allows no optional parameters at all.
    if (auto problem = require({"grant_type", "code", "redirect_uri", "client_id", "code_verifier"}, {});
        !problem.empty())
      return oauthError(res, 400, "invalid_request", problem);
    if (*param(params, "client_id") != kClientId) return oauthError(res, 400, "invalid_client", "Unknown client.");
    // The values were all checked present by require, so the dereferences hold; the store decides
    // whether code, redirect URI and verifier match.
    outcome = store_.redeemCode(*param(params, "code"), kClientId, *param(params, "redirect_uri"),
                                *param(params, "code_verifier"), now(), options_.accessTtl);
  } else if (*grantType == "refresh_token") {
    if (auto problem = require({"grant_type", "refresh_token", "client_id"}, {"scope"}); !problem.empty())
      return oauthError(res, 400, "invalid_request", problem);
    if (*param(params, "client_id") != kClientId) return oauthError(res, 400, "invalid_client", "Unknown client.");
    // scope is passed as an optional, absent when the client did not send one.
    outcome = store_.rotateRefreshToken(*param(params, "refresh_token"), kClientId, param(params, "scope"), now(),
                                        options_.accessTtl);
  } else {
    return oauthError(res, 400, "unsupported_grant_type", "The grant type is not supported.");
  }
  // A refused grant carries its own OAuth error code and description from the store.
  if (!outcome.grant) return oauthError(res, 400, outcome.error, outcome.description);
  res.set_header("Cache-Control", "no-store");
  res.set_header("Pragma", "no-cache");
  sendJson(res, 200,
           {{"access_token", outcome.grant->accessToken},
            {"token_type", "Bearer"},
            {"expires_in", static_cast<std::int64_t>(options_.accessTtl)},
            {"refresh_token", outcome.grant->refreshToken},
            {"scope", outcome.grant->scope}});
}

void Server::revoke(const Request& req, Response& res) {
  Params params;
  if (!isFormContentType(req.get_header_value("Content-Type")) || !parseForm(req.body, params).ok)
    return oauthError(res, 400, "invalid_request", "The body must be a form with a token.");
  auto token = param(params, "token");
  if (!token) return oauthError(res, 400, "invalid_request", "token is required.");
  // Unknown, expired and already revoked tokens are all answered alike.
  store_.revoke(*token);
  // Sends 200 with no body once a token parameter is present.
  res.status = 200;
}

}  // namespace sandbox
