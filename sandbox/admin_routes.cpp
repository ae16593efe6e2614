/*
 * Serves the admin endpoints: scheduling and clearing scripted faults, reading and resetting
 * request counters, listing stored media, moving the server's clock offset forward, and reporting
 * TLS handshake counts. Every handler first calls requireAdmin, which writes the error response
 * itself, so a false result means the handler must return at once. Fault scripts go into faults_.
 * Counter, clock and handshake state is shared with the request-serving paths, which read it while
 * admin calls change it.
 */
#include <set>

#include "sandbox/route_support.h"
#include "sandbox/server.h"
#include "sandbox/wire.h"

namespace sandbox {
namespace {

using web::Request;
using web::Response;
using nlohmann::json;

bool isLoopback(const std::string& addr) {
  return addr == "::1" || addr.rfind("127.", 0) == 0 || addr.rfind("::ffff:127.", 0) == 0;
}

}  // namespace

// The address is checked before the token, so a caller that is not on loopback gets 403 even with
// the right token.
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
  // Parsing with exceptions off turns malformed JSON into a discarded value, which is not an
  // object and so falls into the 400 below.
  json in = json::parse(req.body, nullptr, false);
  if (!in.is_object()) return apiError(res, 400, "invalid_request", "The body must be a JSON object.");
  Fault fault;
  static const std::set<std::string> known = {"path",
                                              "count",
                                              "status",
                                              "body",
                                              "content_type",
                                              "location",
                                              "delay_ms",
                                              "cut_mid_body",
                                              "expire_access_token",
                                              "reset_mid_request"};
  // Any unknown member rejects the whole script before a single field is read.
  for (const auto& [name, value] : in.items())
    if (!known.count(name)) return apiError(res, 400, "invalid_request", "Unknown member \"" + name + "\".");
  // Leaves `out` at its default when the member is absent or null. A value of the wrong type
  // throws json::exception and yields false, as does a value that fails `check`; `out` is assigned
  // only on success.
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
  // The && chain stops at the first failure. `path` must be present and start with '/'. For
  // example, {"path":"/x","count":0} fails the count check and gets 400. A status of 0 is allowed
  // beside 100 to 599, and delay_ms is capped at 600000 ms.
  bool ok =
      in.contains("path") && in["path"].is_string() &&
      get("path", fault.path, [](const std::string& p) { return !p.empty() && p[0] == '/'; }) &&
      get("count", fault.count, [](int c) { return c >= 1; }) &&
      get("status", fault.status, [](int s) { return s == 0 || (s >= 100 && s <= 599); }) &&
      (!in.contains("body") || in["body"].is_string()) && get("body", fault.body, any) &&
      (!in.contains("content_type") || in["content_type"].is_string()) && get("content_type", fault.contentType, any) &&
      (!in.contains("location") || in["location"].is_string()) && get("location", fault.location, any) &&
      get("delay_ms", fault.delayMs, [](int d) { return d >= 0 && d <= 600000; }) &&
      (!in.contains("cut_mid_body") || in["cut_mid_body"].is_boolean()) && get("cut_mid_body", fault.cutMidBody, any) &&
      (!in.contains("expire_access_token") || in["expire_access_token"].is_boolean()) &&
      get("expire_access_token", fault.expireAccessToken, any) &&
      (!in.contains("reset_mid_request") || in["reset_mid_request"].is_boolean()) &&
      get("reset_mid_request", fault.resetMidRequest, any);
  if (!ok) return apiError(res, 400, "invalid_request", "A member of the fault script has a wrong type or value.");
  // Read before the move, since `fault` is moved into the book.
  int count = fault.count;
  faults_.add(std::move(fault));
  sendJson(res, 200, {{"scheduled", count}});
}

void Server::adminClearFaults(const Request& req, Response& res) {
  if (!requireAdmin(req, res)) return;
  faults_.clear();
  sendJson(res, 200, json::object());
}

void Server::adminCounters(const Request& req, Response& res) {
  if (!requireAdmin(req, res)) return;
  json out = json::object();
  for (const auto& [key, count] : counters_.snapshot()) out[key] = count;
  sendJson(res, 200, out);
}

void Server::adminResetCounters(const Request& req, Response& res) {
  if (!requireAdmin(req, res)) return;
  // Handshake tallies are reset together with the request counters, so both start from zero.
  counters_.reset();
  http_.resetHandshakes();
  sendJson(res, 200, json::object());
}

void Server::adminMedia(const Request& req, Response& res) {
  if (!requireAdmin(req, res)) return;
  json out = json::array();
  for (const auto& m : store_.media()) {
    // Uploads sent without an Idempotency-Key are stored under a key made from kNoKeyPrefix, and
    // such keys are shown as null.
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
  // On failure, compare_exchange_weak reloads `current`, so concurrent advances add up. For
  // example, an offset of 10 with two calls of 5 ends at 20. Nothing rejects a negative advance.
  double current = clockOffset_.load();
  while (!clockOffset_.compare_exchange_weak(current, current + delta)) {
  }
  // now() is read after the offset has changed.
  sendJson(res, 200, {{"now", now()}});
}

void Server::adminTls(const Request& req, Response& res) {
  if (!requireAdmin(req, res)) return;
  const auto handshakes = http_.handshakes();
  sendJson(res, 200,
           {{"tls", tls_}, {"full_handshakes", handshakes.full}, {"resumed_handshakes", handshakes.resumed}});
}

}  // namespace sandbox
