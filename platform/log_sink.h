// The system log: one line per record, to syslog(3), to a private log file when there is one, and
// echoed to stderr (or wherever the host says) with a platform-like prefix.
//
// The host program says where, through its environment, before the first record:
// - PLINTHMARK_LOG_FILE: the log file (made 0600, its folder 0700), kept small by rotation: past
//   `rotateAt` bytes it becomes "<file>.1" and a new one starts.
// - PLINTHMARK_LOG_ECHO_FD: the descriptor the echo goes to; "-1" for none. Default: stderr, as the
//   platform's own log does for a program run from a terminal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::log_sink {

// Writes `line` (which holds no line break) as one whole line; safe from any thread.
void writeLine(std::string_view line);

struct Destinations {
  std::string file;  // empty: no file
  int echoFd = 2;    // -1: no echo
  std::uint64_t rotateAt = 1024 * 1024;
};
// Where lines go from now on (what the environment said, unless replaced: tests).
void setDestinations(Destinations destinations);

}  // namespace platform::log_sink
