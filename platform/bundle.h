// The bundle a piece of code was loaded from: the folder of its shared library.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace platform {

class Bundle {
 public:
  // The bundle holding the code at `address` (any function or object of the module).
  static Bundle containing(const void* address);

  const std::filesystem::path& path() const { return path_; }
  // The resource "<name>.<extension>" in the bundle's Resources/ folder, if that file exists.
  std::optional<std::filesystem::path> urlForResource(std::string_view name, std::string_view extension) const;

 private:
  explicit Bundle(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace platform
