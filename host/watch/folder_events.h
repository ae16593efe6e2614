// What a watcher says about the folders it watches, and to whom: the seam between the kernel's
// notifications (or a scan) and the rules that decide when a file is whole and worth publishing.
// The watcher feeds FolderEvents; tests feed them too, with real files and times of their choosing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace host {

// One version of a file: a file rewritten since it was taken is another version.
struct FileVersion {
  std::int64_t size = 0;
  std::int64_t modifiedNs = 0;  // nanoseconds since 1970

  bool operator==(const FileVersion&) const = default;
};
// The version of the regular file at `path`; none when there is none (gone, a folder, a device).
std::optional<FileVersion> fileVersion(const std::filesystem::path& path);

// Why a scan found a file: at the start the files were there before watching began (which
// --new-only leaves alone); again, they were found after the folder could not be followed for a
// while (the kernel's queue overflowed, the folder came back, a scanning round).
enum class Scan { start, again };

class FolderEvents {
 public:
  virtual ~FolderEvents() = default;
  // Created or written to: a writer holds it, so it is not whole yet.
  virtual void written(const std::filesystem::path& file, double now) = 0;
  // Its writer closed it after writing.
  virtual void closed(const std::filesystem::path& file, double now) = 0;
  // Moved (renamed) into a watched folder: whole as it comes.
  virtual void movedIn(const std::filesystem::path& file, double now) = 0;
  // A scan found it as it is now.
  virtual void found(const std::filesystem::path& file, FileVersion version, double now, Scan scan) = 0;
  // Deleted or moved away; for a folder, everything in it.
  virtual void gone(const std::filesystem::path& path) = 0;
};

// What a watch tells its user, as facts; each face words them.
enum class WatchEvent {
  watching,     // a folder is watched (detail: "inotify" or "polling")
  polling,      // a folder is scanned instead (detail: the file system, or "asked")
  folderGone,   // a watched folder was removed or moved away: its return is awaited
  folderBack,   // it is there again, and scanned
  // Scanned again (detail: why): the kernel's queue overflowed ("overflow"), too many files came at
  // once ("backlog"), or a drive was mounted over a watched folder or taken from it ("mount").
  rescanned,
  unwatchable,  // a subfolder could not be watched (detail: why and what to do)
  arriving,       // a file is being written
  skipped,        // a file is left alone (reason)
  notJournalled,  // what is published now could not be resumed after a kill (detail: why)
  // Photo after photo failed alike (detail: the failure): the batch gave up, and publishing pauses
  // for `wait` seconds before the watch tries again; the photos wait.
  gaveUp,
  publishingAgain,  // after a pause, a photo went through: the photos that waited go now
};
enum class SkipReason { none, temporary, notPhoto, cutShort };

struct WatchNotice {
  WatchEvent event = WatchEvent::watching;
  std::filesystem::path path;  // the folder or the file
  SkipReason reason = SkipReason::none;
  std::string detail;
  double wait = 0;  // gaveUp: seconds until the watch tries again
};

class WatchNotices {
 public:
  virtual ~WatchNotices() = default;
  // Called from the watching thread; keep it short.
  virtual void notice(const WatchNotice& notice) = 0;
};

}  // namespace host
