// The files of a batch, as they were named, packed one after another: a card of thousands of
// photos costs its names' bytes and four more a photo, not a string object and an allocation each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace host {

class NameList {
 public:
  NameList() = default;
  // Sized to the names at once: a list made whole holds its names' bytes and no room to grow.
  NameList(const std::vector<std::string>& names) {
    std::size_t bytes = 0;
    for (const auto& name : names) bytes += name.size();
    if (bytes > UINT32_MAX) throw std::length_error("too many names for one batch");
    bytes_.reserve(bytes);
    ends_.reserve(names.size());
    for (const auto& name : names) push_back(name);
  }
  NameList(const std::vector<std::filesystem::path>& names) {
    for (const auto& name : names) push_back(name.native());
  }
  NameList(std::initializer_list<std::filesystem::path> names) {
    for (const auto& name : names) push_back(name.native());
  }

  void push_back(std::string_view name) {
    if (bytes_.size() + name.size() > UINT32_MAX) throw std::length_error("too many names for one batch");
    bytes_.append(name);
    ends_.push_back(static_cast<std::uint32_t>(bytes_.size()));
  }
  // Valid until the next push_back.
  std::string_view operator[](std::size_t index) const {
    const std::uint32_t begin = index == 0 ? 0 : ends_[index - 1];
    return std::string_view(bytes_).substr(begin, ends_[index] - begin);
  }
  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::vector<std::string> strings() const {
    std::vector<std::string> all;
    all.reserve(size());
    for (std::size_t i = 0; i < size(); ++i) all.emplace_back((*this)[i]);
    return all;
  }
  // Gives back what a list built in steps holds beyond its names.
  void shrink_to_fit() {
    bytes_.shrink_to_fit();
    ends_.shrink_to_fit();
  }

 private:
  std::string bytes_;
  std::vector<std::uint32_t> ends_;
};

}  // namespace host
