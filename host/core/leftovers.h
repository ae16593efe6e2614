// The host's private temporary folders, removed on every way out: when their owner is done, when a
// signal ends the program (from the signal's thread, host/cli/signals.h), and, for a run killed outright
// (kill -9), by the next run, which finds the folder's owner gone.
#pragma once

#include <filesystem>

namespace host::leftovers {

// Remembers a folder to remove should the program end before its owner does.
void add(const std::filesystem::path& folder);
void forget(const std::filesystem::path& folder);
// Removes every folder remembered; for a program about to end at once.
void removeAll();

// The name of the lock file inside a private folder: held by its owner for the folder's life.
inline constexpr const char* kOwnerFile = ".owner";
// Removes, in `base`, this user's "plinthmark-*" folders whose owner is gone (its lock is free).
void sweep(const std::filesystem::path& base);

}  // namespace host::leftovers
