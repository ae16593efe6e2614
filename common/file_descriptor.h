// Owns one file descriptor: closed when the owner goes, handed over by moving, never copied.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

namespace common {

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  ~FileDescriptor() { close(); }
  // This class frees a raw handle: copying is disabled, moving hands it over.
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  explicit operator bool() const { return fd_ >= 0; }
  int get() const { return fd_; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    close();
    fd_ = fd;
  }
  // Closes now. False when close(2) failed: on some file systems that is where a failed write
  // first shows. Closing nothing succeeds.
  bool close() {
    if (fd_ < 0) return true;
    return ::close(std::exchange(fd_, -1)) == 0;
  }

 private:
  int fd_ = -1;
};

// Both ends of a pipe; empty owners when pipe2(2) failed, with errno set.
struct Pipe {
  FileDescriptor read;
  FileDescriptor write;

  static Pipe open(int flags = O_CLOEXEC) {
    int ends[2];
    if (::pipe2(ends, flags) != 0) return {};
    return {FileDescriptor(ends[0]), FileDescriptor(ends[1])};
  }
  explicit operator bool() const { return read && write; }
};

// Writes all of `bytes`, going on after a signal or a short write; false otherwise, with errno set
// when write(2) failed.
inline bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace common
