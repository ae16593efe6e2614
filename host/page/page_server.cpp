#include "host/page/page_server.h"

#include "host/core/host_error.h"
#include "host/page/page_assets.h"

namespace host {
namespace {

// Beyond this many open pages a stream is refused: each holds one of the server's threads.
constexpr std::size_t kPoolThreads = 16;
// A waiting stream writes a comment this often, so that nothing on the way takes it for dead; it
// looks every second whether the page has closed the connection, so that a closed page is noticed
// at once.
constexpr std::chrono::seconds kHeartbeat{15};
constexpr std::chrono::seconds kLookAgain{1};

std::optional<std::string> header(const httplib::Request& request, const char* name) {
  if (!request.has_header(name)) return std::nullopt;
  return request.get_header_value(name);
}

PageRequest facts(const httplib::Request& request) {
  return {request.method,
          request.get_header_value("Host"),
          header(request, "Origin"),
          header(request, "Referer"),
          header(request, "Sec-Fetch-Site"),
          header(request, "Cookie"),
          header(request, "Sec-Fetch-Mode")};
}

void refuse(httplib::Response& response, Refusal refusal) {
  response.status = 403;
  response.set_content(refusalPage(refusal), "text/html; charset=utf-8");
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

// A page that moves on to "/" from our own origin: the SameSite=Strict cookie just set is sent with a
// navigation that starts here, not with a redirect of the cross-site one that brought the secret.
constexpr const char* kClaimedPage =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"0;url=/\">"
    "<title>Plinthmark</title></head><body><p><a href=\"/\">Open Plinthmark</a></p></body></html>\n";

}  // namespace

void replyJSON(httplib::Response& response, const nlohmann::json& body, int status) {
  response.status = status;
  response.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                       "application/json; charset=utf-8");
}

void replyError(httplib::Response& response, int status, const std::string& message) {
  replyJSON(response, {{"error", message}}, status);
}

PageServer::PageServer(EventLog& events, Snapshot snapshot)
    : events_(events),
      snapshot_(std::move(snapshot)),
      port_(server_.bind_to_any_port("127.0.0.1")),
      guard_(port_ > 0 ? port_ : 0) {
  if (port_ <= 0) throw HostError("Cannot listen on 127.0.0.1 for the page.");
  server_.new_task_queue = [] { return new httplib::ThreadPool(kPoolThreads); };
  server_.set_default_headers(securityHeaders());
  server_.set_keep_alive_timeout(5);
  addRoutes();
}

PageServer::~PageServer() { stop(); }

void PageServer::start() {
  listener_ = std::thread([this] { server_.listen_after_bind(); });
}

void PageServer::stop() {
  events_.close();
  server_.stop();
  if (listener_.joinable()) listener_.join();
}

void PageServer::addRoutes() {
  server_.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
    const PageRequest asked = facts(request);
    if (request.path == "/open" && request.method == "GET") {
      if (!guard_.hostAllowed(asked)) {
        refuse(response, Refusal::foreignHost);
      } else if (guard_.check(asked) == Refusal::none) {
        // Opened again from the same browser: it is in already.
        response.set_redirect("/", 303);
      } else if (guard_.claim(request.get_param_value("secret"))) {
        response.set_header("Set-Cookie", guard_.sessionCookie());
        response.set_content(kClaimedPage, "text/html; charset=utf-8");
      } else {
        refuse(response, Refusal::noSession);
      }
      return httplib::Server::HandlerResponse::Handled;
    }
    if (const Refusal refusal = guard_.check(asked); refusal != Refusal::none) {
      refuse(response, refusal);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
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

  server_.Get("/api/events", [this](const httplib::Request& request, httplib::Response& response) {
    auto place = events_.openStream();
    if (!place) return replyError(response, 503, "Too many pages are open; close one and reload.");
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
          if (batch.closed) {
            sink.done();
            return true;
          }
          if (batch.fellBehind) return restart();
          if (batch.events.empty()) {
            if (!sink.is_writable()) return false;
            return std::chrono::steady_clock::now() - lastWrite < kHeartbeat || write(": heartbeat\n\n");
          }
          for (const auto& event : batch.events) {
            if (!write(formatEvent(event))) return false;
            cursor = event.id;
          }
          return true;
        });
  });
}

}  // namespace host
