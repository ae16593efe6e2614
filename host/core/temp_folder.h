// Private temporary folders: rendered photos and dropped files live in one until they are done.
#pragma once

#include <filesystem>

#include "common/file_descriptor.h"

namespace host {

// A folder only this user can enter (0700), removed with everything in it when the owner goes, or
// when a signal ends the program, or, after a kill -9, by the next run (host/core/leftovers.h).
class TempFolder {
 public:
  TempFolder();  // throws HostError
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  common::FileDescriptor owner_;  // the lock that tells a later run this folder's owner is alive
};

}  // namespace host
