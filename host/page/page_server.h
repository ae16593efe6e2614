// The web server behind `plinthmark ui`: on 127.0.0.1 only, a free port, on the server library
// (server/http_server.h), every request through the PageGuard, the page's compiled-in files, the
// exchange of a one-time secret for a session, and the event stream. What the page can ask of the
// host is added by its owner as routes on server(). A connection that carries the session is the
// user's own and is always served; every other shares a small budget.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "host/page/event_log.h"
#include "host/page/event_stream.h"
#include "host/page/page_guard.h"
#include "server/http_server.h"

namespace host {

// The most a request body may hold unless its route reads larger ones itself: every JSON the page
// sends is a few hundred bytes.
inline constexpr std::uint64_t kBodyLimit = 64 * 1024;

// The page's deadlines and budget: tight, for a server of one user on this machine.
web::Limits pageLimits();

class PageServer {
 public:
  // The full state of the page, as the event that starts a stream.
  using Snapshot = PageSnapshot;

  // Binds 127.0.0.1 on a free port; throws HostError when it cannot. The streams' heartbeats go by
  // `clock`.
  PageServer(EventLog& events, Snapshot snapshot, web::Limits limits = pageLimits(),
             common::Clock& clock = common::Clock::system());
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  web::Routes& server() { return server_.routes(); }
  std::size_t connections() const { return server_.connections(); }
  PageGuard& guard() { return guard_; }
  int port() const { return port_; }

  // A POST to `path` may carry a body larger than kBodyLimit: its route reads it and bounds it.
  void acceptLargeBodies(const std::string& path) { largeBodies_.insert(path); }

  // Serves on threads of its own until stop().
  void start();
  // Ends every stream with an event that says the program is stopping, then stops serving.
  void stop();

 private:
  void addRoutes();

  EventLog& events_;
  Snapshot snapshot_;
  common::Clock& clock_;
  web::HttpServer server_;
  int port_;
  PageGuard guard_;
  std::set<std::string> largeBodies_;
};

// A JSON answer.
void replyJSON(web::Response& response, const nlohmann::json& body, int status = 200);
// {"error": message} with the status.
void replyError(web::Response& response, int status, const std::string& message);

}  // namespace host
