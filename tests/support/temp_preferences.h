// Points the process's preferences at a private temp folder and its secrets away from any real
// keyring, before the first use of the standard domain.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/defaults.h"

namespace testing_prefs {

// Call at namespace scope (`const auto& kPrefs = testing_prefs::usePrivatePreferences();`) or in
// SetUpTestSuite, so it runs before any test touches the preferences. One folder per process,
// removed when the process exits.
inline const std::filesystem::path& usePrivatePreferences() {
  static const std::filesystem::path root = [] {
    char pattern[] = "/tmp/plinthmark-prefs-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    // Made before the exit handler is registered, so it outlives the handler.
    static const std::string folder = pattern;
    setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/plinthmark-test-bus", 1);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    });
    return std::filesystem::path(folder);
  }();
  return root;
}

// Empties the standard domain and its secret file.
inline void clearPreferences() {
  auto folder = platform::Defaults::standard().file().parent_path();
  std::error_code ignored;
  std::filesystem::remove(folder / "preferences.json", ignored);
  std::filesystem::remove(platform::Defaults::standard().journalFile("publishedRemoteIds"), ignored);
  std::filesystem::remove(folder / "secrets.json", ignored);
}

}  // namespace testing_prefs
