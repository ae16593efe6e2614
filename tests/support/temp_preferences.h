// Points the process's preferences at a private temp folder and its secrets away from any real
// keyring, before the first use of the standard domain.
#pragma once

#include <stdlib.h>

#include <filesystem>

#include "platform/defaults.h"

namespace testing_prefs {

// Call at namespace scope (`const auto& kPrefs = testing_prefs::usePrivatePreferences();`) so it
// runs before any test touches the preferences.
inline const std::filesystem::path& usePrivatePreferences() {
  static const std::filesystem::path root = [] {
    char pattern[] = "/tmp/plinthmark-prefs-XXXXXX";
    std::filesystem::path dir = mkdtemp(pattern);
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/plinthmark-test-bus", 1);
    return dir;
  }();
  return root;
}

// Empties the standard domain and its secret file.
inline void clearPreferences() {
  auto folder = platform::Defaults::standard().file().parent_path();
  std::error_code ignored;
  std::filesystem::remove(folder / "preferences.json", ignored);
  std::filesystem::remove(folder / "secrets.json", ignored);
}

}  // namespace testing_prefs
