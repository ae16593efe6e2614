// The Secret Service, in a library of its own beside the program (libplinthmark_keyring.so):
// libsecret brings GLib and a dozen libraries with it, and a command that never reaches the keyring
// should not wait for the dynamic loader to map them. secrets.cpp loads it the first time a session
// bus may have a keyring to offer.
//
// Nothing of GLib crosses this line, and no exception: each call says how it ended, and a failure
// comes with the sentence the user reads.
#pragma once

#include <cstddef>
#include <string>

namespace platform::keyring {

inline constexpr const char* kLibrary = "libplinthmark_keyring.so";
inline constexpr const char* kEntryPoint = "plinthmark_keyring";

enum class Outcome : int {
  done,    // a read found the secret, a write or a removal took place
  absent,  // a read found nothing
  failed,  // the sentence says what went wrong
  silent,  // the service did not answer in time; the sentence says so
};

struct Calls {
  // The size of this table in the build that made it: a library from another build is refused.
  std::size_t size;
  // Whether the session bus has a Secret Service, running or startable (done) or not (absent). The
  // caller has made sure a session bus is named: without one, GLib would launch a bus of its own.
  Outcome (*serviceExists)(std::string& failure) noexcept;
  // The keyring's copy of the secret for (domain, key) into `secret`.
  Outcome (*read)(const char* domain, const char* key, std::string& secret, std::string& failure) noexcept;
  // Stores the secret for (domain, key) under `label`, over any copy the keyring holds.
  Outcome (*store)(const char* domain, const char* key, const char* label, const char* secret,
                   std::string& failure) noexcept;
  // Removes every copy the keyring holds of the secret for (domain, key).
  Outcome (*remove)(const char* domain, const char* key, std::string& failure) noexcept;
};

}  // namespace platform::keyring

// The library's one entry point, found by name with dlsym.
extern "C" const platform::keyring::Calls* plinthmark_keyring() noexcept;
