#include "host/page/page_server.h"

#include "host/core/host_error.h"
#include "host/page/event_stream.h"
#include "host/page/page_assets.h"

namespace host {
namespace {

PageRequest facts(const web::Request& request) {
  return {request.method,
          request.header("Host").value_or(""),
          request.header("Origin"),
          request.header("Referer"),
          request.header("Sec-Fetch-Site"),
          request.header("Sec-Fetch-Mode"),
          request.header(kSessionHeader)};
}

// What every answer carries: no framing, no sniffing, no referrer, nothing but our own files, nothing cached.
// No CORS header is ever sent, so no other origin may read an answer.
web::Headers securityHeaders() {
  return {{"Content-Security-Policy",
           "default-src 'self'; img-src 'self' blob:; object-src 'none'; base-uri 'none'; form-action 'self'; "
           "frame-ancestors 'none'"},
          {"X-Content-Type-Options", "nosniff"},
          {"X-Frame-Options", "DENY"},
          {"Referrer-Policy", "no-referrer"},
          {"Cross-Origin-Opener-Policy", "same-origin"},
          {"Cross-Origin-Resource-Policy", "same-origin"},
          {"Cache-Control", "no-store"}};
}

// Why a request's body is not read at all, with the status that says so; none when it may be read.
std::optional<std::pair<int, std::string>> bodyProblem(const web::Request& request, std::uint64_t limit) {
  if (request.chunked) return std::pair{411, "A request body must come with its length."};
  if (request.contentLength.value_or(0) > limit) {
    return std::pair{413, "The request is far larger than anything the page sends."};
  }
  return std::nullopt;
}

}  // namespace

void replyJSON(web::Response& response, const nlohmann::json& body, int status) {
  response.status = status;
  response.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                       "application/json; charset=utf-8");
}

void replyError(web::Response& response, int status, const std::string& message) {
  replyJSON(response, {{"error", message}}, status);
}

web::Limits pageLimits() {
  web::Limits limits;
  limits.maxHead = 32 * 1024;
  // Enough for the user's tabs, their files and a reload: the page opens a handful at a time.
  limits.budget = 32;
  // Each open stream holds a worker; the rest render thumbnails, take photos and answer.
  limits.workers = 10;
  limits.bodyLimit = kBodyLimit;
  return limits;
}

PageServer::PageServer(EventLog& events, Snapshot snapshot, web::Limits limits, common::Clock& clock)
    : events_(events),
      snapshot_(std::move(snapshot)),
      clock_(clock),
      server_(limits),
      port_(server_.listen("127.0.0.1", 0)),
      guard_(port_) {
  if (port_ <= 0) throw HostError("Cannot listen on 127.0.0.1 for the page.");
  server_.decorate = [](web::Response& response) {
    for (auto& [name, value] : securityHeaders()) {
      if (!response.has_header(name)) response.set_header(name, std::move(value));
    }
  };
  server_.refuse = [](web::Response& response, int status, const std::string& why) {
    replyError(response, status, why);
  };
  server_.failed = [](const web::Request&, web::Response& response, std::exception_ptr) {
    replyError(response, 500, "Something went wrong in plinthmark ui; the terminal may say more.");
  };
  addRoutes();
}

PageServer::~PageServer() { stop(); }

void PageServer::start() { server_.start(); }

void PageServer::stop() {
  events_.close();
  server_.stop();
}

void PageServer::addRoutes() {
  server_.screen = [this](const web::Request& request, web::Response& response) {
    const PageRequest asked = facts(request);
    const bool api = request.path.rfind("/api/", 0) == 0;
    const bool claim = api && request.path == "/api/session";
    const Refusal refusal = claim ? guard_.checkClaim(asked) : api ? guard_.check(asked) : guard_.checkFile(asked);
    // A body is read only for a request that may be answered, and only as large as its route reads.
    std::optional<std::pair<int, std::string>> problem;
    if (refusal == Refusal::none) {
      problem = bodyProblem(request, largeBodies_.contains(request.path) ? UINT64_MAX : kBodyLimit);
    }
    if (refusal == Refusal::none && !problem) {
      // The session proves the user's own page: its connection is never closed for others.
      if (api && !claim) request.exchange->trust();
      return true;
    }
    if (problem) {
      replyError(response, problem->first, problem->second);
    } else if (api) {
      replyError(response, 403, refusalWords(refusal));
    } else {
      response.status = 403;
      response.set_content(refusalPage(refusal), "text/html; charset=utf-8");
    }
    return false;
  };

  server_.routes().Get(R"(/[a-z.]*)", [](const web::Request& request, web::Response& response) {
    const PageAsset* asset = findPageAsset(request.path);
    if (asset == nullptr) {
      response.status = 404;
      response.set_content("Not found.\n", "text/plain; charset=utf-8");
      return;
    }
    response.set_content(std::string(asset->bytes), std::string(asset->contentType).c_str());
  });

  server_.routes().Post("/api/session", [this](const web::Request& request, web::Response& response) {
    const auto asked = nlohmann::json::parse(request.body, nullptr, false);
    const auto* secret = asked.is_object() && asked.contains("secret") && asked["secret"].is_string()
                             ? asked["secret"].get_ptr<const std::string*>()
                             : nullptr;
    auto session = secret != nullptr ? guard_.claim(*secret) : std::nullopt;
    if (!session) {
      return replyError(response, 403,
                        "This one-time address has been used already, or is not one of this page's. Run plinthmark "
                        "ui again: it prints and opens a fresh address for the page that is running.");
    }
    replyJSON(response, {{"session", *session}});
  });

  server_.routes().Get("/api/events", [this](const web::Request& request, web::Response& response) {
    streamEvents(events_, snapshot_, clock_, request, response);
  });
}

}  // namespace host
