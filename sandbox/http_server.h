// cpp-httplib's server with the connection handling a shared service needs. The library parses
// and routes; this owns each connection: a worker for every connection, so idle and slow clients
// never starve the others; deadlines on a request head and on idle keep-alive; the head as it
// arrived, for the checks the library does not make; and closing a connection after a response
// whose request body was left unread, lingering so that the client still reads the answer. With
// a TLS context, every connection speaks TLS under the same deadlines.
#pragma once

#include <httplib.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/file_descriptor.h"
#include "sandbox/tls.h"

namespace sandbox {

struct ConnectionLimits {
  std::chrono::milliseconds idle{5000};    // between requests on a kept-alive connection
  std::chrono::milliseconds head{10000};   // from a request's first byte to its blank line
  std::chrono::milliseconds read{30000};   // any one wait for more of a body
  std::chrono::milliseconds write{30000};  // any one wait to send
  std::chrono::milliseconds linger{2000};  // draining an unread body after the last answer
  std::size_t maxHead = 64 * 1024;
  std::size_t maxWorkers = 256;
};

// One client connection, as the library's stream; over TLS when it is given a session.
class Connection final : public httplib::Stream {
 public:
  Connection(int fd, const ConnectionLimits& limits, int stopFd, SSL* tls = nullptr);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, std::size_t size) override;
  ssize_t write(const char* ptr, std::size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd_.get(); }

  // The current request's head as received: request line, header lines and the blank line.
  std::string_view head() const { return head_; }
  // Bytes after the head beyond this end the request as if the client had closed, so that a body
  // of no announced length (chunked) is never read without bound.
  void limitBody(std::uint64_t bytes) { bodyLimit_ = bytes; }
  // After this response the connection ends: the rest of the request was not read.
  void closeAfterResponse() { closing_ = true; }
  bool closing() const { return closing_; }
  // No response goes out and the client sees the connection reset.
  void reset() { reset_ = true; }

  // Completes the TLS handshake within the time a request head may take; false, with OpenSSL's
  // reason, when it fails.
  bool handshake(std::string& failure);
  bool resumedSession() const { return tls_ && SSL_session_reused(tls_); }
  // Waits until a request starts arriving; false on idle time-out, end of connection or stop.
  bool awaitRequest(std::chrono::milliseconds idle);
  void beginRequest();
  // Half-closes, reads for a while what the client still sends, and closes; or resets.
  void finish();

 private:
  enum class Wait { ready, timeout, stopped };
  Wait waitFor(short events, std::chrono::milliseconds timeout) const;
  bool pending() const { return bufferStart_ < bufferEnd_ || eof_ || (tls_ && SSL_has_pending(tls_)); }
  ssize_t fill();
  // One TLS call, again after each wait it asks for, until it succeeds, fails or `deadline` passes.
  int tlsCall(const std::function<int()>& call, std::chrono::steady_clock::time_point deadline, bool& timedOut);
  void record(const char* data, std::size_t size);

  common::FileDescriptor fd_;
  const ConnectionLimits& limits_;
  int stopFd_;
  SSL* tls_;
  std::vector<char> buffer_;
  std::size_t bufferStart_ = 0, bufferEnd_ = 0;
  bool eof_ = false;

  std::string head_;
  bool headOpen_ = false;
  std::size_t lineStart_ = 0;
  std::chrono::steady_clock::time_point headDeadline_;

  std::uint64_t bodyRead_ = 0;
  std::uint64_t bodyLimit_ = UINT64_MAX;

  bool closing_ = false;
  bool reset_ = false;
};

// Starts a worker for each connection up to a bound, keeping finished ones for the next.
class ConnectionWorkers final : public httplib::TaskQueue {
 public:
  explicit ConnectionWorkers(std::size_t maxWorkers) : max_(maxWorkers) {}
  void enqueue(std::function<void()> job) override;
  void shutdown() override;

 private:
  void work();

  const std::size_t max_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool shutdown_ = false;
};

class HttpServer : public httplib::Server {
 public:
  explicit HttpServer(ConnectionLimits limits = {});
  ~HttpServer() override;

  // Serves TLS with this context from now on; before bindTo.
  void useTls(SslContext context) { tls_ = std::move(context); }
  bool tls() const { return tls_ != nullptr; }
  struct Handshakes {
    std::uint64_t full = 0, resumed = 0;
  };
  // TLS handshakes completed since start or the last reset.
  Handshakes handshakes() const { return {fullHandshakes_.load(), resumedHandshakes_.load()}; }
  void resetHandshakes() {
    fullHandshakes_ = 0;
    resumedHandshakes_ = 0;
  }

  // Binds and listens (port 0: any free port); returns the port, or -1.
  int bindTo(const std::string& host, int port);
  // Stops accepting and wakes every connection that waits for its client.
  void stopServing();

  // The connection of the request being handled on the calling thread.
  static Connection& current();

 private:
  bool process_and_close_socket(socket_t sock) override;

  ConnectionLimits limits_;
  common::Pipe stopPipe_;
  SslContext tls_;
  std::atomic<std::uint64_t> fullHandshakes_{0}, resumedHandshakes_{0};
};

}  // namespace sandbox
