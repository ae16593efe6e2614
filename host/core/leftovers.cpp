/*
 * Keeps one process-wide list of private folders under a mutex. add and forget bracket an owner's
 * life, and removeAll deletes every listed folder and empties the list. sweep needs no list: it
 * judges each "plinthmark-" folder in a base folder by whether the lock on its owner file is free.
 */
#include "host/core/leftovers.h"

#include "common/file_descriptor.h"
#include "host/core/host_error.h"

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
  // A listing error ends the loop quietly, so sweep never throws and leaves alone whatever it has
  // not reached.
  for (fs::directory_iterator it(base, error), end; !error && it != end; it.increment(error)) {
    const fs::path folder = it->path();
    // rfind at position 0 tests for the prefix only.
    if (folder.filename().string().rfind("plinthmark-", 0) != 0) continue;
    struct stat st {};
    // lstat does not follow links, so a symbolic link with a matching name is skipped, as is a
    // folder of another user.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // A folder without its lock is being made this very moment, or is not ours to judge: left alone.
    const common::FileDescriptor owner(::open((folder / kOwnerFile).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!owner) continue;
    // Taken without waiting, the lock succeeds only when no process holds it; the descriptor
    // closes at the end of the iteration, which lets it go again.
    if (::flock(owner.get(), LOCK_EX | LOCK_NB) == 0) {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
  }
}

}  // namespace host::leftovers
