// One refresh of the session at a time among all the programs of one user. A refresh token is good
// for one use: a second program that sends the one the first already spent is taken by the service
// for a stolen token, and the whole session is revoked.
#pragma once

#include <filesystem>
#include <optional>

#include "common/file_descriptor.h"

namespace auth {

// An flock(2) on a file of the user's own: the kernel drops it when its holder ends, however it
// ends, so a killed program never keeps the others from refreshing.
class RefreshLock {
 public:
  // The lock file of the running plug-in's domain, beside its secret store.
  static std::filesystem::path defaultFile();

  // Waits for the lock at most `patience` seconds. Nothing when the file cannot be opened or
  // locked (a folder that cannot be written): the refresh then goes on as it would have alone.
  // Throws PlinthmarkAPIError when the holder keeps it longer than `patience`.
  static std::optional<RefreshLock> acquire(const std::filesystem::path& file, double patience);

  RefreshLock(RefreshLock&&) noexcept = default;
  RefreshLock& operator=(RefreshLock&&) noexcept = default;

 private:
  explicit RefreshLock(common::FileDescriptor held) : held_(std::move(held)) {}
  common::FileDescriptor held_;
};

}  // namespace auth
