#include "host/page/page_connections.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace host {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

thread_local PageConnection* currentConnection = nullptr;

void addressOf(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  if (rc != 0) return;
  if (address.ss_family == AF_INET) {
    port = ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  } else if (address.ss_family == AF_INET6) {
    port = ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  }
  char host[NI_MAXHOST];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) ==
      0) {
    ip = host;
  }
}

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// What a connection beyond the caps is told before it is closed.
std::string tooManyConnections() {
  const std::string words = "Too many connections to plinthmark ui are open; try again shortly.\n";
  return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(words.size()) +
         "\r\nConnection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n\r\n" + words;
}

}  // namespace

std::optional<std::string> rawHeader(std::string_view head, std::string_view name) {
  // The request line comes first and is no header.
  auto end = head.find('\n');
  while (end != std::string_view::npos) {
    const auto start = end + 1;
    end = head.find('\n', start);
    std::string_view line = head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || !sameName(line.substr(0, colon), name)) continue;
    return std::string(trimmed(line.substr(colon + 1)));
  }
  return std::nullopt;
}

PageConnection::PageConnection(int fd, const ConnectionLimits& limits, int stopFd)
    : fd_(fd), limits_(limits), stopFd_(stopFd), buffer_(16 * 1024) {}

PageConnection::~PageConnection() = default;

