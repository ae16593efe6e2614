#include "sandbox/http_server.h"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace sandbox {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

thread_local Connection* currentConnection = nullptr;

void addressOf(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  if (rc != 0) return;
  if (address.ss_family == AF_INET)
    port = ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  else if (address.ss_family == AF_INET6)
    port = ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  char host[NI_MAXHOST];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0)
    ip = host;
}

}  // namespace

Connection::Connection(int fd, const ConnectionLimits& limits, int stopFd, SSL* tls)
    : fd_(fd), limits_(limits), stopFd_(stopFd), tls_(tls), buffer_(64 * 1024) {
  // TLS reads and writes may each need the other way first; only a socket that never blocks lets
  // every such wait keep its deadline.
  if (tls_) ::fcntl(fd_.get(), F_SETFL, ::fcntl(fd_.get(), F_GETFL) | O_NONBLOCK);
}

Connection::~Connection() {
  if (tls_) SSL_free(tls_);
}

int Connection::tlsCall(const std::function<int()>& call, Clock::time_point deadline, bool& timedOut) {
  timedOut = false;
  while (true) {
    ERR_clear_error();
    const int result = call();
    if (result > 0) return result;
    const int error = SSL_get_error(tls_, result);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return error == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left <= milliseconds(0) || waitFor(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, left) != Wait::ready) {
      timedOut = true;
      return -1;
    }
  }
}

bool Connection::handshake(std::string& failure) {
  bool timedOut = false;
  if (tlsCall([this] { return SSL_accept(tls_); }, Clock::now() + limits_.head, timedOut) > 0) return true;
  char reason[256] = "the client closed the connection";
  if (timedOut) {
    std::snprintf(reason, sizeof reason, "no handshake within %lld ms", static_cast<long long>(limits_.head.count()));
  } else if (const unsigned long code = ERR_peek_last_error()) {
    ERR_error_string_n(code, reason, sizeof reason);
  }
  ERR_clear_error();
  failure = reason;
  closing_ = true;
  return false;
}

Connection::Wait Connection::waitFor(short events, milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    pollfd fds[2] = {{fd_.get(), events, 0}, {stopFd_, POLLIN, 0}};
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    int n = ::poll(fds, stopFd_ >= 0 ? 2 : 1, static_cast<int>(std::max<long long>(left, 0)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Wait::timeout;
    if (fds[1].revents) return Wait::stopped;
    return Wait::ready;
  }
}

bool Connection::is_readable() const {
  if (pending()) return true;
  return waitFor(POLLIN, limits_.read) == Wait::ready;
}

bool Connection::is_writable() const { return !reset_ && waitFor(POLLOUT, limits_.write) == Wait::ready; }

ssize_t Connection::fill() {
  if (eof_) return 0;
  milliseconds timeout = limits_.read;
  if (headOpen_) {
    // A client that trickles its head holds a worker; it gets a bounded time for all of it.
    auto left = std::chrono::duration_cast<milliseconds>(headDeadline_ - Clock::now());
    if (left <= milliseconds(0)) {
      closing_ = true;
      return -1;
    }
    timeout = std::min(timeout, left);
  }
  ssize_t n;
  if (tls_) {
    bool timedOut = false;
    n = tlsCall([this] { return SSL_read(tls_, buffer_.data(), static_cast<int>(buffer_.size())); },
                Clock::now() + timeout, timedOut);
    if (timedOut) {
      closing_ = true;
      return -1;
    }
  } else {
    if (waitFor(POLLIN, timeout) != Wait::ready) {
      closing_ = true;
      return -1;
    }
    do {
      n = ::recv(fd_.get(), buffer_.data(), buffer_.size(), 0);
    } while (n < 0 && errno == EINTR);
  }
  if (n <= 0) {
    eof_ = true;
    return n;
  }
  bufferStart_ = 0;
  bufferEnd_ = static_cast<std::size_t>(n);
  return n;
}

ssize_t Connection::read(char* ptr, std::size_t size) {
  if (headOpen_ && head_.size() >= limits_.maxHead) {
    closing_ = true;
    return 0;
  }
  if (!headOpen_ && bodyRead_ >= bodyLimit_) {
    closing_ = true;
    return 0;
  }
  if (bufferStart_ == bufferEnd_) {
    ssize_t n = fill();
    if (n <= 0) return n;
  }
  std::size_t n = std::min(size, bufferEnd_ - bufferStart_);
  if (!headOpen_) {
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, bodyLimit_ - bodyRead_));
    bodyRead_ += n;
  }
  std::memcpy(ptr, buffer_.data() + bufferStart_, n);
  bufferStart_ += n;
  record(ptr, n);
  return static_cast<ssize_t>(n);
}

void Connection::record(const char* data, std::size_t size) {
  for (std::size_t i = 0; i < size && headOpen_; ++i) {
    head_.push_back(data[i]);
    if (data[i] != '\n') continue;
    // The library ends a head at the first line, after the request line, that is a bare CRLF.
    if (lineStart_ > 0 && head_.size() - lineStart_ == 2 && head_[lineStart_] == '\r') headOpen_ = false;
    lineStart_ = head_.size();
  }
}

