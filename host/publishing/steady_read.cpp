/*
 * Builds a ChangeStamp from stat (links followed): device, inode, size, modification and change
 * times in nanoseconds, and the file-type bits; nullopt when stat fails.
 */
#include "host/publishing/steady_read.h"

#include <sys/stat.h>

namespace host {

std::optional<ChangeStamp> changeStampOf(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  // Seconds times 10^9 plus nanoseconds, so 2 s and 5 ns give 2000000005 and two writes within one
  // second still differ.
  const auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
  return ChangeStamp{info.st_dev,      info.st_ino,      info.st_size,
                     ns(info.st_mtim), ns(info.st_ctim), static_cast<mode_t>(info.st_mode & S_IFMT)};
}

}  // namespace host
