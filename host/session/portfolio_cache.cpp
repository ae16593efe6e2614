#include "host/session/portfolio_cache.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "common/atomic_file.h"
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
