// How often, and how soon, a photo that failed for a passing reason is published again unless a
// face is told otherwise; read by the back-off, both faces and the watch.
#pragma once

namespace host {

inline constexpr int kDefaultRetries = 3;              // publications after the first; 0 never retries
inline constexpr double kDefaultFirstWaitSeconds = 1.0;  // the ceiling of the first wait, doubled after
inline constexpr double kLongestWaitSeconds = 30.0;      // no single wait is longer
inline constexpr double kLongestWaitsSeconds = 120.0;    // nor one photo's waits together in a batch

}  // namespace host
