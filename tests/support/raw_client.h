// A client connection to a loopback port that sends exactly the bytes a test gives it, as slowly or
// as incompletely as the test likes, from a chosen loopback address (127.0.0.1 unless told).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace testing_http {

class RawClient {
 public:
  explicit RawClient(int port, const char* from = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot connect to the server");
    }
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Everything the server sends until it closes its side; the bound only stops a hung test.
  std::string receiveAll(int timeoutMs = 60000) {
    std::string text;
    char buffer[4096];
    pollfd wait{fd_, POLLIN, 0};
    while (::poll(&wait, 1, timeoutMs) == 1) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }
  // What the server has sent so far, waiting for its first bytes; empty when it closed or sent
  // nothing in time.
  std::string receiveSome(int timeoutMs = 60000) {
    char buffer[4096];
    pollfd wait{fd_, POLLIN, 0};
    if (::poll(&wait, 1, timeoutMs) != 1) return "";
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
  }
  // True while the server has neither closed nor sent anything.
  bool openAndQuiet() {
    pollfd wait{fd_, POLLIN, 0};
    return ::poll(&wait, 1, 0) == 0;
  }

 private:
  int fd_ = -1;
};

}  // namespace testing_http
