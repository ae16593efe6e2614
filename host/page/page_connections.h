// The page's web server keeps each connection itself instead of leaving it to the library's pool of
// sixteen threads, which a few clients that trickle their headers could hold for as long as they liked:
// - a worker for each connection, so that a slow or idle client never keeps the user's page waiting;
// - a deadline for a request's head, for each wait on its body and for each wait to send;
// - a cap on the connections of one client address and on all of them, beyond which a connection is
//   answered at once, in words, and closed;
// - the head as it arrived, so that a header's value is read as it was sent and decoded only where
//   the page means it to be (the library percent-decodes every header value).
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/file_descriptor.h"

namespace host {

struct ConnectionLimits {
  std::chrono::milliseconds idle{5000};    // for a request to start, on a new or a kept-alive connection
  std::chrono::milliseconds head{10000};   // from a request's first byte to its blank line
  std::chrono::milliseconds read{15000};   // any one wait for more of a body
  std::chrono::milliseconds write{15000};  // any one wait to send
  std::chrono::milliseconds linger{1000};  // draining a body left unread once the answer is out
  std::size_t maxHead = 32 * 1024;
  std::size_t perClient = 32;  // open connections from one address
  std::size_t total = 64;      // open connections in all
};

// The value of the first header line named `name` (any case) in a request head, trimmed of blanks,
// exactly as sent; none when there is no such line.
std::optional<std::string> rawHeader(std::string_view head, std::string_view name);

// One client connection, as the library's stream.
class PageConnection final : public httplib::Stream {
 public:
  PageConnection(int fd, const ConnectionLimits& limits, int stopFd);
  ~PageConnection() override;
  PageConnection(const PageConnection&) = delete;
  PageConnection& operator=(const PageConnection&) = delete;

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, std::size_t size) override;
  ssize_t write(const char* ptr, std::size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd_.get(); }

  // The client's address, numeric; empty when it cannot be told.
  std::string clientAddress() const;
  // The current request's head as received: request line, header lines and the blank line.
  std::string_view head() const { return head_; }
  // After this answer the connection ends: the rest of the request was not read.
  void closeAfterResponse() { closing_ = true; }
  bool closing() const { return closing_; }

  // Waits until a request starts arriving; false on the idle deadline, end of connection or stop.
  bool awaitRequest(std::chrono::milliseconds idle);
  void beginRequest();
  // Sends `answer` as it is and ends the connection.
  void refuse(std::string_view answer);
  // Half-closes, reads for a while what the client still sends, and closes: closing with bytes
  // unread would send a reset, which can destroy the answer before the client reads it.
  void finish();

 private:
  enum class Wait { ready, timeout, stopped };
  Wait waitFor(short events, std::chrono::milliseconds timeout) const;
  Wait waitToSend() const;
  ssize_t fill();
  void record(const char* data, std::size_t size);

  common::FileDescriptor fd_;
  const ConnectionLimits& limits_;
  int stopFd_;
  std::vector<char> buffer_;
  std::size_t bufferStart_ = 0, bufferEnd_ = 0;
  bool eof_ = false;
  bool closing_ = false;

  std::string head_;
  bool headOpen_ = false;
  std::size_t lineStart_ = 0;
  std::chrono::steady_clock::time_point headDeadline_;
};

// A worker for each connection, kept for the next one when it is done; never a queue, so a
// connection is never left waiting behind others.
class ConnectionWorkers final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> job) override;
  void shutdown() override;

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool shutdown_ = false;
};

class PageHttpServer : public httplib::Server {
 public:
  explicit PageHttpServer(ConnectionLimits limits = {});
  ~PageHttpServer() override;
  PageHttpServer(const PageHttpServer&) = delete;
  PageHttpServer& operator=(const PageHttpServer&) = delete;

  // Binds 127.0.0.1 on a free port; gives it, or -1.
  int bindLoopback();
  // Stops accepting and wakes every connection that waits for its client.
  void stopServing();

  // The connection of the request being handled on the calling thread.
  static PageConnection& current();

 private:
  bool process_and_close_socket(socket_t sock) override;
  // Counts a connection in; false when its client, or everyone, has as many as allowed.
  bool admit(const std::string& client);
  void release(const std::string& client);

  ConnectionLimits limits_;
  common::Pipe stopPipe_;
  std::mutex mutex_;  // guards the counts
  std::map<std::string, std::size_t> perClient_;
  std::size_t total_ = 0;
};

}  // namespace host
