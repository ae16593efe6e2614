// A proxy on 127.0.0.1 that writes down the head of every request it is sent. Refusing, it answers
// each with 403 and forwards nothing. Tunnelling, it completes a CONNECT to any host by connecting
// to that port on 127.0.0.1, then forwards the bytes both ways without reading them; anything but
// a CONNECT it still refuses.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/file_descriptor.h"

namespace testing_http {

class RecordingProxy {
 public:
  enum class Mode { refuse, tunnel };

  explicit RecordingProxy(Mode mode = Mode::refuse) : mode_(mode) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (!fd_ || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_.get(), 16) != 0 || ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept(); });
  }
  ~RecordingProxy() {
    ::shutdown(fd_.get(), SHUT_RDWR);  // wakes accept()
    acceptor_.join();
    {
      // Ends every tunnel still open, so that its thread can be joined.
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (const int open : open_) ::shutdown(open, SHUT_RDWR);
    }
    for (auto& worker : workers_) worker.join();
  }
  RecordingProxy(const RecordingProxy&) = delete;
  RecordingProxy& operator=(const RecordingProxy&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Written on the proxy's threads, read on the test's.
  std::vector<std::string> heads() {
    std::lock_guard lock(mutex_);
    return heads_;
  }
  std::uint64_t bytesTunnelled() const { return tunnelled_.load(); }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

  static bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  // Registers a descriptor for shutting down at destruction; false once that has begun.
  bool track(int fd) {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    open_.insert(fd);
    return true;
  }
  void untrack(int fd) {
    std::lock_guard lock(mutex_);
    open_.erase(fd);
  }

  void accept() {
    for (;;) {
      common::FileDescriptor client(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client || !track(client.get())) return;
      workers_.emplace_back([this, client = std::move(client)]() mutable {
        serve(client.get());
        untrack(client.get());
        client.reset();
      });
    }
  }

  void serve(int client) {
    std::string received;
    char buffer[4096];
    std::size_t end;
    while ((end = received.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      received.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string head = received.substr(0, end + 4);
    {
      std::lock_guard lock(mutex_);
      heads_.push_back(head);
    }
    const auto target = head.find(' ');
    if (mode_ != Mode::tunnel || head.rfind("CONNECT ", 0) != 0 || target == std::string::npos) {
      const std::string refusal = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      sendAll(client, refusal.data(), refusal.size());
      return;
    }
    // Whatever host was asked for, the tunnel leads to that port on this machine.
    const std::string authority = head.substr(target + 1, head.find(' ', target + 1) - target - 1);
    const int port = std::atoi(authority.substr(authority.rfind(':') + 1).c_str());
    const common::FileDescriptor upstream(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = loopback(port);
    if (!upstream || !track(upstream.get()) ||
        ::connect(upstream.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      const std::string failure = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      sendAll(client, failure.data(), failure.size());
    } else {
      const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
      if (sendAll(client, established.data(), established.size()) &&
          sendAll(upstream.get(), received.data() + head.size(), received.size() - head.size())) {
        relay(client, upstream.get());
      }
    }
    if (upstream) untrack(upstream.get());
  }

  // Forwards both ways until both sides have closed (or either fails).
  void relay(int client, int upstream) {
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    char buffer[64 * 1024];
    int open = 2;
    while (open > 0 && ::poll(fds, 2, -1) > 0) {
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !fds[i].revents) continue;
        const int to = i == 0 ? upstream : client;
        const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
        if (n > 0) {
          tunnelled_ += static_cast<std::uint64_t>(n);
          if (!sendAll(to, buffer, static_cast<std::size_t>(n))) return;
          continue;
        }
        if (n < 0) return;
        ::shutdown(to, SHUT_WR);  // this side is done; the other may still answer
        fds[i].fd = -1;
        --open;
      }
    }
  }

  Mode mode_;
  common::FileDescriptor fd_;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> workers_;  // only the acceptor adds, and it has ended before they are joined
  std::mutex mutex_;
  std::vector<std::string> heads_;
  std::set<int> open_;
  bool stopping_ = false;
  std::atomic<std::uint64_t> tunnelled_{0};
};

}  // namespace testing_http
