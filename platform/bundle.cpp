/*
 * Locates the folder of the shared library holding an address, via dladdr and a canonical path,
 * and finds files in its Resources subfolder.
 */
#include "platform/bundle.h"

#include <dlfcn.h>

#include <string>
#include <system_error>

namespace platform {

Bundle Bundle::containing(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) != 0 && info.dli_fname != nullptr) {
    std::error_code ec;
    auto library = std::filesystem::canonical(info.dli_fname, ec);
    if (!ec) return Bundle(library.parent_path());
  }
  // When dladdr cannot place the address or the path does not resolve, the path is empty and every
  // lookup answers nothing.
  return Bundle(std::filesystem::path());
}

std::optional<std::filesystem::path> Bundle::urlForResource(std::string_view name, std::string_view extension) const {
  if (path_.empty()) return std::nullopt;
  auto file = path_ / "Resources" / (std::string(name) + "." + std::string(extension));
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  return file;
}

}  // namespace platform
