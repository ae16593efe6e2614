#include "host/leftovers.h"

#include "host/host_error.h"
#include "host/render.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace host::leftovers {
namespace {

std::mutex mutex;
std::vector<fs::path>& folders() {
  static auto* made = new std::vector<fs::path>;  // never destroyed: a signal may come during exit
  return *made;
}

}  // namespace

void add(const fs::path& folder) {
  std::lock_guard lock(mutex);
  folders().push_back(folder);
}

void forget(const fs::path& folder) {
  std::lock_guard lock(mutex);
  std::erase(folders(), folder);
}

void removeAll() {
  std::lock_guard lock(mutex);
  for (const auto& folder : folders()) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
  folders().clear();
}

void sweep(const fs::path& base) {
  std::error_code error;
  for (fs::directory_iterator it(base, error), end; !error && it != end; it.increment(error)) {
    const fs::path folder = it->path();
    if (folder.filename().string().rfind("plinthmark-", 0) != 0) continue;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // A folder without its lock is being made this very moment, or is not ours to judge: left alone.
    const int owner = ::open((folder / kOwnerFile).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (owner < 0) continue;
    if (::flock(owner, LOCK_EX | LOCK_NB) == 0) {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
    ::close(owner);
  }
}

}  // namespace host::leftovers

namespace host {

// Here and not with the renderer: making a private folder needs no image library.
TempFolder::TempFolder() {
  std::error_code error;
  fs::path base = fs::temp_directory_path(error);
  if (error) base = "/tmp";
  leftovers::sweep(base);
  std::string pattern = (base / "plinthmark-XXXXXX").string();
  // mkdtemp makes the folder 0700: rendered photos are private until published.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw HostError("Cannot create a temporary folder in " + base.string() + ".");
  }
  path_ = pattern;
  leftovers::add(path_);
  owner_ = ::open((path_ / leftovers::kOwnerFile).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (owner_ >= 0) ::flock(owner_, LOCK_EX);
}

TempFolder::~TempFolder() {
  std::error_code error;
  fs::remove_all(path_, error);
  leftovers::forget(path_);
  if (owner_ >= 0) ::close(owner_);
}

}  // namespace host
