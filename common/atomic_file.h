// Replacing a file whole: a reader, or the system after a crash, finds the old file or the new
// one, never a part of either.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "common/file_descriptor.h"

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

// A new version of `target`, written piece by piece into a temporary file beside it and put in its
// place by commit(), so that a file too large to hold in memory is replaced as safely as a small
// one. Dropped without a commit (a failure, or the writer threw), the temporary file goes.
class AtomicWriter {
 public:
  AtomicWriter(std::filesystem::path target, AtomicWriteOptions options = {});
  ~AtomicWriter();
  AtomicWriter(const AtomicWriter&) = delete;
  AtomicWriter& operator=(const AtomicWriter&) = delete;

  // False once any step has failed; the writes after it do nothing.
  bool write(std::string_view bytes);
  // Flushes the bytes, renames the file over `target` (a link there is replaced, never followed)
  // and, when asked, flushes the folder. The error of the first step that failed, after removing
  // the temporary file; none on success.
  std::error_code commit();

 private:
  void fail(int error);

  std::filesystem::path target_;
  AtomicWriteOptions options_;
  std::string temp_;
  FileDescriptor fd_;
  std::error_code error_;
};

// Writes `bytes` to a temporary file beside `target`, flushes it, and renames it over `target`
// (a link there is replaced, never followed). The error of the step that failed, after removing
// the temporary file; none on success.
std::error_code writeAtomically(const std::filesystem::path& target, std::string_view bytes,
                                const AtomicWriteOptions& options = {});

// Flushes the folder's entries (a rename or a new name in it) to the disk; best effort.
void syncFolder(const std::filesystem::path& folder);

}  // namespace common
