// The system log: one line per record, to stderr with a platform-like prefix and to syslog(3).
#pragma once

#include <string_view>

namespace platform::log_sink {

// Writes `line` (which holds no line break) as one whole line; safe from any thread.
void writeLine(std::string_view line);

}  // namespace platform::log_sink
