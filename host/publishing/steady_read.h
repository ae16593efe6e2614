// Reading a file that someone may be writing at the same time: a photo still being saved by another
// program would be read half old, half new.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace host {

// What changes when a file is written to. The change time is part of it because a writer can set
// the modification time back, but not that.
struct ChangeStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modifiedNs = 0;
  std::int64_t changedNs = 0;
  mode_t kind = 0;  // the type bits of st_mode: a folder put in a file's place is a change too
  bool operator==(const ChangeStamp&) const = default;
};

// The change stamp of the file at `path` (links followed); nullopt when there is none.
std::optional<ChangeStamp> changeStampOf(const std::filesystem::path& path);

// Runs `read`, which reads the file at `path`; false when the file was written to (or replaced)
// meanwhile, and what was read is not to be trusted. A file that is not there is left to `read` to
// report.
template <typename Read>
bool readSteadily(const std::filesystem::path& path, Read&& read) {
  const auto before = changeStampOf(path);
  read();
  return !before || changeStampOf(path) == before;
}

}  // namespace host
