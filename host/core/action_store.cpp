#include "host/core/action_store.h"

#include "common/atomic_file.h"
#include "common/file_descriptor.h"
#include "common/xdg.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "host/core/host_error.h"

namespace fs = std::filesystem;

namespace host {

fs::path hostPreferencesFolder() {
  const auto config = common::xdg::base(common::xdg::Kind::config);
  if (!config) throw HostError("There is no home folder, and XDG_CONFIG_HOME is not set.");
  return *config / "plinthmark";
}

ActionStore ActionStore::standard() { return ActionStore(hostPreferencesFolder() / "actions.json"); }

ActionStore::ActionStore(fs::path file) : file_(std::move(file)) {}

nlohmann::json ActionStore::readAll() const {
  // A link planted at the path is not followed: settings are never read from (or, through a write
  // that copies them, copied from) a file elsewhere.
  const common::FileDescriptor fd(::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd && errno == ENOENT) return nlohmann::json::object();
  if (!fd && errno == ELOOP) {
    throw HostError(file_.string() +
                    " is a symbolic link; the host's settings are never read through one. Remove it "
                    "to start afresh.");
  }
  if (!fd) throw HostError("Cannot read " + file_.string() + ": " + std::strerror(errno) + ".");
  struct stat st {};
  std::string text;
  bool read = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
  char buffer[8192];
  for (ssize_t n = 0; read && (n = ::read(fd.get(), buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    read = n > 0;
    if (read) text.append(buffer, static_cast<std::size_t>(n));
  }
  auto all = read ? nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false) : nlohmann::json();
  if (!all.is_object()) {
    throw HostError("The host's action settings in " + file_.string() +
                    " are not readable JSON; move the file aside to start afresh.");
  }
  return all;
}

std::optional<COSettingsDictionary> ActionStore::settingsFor(const std::string& actionIdentifier) const {
  const auto all = readAll();
  const auto it = all.find(actionIdentifier);
  if (it == all.end() || !it->is_object()) return std::nullopt;
  COSettingsDictionary settings;
  for (const auto& [key, value] : it->items()) settings[key] = value;
  return settings;
}

void ActionStore::setSettings(const std::string& actionIdentifier, const COSettingsDictionary& settings) {
  const fs::path folder = file_.parent_path();
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) throw HostError("Cannot create " + folder.string() + ": " + error.message() + ".");
  ::chmod(folder.c_str(), 0700);

  // One writer at a time, across processes, so that two changes never lose one another. The folder
  // itself is locked: no lock file to plant a link at.
  // Closing the descriptor releases the lock.
  const common::FileDescriptor lock(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!lock) throw HostError("Cannot open " + folder.string() + ": " + std::strerror(errno) + ".");
  while (::flock(lock.get(), LOCK_EX) != 0 && errno == EINTR) {
  }
  // Holding the lock, any temporary file here is one a killed writer left.
  const std::string tempPrefix = "." + file_.filename().string() + ".";
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().rfind(tempPrefix, 0) == 0) fs::remove(it->path(), error);
  }

  auto all = readAll();
  nlohmann::json entry = nlohmann::json::object();
  for (const auto& [key, value] : settings) entry[key] = value;
  // Choosing again what is chosen changes nothing: the file is neither written nor flushed.
  if (const auto kept = all.find(actionIdentifier); kept != all.end() && *kept == entry) return;
  all[actionIdentifier] = std::move(entry);

  // Written beside the file and renamed over it, so that a reader never sees half a file.
  common::AtomicWriteOptions options;
  options.mode = 0600;
  options.tempPrefix = folder / tempPrefix;
  options.syncFolder = common::SyncFolder::no;
  if (const auto error = common::writeAtomically(file_, all.dump(2) + "\n", options)) {
    throw HostError("Cannot write " + file_.string() + ": " + error.message() + ".");
  }
}

}  // namespace host
