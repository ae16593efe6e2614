// The watch's one clock: seconds that never go back. Everything that settles or schedules is given
// times from it, so that tests can give their own instead.
#pragma once

#include <chrono>

namespace host {

inline double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace host
