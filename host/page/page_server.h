// The web server behind `plinthmark ui`: on 127.0.0.1 only, a free port, every request through the
// PageGuard, the page's compiled-in files, the one-time address, and the event stream. What the page
// can ask of the host is added by its owner as routes on server().
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "host/page/event_log.h"
#include "host/page/page_guard.h"

namespace host {

class PageServer {
 public:
  // The full state of the page, as the event that starts a stream; called with the owner's lock
  // held so that it matches the event log's last id (every event is published under that lock).
  using Snapshot = std::function<std::pair<std::string, std::uint64_t>()>;

  // Binds 127.0.0.1 on a free port; throws HostError when it cannot.
  PageServer(EventLog& events, Snapshot snapshot);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  httplib::Server& server() { return server_; }
  PageGuard& guard() { return guard_; }
  const PageGuard& guard() const { return guard_; }
  int port() const { return port_; }

  // Serves on a thread of its own until stop().
  void start();
  void stop();

 private:
  void addRoutes();

  EventLog& events_;
  Snapshot snapshot_;
  httplib::Server server_;
  int port_;
  PageGuard guard_;
  std::thread listener_;
};

// A JSON answer.
void replyJSON(httplib::Response& response, const nlohmann::json& body, int status = 200);
// {"error": message} with the status.
void replyError(httplib::Response& response, int status, const std::string& message);

}  // namespace host
