// User defaults: one application's preferences domain as a JSON object in a file.
//
// The file is $XDG_CONFIG_HOME/<domain>/preferences.json (~/.config when unset), 0600 in a 0700
// folder. Writes are atomic and serialised across threads and processes; reads see the latest
// write of any process and cost no parse while the file is unchanged.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace platform {

class Defaults {
 public:
  // The preferences domain of the running application, made on first use: the program's name
  // (program_invocation_short_name), or PLINTHMARK_PREFERENCES_DOMAIN when that is set, which is
  // how a host names its domain independent of how its executable is called.
  static Defaults& standard();
  static std::string standardDomain();
  // $XDG_CONFIG_HOME/<domain> (~/.config/<domain> when unset); also the home of the domain's secret file.
  static std::filesystem::path folderForDomain(std::string_view domain);

  explicit Defaults(std::filesystem::path file);
  ~Defaults();
  Defaults(const Defaults&) = delete;
  Defaults& operator=(const Defaults&) = delete;

  const std::filesystem::path& file() const;

  std::optional<nlohmann::json> objectForKey(std::string_view key) const;
  std::optional<std::string> stringForKey(std::string_view key) const;  // nothing for a non-string
  double doubleForKey(std::string_view key) const;                      // 0 when absent or not a number
  std::optional<nlohmann::json::object_t> dictionaryForKey(std::string_view key) const;

  void setObject(std::string_view key, std::optional<nlohmann::json> value);  // nothing removes the key
  void setDouble(std::string_view key, double value);                         // the key stays, holding the value
  void removeObject(std::string_view key);

  // Read, modify and write the whole domain under the cross-process lock, so that no concurrent
  // update is lost. Nothing is written when `change` throws or leaves the domain as it was.
  // Writes throw std::system_error when the file cannot be written.
  void update(const std::function<void(nlohmann::json::object_t& domain)>& change);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
