#include "host/journal/batch_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

namespace host {
namespace {

// The lock files this process holds, and the one lock under which it opens, locks, asks about and
// closes any of them: closing a descriptor of a file whose lock another thread of this process has
// just taken would let that lock go. Each is kept with the process that took it: a child made by
// fork(2) inherits the list but none of the locks.
std::mutex registryMutex;
std::map<std::pair<dev_t, ino_t>, pid_t>& held() {
  static std::map<std::pair<dev_t, ino_t>, pid_t> files;
  return files;
}

bool heldHere(dev_t device, ino_t inode) {
  const auto it = held().find({device, inode});
  return it != held().end() && it->second == ::getpid();
}

struct flock wholeFile(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return lock;
}

// The holder of the lock on `fd` other than this process; nullopt when there is none.
std::optional<std::int64_t> otherHolder(int fd) {
  struct flock lock = wholeFile(F_WRLCK);
  if (::fcntl(fd, F_GETLK, &lock) != 0 || lock.l_type == F_UNLCK) return std::nullopt;
  return static_cast<std::int64_t>(lock.l_pid);
}

}  // namespace

BatchLock::BatchLock(common::FileDescriptor fd, dev_t device, ino_t inode, std::filesystem::path file)
    : fd_(std::move(fd)), device_(device), inode_(inode), file_(std::move(file)) {}

BatchLock::BatchLock(BatchLock&& other) noexcept
    : fd_(std::move(other.fd_)), device_(other.device_), inode_(other.inode_), file_(std::move(other.file_)) {}

BatchLock& BatchLock::operator=(BatchLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::move(other.fd_);
    device_ = other.device_;
    inode_ = other.inode_;
    file_ = std::move(other.file_);
  }
  return *this;
}

BatchLock::~BatchLock() { release(); }

void BatchLock::release() noexcept {
  if (!fd_) return;
  std::lock_guard lock(registryMutex);
  if (heldHere(device_, inode_)) held().erase({device_, inode_});
  fd_.reset();
}

std::optional<BatchLock> BatchLock::take(const std::filesystem::path& file, std::int64_t* holder) {
  std::lock_guard lock(registryMutex);
  struct stat before {};
  if (::lstat(file.c_str(), &before) == 0 && heldHere(before.st_dev, before.st_ino)) {
    if (holder != nullptr) *holder = ::getpid();
    return std::nullopt;
  }
  common::FileDescriptor fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) throw std::system_error(errno, std::generic_category(), file.string());
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    throw std::system_error(EINVAL, std::generic_category(), file.string());
  }
  struct flock wanted = wholeFile(F_WRLCK);
  if (::fcntl(fd.get(), F_SETLK, &wanted) != 0) {
    const int error = errno;
    const auto other = otherHolder(fd.get());
    if (error != EAGAIN && error != EACCES) throw std::system_error(error, std::generic_category(), file.string());
    if (holder != nullptr) *holder = other.value_or(0);
    return std::nullopt;
  }
  held()[{info.st_dev, info.st_ino}] = ::getpid();
  return BatchLock(std::move(fd), info.st_dev, info.st_ino, file);
}

std::optional<std::int64_t> BatchLock::holder(const std::filesystem::path& file) {
  std::lock_guard lock(registryMutex);
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (heldHere(info.st_dev, info.st_ino)) return ::getpid();
  const common::FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  return otherHolder(fd.get());
}

void BatchLock::removeFile() {
  if (fd_) ::unlink(file_.c_str());
}

}  // namespace host
