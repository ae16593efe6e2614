/*
 * Creates a 0700 folder in the temporary directory, registers it with leftovers and holds an
 * exclusive lock on its owner file for the folder's life. The destructor removes the folder and
 * unregisters it.
 */
#include "host/core/temp_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "host/core/host_error.h"
#include "host/core/leftovers.h"

namespace fs = std::filesystem;

namespace host {

TempFolder::TempFolder() {
  std::error_code error;
  fs::path base = fs::temp_directory_path(error);
  if (error) base = "/tmp";
  // Swept first, so folders left by killed runs go before a new one is made.
  leftovers::sweep(base);
  std::string pattern = (base / "plinthmark-XXXXXX").string();
  // mkdtemp makes the folder 0700: rendered photos are private until published.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw HostError("Cannot create a temporary folder in " + base.string() + ".");
  }
  path_ = pattern;
  leftovers::add(path_);
  owner_.reset(
      ::open((path_ / leftovers::kOwnerFile).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  // Without an owner file the folder has no lock, and later sweeps skip it.
  if (owner_) ::flock(owner_.get(), LOCK_EX);
}

TempFolder::~TempFolder() {
  std::error_code error;
  fs::remove_all(path_, error);
  leftovers::forget(path_);
}

}  // namespace host
