// A private folder for a fuzzer's files, made once per process and removed when it exits: a timed
// run ends with exit(). A run that ends on a finding keeps it, with what the input left there.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace fuzz {

inline char scratchPath[64];

inline const char* scratchFolder(const char* prefix) {
  if (scratchPath[0] == '\0') {
    std::snprintf(scratchPath, sizeof scratchPath, "/tmp/%s-XXXXXX", prefix);
    if (mkdtemp(scratchPath) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(scratchPath, ignored);
    });
  }
  return scratchPath;
}

}  // namespace fuzz
