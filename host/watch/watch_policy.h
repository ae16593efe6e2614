// The watch's defaults, read by every face that starts one and by the structures that carry them.
#pragma once

namespace host {

// Seconds a whole file's size and time must hold before it is taken: long enough for a writer
// that pauses between blocks, short enough that a photo seems to arrive at once.
inline constexpr double kDefaultSettleSeconds = 1.0;
// Seconds between scans of a folder without inotify (a network mount, --poll without a value).
inline constexpr double kDefaultScanSeconds = 2.0;
// After a batch gave up, its photos wait this long before the watch tries again, doubling while the
// failure lasts up to the longest; both in units of the first retry wait (seconds by default), so
// that a test with short retries also pauses briefly.
inline constexpr double kFirstPause = 5.0;
inline constexpr double kLongestPause = 60.0;

}  // namespace host
