#include "host/session/portfolio_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "common/atomic_file.h"
#include "common/file_descriptor.h"
#include "common/xdg.h"

namespace host::portfolio_cache {
namespace {

// One line per portfolio, its ID and title apart by a tab: what fish shows as is, and a shell
// reads with cut. A title is the service's text, so nothing in it may break a line or a field.
std::string field(const std::string& text) {
  std::string clean;
  for (const char c : text) clean += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
  return clean;
}

// Whether the regular file at `file` holds `text`, and nothing else.
bool sameText(const std::filesystem::path& file, const std::string& text) {
  const common::FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::size_t>(info.st_size) != text.size()) {
    return false;
  }
  std::string held(text.size(), '\0');
  std::size_t got = 0;
  while (got < held.size()) {
    const ssize_t n = ::read(fd.get(), held.data() + got, held.size() - got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return held == text;
}

}  // namespace

std::optional<std::filesystem::path> standardFile() {
  const auto cache = common::xdg::base(common::xdg::Kind::cache);
  if (!cache) return std::nullopt;
  return *cache / "plinthmark" / "portfolios";
}

void remember(const std::vector<DestinationPanel::Option>& options, const std::optional<std::filesystem::path>& file) {
  if (!file) return;
  std::string text;
  for (const auto& option : options) {
    // An ID that would not survive as one word is offered by nobody.
    if (option.id.empty() || option.id.find_first_of(" \t\n\r'\"\\") != std::string::npos) continue;
    text += field(option.id) + "\t" + field(option.title) + "\n";
  }
  // The same list as the cache holds: only its time moves on, with no write or flush of it.
  if (sameText(*file, text) && ::utimensat(AT_FDCWD, file->c_str(), nullptr, AT_SYMLINK_NOFOLLOW) == 0) return;
  std::error_code error;
  std::filesystem::create_directories(file->parent_path(), error);
  ::chmod(file->parent_path().c_str(), 0700);
  common::AtomicWriteOptions write;
  write.syncFolder = common::SyncFolder::no;  // a cache: losing it to a power cut costs one list
  common::writeAtomically(*file, text, write);
}

std::vector<DestinationPanel::Option> recent(std::filesystem::file_time_type now,
                                             const std::optional<std::filesystem::path>& file) {
  std::vector<DestinationPanel::Option> options;
  if (!file) return options;
  std::error_code error;
  const auto written = std::filesystem::last_write_time(*file, error);
  if (error || now - written > kLifetime || written - now > kLifetime) return options;
  std::ifstream in(*file);
  for (std::string line; std::getline(in, line);) {
    const auto tab = line.find('\t');
    if (tab == 0 || tab == std::string::npos) continue;
    options.push_back({line.substr(0, tab), line.substr(tab + 1)});
  }
  return options;
}

}  // namespace host::portfolio_cache
