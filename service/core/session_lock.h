// One change of the stored session at a time among all the programs of one user. A refresh token
// is good for one use: a second program that sends the one the first already spent is taken by the
// service for a stolen token, and the whole session is revoked.
#pragma once

#include <filesystem>
#include <optional>

#include "common/file_descriptor.h"

namespace PlinthmarkPrefs {

// An flock(2) on a file of the user's own, beside the secret store: the kernel drops it when its
// holder ends, however it ends, so a killed program never keeps the others waiting. flock locks
// belong to the open file, so two holders in one process exclude each other as two processes do.
class SessionLock {
 public:
  // The lock file of the running plug-in's domain.
  static std::filesystem::path defaultFile();

  // Waits for the lock at most `patience` seconds. Nothing when the file cannot be opened or
  // locked (a folder that cannot be written): the caller then goes on as it would have alone.
  // Throws PlinthmarkAPIError when the holder keeps it longer than `patience`.
  static std::optional<SessionLock> acquire(const std::filesystem::path& file, double patience);
  // The lock if nobody holds it now; nothing otherwise.
  static std::optional<SessionLock> tryAcquire(const std::filesystem::path& file);

  SessionLock(SessionLock&&) noexcept = default;
  SessionLock& operator=(SessionLock&&) noexcept = default;

 private:
  explicit SessionLock(common::FileDescriptor held) : held_(std::move(held)) {}
  common::FileDescriptor held_;
};

}  // namespace PlinthmarkPrefs
