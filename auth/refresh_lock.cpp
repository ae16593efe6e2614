#include "auth/refresh_lock.h"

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

namespace auth {
namespace {

constexpr std::string_view kHeldTooLong =
    "Another Plinthmark program is renewing your session and has not finished: try again in a moment.";

void logUnusable(const std::filesystem::path& file, int error) {
  PlinthmarkLog::write(
      {{"event", "oauth_refresh_unlocked"}, {"error", file.string() + ": " + std::string(std::strerror(error))}},
      "warn");
}

}  // namespace

std::filesystem::path RefreshLock::defaultFile() {
  return platform::Defaults::folderForDomain(platform::Defaults::standardDomain()) / "refresh.lock";
}

std::optional<RefreshLock> RefreshLock::acquire(const std::filesystem::path& file, double patience) {
  std::error_code ignored;
  if (!std::filesystem::is_directory(file.parent_path(), ignored)) {
    std::filesystem::create_directories(file.parent_path().parent_path(), ignored);
    ::mkdir(file.parent_path().c_str(), 0700);
  }
  // Never through a link: one planted here would have us create a file elsewhere.
  common::FileDescriptor fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd) {
    logUnusable(file, errno);
    return std::nullopt;
  }
  // flock has no time limit of its own; the holder's request has one, so a holder that keeps the
  // lock much longer than that is stuck, and we must not be stuck with it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(patience);
  auto pause = std::chrono::milliseconds(1);
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      logUnusable(file, errno);
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() >= deadline) throw PlinthmarkAPIError(std::string(kHeldTooLong));
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(25));
  }
  return RefreshLock(std::move(fd));
}

}  // namespace auth
