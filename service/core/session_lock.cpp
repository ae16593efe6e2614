#include "service/core/session_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "log/plinthmark_log.h"
#include "platform/defaults.h"
#include "service/core/errors.h"

namespace PlinthmarkPrefs {
namespace {

constexpr std::string_view kHeldTooLong =
    "Another Plinthmark program is renewing your session and has not finished: try again in a moment.";

void logUnusable(const std::filesystem::path& file, int error) {
  PlinthmarkLog::write(
      {{"event", "session_lock_unusable"}, {"error", file.string() + ": " + std::string(std::strerror(error))}},
      "warn");
}

common::FileDescriptor openLockFile(const std::filesystem::path& file) {
  std::error_code ignored;
  if (!std::filesystem::is_directory(file.parent_path(), ignored)) {
    std::filesystem::create_directories(file.parent_path().parent_path(), ignored);
    ::mkdir(file.parent_path().c_str(), 0700);
  }
  // Never through a link: one planted here would have us create a file elsewhere.
  common::FileDescriptor fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd) logUnusable(file, errno);
  return fd;
}

// True when locked; false when someone else holds it; nothing when it cannot be locked at all.
std::optional<bool> lockNow(const common::FileDescriptor& fd, const std::filesystem::path& file) {
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    logUnusable(file, errno);
    return std::nullopt;
  }
  return true;
}

}  // namespace

std::filesystem::path SessionLock::defaultFile() {
  return platform::Defaults::folderForDomain(platform::Defaults::standardDomain()) / "refresh.lock";
}

std::optional<SessionLock> SessionLock::acquire(const std::filesystem::path& file, double patience) {
  common::FileDescriptor fd = openLockFile(file);
  if (!fd) return std::nullopt;
  // flock has no time limit of its own; the holder's request has one, so a holder that keeps the
  // lock much longer than that is stuck, and we must not be stuck with it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(patience);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    const auto locked = lockNow(fd, file);
    if (!locked) return std::nullopt;
    if (*locked) return SessionLock(std::move(fd));
    if (std::chrono::steady_clock::now() >= deadline) throw PlinthmarkAPIError(std::string(kHeldTooLong));
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(25));
  }
}

std::optional<SessionLock> SessionLock::tryAcquire(const std::filesystem::path& file) {
  common::FileDescriptor fd = openLockFile(file);
  if (!fd) return std::nullopt;
  const auto locked = lockNow(fd, file);
  if (!locked || !*locked) return std::nullopt;
  return SessionLock(std::move(fd));
}

}  // namespace PlinthmarkPrefs
