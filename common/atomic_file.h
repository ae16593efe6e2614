// Replacing a file whole: a reader, or the system after a crash, finds the old file or the new
// one, never a part of either.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <system_error>

namespace common {

enum class SyncFolder { yes, no };

struct AtomicWriteOptions {
  mode_t mode = 0600;
  // The temporary file's path but for the six characters mkstemp adds; it must be in the target's
  // folder. Empty: beside the target and hidden, ".<name>.XXXXXX".
  std::filesystem::path tempPrefix;
  // Whether the rename itself is flushed to the disk before returning, not only the bytes.
  SyncFolder syncFolder = SyncFolder::yes;
};

// Writes `bytes` to a temporary file beside `target`, flushes it, and renames it over `target`
// (a link there is replaced, never followed). The error of the step that failed, after removing
// the temporary file; none on success.
std::error_code writeAtomically(const std::filesystem::path& target, std::string_view bytes,
                                const AtomicWriteOptions& options = {});

// Flushes the folder's entries (a rename or a new name in it) to the disk; best effort.
void syncFolder(const std::filesystem::path& folder);

}  // namespace common
