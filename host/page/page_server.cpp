#include "host/page/page_server.h"

#include <charconv>

#include "host/core/host_error.h"
#include "host/page/page_assets.h"

namespace host {
namespace {

// A waiting stream writes a comment this often, so that nothing on the way takes it for dead; it
// looks every second whether the page has closed the connection, so that a closed page is noticed
// at once.
constexpr std::chrono::seconds kHeartbeat{15};
constexpr std::chrono::seconds kLookAgain{1};

PageRequest facts(const httplib::Request& request) {
  return {request.method,
          PageServer::sentHeader("Host").value_or(""),
          PageServer::sentHeader("Origin"),
          PageServer::sentHeader("Referer"),
          PageServer::sentHeader("Sec-Fetch-Site"),
          PageServer::sentHeader("Sec-Fetch-Mode"),
          PageServer::sentHeader(kSessionHeader)};
}

// What every answer carries: no framing, no sniffing, no referrer, nothing but our own files, nothing cached.
// No CORS header is ever sent, so no other origin may read an answer.
httplib::Headers securityHeaders() {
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
std::optional<std::pair<int, std::string>> bodyProblem(std::uint64_t limit) {
  if (PageServer::sentHeader("Transfer-Encoding")) {
    return std::pair{411, "A request body must come with its length."};
  }
  const auto length = PageServer::sentHeader("Content-Length");
  if (!length) return std::nullopt;
  std::uint64_t bytes = 0;
  const auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), bytes);
  if (error != std::errc() || end != length->data() + length->size()) {
    return std::pair{400, "The request's length is not a number."};
  }
  if (bytes > limit) return std::pair{413, "The request is far larger than anything the page sends."};
  return std::nullopt;
}

bool hasBody() { return PageServer::sentHeader("Transfer-Encoding") || PageServer::sentHeader("Content-Length"); }

}  // namespace

void replyJSON(httplib::Response& response, const nlohmann::json& body, int status) {
  response.status = status;
  response.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                       "application/json; charset=utf-8");
}

void replyError(httplib::Response& response, int status, const std::string& message) {
  replyJSON(response, {{"error", message}}, status);
}

std::optional<std::string> PageServer::sentHeader(const char* name) {
  return rawHeader(PageHttpServer::current().head(), name);
}

PageServer::PageServer(EventLog& events, Snapshot snapshot, ConnectionLimits limits)
    : events_(events), snapshot_(std::move(snapshot)), server_(limits), port_(server_.bindLoopback()), guard_(port_) {
  if (port_ <= 0) throw HostError("Cannot listen on 127.0.0.1 for the page.");
  server_.set_default_headers(securityHeaders());
  addRoutes();
}

PageServer::~PageServer() { stop(); }

void PageServer::start() {
  listener_ = std::thread([this] { server_.listen_after_bind(); });
}

void PageServer::stop() {
  events_.close();
  server_.stopServing();
  if (listener_.joinable()) listener_.join();
}

void PageServer::addRoutes() {
  server_.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
    const PageRequest asked = facts(request);
    const bool api = request.path.rfind("/api/", 0) == 0;
    const bool claim = api && request.path == "/api/session";
    const Refusal refusal = claim ? guard_.checkClaim(asked) : api ? guard_.check(asked) : guard_.checkFile(asked);
    // A body is read only for a request that may be answered, and only as large as its route reads.
    std::optional<std::pair<int, std::string>> problem;
    if (refusal == Refusal::none) {
      problem = bodyProblem(largeBodies_.contains(request.path) ? UINT64_MAX : kBodyLimit);
    }
    if (refusal == Refusal::none && !problem) return httplib::Server::HandlerResponse::Unhandled;
    if (hasBody()) PageHttpServer::current().closeAfterResponse();
    if (problem) {
      replyError(response, problem->first, problem->second);
    } else if (api) {
      replyError(response, 403, refusalWords(refusal));
    } else {
      response.status = 403;
      response.set_content(refusalPage(refusal), "text/html; charset=utf-8");
    }
    return httplib::Server::HandlerResponse::Handled;
  });

  server_.Get(R"(/[a-z.]*)", [](const httplib::Request& request, httplib::Response& response) {
    const PageAsset* asset = findPageAsset(request.path);
    if (asset == nullptr) {
      response.status = 404;
      response.set_content("Not found.\n", "text/plain; charset=utf-8");
      return;
    }
    response.set_content(std::string(asset->bytes), std::string(asset->contentType).c_str());
  });

  server_.Post("/api/session", [this](const httplib::Request& request, httplib::Response& response) {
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

  server_.Get("/api/events", [this](const httplib::Request& request, httplib::Response& response) {
    auto place = events_.openStream();
    if (!place) {
      return replyError(response, 503,
                        "plinthmark ui is open in as many tabs as it serves. Close one of them, then reload this "
                        "one.");
    }
    std::optional<std::uint64_t> resumeAfter;
    if (request.has_header("Last-Event-ID")) {
      try {
        resumeAfter = std::stoull(request.get_header_value("Last-Event-ID"));
      } catch (const std::exception&) {
        // Not one of ours: start afresh.
      }
    }
    response.set_header("X-Accel-Buffering", "no");
    response.set_chunked_content_provider(
        "text/event-stream",
        [this, place, resumeAfter, cursor = std::uint64_t{0}, started = false,
         lastWrite = std::chrono::steady_clock::now()](std::size_t, httplib::DataSink& sink) mutable {
          const auto write = [&](const std::string& text) {
            lastWrite = std::chrono::steady_clock::now();
            return sink.write(text.data(), text.size());
          };
          const auto restart = [&] {
            auto [state, id] = snapshot_();
            cursor = id;
            return write("retry: 2000\n") && write(formatEvent({id, "state", std::move(state)}));
          };
          if (!started) {
            started = true;
            if (resumeAfter && *resumeAfter <= events_.lastId()) {
              cursor = *resumeAfter;
            } else if (!restart()) {
              return false;
            }
          }
          const EventLog::Batch batch = events_.after(cursor, kLookAgain);
          if (batch.fellBehind && !batch.closed) return restart();
          for (const auto& event : batch.events) {
            if (!write(formatEvent(event))) return false;
            cursor = event.id;
          }
          if (batch.closed) {
            // The page says so and stops offering what nobody would do any more.
            write(formatEvent({cursor, "stopped", "{}"}));
            sink.done();
            return true;
          }
          if (!batch.events.empty()) return true;
          if (!sink.is_writable()) return false;
          return std::chrono::steady_clock::now() - lastWrite < kHeartbeat || write(": heartbeat\n\n");
        });
  });
}

}  // namespace host
