/*
 * Replaces a file by writing into a temporary file made by mkostemp beside it, then flushing,
 * closing and renaming that over the target, and optionally flushing the folder so the rename
 * survives a crash. The first error is kept in error_; fail() closes and unlinks the temporary
 * file, so later writes and commit only return that error and the destructor finds nothing to
 * remove.
 */
#include "common/atomic_file.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace common {

void syncFolder(const std::filesystem::path& folder) {
  FileDescriptor fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

AtomicWriter::AtomicWriter(std::filesystem::path target, AtomicWriteOptions options)
    : target_(std::move(target)), options_(std::move(options)) {
  const std::filesystem::path prefix = options_.tempPrefix.empty()
                                           ? target_.parent_path() / ("." + target_.filename().string() + ".")
                                           : options_.tempPrefix;
  // For target "/x/prefs.json" with no prefix this gives "/x/.prefs.json.XXXXXX".
  temp_ = prefix.string() + "XXXXXX";
  fd_.reset(::mkostemp(temp_.data(), O_CLOEXEC));
  if (!fd_) {
    error_ = {errno, std::system_category()};
    temp_.clear();  // nothing was made
    return;
  }
  // The mode is set before the first byte, so that nobody else can open it meanwhile.
  if (::fchmod(fd_.get(), options_.mode) != 0) fail(errno);
}

AtomicWriter::~AtomicWriter() {
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

void AtomicWriter::fail(int error) {
  if (!error_) error_ = {error, std::system_category()};
  fd_.reset();
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

bool AtomicWriter::write(std::string_view bytes) {
  if (error_) return false;
  if (!writeAll(fd_.get(), bytes)) fail(errno);
  return !error_;
}

std::error_code AtomicWriter::commit() {
  if (error_) return error_;
  if (::fsync(fd_.get()) != 0) {
    fail(errno);
    return error_;
  }
  // close(2) is checked because a delayed write error may first show there.
  if (!fd_.close() || ::rename(temp_.c_str(), target_.c_str()) != 0) {
    fail(errno);
    return error_;
  }
  temp_.clear();  // it is the target now
  if (options_.syncFolder == SyncFolder::yes) syncFolder(target_.parent_path());
  return {};
}

std::error_code writeAtomically(const std::filesystem::path& target, std::string_view bytes,
                                const AtomicWriteOptions& options) {
  AtomicWriter writer(target, options);
  // A failed write is held in error_, which commit returns.
  writer.write(bytes);
  return writer.commit();
}

}  // namespace common
