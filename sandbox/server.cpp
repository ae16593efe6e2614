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

using httplib::Request;
using httplib::Response;

// Forms, JSON and admin scripts are small; only an upload may be large.
constexpr std::uint64_t kMaxRequestBody = 1024 * 1024;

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
  if (options_.tls) http_.useTls(serverContext(*options_.tls));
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
    receiveUpload(req, res, reader);
  });
  route("GET", "/", [this](const Request& q, Response& r) { index(q, r); });
  route("GET", R"(/dashboard/portfolio/([^/]+))", [this](const Request& q, Response& r) { dashboard(q, r); });
  route("GET", R"(/media/(med_[0-9a-f]{20})\.jpg)", [this](const Request& q, Response& r) { mediaFile(q, r); });

  http_.Post("/__admin/faults", [this](const Request& q, Response& r) { adminFaults(q, r); });
  http_.Delete("/__admin/faults", [this](const Request& q, Response& r) { adminClearFaults(q, r); });
  http_.Get("/__admin/counters", [this](const Request& q, Response& r) { adminCounters(q, r); });
  http_.Post("/__admin/reset-counters", [this](const Request& q, Response& r) { adminResetCounters(q, r); });
  http_.Get("/__admin/media", [this](const Request& q, Response& r) { adminMedia(q, r); });
  http_.Post("/__admin/clock", [this](const Request& q, Response& r) { adminClock(q, r); });
  http_.Get("/__admin/tls", [this](const Request& q, Response& r) { adminTls(q, r); });
}

int Server::bind() { return http_.bindTo(options_.bind, options_.port); }

bool Server::serve() { return http_.listen_after_bind(); }

void Server::stop() { http_.stopServing(); }

double Server::now() const { return common::clock::now() + clockOffset_.load(); }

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
    if (!fault->location.empty()) res.set_header("Location", fault->location);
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

}  // namespace sandbox
