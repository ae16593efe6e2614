#include "common/atomic_file.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/file_descriptor.h"

namespace common {

void syncFolder(const std::filesystem::path& folder) {
  FileDescriptor fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

std::error_code writeAtomically(const std::filesystem::path& target, std::string_view bytes,
                                const AtomicWriteOptions& options) {
  const std::filesystem::path prefix =
      options.tempPrefix.empty() ? target.parent_path() / ("." + target.filename().string() + ".") : options.tempPrefix;
  std::string temp = prefix.string() + "XXXXXX";
  FileDescriptor fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return {errno, std::system_category()};
  // The mode is set before the first byte, so that nobody else can open it meanwhile.
  const bool written = ::fchmod(fd.get(), options.mode) == 0 && writeAll(fd.get(), bytes) && ::fsync(fd.get()) == 0;
  const int writeError = errno;
  const bool closed = fd.close();
  if (!written || !closed || ::rename(temp.c_str(), target.c_str()) != 0) {
    const int error = !written ? writeError : errno;
    ::unlink(temp.c_str());
    return {error, std::system_category()};
  }
  if (options.syncFolder == SyncFolder::yes) syncFolder(target.parent_path());
  return {};
}

}  // namespace common
