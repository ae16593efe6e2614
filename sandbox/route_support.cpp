/*
 * Holds the responses the server's routes share (JSON, OAuth errors and HTML pages with fixed
 * protective headers) and the request readers for bearer tokens, form content types and query
 * strings. None of them keep state.
 */
#include "sandbox/route_support.h"

#include <cctype>

#include "sandbox/wire.h"

namespace sandbox {

using web::Request;
using web::Response;
using nlohmann::json;

void sendJson(Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void apiError(Response& res, int status, const std::string& error, const std::string& description,
              const std::string& code) {
  json body = {{"error", error}, {"error_description", description}};
  // The code field is left out of the JSON when empty, which is the default.
  if (!code.empty()) body["code"] = code;
  sendJson(res, status, body);
}

void oauthError(Response& res, int status, const std::string& error, const std::string& description) {
  // OAuth error bodies are never cached.
  res.set_header("Cache-Control", "no-store");
  sendJson(res, status, {{"error", error}, {"error_description", description}});
}

// Only the title is escaped here; bodyHtml is inserted as given, so callers must escape whatever
// they put into it.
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
  // Seven characters of scheme plus at least one of token. The scheme is matched
  // case-insensitively with exactly one space after it, so "Bearer  abc" leaves " abc", which the
  // whitespace check refuses.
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
  // Case-sensitive prefix match that must end the string or be followed by ';':
  // "application/x-www-form-urlencoded; charset=utf-8" passes,
  // "application/x-www-form-urlencodedx" does not.
  return type.compare(0, kForm.size(), kForm) == 0 && (type.size() == kForm.size() || type[kForm.size()] == ';');
}

std::string queryOf(const Request& req) {
  auto q = req.target.find('?');
  // Everything after the first '?', still percent-encoded, or empty when there is none.
  return q == std::string::npos ? std::string() : req.target.substr(q + 1);
}

}  // namespace sandbox
