// The settings the host keeps for each plug-in action, as the photo application keeps them: one
// JSON file in the host's own preferences folder, $XDG_CONFIG_HOME/plinthmark/actions.json.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "sdk/sdk.h"

namespace host {

class ActionStore {
 public:
  // The store in the host's preferences folder.
  static ActionStore standard();
  explicit ActionStore(std::filesystem::path file);

  const std::filesystem::path& file() const { return file_; }

  // The settings kept for the action; none when nothing was ever stored for it.
  std::optional<COSettingsDictionary> settingsFor(const std::string& actionIdentifier) const;
  // Replaces the action's settings; written atomically, 0600 in a 0700 folder.
  void setSettings(const std::string& actionIdentifier, const COSettingsDictionary& settings);

 private:
  nlohmann::json readAll() const;
  std::filesystem::path file_;
};

// The host's preferences folder: $XDG_CONFIG_HOME/plinthmark, or ~/.config/plinthmark.
std::filesystem::path hostPreferencesFolder();

}  // namespace host