ssize_t Connection::write(const char* ptr, std::size_t size) {
  if (reset_) return -1;
  if (tls_) {
    bool timedOut = false;
    const int length = static_cast<int>(std::min<std::size_t>(size, 1 << 30));
    return tlsCall([&] { return SSL_write(tls_, ptr, length); }, Clock::now() + limits_.write, timedOut);
  }
  if (waitFor(POLLOUT, limits_.write) != Wait::ready) return -1;
  ssize_t n;
  do {
    n = ::send(fd_.get(), ptr, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

void Connection::get_remote_ip_and_port(std::string& ip, int& port) const { addressOf(fd_.get(), true, ip, port); }

void Connection::get_local_ip_and_port(std::string& ip, int& port) const { addressOf(fd_.get(), false, ip, port); }

bool Connection::awaitRequest(milliseconds idle) {
  if (bufferStart_ < bufferEnd_ || (tls_ && SSL_has_pending(tls_))) return true;
  if (eof_) return false;
  return waitFor(POLLIN, idle) == Wait::ready;
}

void Connection::beginRequest() {
  head_.clear();
  headOpen_ = true;
  lineStart_ = 0;
  headDeadline_ = Clock::now() + limits_.head;
  bodyRead_ = 0;
  bodyLimit_ = UINT64_MAX;
  reset_ = false;
}

void Connection::finish() {
  if (!fd_) return;
  if (reset_) {
    linger abort{1, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  } else if (tls_ && SSL_is_init_finished(tls_)) {
    // Says the answer is whole; a client that already left cannot be waited for.
    ERR_clear_error();
    SSL_shutdown(tls_);
  }
  if (!reset_ && closing_ && !eof_) {
    // Closing with unread bytes would send a reset, which can destroy the answer before the client
    // reads it: say we are done, then swallow what still arrives until the client closes.
    ::shutdown(fd_.get(), SHUT_WR);
    const auto deadline = Clock::now() + limits_.linger;
    while (true) {
      auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (left <= milliseconds(0) || waitFor(POLLIN, left) != Wait::ready) break;
      if (::recv(fd_.get(), buffer_.data(), buffer_.size(), 0) <= 0) break;
    }
  }
  fd_.reset();
}

void ConnectionWorkers::enqueue(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  if (jobs_.size() > idle_ && threads_.size() < max_) threads_.emplace_back([this] { work(); });
  wake_.notify_one();
}

void ConnectionWorkers::shutdown() {
  {
    std::lock_guard lock(mutex_);
    shutdown_ = true;
  }
  wake_.notify_all();
  // No job is queued once the library shuts the queue down, so the list of threads is final.
  for (auto& thread : threads_) thread.join();
}

void ConnectionWorkers::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_;
    wake_.wait(lock, [&] { return !jobs_.empty() || shutdown_; });
    --idle_;
    if (jobs_.empty()) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

HttpServer::HttpServer(ConnectionLimits limits) : limits_(limits) {
  stopPipe_ = common::Pipe::open(O_CLOEXEC | O_NONBLOCK);
  if (!stopPipe_) throw std::runtime_error("pipe failed");
  new_task_queue = [max = limits_.maxWorkers] { return new ConnectionWorkers(max); };
  // The library writes a response's head and its body apart. Without this, the body of an answer
  // on a kept-alive connection waits for the client's delayed acknowledgement of the head: 40 ms.
  set_tcp_nodelay(true);
}

HttpServer::~HttpServer() = default;

int HttpServer::bindTo(const std::string& host, int port) {
  int bound = port == 0 ? bind_to_any_port(host) : (bind_to_port(host, port) ? port : -1);
  // The library listens with a backlog of 5: a burst of clients would wait a second for each
  // dropped handshake before a worker ever saw them.
  if (bound >= 0) ::listen(svr_sock_, SOMAXCONN);
  return bound;
}

void HttpServer::stopServing() {
  // The pipe stays readable from now on, so every wait of every connection ends.
  [[maybe_unused]] auto ignored = ::write(stopPipe_.write.get(), "x", 1);
  stop();
}

Connection& HttpServer::current() {
  if (!currentConnection) throw std::logic_error("no connection on this thread");
  return *currentConnection;
}

bool HttpServer::process_and_close_socket(socket_t sock) {
  common::FileDescriptor socket(sock);
  SSL* tls = nullptr;
  if (tls_) {
    tls = SSL_new(tls_.get());
    if (!tls || SSL_set_fd(tls, sock) != 1) {
      if (tls) SSL_free(tls);
      return false;
    }
  }
  Connection connection(socket.release(), limits_, stopPipe_.read.get(), tls);
  if (tls) {
    // Asked first: a client that gives up on the handshake takes its address with it.
    std::string ip;
    int port = 0;
    connection.get_remote_ip_and_port(ip, port);
    std::string failure;
    if (!connection.handshake(failure)) {
      std::fprintf(stderr, "plinthmark-sandbox: %s TLS handshake failed: %s\n", ip.c_str(), failure.c_str());
      connection.finish();
      return false;
    }
    ++(connection.resumedSession() ? resumedHandshakes_ : fullHandshakes_);
  }
  currentConnection = &connection;
  bool ok = true;
  for (std::size_t served = 0; served < keep_alive_max_count_; ++served) {
    if (svr_sock_ == INVALID_SOCKET || !connection.awaitRequest(limits_.idle)) break;
    connection.beginRequest();
    bool closed = false;
    ok = process_request(connection, served + 1 == keep_alive_max_count_, closed, nullptr);
    if (!ok || closed || connection.closing()) break;
  }
  currentConnection = nullptr;
  connection.finish();
  return ok;
}

}  // namespace sandbox
