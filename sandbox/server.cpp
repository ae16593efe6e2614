/*
 * Assembles the sandbox HTTP server: connection limits, hooks that screen, refuse, log and report
 * failures, and the route table. Routes registered through route() pass through dispatch, which
 * applies any scripted fault for the path before or instead of the real handler; the upload and
 * admin routes are registered directly. Staged files are cleared when the server is built, bind()
 * must come before serve(), which blocks until stop(). Requests share store_, faults_, counters_
 * and clockOffset_ across worker threads.
 */
#include "sandbox/server.h"

#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include "common/clock.h"
#include "sandbox/route_support.h"
#include "sandbox/wire.h"

namespace sandbox {
namespace {

using web::Request;
using web::Response;

// Forms, JSON and admin scripts are small; only an upload may be large.
constexpr std::uint64_t kMaxRequestBody = 1024 * 1024;

// Parameter values worth seeing in a log line; every other value is replaced.
const std::set<std::string>& loggableParams() {
  // Only these names keep their values in logs, so codes, states, challenges and tokens never
  // reach them.
  static const std::set<std::string> names = {"response_type",         "client_id", "redirect_uri", "scope",
                                              "code_challenge_method", "error"};
  return names;
}

// Rewrites the query pair by pair: "/oauth/authorize?client_id=x&state=abc" logs as
// "/oauth/authorize?client_id=x&state=[REDACTED]". A pair with no '=' is taken whole as the name,
// and an empty trailing pair logs as "=[REDACTED]".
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

bool isUpload(const Request& req) { return req.method == "POST" && req.path == "/api/v1/media"; }

}  // namespace

web::Limits Server::limits() {
  web::Limits limits;
  limits.read = std::chrono::milliseconds(30000);
  limits.write = std::chrono::milliseconds(30000);
  limits.linger = std::chrono::milliseconds(2000);
  limits.maxHead = 64 * 1024;
  // Every client is the same to the sandbox: the budget only keeps it within its descriptors.
  limits.budget = 512;
  // Routes may wait on a scripted delay; enough of them that clients side by side rarely queue.
  limits.workers = 32;
  limits.bodyLimit = kMaxRequestBody;
  return limits;
}

Server::Server(ServerOptions options) : options_(std::move(options)), store_(options_.dataDir), http_(limits()) {
  // Runs before the server can accept requests, so no upload can be staged meanwhile.
  store_.removeStagedFiles();
  if (options_.tls) {
    http_.useTls(serverContext(*options_.tls).get());
    tls_ = true;
  }
  http_.screen = [this](const Request& req, Response& res) {
    // Every request except admin ones is counted by method and path before screening, so refused
    // requests count too.
    if (req.path.rfind("/__admin/", 0) != 0) counters_.count(req.method + " " + req.path);
    return screen(req, res);
  };
  http_.refuse = [this](Response& res, int status, const std::string& why) { refuse(res, status, why); };
  http_.log = [this](const Request& req, const Response& res) { logRequest(req, res); };
  http_.failed = [](const Request&, Response& res, std::exception_ptr ep) {
    std::string what = "unknown";
    // Rethrown only to read its message; an exception not derived from std::exception is reported
    // as "unknown".
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    std::fprintf(stderr, "plinthmark-sandbox: internal error: %s\n", what.c_str());
    apiError(res, 500, "server_error", "The sandbox failed to handle the request.", "internal_error");
  };
  http_.tlsFailed = [](const std::string& client, const std::string& why) {
    std::fprintf(stderr, "plinthmark-sandbox: %s TLS handshake failed: %s\n", client.c_str(), why.c_str());
  };

  auto& routes = http_.routes();
  route("GET", "/oauth/authorize", [this](const Request& q, Response& r) { authorize(q, r); });
  route("POST", "/oauth/authorize/decision", [this](const Request& q, Response& r) { decide(q, r); });
  route("POST", "/api/oauth/token", [this](const Request& q, Response& r) { token(q, r); });
  route("POST", "/api/oauth/revoke", [this](const Request& q, Response& r) { revoke(q, r); });
  route("GET", "/api/v1/portfolios", [this](const Request& q, Response& r) { listPortfolios(q, r); });
  // A byte past the limit reaches the upload's own count, which answers with the service's 413.
  routes.Post("/api/v1/media",
              web::ReadingHandler([this](const Request& req, Response& res, const web::ContentReader& reader) {
                receiveUpload(req, res, reader);
              }),
              kMaxUploadBody);
  route("GET", "/", [this](const Request& q, Response& r) { index(q, r); });
  route("GET", R"(/dashboard/portfolio/([^/]+))", [this](const Request& q, Response& r) { dashboard(q, r); });
  route("GET", R"(/media/(med_[0-9a-f]{20})\.jpg)", [this](const Request& q, Response& r) { mediaFile(q, r); });

  // Admin routes are registered directly, so scripted faults never apply to them and they are not
  // counted.
  routes.Post("/__admin/faults", [this](const Request& q, Response& r) { adminFaults(q, r); });
  routes.Delete("/__admin/faults", [this](const Request& q, Response& r) { adminClearFaults(q, r); });
  routes.Get("/__admin/counters", [this](const Request& q, Response& r) { adminCounters(q, r); });
  routes.Post("/__admin/reset-counters", [this](const Request& q, Response& r) { adminResetCounters(q, r); });
  routes.Get("/__admin/media", [this](const Request& q, Response& r) { adminMedia(q, r); });
  routes.Post("/__admin/clock", [this](const Request& q, Response& r) { adminClock(q, r); });
  routes.Get("/__admin/tls", [this](const Request& q, Response& r) { adminTls(q, r); });
}

int Server::bind() { return http_.listen(options_.bind, options_.port); }

bool Server::serve() {
  http_.start();
  http_.wait();
  // Returns only after wait() does, and then always true.
  return true;
}

void Server::stop() { http_.stop(); }

// The offset is loaded atomically, so the admin clock can shift it while requests run.
double Server::now() const { return common::clock::now() + clockOffset_.load(); }

void Server::route(const char* method, const std::string& pattern, Handler handler) {
  auto wrapped = [this, handler = std::move(handler)](const Request& req, Response& res) {
    dispatch(req, res, handler);
  };
  // Any method other than "GET" is registered as POST.
  if (std::string_view(method) == "GET") {
    http_.routes().Get(pattern, wrapped);
  } else {
    http_.routes().Post(pattern, wrapped);
  }
}

void Server::refuse(Response& res, int status, const std::string& why) {
  switch (status) {
    case 404:
      // A 404 is sent with no body.
      res.status = 404;
      break;
    case 413:
      // Announced lengths are screened first: only a body in chunks runs past its limit here, and
      // for the client that is a body that never ended where it should have.
      apiError(res, 400, "invalid_request", "The request body is larger than this address takes.", "malformed_request");
      break;
    default:
      // 501 gets the not_implemented code, and every other status malformed_request.
      apiError(res, status, "invalid_request", why, status == 501 ? "not_implemented" : "malformed_request");
  }
}

bool Server::screen(const Request& req, Response& res) {
  const std::uint64_t limit = isUpload(req) ? kMaxUploadBody : kMaxRequestBody;
  // Only an announced Content-Length is checked here; a chunked body has none and passes.
  if (req.contentLength && *req.contentLength > limit) {
    payloadTooLarge(res, isUpload(req));
    return false;
  }
  return true;
}

void Server::payloadTooLarge(Response& res, bool upload) {
  // no413Body yields a bare 413 for uploads only; other bodies always get the JSON error.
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
  // The delay applies before whatever the fault does next, including calling the real handler.
  if (fault->delayMs > 0) faults_.delay(fault->delayMs);
  if (fault->resetMidRequest) {
    // The request is read first when a reader is given, then the connection is reset with no
    // response at all.
    if (readHalf) readHalf();
    req.exchange->reset();
    return;
  }
  // Expires the caller's token in the store too, so later requests with it fail as well, not just
  // this one.
  if (fault->expireAccessToken) {
    if (auto token = bearerToken(req)) store_.expireAccessToken(*token, now());
    res.set_header("WWW-Authenticate", "Bearer error=\"invalid_token\"");
    apiError(res, 401, "invalid_token", "The access token has expired.");
  } else if (fault->status != 0) {
    res.status = fault->status;
    res.set_content(fault->body, fault->contentType);
    if (!fault->location.empty()) res.set_header("Location", fault->location);
  } else {
    handler(req, res);
  }
  if (fault->cutMidBody) {
    // Promise the whole body, send half of it, then drop the connection.
    std::string full = std::move(res.body);
    std::string type = res.get_header_value("Content-Type");
    res.body.clear();
    // An 11-byte body promises 11 and sends 5; an empty body promises 1 and sends 0, so the client
    // always sees a body cut short.
    const std::size_t promised = std::max<std::size_t>(full.size(), 1);
    const std::size_t sent = full.size() / 2;
    res.set_stream(
        type.empty() ? "application/octet-stream" : type,
        [full = std::move(full), sent](web::DataSink& sink) {
          if (sent > 0) sink.write(full.data(), sent);
          // Returning false after the one write ends the stream short of the promised length.
          return false;
        },
        promised);
  }
}

void Server::logRequest(const Request& req, const Response& res) {
  std::string line = "plinthmark-sandbox: " + req.remote_addr + " \"" + req.method + " " + redactedTarget(req) + "\" " +
                     std::to_string(res.status) + "\n";
  // The whole line goes out in one call.
  std::fputs(line.c_str(), stderr);
}

}  // namespace sandbox
