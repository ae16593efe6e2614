// Which shared objects the dynamic loader has mapped into this process.
#pragma once

#include <link.h>

#include <string>
#include <string_view>

namespace testing_libraries {

// Whether an object whose path holds `fragment` (such as "libsecret-1.so") is mapped.
inline bool isMapped(std::string_view fragment) {
  struct Search {
    std::string_view fragment;
    bool found = false;
  } search{fragment};
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto* search = static_cast<Search*>(data);
        if (info->dlpi_name && std::string_view(info->dlpi_name).find(search->fragment) != std::string_view::npos)
          search->found = true;
        return search->found ? 1 : 0;
      },
      &search);
  return search.found;
}

}  // namespace testing_libraries
