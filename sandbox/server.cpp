#include "sandbox/server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "sandbox/wire.h"

namespace sandbox {
namespace {

using httplib::Request;
using httplib::Response;
using nlohmann::json;

// httplib would parse a multipart body itself, leniently; the upload handler parses the raw bytes.
constexpr const char* kStashedContentType = "X-Sandbox-Original-Content-Type";
// Forms, JSON and admin scripts are small; only an upload may be large.
constexpr std::uint64_t kMaxRequestBody = 1024 * 1024;
// The store needs a key for every item; one that no header can carry never replays anything.
constexpr std::string_view kNoKeyPrefix = "\n";
constexpr std::size_t kMaxIdempotencyKey = 255;

void sendJson(Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void apiError(Response& res, int status, const std::string& error, const std::string& description,
              const std::string& code = {}) {
  json body = {{"error", error}, {"error_description", description}};
  if (!code.empty()) body["code"] = code;
  sendJson(res, status, body);
}

void oauthError(Response& res, int status, const std::string& error, const std::string& description) {
  res.set_header("Cache-Control", "no-store");
  sendJson(res, status, {{"error", error}, {"error_description", description}});
}

void htmlPage(Response& res, int status, const std::string& title, const std::string& bodyHtml) {
  res.status = status;
  res.set_header("Content-Security-Policy", "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("X-Frame-Options", "DENY");
  res.set_content("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + htmlEscape(title) +
                      " — Plinthmark sandbox</title></head>\n"
                      "<body style=\"font-family:system-ui,sans-serif;max-width:60rem;margin:3rem auto;padding:0 "
                      "1.5rem;color:#18181b;\">\n" +
                      bodyHtml + "\n</body></html>\n",
                  "text/html; charset=utf-8");
}

std::optional<std::string> bearerToken(const Request& req) {
  if (!req.has_header("Authorization")) return std::nullopt;
  std::string value = req.get_header_value("Authorization");
  if (value.size() < 8) return std::nullopt;
  std::string scheme = value.substr(0, 7);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "bearer ") return std::nullopt;
  std::string token = value.substr(7);
  if (token.empty() || token.find_first_of(" \t") != std::string::npos) return std::nullopt;
  return token;
}

bool isFormContentType(const std::string& type) {
  constexpr std::string_view kForm = "application/x-www-form-urlencoded";
  return type.compare(0, kForm.size(), kForm) == 0 && (type.size() == kForm.size() || type[kForm.size()] == ';');
}

bool isLoopback(const std::string& addr) {
  return addr == "::1" || addr.rfind("127.", 0) == 0 || addr.rfind("::ffff:127.", 0) == 0;
}

std::string queryOf(const Request& req) {
  auto q = req.target.find('?');
  return q == std::string::npos ? std::string() : req.target.substr(q + 1);
}

// Parameter values worth seeing in a log line; every other value is replaced.
const std::set<std::string>& loggableParams() {
  static const std::set<std::string> names = {"response_type",         "client_id", "redirect_uri", "scope",
                                              "code_challenge_method", "error"};
  return names;
}

std::string redactedTarget(const Request& req) {
  std::string query = queryOf(req);
  if (query.empty()) return req.path;
  std::string out = req.path + "?";
  std::size_t start = 0;
  bool first = true;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    std::string pair = query.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::size_t eq = pair.find('=');
    std::string name = pair.substr(0, eq);
    if (!first) out += "&";
    first = false;
    out += loggableParams().count(name) ? pair : name + "=[REDACTED]";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

json portfolioJson(const Portfolio& p) {
  json j = {
      {"id", p.id}, {"name", p.name ? json(*p.name) : json(nullptr)}, {"slug", p.slug ? json(*p.slug) : json(nullptr)}};
  if (p.confidential) j["confidential"] = *p.confidential;
  return j;
}

std::string redirectWith(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string url = std::string(kRedirectUri) + "?";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) url += "&";
    url += items[i].first + "=" + percentEncode(items[i].second);
  }
  return url;
}

}  // namespace

// Reads a request body once, in pieces, never past the upload limit, and always to its end when
// it can, so that the connection stays usable for the client's next request.
class Server::RequestBody {
 public:
  explicit RequestBody(const httplib::ContentReader& reader) : reader_(reader) {}