PageConnection::Wait PageConnection::waitFor(short events, milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    pollfd fds[2] = {{fd_.get(), events, 0}, {stopFd_, POLLIN, 0}};
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    const int n = ::poll(fds, 2, static_cast<int>(std::max<long long>(left, 0)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Wait::timeout;
    if (fds[1].revents != 0) return Wait::stopped;
    return Wait::ready;
  }
}

bool PageConnection::is_readable() const {
  if (bufferStart_ < bufferEnd_ || eof_) return true;
  return waitFor(POLLIN, limits_.read) == Wait::ready;
}

PageConnection::Wait PageConnection::waitToSend() const {
  const Wait wait = waitFor(POLLOUT, limits_.write);
  if (wait != Wait::stopped) return wait;
  // Stopping: what is being answered still goes out (a stream's last event says the program
  // stops), as long as the client takes it at once.
  pollfd fds{fd_.get(), POLLOUT, 0};
  return ::poll(&fds, 1, static_cast<int>(limits_.linger.count())) == 1 ? Wait::ready : Wait::timeout;
}

bool PageConnection::is_writable() const {
  if (waitToSend() != Wait::ready) return false;
  // A page that has gone leaves its end readable: a stream it no longer reads is noticed at once,
  // not at the next heartbeat. Bytes a client sent ahead are left where they are.
  pollfd readable{fd_.get(), POLLIN, 0};
  if (bufferStart_ == bufferEnd_ && ::poll(&readable, 1, 0) == 1) {
    char byte = 0;
    const ssize_t n = ::recv(fd_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
  }
  return true;
}

ssize_t PageConnection::fill() {
  if (eof_) return 0;
  milliseconds timeout = limits_.read;
  if (headOpen_) {
    // A client that trickles its head gets a bounded time for all of it, however steadily it trickles.
    const auto left = std::chrono::duration_cast<milliseconds>(headDeadline_ - Clock::now());
    if (left <= milliseconds(0)) {
      closing_ = true;
      return -1;
    }
    timeout = std::min(timeout, left);
  }
  if (waitFor(POLLIN, timeout) != Wait::ready) {
    closing_ = true;
    return -1;
  }
  ssize_t n = 0;
  do {
    n = ::recv(fd_.get(), buffer_.data(), buffer_.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    eof_ = true;
    return n;
  }
  bufferStart_ = 0;
  bufferEnd_ = static_cast<std::size_t>(n);
  return n;
}

ssize_t PageConnection::read(char* ptr, std::size_t size) {
  if (headOpen_ && head_.size() >= limits_.maxHead) {
    closing_ = true;
    return 0;
  }
  if (bufferStart_ == bufferEnd_) {
    const ssize_t n = fill();
    if (n <= 0) return n;
  }
  const std::size_t n = std::min(size, bufferEnd_ - bufferStart_);
  std::memcpy(ptr, buffer_.data() + bufferStart_, n);
  bufferStart_ += n;
  record(ptr, n);
  return static_cast<ssize_t>(n);
}

void PageConnection::record(const char* data, std::size_t size) {
  for (std::size_t i = 0; i < size && headOpen_; ++i) {
    head_.push_back(data[i]);
    if (data[i] != '\n') continue;
    // The library ends a head at the first line after the request line that is a bare CRLF.
    if (lineStart_ > 0 && head_.size() - lineStart_ == 2 && head_[lineStart_] == '\r') headOpen_ = false;
    lineStart_ = head_.size();
  }
}

ssize_t PageConnection::write(const char* ptr, std::size_t size) {
  if (waitToSend() != Wait::ready) return -1;
  ssize_t n = 0;
  do {
    n = ::send(fd_.get(), ptr, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

void PageConnection::get_remote_ip_and_port(std::string& ip, int& port) const { addressOf(fd_.get(), true, ip, port); }

void PageConnection::get_local_ip_and_port(std::string& ip, int& port) const { addressOf(fd_.get(), false, ip, port); }

std::string PageConnection::clientAddress() const {
  std::string ip;
  int port = 0;
  addressOf(fd_.get(), true, ip, port);
  return ip;
}

bool PageConnection::awaitRequest(milliseconds idle) {
  if (bufferStart_ < bufferEnd_) return true;
  if (eof_) return false;
  return waitFor(POLLIN, idle) == Wait::ready;
}

void PageConnection::beginRequest() {
  head_.clear();
  headOpen_ = true;
  lineStart_ = 0;
  headDeadline_ = Clock::now() + limits_.head;
}

void PageConnection::refuse(std::string_view answer) {
  closing_ = true;
  std::size_t sent = 0;
  while (sent < answer.size()) {
    const ssize_t n = write(answer.data() + sent, answer.size() - sent);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  finish();
}

void PageConnection::finish() {
  if (!fd_) return;
  if (closing_ && !eof_) {
    ::shutdown(fd_.get(), SHUT_WR);
    const auto deadline = Clock::now() + limits_.linger;
    for (;;) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (left <= milliseconds(0) || waitFor(POLLIN, left) != Wait::ready) break;
      if (::recv(fd_.get(), buffer_.data(), buffer_.size(), 0) <= 0) break;
    }
  }
  fd_.reset();
}

void ConnectionWorkers::enqueue(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  if (jobs_.size() > idle_) threads_.emplace_back([this] { work(); });
  wake_.notify_one();
}

void ConnectionWorkers::shutdown() {
  {
    std::lock_guard lock(mutex_);
    shutdown_ = true;
  }
  wake_.notify_all();
  // The library queues nothing once it shuts the queue down, so the list of threads is final.
  for (auto& thread : threads_) thread.join();
}

void ConnectionWorkers::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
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

PageHttpServer::PageHttpServer(ConnectionLimits limits) : limits_(limits) {
  stopPipe_ = common::Pipe::open(O_CLOEXEC | O_NONBLOCK);
  if (!stopPipe_) throw std::runtime_error("Cannot make a pipe for the page.");
  new_task_queue = [] { return new ConnectionWorkers; };
  // The library writes a response's head and its body apart. Without this, the body of an answer
  // on a kept-alive connection waits for the client's delayed acknowledgement of the head: 40 ms.
  set_tcp_nodelay(true);
}

PageHttpServer::~PageHttpServer() = default;

int PageHttpServer::bindLoopback() {
  const int port = bind_to_any_port("127.0.0.1");
  // The library listens with a backlog of 5: a burst of connections would wait a second for each
  // dropped handshake before a worker ever saw them.
  if (port > 0) ::listen(svr_sock_, SOMAXCONN);
  return port;
}

void PageHttpServer::stopServing() {
  // The pipe stays readable from now on, so every wait of every connection ends.
  [[maybe_unused]] const auto ignored = ::write(stopPipe_.write.get(), "x", 1);
  stop();
}

PageConnection& PageHttpServer::current() {
  if (currentConnection == nullptr) throw std::logic_error("no page connection on this thread");
  return *currentConnection;
}

bool PageHttpServer::admit(const std::string& client) {
  std::lock_guard lock(mutex_);
  auto& mine = perClient_[client];
  if (total_ >= limits_.total || mine >= limits_.perClient) {
    if (mine == 0) perClient_.erase(client);
    return false;
  }
  ++mine;
  ++total_;
  return true;
}

void PageHttpServer::release(const std::string& client) {
  std::lock_guard lock(mutex_);
  --total_;
  if (--perClient_[client] == 0) perClient_.erase(client);
}

bool PageHttpServer::process_and_close_socket(socket_t sock) {
  PageConnection connection(sock, limits_, stopPipe_.read.get());
  const std::string client = connection.clientAddress();
  if (!admit(client)) {
    connection.refuse(tooManyConnections());
    return true;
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
  release(client);
  return ok;
}

}  // namespace host
