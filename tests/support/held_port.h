// A loopback port taken as another program would take it: listened on until the owner goes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "common/file_descriptor.h"

namespace testing_support {

// Listens on 127.0.0.1:`port`; none when it could not (the port already taken).
inline common::FileDescriptor holdLoopbackPort(std::uint16_t port) {
  common::FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;  // the port may linger from an earlier attempt, as for any program
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd.get(), 1) != 0) {
    fd.reset();
  }
  return fd;
}

}  // namespace testing_support