  // Hands each piece to `consume` until it returns false; true when the whole body arrived.
  bool read(const std::function<bool(std::string_view)>& consume) {
    started_ = true;
    bool wanted = true;
    std::uint64_t total = 0;
    complete_ = reader_([&](const char* data, std::size_t size) {
      total += size;
      if (total > kMaxUploadBody) {
        overflowed_ = true;
        return false;
      }
      if (wanted) wanted = consume(std::string_view(data, size));
      return true;
    });
    return complete_;
  }
  bool overflowed() const { return overflowed_; }

  // Reads about `bytes` of the body and leaves the rest unread.
  void readUpTo(std::uint64_t bytes) {
    started_ = true;
    std::uint64_t total = 0;
    reader_([&](const char*, std::size_t size) { return (total += size) < bytes; });
  }

  // Drops what was not read; a body that cannot be read to its end ends the connection.
  void finish() {
    if (!started_) read([](std::string_view) { return false; });
    if (!complete_) HttpServer::current().closeAfterResponse();
  }

 private:
  const httplib::ContentReader& reader_;
  bool started_ = false, complete_ = false, overflowed_ = false;
};

namespace {

// Says in the answer, and to the connection, that nothing more is read from this client.
void endConnection(const Request& req) {
  auto& headers = const_cast<Request&>(req).headers;
  headers.erase("Connection");
  headers.emplace("Connection", "close");
  HttpServer::current().closeAfterResponse();
}

bool isUpload(const Request& req) { return req.method == "POST" && req.path == "/api/v1/media"; }

}  // namespace

Server::Server(ServerOptions options) : options_(std::move(options)), store_(options_.dataDir) {
  store_.removeStagedFiles();
  http_.set_expect_100_continue_handler([this](const Request& req, Response& res) {
    // Refused before the client sends the body it asked leave to send.
    return screen(req, res) ? 100 : res.status;
  });
  http_.set_pre_routing_handler([this](const Request& req, Response& res) {
    if (req.path.rfind("/__admin/", 0) != 0) counters_.count(req.method + " " + req.path);
    if (!screen(req, res)) return httplib::Server::HandlerResponse::Handled;
    if (isUpload(req)) {
      // The request is not const where httplib owns it; renaming the header keeps the body raw.
      auto& headers = const_cast<Request&>(req).headers;
      headers.erase(kStashedContentType);
      auto it = headers.find("Content-Type");
      if (it != headers.end()) {
        std::string value = it->second;
        headers.erase(it);
        headers.emplace(kStashedContentType, value);
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  http_.set_logger([this](const Request& req, const Response& res) { logRequest(req, res); });
  http_.set_exception_handler([](const Request&, Response& res, std::exception_ptr ep) {
    std::string what = "unknown";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    std::fprintf(stderr, "plinthmark-sandbox: internal error: %s\n", what.c_str());
    apiError(res, 500, "server_error", "The sandbox failed to handle the request.", "internal_error");
  });

  route("GET", "/oauth/authorize", [this](const Request& q, Response& r) { authorize(q, r); });
  route("POST", "/oauth/authorize/decision", [this](const Request& q, Response& r) { decide(q, r); });
  route("POST", "/api/oauth/token", [this](const Request& q, Response& r) { token(q, r); });
  route("POST", "/api/oauth/revoke", [this](const Request& q, Response& r) { revoke(q, r); });
  route("GET", "/api/v1/portfolios", [this](const Request& q, Response& r) { listPortfolios(q, r); });
  http_.Post("/api/v1/media", [this](const Request& req, Response& res, const httplib::ContentReader& reader) {
    RequestBody body(reader);
    // A reset scripted for an upload comes when about half of its body has arrived.
    auto readHalf = [&] { body.readUpTo(req.get_header_value<std::uint64_t>("Content-Length") / 2); };
    auto handle = [&](const Request& q, Response& r) { uploadMedia(q, r, body); };
    dispatch(req, res, handle, readHalf);
    body.finish();
  });
  route("GET", "/", [this](const Request& q, Response& r) { index(q, r); });
  route("GET", R"(/dashboard/portfolio/([^/]+))", [this](const Request& q, Response& r) { dashboard(q, r); });
  route("GET", R"(/media/(med_[0-9a-f]{20})\.jpg)", [this](const Request& q, Response& r) { mediaFile(q, r); });

  http_.Post("/__admin/faults", [this](const Request& q, Response& r) { adminFaults(q, r); });
  http_.Delete("/__admin/faults", [this](const Request& q, Response& r) {
    if (!requireAdmin(q, r)) return;
    faults_.clear();
    sendJson(r, 200, json::object());
  });
  http_.Get("/__admin/counters", [this](const Request& q, Response& r) { adminCounters(q, r); });
  http_.Post("/__admin/reset-counters", [this](const Request& q, Response& r) { adminResetCounters(q, r); });
  http_.Get("/__admin/media", [this](const Request& q, Response& r) { adminMedia(q, r); });
  http_.Post("/__admin/clock", [this](const Request& q, Response& r) { adminClock(q, r); });
}

int Server::bind() { return http_.bindTo(options_.bind, options_.port); }

bool Server::serve() { return http_.listen_after_bind(); }

void Server::stop() { http_.stopServing(); }

double Server::now() const {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count() + clockOffset_.load();
}

void Server::route(const char* method, const std::string& pattern, Handler handler) {
  auto wrapped = [this, handler = std::move(handler)](const Request& req, Response& res) {
    dispatch(req, res, handler);
  };
  if (std::string_view(method) == "GET")
    http_.Get(pattern, wrapped);
  else
    http_.Post(pattern, wrapped);
}

bool Server::screen(const Request& req, Response& res) {
  HeadCheck head = checkRequestHead(HttpServer::current().head());
  if (head.status != 0) {
    endConnection(req);
    apiError(res, head.status, "invalid_request", head.error,
             head.status == 501 ? "not_implemented" : "malformed_request");
    return false;
  }
  const std::uint64_t limit = isUpload(req) ? kMaxUploadBody : kMaxRequestBody;
  if (head.contentLength && *head.contentLength > limit) {
    endConnection(req);
    payloadTooLarge(res, isUpload(req));
    return false;
  }
  // The library would read a body without a length until the client closes; such a request has none.
  if (!head.contentLength && !head.chunked) const_cast<Request&>(req).headers.emplace("Content-Length", "0");
  // A chunked body tells its length only as it goes: the bytes on the wire are bounded instead, with
  // room for the chunks' own framing, and an upload's own count stops it first with a 413.
  if (head.chunked) HttpServer::current().limitBody(2 * limit);
  return true;
}

void Server::payloadTooLarge(Response& res, bool upload) {
  res.set_header("Connection", "close");
  HttpServer::current().closeAfterResponse();
  if (upload && options_.no413Body) {
    res.status = 413;
  } else if (upload) {
    apiError(res, 413, "payload_too_large", "File exceeds max image size of 50 MB.", "PAYLOAD_TOO_LARGE");
  } else {
    apiError(res, 413, "payload_too_large", "The request body is too large.", "PAYLOAD_TOO_LARGE");
  }
}

void Server::dispatch(const Request& req, Response& res, const Handler& handler,
                      const std::function<void()>& readHalf) {
  auto fault = faults_.take(req.path);
  if (!fault) {
    handler(req, res);
    return;
  }
  if (fault->delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault->delayMs));
  if (fault->resetMidRequest) {
    if (readHalf) readHalf();
    HttpServer::current().reset();
    return;
  }
  if (fault->expireAccessToken) {
    if (auto token = bearerToken(req)) store_.expireAccessToken(*token, now());
    res.set_header("WWW-Authenticate", "Bearer error=\"invalid_token\"");
    apiError(res, 401, "invalid_token", "The access token has expired.");
  } else if (fault->status != 0) {
    res.status = fault->status;
    res.set_content(fault->body, fault->contentType);
  } else {
    handler(req, res);
  }
  if (fault->cutMidBody) {
    // Promise the whole body, send half of it, then drop the connection.
    std::string full = std::move(res.body);
    std::string type = res.get_header_value("Content-Type");
    res.headers.erase("Content-Type");
    res.body.clear();
    std::size_t promised = std::max<std::size_t>(full.size(), 1);
    std::size_t sent = full.size() / 2;
    res.set_content_provider(promised, type.empty() ? "application/octet-stream" : type,
                             [full = std::move(full), sent](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset == 0 && sent > 0) sink.write(full.data(), sent);
                               return false;
                             });
  }
}

void Server::logRequest(const Request& req, const Response& res) {
  std::string line = "plinthmark-sandbox: " + req.remote_addr + " \"" + req.method + " " + redactedTarget(req) + "\" " +
                     std::to_string(res.status) + "\n";
  std::fputs(line.c_str(), stderr);
}

// ---- OAuth ----

void Server::authorize(const Request& req, Response& res) {
  Params params;
  auto parsed = parseQuery(queryOf(req), params);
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
  auto state = param(params, "state");
  auto fail = [&](const std::string& error, const std::string& description) {
    std::vector<std::pair<std::string, std::string>> items = {{"error", error}, {"error_description", description}};
    if (state) items.emplace_back("state", *state);
    res.set_redirect(redirectWith(items), 302);
  };
  static const std::set<std::string> known = {
      "response_type", "client_id", "redirect_uri", "scope", "code_challenge", "code_challenge_method", "state"};
  for (const auto& [name, value] : params)
    if (!known.count(name)) return fail("invalid_request", "Unexpected parameter \"" + name + "\".");
  auto responseType = param(params, "response_type");
  if (!responseType) return fail("invalid_request", "response_type is required.");
  if (*responseType != "code") return fail("unsupported_response_type", "Only response_type=code is supported.");
  if (!state || state->empty()) return fail("invalid_request", "state is required.");
  auto scope = param(params, "scope");
  if (!scope || scope->empty()) return fail("invalid_scope", "scope is required.");
  {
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
  if (!challenge || !isValidS256Challenge(*challenge))
    return fail("invalid_request", "code_challenge must be 43 base64url characters.");

  PendingCode pending{kClientId, kRedirectUri, *challenge, *scope};
  if (options_.autoApprove) {
    std::string code = store_.issueCode(pending, now() + kCodeLifetime);
    res.set_redirect(redirectWith({{"code", code}, {"state", *state}}), 302);
    return;
  }
  std::string consent = randomToken(24);
  {
    std::lock_guard lock(consentMutex_);
    const double t = now();
    std::erase_if(consents_, [t](const auto& entry) { return entry.second.expiresAt <= t; });
    consents_[consent] = {pending, *state, t + kConsentLifetime};
  }
  std::string scopes;
  std::istringstream words(*scope);
  for (std::string word; words >> word;) scopes += "<li><code>" + htmlEscape(word) + "</code></li>";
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
      if (it->second.expiresAt > now()) pending = it->second;
      consents_.erase(it);  // one answer per request
    }
  }
  if (!pending) {
    htmlPage(res, 400, "Request expired",
             "<h1>This sign-in request has expired</h1><p>Start again from Capture One.</p>");
    return;
  }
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
    if (auto problem = require({"grant_type", "code", "redirect_uri", "client_id", "code_verifier"}, {});
        !problem.empty())
      return oauthError(res, 400, "invalid_request", problem);
    if (*param(params, "client_id") != kClientId) return oauthError(res, 400, "invalid_client", "Unknown client.");
    outcome = store_.redeemCode(*param(params, "code"), kClientId, *param(params, "redirect_uri"),
                                *param(params, "code_verifier"), now(), options_.accessTtl);
  } else if (*grantType == "refresh_token") {
    if (auto problem = require({"grant_type", "refresh_token", "client_id"}, {"scope"}); !problem.empty())
      return oauthError(res, 400, "invalid_request", problem);
    if (*param(params, "client_id") != kClientId) return oauthError(res, 400, "invalid_client", "Unknown client.");
    outcome = store_.rotateRefreshToken(*param(params, "refresh_token"), kClientId, param(params, "scope"), now(),
                                        options_.accessTtl);
  } else {
    return oauthError(res, 400, "unsupported_grant_type", "The grant type is not supported.");
  }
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
  res.status = 200;
}

// ---- API ----

std::optional<Bearer> Server::requireBearer(const Request& req, Response& res, const char* scope) {
  auto token = bearerToken(req);
  std::optional<Bearer> bearer;
  if (token) bearer = store_.authenticate(*token, now());
  if (!bearer) {
    res.set_header("WWW-Authenticate", "Bearer error=\"invalid_token\"");
    apiError(res, 401, "invalid_token", "The access token is missing, invalid or expired.");
    return std::nullopt;
  }
  std::istringstream words(bearer->scope);
  for (std::string word; words >> word;)
    if (word == scope) return bearer;
  res.set_header("WWW-Authenticate", std::string("Bearer error=\"insufficient_scope\", scope=\"") + scope + "\"");
  apiError(res, 403, "insufficient_scope", std::string("The token lacks the scope ") + scope + ".",
           "insufficient_scope");
  return std::nullopt;
}

void Server::listPortfolios(const Request& req, Response& res) {
  if (!requireBearer(req, res, "portfolios:read")) return;
  json list = json::array();
  for (const auto& p : store_.portfolios()) list.push_back(portfolioJson(p));
  sendJson(res, 200, {{"portfolios", list}});
}

void Server::uploadMedia(const Request& req, Response& res, RequestBody& body) {
  if (!requireBearer(req, res, "media:write")) return;
  const bool strict = options_.uploadCheck == UploadCheck::strict;
  const bool hasKey = req.has_header("Idempotency-Key");
  const std::string key = req.get_header_value("Idempotency-Key");
  if (strict && !hasKey)
    return apiError(res, 400, "invalid_request", "The Idempotency-Key header is required.", "idempotency_key_missing");
  if (hasKey && (key.empty() || key.size() > kMaxIdempotencyKey || !isValidUtf8(key)))
    return apiError(res, 400, "invalid_request",
                    "Idempotency-Key must be 1 to " + std::to_string(kMaxIdempotencyKey) + " bytes of UTF-8.",
                    "invalid_idempotency_key");

  // Staged beside the media, so that keeping it is a rename; removed on every other path.
  MediaUploadReader upload(req.get_header_value(kStashedContentType), options_.uploadCheck,
                           store_.mediaDir() / (".staging-" + randomHex(12)));
  if (upload.status() == MediaUploadReader::Status::reading) {
    const bool whole = body.read([&](std::string_view bytes) { return upload.feed(bytes); });
    if (body.overflowed()) return payloadTooLarge(res, true);
    if (!whole)
      return apiError(res, 400, "invalid_request", "The upload ended before its body did.", "invalid_multipart");
    upload.finish();
  }
  switch (upload.status()) {
    case MediaUploadReader::Status::ok:
      break;
    case MediaUploadReader::Status::tooLarge:
      return payloadTooLarge(res, true);
    case MediaUploadReader::Status::storageFailed:
      return apiError(res, 503, "server_error", "The sandbox could not store the file.", "storage_unavailable");
    default:
      return apiError(res, 400, "invalid_request", upload.error(), "invalid_multipart");
  }
  const MediaUpload& media = upload.upload();
  if (strict)
    if (auto problem = checkIdempotencyKey(key, media.sha256))
      return apiError(res, 400, "invalid_request", *problem, "invalid_idempotency_key");

  auto file = upload.takeFile();
  auto outcome =
      store_.createMedia(hasKey ? key : std::string(kNoKeyPrefix) + randomHex(16), media.portfolioId, media.title,
                         media.filename, static_cast<std::int64_t>(media.fileSize), media.sha256, file->path(), now());
  file->keep();  // moved into the media or removed by the store
  if (!outcome.created) res.set_header("Idempotent-Replayed", "true");
  res.status = outcome.created ? 201 : 200;
  res.set_content(outcome.reply, "application/json");
}

// ---- Dashboard ----

void Server::index(const Request&, Response& res) {
  std::string items;
  for (const auto& p : store_.portfolios()) {
    std::string label = p.name ? *p.name : p.slug ? *p.slug : p.id;
    items += "<li><a href=\"/dashboard/portfolio/" + htmlEscape(percentEncode(p.id)) + "\">" + htmlEscape(label) +
             "</a></li>\n";
  }
  htmlPage(res, 200, "Portfolios", "<h1>Portfolios</h1>\n<ul>\n" + items + "</ul>");
}

void Server::dashboard(const Request& req, Response& res) {
  const std::string id = req.matches[1];
  auto portfolio = store_.portfolio(id);
  if (!portfolio) {
    htmlPage(res, 404, "Portfolio not found",
             "<h1>Portfolio not found</h1><p>No portfolio has the identifier <code>" + htmlEscape(id) + "</code>.</p>");
    return;
  }
  std::string heading = portfolio->name ? *portfolio->name : portfolio->slug ? *portfolio->slug : portfolio->id;
  std::string html = "<p><a href=\"/\">Portfolios</a></p>\n<h1>" + htmlEscape(heading) + "</h1>\n";
  if (portfolio->confidential.value_or(false)) html += "<p><strong>Confidential</strong></p>\n";
  auto items = store_.mediaOfPortfolio(id);
  if (items.empty()) html += "<p>No photos yet.</p>\n";
  html += "<div style=\"display:flex;flex-wrap:wrap;gap:1rem;\">\n";
  for (const auto& m : items) {
    std::string caption = m.title ? *m.title : m.filename;
    html += "<figure style=\"margin:0;width:240px;\"><img src=\"/media/" + htmlEscape(m.id) + ".jpg\" alt=\"" +
            htmlEscape(caption) + "\" style=\"max-width:240px;max-height:240px;object-fit:contain;\"><figcaption>" +
            htmlEscape(caption) + "</figcaption></figure>\n";
  }
  html += "</div>";
  htmlPage(res, 200, heading, html);
}

void Server::mediaFile(const Request& req, Response& res) {
  auto record = store_.mediaById(req.matches[1].str());
  std::ifstream in(store_.mediaDir() / (req.matches[1].str() + ".jpg"), std::ios::binary);
  if (!record || !in) {
    res.status = 404;
    res.set_content("Not found\n", "text/plain");
    return;
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(std::move(bytes), "image/jpeg");
}

// ---- Admin ----

bool Server::requireAdmin(const Request& req, Response& res) {
  if (!isLoopback(req.remote_addr)) {
    apiError(res, 403, "forbidden", "Admin endpoints answer on loopback only.");
    return false;
  }
  auto token = bearerToken(req);
  if (!token || !constantTimeEquals(*token, options_.adminToken)) {
    apiError(res, 401, "invalid_token", "The admin token is missing or wrong.");
    return false;
  }
  return true;
}

void Server::adminFaults(const Request& req, Response& res) {
  if (!requireAdmin(req, res)) return;
  json in = json::parse(req.body, nullptr, false);
  if (!in.is_object()) return apiError(res, 400, "invalid_request", "The body must be a JSON object.");
  Fault fault;
  static const std::set<std::string> known = {"path",
                                              "count",
                                              "status",
                                              "body",
                                              "content_type",
                                              "delay_ms",
                                              "cut_mid_body",
                                              "expire_access_token",
                                              "reset_mid_request"};
  for (const auto& [name, value] : in.items())
    if (!known.count(name)) return apiError(res, 400, "invalid_request", "Unknown member \"" + name + "\".");
  auto get = [&](const char* name, auto& out, auto check) {
    if (!in.contains(name) || in[name].is_null()) return true;
    try {
      auto value = in[name].get<std::decay_t<decltype(out)>>();
      if (!check(value)) return false;
      out = value;
      return true;
    } catch (const json::exception&) {
      return false;
    }
  };
  auto any = [](const auto&) { return true; };
  bool ok =
      in.contains("path") && in["path"].is_string() &&
      get("path", fault.path, [](const std::string& p) { return !p.empty() && p[0] == '/'; }) &&
      get("count", fault.count, [](int c) { return c >= 1; }) &&
      get("status", fault.status, [](int s) { return s == 0 || (s >= 100 && s <= 599); }) &&
      (!in.contains("body") || in["body"].is_string()) && get("body", fault.body, any) &&
      (!in.contains("content_type") || in["content_type"].is_string()) && get("content_type", fault.contentType, any) &&
      get("delay_ms", fault.delayMs, [](int d) { return d >= 0 && d <= 600000; }) &&
      (!in.contains("cut_mid_body") || in["cut_mid_body"].is_boolean()) && get("cut_mid_body", fault.cutMidBody, any) &&
      (!in.contains("expire_access_token") || in["expire_access_token"].is_boolean()) &&
      get("expire_access_token", fault.expireAccessToken, any) &&
      (!in.contains("reset_mid_request") || in["reset_mid_request"].is_boolean()) &&
      get("reset_mid_request", fault.resetMidRequest, any);
  if (!ok) return apiError(res, 400, "invalid_request", "A member of the fault script has a wrong type or value.");
  int count = fault.count;
  faults_.add(std::move(fault));
  sendJson(res, 200, {{"scheduled", count}});
}

void Server::adminCounters(const Request& req, Response& res) {
  if (!requireAdmin(req, res)) return;
  json out = json::object();
  for (const auto& [key, count] : counters_.snapshot()) out[key] = count;
  sendJson(res, 200, out);
}

void Server::adminResetCounters(const Request& req, Response& res) {
  if (!requireAdmin(req, res)) return;
  counters_.reset();
  sendJson(res, 200, json::object());
}

void Server::adminMedia(const Request& req, Response& res) {
  if (!requireAdmin(req, res)) return;
  json out = json::array();
  for (const auto& m : store_.media()) {
    out.push_back(
        {{"id", m.id},
         {"portfolio_id", m.portfolioId},
         {"attached", m.attached},
         {"portfolio_media_id", m.portfolioMediaId ? json(*m.portfolioMediaId) : json(nullptr)},
         {"title", m.title ? json(*m.title) : json(nullptr)},
         {"filename", m.filename},
         {"size", m.size},
         {"sha256", m.sha256},
         {"idempotency_key", m.idempotencyKey.rfind(kNoKeyPrefix, 0) == 0 ? json(nullptr) : json(m.idempotencyKey)}});
  }
  sendJson(res, 200, out);
}

void Server::adminClock(const Request& req, Response& res) {
  if (!requireAdmin(req, res)) return;
  json in = json::parse(req.body, nullptr, false);
  if (!in.is_object() || !in.contains("advance_seconds") || !in["advance_seconds"].is_number())
    return apiError(res, 400, "invalid_request", "advance_seconds (a number) is required.");
  double delta = in["advance_seconds"].get<double>();
  double current = clockOffset_.load();
  while (!clockOffset_.compare_exchange_weak(current, current + delta)) {
  }
  sendJson(res, 200, {{"now", now()}});
}

}  // namespace sandbox
