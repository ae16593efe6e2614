// The HTTP/1.1 server that the page of `plinthmark ui` and the sandbox both stand on. One thread
// waits on every connection at once (Asio), a fixed few run the routes, and nothing of a client is
// read before it is needed or past what its route takes:
// - a request's head within a deadline and a size, framed strictly (http_message.h);
// - a body only once the request may be answered, never past its route's cap, each wait on it
//   bounded;
// - connections that have not shown they belong to the user share a budget: beyond it the one that
//   has waited longest for a request is closed, so idle or trickling clients cannot crowd out
//   anybody, and no connection is ever turned away with an error of its own;
// - TLS where a context is given.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "server/http_message.h"

namespace web {

struct Limits {
  std::chrono::milliseconds idle{5000};    // for a request to start, on a new or a kept-alive connection
  std::chrono::milliseconds head{10000};   // from a request's first byte to its blank line
  std::chrono::milliseconds read{15000};   // any one wait for more of a body
  std::chrono::milliseconds write{15000};  // any one wait to send
  std::chrono::milliseconds linger{1000};  // draining a body left unread once the answer is out
  std::size_t maxHead = 32 * 1024;
  // Open connections not yet trusted; past it, the one idle longest is closed.
  std::size_t budget = 32;
  std::size_t workers = 4;              // threads that run routes
  std::uint64_t bodyLimit = 64 * 1024;  // for a route that names no cap of its own
};

// What a route may ask of the connection its request came on.
class Exchange {
 public:
  virtual ~Exchange() = default;
  // The rest of the request is not read: the connection ends after the answer.
  virtual void closeAfterResponse() = 0;
  // No answer goes out and the client sees the connection reset.
  virtual void reset() = 0;
  // The connection is the user's own: it is never closed to make room for others.
  virtual void trust() = 0;
};

using Handler = std::function<void(const Request&, Response&)>;
// A route that reads its body itself, piece by piece, as it arrives.
using ReadingHandler = std::function<void(const Request&, Response&, const ContentReader&)>;

class Routes {
 public:
  struct Route {
    std::string method;
    std::regex pattern;
    Handler handler;
    ReadingHandler reading;
    std::optional<std::uint64_t> bodyLimit;
  };

  void Get(const std::string& pattern, Handler handler);
  void Post(const std::string& pattern, Handler handler, std::optional<std::uint64_t> bodyLimit = std::nullopt);
  void Post(const std::string& pattern, ReadingHandler handler, std::optional<std::uint64_t> bodyLimit);
  void Delete(const std::string& pattern, Handler handler);

  // The route for `request` (a HEAD takes the GET's), its pattern matched into request.matches; none
  // when no route takes it.
  const Route* find(Request& request) const;

 private:
  std::vector<Route> routes_;
};

class HttpServer {
 public:
  explicit HttpServer(Limits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  Routes& routes();
  const Limits& limits() const;

  // Each, when set, is called for every request before the server starts:
  // - screen: from the head alone, before any of the body is read; false when `response` is the answer
  //   (the request's body is then never read and its connection ends);
  std::function<bool(const Request&, Response&)> screen;
  // - refuse: the answer to a request the server itself refuses (a malformed head, too large a body,
  //   no route) with `status` and a sentence that says why;
  std::function<void(Response&, int status, const std::string& why)> refuse;
  // - decorate: headers every answer carries;
  std::function<void(Response&)> decorate;
  // - log: once the answer is made;
  std::function<void(const Request&, const Response&)> log;
  // - failed: a route threw; `response` is what goes out;
  std::function<void(const Request&, Response&, std::exception_ptr)> failed;
  // - tlsFailed: a client's handshake did not complete.
  std::function<void(const std::string& client, const std::string& why)> tlsFailed;

  // Speaks TLS with this context (a reference is taken) on every connection; before listen().
  void useTls(SSL_CTX* context);
  struct Handshakes {
    std::uint64_t full = 0, resumed = 0;
  };
  Handshakes handshakes() const;
  void resetHandshakes();

  // Binds and listens (port 0: any free port); gives the port, or -1.
  int listen(const std::string& address, int port);
  // Serves on threads of its own until stop().
  void start();
  // Blocks until stop() has been called and the server is down.
  void wait();
  // Stops taking connections, ends the idle ones, lets the answers being made go out, and joins.
  void stop();

  // Open connections, for tests and figures.
  std::size_t connections() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace web
