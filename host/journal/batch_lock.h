// Who publishes a batch: a lock on a file beside its journal, which the kernel holds for as long as
// its holder lives and lets go of when it ends, however it ends. Nothing is guessed from process
// numbers, start times or host names: a killed holder, a reboot, a changed host name and a PID
// namespace all leave the answer to the kernel.
//
// The locks are fcntl(2) record locks, so that the kernel can say which process holds one, as seen
// from the process that asks. Such a lock is dropped when its process closes any descriptor of the
// file, so every lock file this process touches goes through here, one call at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>

#include "common/file_descriptor.h"

namespace host {

class BatchLock {
 public:
  // Takes the lock of `file`, made 0600 when missing and never opened through a link. Nullopt when
  // another process, or this one, holds it already; `holder` then gets the holder's process ID as
  // this process sees it (0 when it cannot see it, from inside another PID namespace). Throws
  // std::system_error when the file cannot be made, opened or locked at all.
  static std::optional<BatchLock> take(const std::filesystem::path& file, std::int64_t* holder = nullptr);
  // Who holds the lock of `file`, without taking it; nullopt when nobody does.
  static std::optional<std::int64_t> holder(const std::filesystem::path& file);

  ~BatchLock();
  // This class holds a descriptor whose closing lets the lock go: copying is disabled.
  BatchLock(const BatchLock&) = delete;
  BatchLock& operator=(const BatchLock&) = delete;
  BatchLock(BatchLock&& other) noexcept;
  BatchLock& operator=(BatchLock&& other) noexcept;

  // Removes the lock file, for a batch that goes; the lock is held until this object goes.
  void removeFile();

 private:
  BatchLock(common::FileDescriptor fd, dev_t device, ino_t inode, std::filesystem::path file);
  void release() noexcept;

  common::FileDescriptor fd_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::filesystem::path file_;
};

}  // namespace host
