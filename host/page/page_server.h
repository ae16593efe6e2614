// The web server behind `plinthmark ui`: on 127.0.0.1 only, a free port, every connection kept to its
// deadlines and caps (page_connections.h), every request through the PageGuard, the page's
// compiled-in files, the exchange of a one-time secret for a session, and the event stream. What the
// page can ask of the host is added by its owner as routes on server().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "host/page/event_log.h"
#include "host/page/page_connections.h"
#include "host/page/page_guard.h"

namespace host {

// The most a request body may hold unless its route reads larger ones itself: every JSON the page
// sends is a few hundred bytes.
inline constexpr std::uint64_t kBodyLimit = 64 * 1024;

class PageServer {
 public:
  // The full state of the page, as the event that starts a stream; called with the owner's lock
  // held so that it matches the event log's last id (every event is published under that lock).
  using Snapshot = std::function<std::pair<std::string, std::uint64_t>()>;

  // Binds 127.0.0.1 on a free port; throws HostError when it cannot.
  PageServer(EventLog& events, Snapshot snapshot, ConnectionLimits limits = {});
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  httplib::Server& server() { return server_; }
  PageGuard& guard() { return guard_; }
  int port() const { return port_; }

  // A POST to `path` may carry a body larger than kBodyLimit: its route reads it and bounds it.
  void acceptLargeBodies(const std::string& path) { largeBodies_.insert(path); }
  // A header's value as the client sent it, not percent-decoded as the library gives it.
  static std::optional<std::string> sentHeader(const char* name);

  // Serves on a thread of its own until stop().
  void start();
  // Ends every stream with an event that says the program is stopping, then stops serving.
  void stop();

 private:
  void addRoutes();

  EventLog& events_;
  Snapshot snapshot_;
  PageHttpServer server_;
  int port_;
  PageGuard guard_;
  std::set<std::string> largeBodies_;
  std::thread listener_;
};

// A JSON answer.
void replyJSON(httplib::Response& response, const nlohmann::json& body, int status = 200);
// {"error": message} with the status.
void replyError(httplib::Response& response, int status, const std::string& message);

}  // namespace host
