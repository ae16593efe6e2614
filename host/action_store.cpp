/*
 * Keeps each action's settings as one JSON object in a file under the host's preferences folder,
 * keyed by the action's identifier. readAll loads the whole file on every call, and nothing is
 * cached between calls. settingsFor picks one entry out of that object. setSettings replaces one
 * entry and writes the whole object back through a temporary file that is renamed over the old
 * one, so each write starts from what is on disk at that moment.
 */
#include "host/action_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "host/host_error.h"

namespace fs = std::filesystem;

namespace host {

fs::path hostPreferencesFolder() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // Only an absolute XDG_CONFIG_HOME counts; a relative one is ignored, as the base directory rules say.
  if (xdg != nullptr && *xdg == '/') return fs::path(xdg) / "plinthmark";
  // An unset or empty HOME is refused rather than falling back to the working directory; for
  // example HOME=/home/u gives /home/u/.config/plinthmark.
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') throw HostError("Neither XDG_CONFIG_HOME nor HOME is set.");
  return fs::path(home) / ".config" / "plinthmark";
}

ActionStore ActionStore::standard() { return ActionStore(hostPreferencesFolder() / "actions.json"); }

ActionStore::ActionStore(fs::path file) : file_(std::move(file)) {}

nlohmann::json ActionStore::readAll() const {
  std::ifstream in(file_, std::ios::binary);
  // A file that is missing or cannot be opened reads as an empty object, so the first setSettings
  // starts from nothing.
  if (!in) return nlohmann::json::object();
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // With exceptions off, text that fails to parse comes back as a discarded value, and the
  // is_object check refuses it just as it refuses valid JSON that is an array or a number.
  auto all = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!all.is_object()) {
    throw HostError("The host's action settings in " + file_.string() +
                    " are not readable JSON; move the file aside to start afresh.");
  }
  return all;
}

std::optional<COSettingsDictionary> ActionStore::settingsFor(const std::string& actionIdentifier) const {
  const auto all = readAll();
  const auto it = all.find(actionIdentifier);
  // A missing identifier and one mapped to a non-object both give nullopt.
  if (it == all.end() || !it->is_object()) return std::nullopt;
  COSettingsDictionary settings;
  for (const auto& [key, value] : it->items()) settings[key] = value;
  return settings;
}

void ActionStore::setSettings(const std::string& actionIdentifier, const COSettingsDictionary& settings) {
  auto all = readAll();
  // A fresh object drops every key the entry had: the given settings replace the entry rather than
  // merge into it.
  auto& entry = all[actionIdentifier] = nlohmann::json::object();
  for (const auto& [key, value] : settings) entry[key] = value;

  const fs::path folder = file_.parent_path();
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) throw HostError("Cannot create " + folder.string() + ": " + error.message() + ".");
  ::chmod(folder.c_str(), 0700);

  // Written beside the file and renamed over it, so that a reader never sees half a file.
  std::string temp = (folder / ".actions.json.XXXXXX").string();
  // mkstemp rewrites the XXXXXX inside temp itself, so temp then names the created file for the
  // rename and the unlink.
  const int fd = mkstemp(temp.data());
  if (fd < 0) throw HostError("Cannot write " + file_.string() + ": " + std::strerror(errno) + ".");
  const std::string text = all.dump(2) + "\n";
  bool written = ::fchmod(fd, 0600) == 0;
  // Loops over short writes and retries on EINTR; a write that returns 0 ends the loop as a
  // failure.
  for (std::size_t offset = 0; written && offset < text.size();) {
    const ssize_t n = ::write(fd, text.data() + offset, text.size() - offset);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) offset += static_cast<std::size_t>(n);
  }
  written = written && ::fsync(fd) == 0;
  // close comes first in the expression so it runs even after an earlier failure.
  written = (::close(fd) == 0) && written;
  if (!written || ::rename(temp.c_str(), file_.c_str()) != 0) {
    // errno is taken before unlink, which could change it.
    const std::string why = std::strerror(errno);
    ::unlink(temp.c_str());
    throw HostError("Cannot write " + file_.string() + ": " + why + ".");
  }
}

}  // namespace host
