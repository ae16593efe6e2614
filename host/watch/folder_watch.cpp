/*
 * Turns watched folders into FolderEvents and WatchNotices. start() chooses, for each folder,
 * inotify or a scan every scanInterval (a scan when asked or when statfs names a remote file
 * system), then watches or scans it and reports the files already there. pump() waits in poll on
 * the inotify descriptor and the mount table, turns kernel events into written, closed, movedIn
 * and gone, and on its timers rescans scanning folders and looks for folders that vanished or had
 * a drive mounted over them. watches_ maps each watch descriptor back to its folder and is pruned
 * as folders go; roots_ keep each folder's presence, last scan and identity. keepWatching drives
 * pump and settles the arrivals between rounds.
 */
#include "host/watch/folder_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>

#include "host/watch/arrivals.h"

namespace fs = std::filesystem;

namespace host {
namespace {

// IN_ONLYDIR makes adding a watch on a path that is no longer a folder fail with ENOTDIR, which
// watchTree treats like a folder already gone.
constexpr std::uint32_t kFolderEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE |
                                        IN_MODIFY | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// How often a folder that is gone is looked for: one stat, only while it is gone.
constexpr double kLookInterval = 1.0;

bool hidden(const fs::path& path) { return path.filename().string().starts_with("."); }

// Device and inode of what the path names now, following links; a drive mounted over the folder
// gives another pair. None when stat fails, which lookForMounts leaves to lookForReturns.
std::optional<std::pair<dev_t, ino_t>> identityOf(const fs::path& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return std::nullopt;
  return std::pair{info.st_dev, info.st_ino};
}

// An empty string when the file cannot be opened or is empty; callers read empty as unknown.
std::string firstLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

std::optional<std::string> remoteFileSystem(long type) {
  // From statfs(2) and linux/magic.h: file systems whose files other machines (or the host of a
  // virtual machine) change without this kernel seeing it.
  static const std::pair<unsigned long, const char*> kRemote[] = {
      {0x6969, "nfs"},           {0x517B, "smb"},          {0xFF534D42, "cifs"},      {0xFE534D42, "smb2"},
      {0x73757245, "coda"},      {0x5346414F, "afs"},      {0x6B414653, "afs"},       {0x00C36400, "ceph"},
      {0x01021997, "9p"},        {0x65735546, "fuse"},     {0x01161970, "gfs2"},      {0x7461636F, "ocfs2"},
      {0x0BD00BD0, "lustre"},    {0x13661366, "orangefs"}, {0x47504653, "gpfs"},      {0x786F4256, "vboxsf"},
      {0x6A656A63, "virtiofs"},  {0x564C, "ncp"},          {0x61756673, "aufs"},
  };
  // Masking to the low 32 bits lets a magic with its top bit set match whether f_type holds it as
  // a positive number or a sign-extended negative one.
  const auto wanted = static_cast<unsigned long>(type) & 0xFFFFFFFFul;
  for (const auto& [magic, name] : kRemote) {
    if (magic == wanted) return std::string(name);
  }
  return std::nullopt;
}

std::string watchLimitMessage(const fs::path& folder) {
  // The limit of this user namespace where there is one, else the system's.
  std::string limit = firstLine("/proc/sys/user/max_inotify_watches");
  // The limit appears in parentheses only when one of the two files gave a line.
  if (limit.empty()) limit = firstLine("/proc/sys/fs/inotify/max_user_watches");
  return "The system's limit of inotify watches" + (limit.empty() ? std::string() : " (" + limit + ")") +
         " is reached watching the folders in " + folder.string() +
         ". Raise it with: sudo sysctl fs.inotify.max_user_watches=524288 (and that line, without sudo sysctl, in "
         "/etc/sysctl.d/90-inotify.conf to keep it), or watch fewer folders.";
}

FolderWatch::FolderWatch(WatchPlan plan, FolderEvents& events, WatchNotices& notices, common::Clock& clock)
    : plan_(std::move(plan)), events_(events), notices_(notices), clock_(clock) {}

FolderWatch::~FolderWatch() = default;

// All folders are checked and classified in the first loop, so a missing path or one that is no
// folder throws before any file is reported.
void FolderWatch::start(double now) {
  std::vector<std::string> reasons;
  for (const auto& folder : plan_.folders) {
    std::error_code error;
    const auto status = fs::status(folder, error);
    // With an error code, a missing path gives a not-found status instead of throwing, so exists()
    // decides.
    if (!fs::exists(status)) throw WatchError("No such folder: " + folder.string() + ".");
    if (!fs::is_directory(status)) throw WatchError(folder.string() + " is not a folder.");
    Root root;
    root.path = folder;
    std::string why = "asked";
    if (plan_.watching == Watching::scanning) {
      root.scanning = true;
    } else if (struct statfs info {}; ::statfs(folder.c_str(), &info) == 0) {
      if (auto remote = remoteFileSystem(static_cast<long>(info.f_type))) {
        root.scanning = true;
        why = *remote;
      }
    }
    // One inotify instance serves every watched folder; it is made only when the first such folder
    // needs it, so a plan that scans everything holds none.
    if (!root.scanning && !inotify_) {
      inotify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
      if (!inotify_) {
        throw WatchError(errno == EMFILE
                             ? std::string("Too many programs watch folders already (fs.inotify.max_user_instances); "
                                           "raise it with: sudo sysctl fs.inotify.max_user_instances=1024.")
                             : "Cannot watch folders: " + std::string(std::strerror(errno)) + ".");
      }
    }
    roots_.push_back(std::move(root));
    // reasons stays parallel to roots_, giving the polling notice its detail in the second loop.
    reasons.push_back(why);
  }
  if (inotify_) {
    // The kernel marks it when anything is mounted or unmounted in this process's namespace.
    mounts_.reset(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  }
  nextScan_ = now + plan_.scanInterval;
  for (std::size_t i = 0; i < roots_.size(); ++i) {
    Root& root = roots_[i];
    if (root.scanning) {
      scanRoot(root, Scan::start, now);
    } else {
      watchTree(root.path, Scan::start, now, /*atStart=*/true);
    }
    // Said once it is so: whatever is written from now on is seen.
    notices_.notice({root.scanning ? WatchEvent::polling : WatchEvent::watching, root.path, SkipReason::none,
                     root.scanning ? reasons[i] : "inotify"});
  }
}

void FolderWatch::watchTree(const fs::path& folder, std::optional<Scan> scan, double now, bool atStart) {
  const bool isRoot = rootAt(folder) != nullptr;
  // A watched folder is followed through a link; a subfolder is not, matching the recursion that
  // skips linked subfolders.
  const int wd = ::inotify_add_watch(inotify_.get(), folder.c_str(), kFolderEvents | (isRoot ? 0 : IN_DONT_FOLLOW));
  if (wd < 0) {
    const int cause = errno;
    if (cause == ENOENT || cause == ENOTDIR) return;  // gone again before it could be watched
    const std::string why = cause == ENOSPC
                                ? watchLimitMessage(folder)
                                : folder.string() + " cannot be watched: " + std::strerror(cause) + ".";
    // At start a folder that cannot be watched, or reaching the system's limit anywhere, stops the
    // watch; later it is only told, and the rest goes on.
    if (atStart && (isRoot || cause == ENOSPC)) throw WatchError(why);
    notices_.notice({WatchEvent::unwatchable, folder, SkipReason::none, why});
    return;
  }
  // Watching a folder already watched returns the same descriptor, so a rewatch after a rescan
  // overwrites its own entry.
  watches_[wd] = folder;
  // The identity is taken each time a watched folder is watched, so lookForMounts compares against
  // the folder the watches are on now.
  if (Root* root = rootAt(folder)) root->identity = identityOf(folder);
  if (plan_.depth == Depth::recursive) {
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      std::error_code typeError;
      if (it->is_directory(typeError) && !it->is_symlink(typeError) && !hidden(it->path())) {
        watchTree(it->path(), scan, now, atStart);
      }
    }
  }
  // Watched first, then listed: a file written in between is in one or the other, or both.
  if (scan) scanFolder(folder, *scan, now, nullptr);
}

// Folders are never reported; entries without a version (gone meanwhile, devices) are skipped.
// With a set, as for scanning folders, it recurses itself and collects every file it reported.
void FolderWatch::scanFolder(const fs::path& folder, Scan scan, double now, std::set<std::string>* seen) {
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code typeError;
    if (it->is_directory(typeError)) {
      if (seen != nullptr && plan_.depth == Depth::recursive && !it->is_symlink(typeError) && !hidden(it->path())) {
        scanFolder(it->path(), scan, now, seen);
      }
      continue;
    }
    const auto version = fileVersion(it->path());
    if (!version) continue;
    if (seen != nullptr) seen->insert(it->path().string());
    events_.found(it->path(), *version, now, scan);
  }
}

void FolderWatch::scanRoot(Root& root, Scan scan, double now) {
  std::error_code error;
  // A folder that is gone is reported once; later rounds find it absent and do nothing until
  // lookForReturns brings it back.
  if (!fs::is_directory(root.path, error)) {
    if (root.present) rootGone(root);
    return;
  }
  std::set<std::string> seen;
  scanFolder(root.path, scan, now, &seen);
  // Files seen last round but not now are reported gone: last round {a, b}, this round {a, c}
  // gives gone(b), while a and c are both found again.
  for (const auto& file : root.seen) {
    if (!seen.contains(file)) events_.gone(file);
  }
  root.seen = std::move(seen);
}

FolderWatch::Root* FolderWatch::rootAt(const fs::path& path) {
  for (auto& root : roots_) {
    if (root.path == path) return &root;
  }
  return nullptr;
}

void FolderWatch::forgetWatchesUnder(const fs::path& folder) {
  const std::string top = folder.string();
  // The trailing slash keeps /photos from taking /photos2 as inside it.
  const std::string inside = top + "/";
  for (auto it = watches_.begin(); it != watches_.end();) {
    const std::string path = it->second.string();
    if (path == top || path.starts_with(inside)) {
      // A folder moved away is still watched where it went: let go of it.
      ::inotify_rm_watch(inotify_.get(), it->first);
      it = watches_.erase(it);
    } else {
      ++it;
    }
  }
}

void FolderWatch::rootGone(Root& root) {
  root.present = false;
  // Cleared so that the first round after its return reports no old file as gone; FolderEvents
  // takes gone on the folder for everything in it.
  root.seen.clear();
  if (!root.scanning) forgetWatchesUnder(root.path);
  events_.gone(root.path);
  notices_.notice({WatchEvent::folderGone, root.path, SkipReason::none, ""});
}

void FolderWatch::lookForReturns(double now) {
  for (auto& root : roots_) {
    std::error_code error;
    if (root.present || !fs::is_directory(root.path, error)) continue;
    // Marked present before the scan, since scanRoot would call it gone again otherwise.
    root.present = true;
    notices_.notice({WatchEvent::folderBack, root.path, SkipReason::none, ""});
    // Whatever was written before it was watched again is found by the scan.
    if (root.scanning) {
      scanRoot(root, Scan::again, now);
    } else {
      watchTree(root.path, Scan::again, now, /*atStart=*/false);
    }
  }
}

void FolderWatch::lookForMounts(double now) {
  bool moved = false;
  for (auto& root : roots_) {
    if (root.scanning || !root.present || !root.identity) continue;
    const auto identity = identityOf(root.path);
    // Gone is for lookForReturns to tell.
    if (!identity || identity == root.identity) continue;
    // One notice per call, however many folders were mounted over.
    if (!moved) notices_.notice({WatchEvent::rescanned, {}, SkipReason::none, "mount"});
    moved = true;
    // The watches are on the folder underneath, which no longer receives anything.
    forgetWatchesUnder(root.path);
    watchTree(root.path, Scan::again, now, /*atStart=*/false);
  }
}

void FolderWatch::readEvents(double now) {
  // Aligned so each event in the buffer can be read through an inotify_event pointer.
  alignas(struct inotify_event) char buffer[64 * 1024];
  bool overflowed = false;
  for (;;) {
    const ssize_t length = ::read(inotify_.get(), buffer, sizeof buffer);
    if (length < 0 && errno == EINTR) continue;
    // The descriptor is non-blocking: once the queue is drained read fails, and the loop ends.
    if (length <= 0) break;
    for (ssize_t offset = 0; offset < length;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + offset);
      // Each record is a header plus len bytes of padded name, so the next one starts there.
      offset += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) {
        // Noted and handled once, after every queued event, with one rescan.
        overflowed = true;
        continue;
      }
      const auto watched = watches_.find(event->wd);
      if (watched == watches_.end()) continue;
      const fs::path folder = watched->second;
      // The kernel dropped this watch (folder removed or unmounted); its descriptor may be handed
      // out again, so the entry goes.
      if (event->mask & IN_IGNORED) {
        watches_.erase(watched);
        if (Root* root = rootAt(folder); root && root->present) rootGone(*root);
        continue;
      }
      if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
        // A subfolder's removal is told by its parent; only a watched folder's own matters here.
        if (Root* root = rootAt(folder); root && root->present) rootGone(*root);
        continue;
      }
      // No name means the event is about the watched folder itself, which is handled above.
      if (event->len == 0) continue;
      const fs::path path = folder / event->name;
      if (event->mask & IN_ISDIR) {
        if (event->mask & (IN_DELETE | IN_MOVED_FROM)) {
          forgetWatchesUnder(path);
          events_.gone(path);
        } else if ((event->mask & (IN_CREATE | IN_MOVED_TO)) && plan_.depth == Depth::recursive && !hidden(path)) {
          // Files may be in it before it is watched: it is scanned once watched.
          watchTree(path, Scan::again, now, /*atStart=*/false);
        }
        continue;
      }
      if (event->mask & (IN_DELETE | IN_MOVED_FROM)) {
        events_.gone(path);
      } else if (event->mask & IN_MOVED_TO) {
        events_.movedIn(path, now);
      } else if (event->mask & IN_CLOSE_WRITE) {
        events_.closed(path, now);
      } else if (event->mask & IN_CREATE) {
        // A link appears whole: no writer will close it.
        struct stat info {};
        // lstat looks at the link itself; a link count above one is a hard link to a file that
        // already exists.
        if (::lstat(path.c_str(), &info) == 0 && (S_ISLNK(info.st_mode) || info.st_nlink > 1)) {
          events_.movedIn(path, now);
        } else {
          events_.written(path, now);
        }
      } else if (event->mask & IN_MODIFY) {
        events_.written(path, now);
      }
    }
  }
  if (overflowed) rescan(now, "overflow");
}

void FolderWatch::rescan(double now, const std::string& why) {
  notices_.notice({WatchEvent::rescanned, {}, SkipReason::none, why});
  for (auto& root : roots_) {
    if (!root.present) continue;
    if (root.scanning) {
      scanRoot(root, Scan::again, now);
    } else {
      // Watching a folder again keeps its watch; subfolders made meanwhile are watched now.
      watchTree(root.path, Scan::again, now, /*atStart=*/false);
    }
  }
}

std::optional<double> FolderWatch::nextScan() const {
  std::optional<double> next;
  for (const auto& root : roots_) {
    // A scan is due only while some scanning folder is present; the look time counts while any
    // folder is gone, and the earlier wins.
    if (root.scanning && root.present) next = nextScan_;
  }
  for (const auto& root : roots_) {
    if (!root.present) next = next ? std::min(*next, nextLook_) : nextLook_;
  }
  return next;
}

void FolderWatch::pump(double seconds, double now) {
  double wait = seconds;
  // The wait is cut to the next scan, never below zero.
  if (const auto next = nextScan()) wait = std::min(wait, std::max(0.0, *next - now));
  // The mount table is always readable: only its priority mark, set by a mount, is asked for.
  pollfd watched[] = {{inotify_.get(), POLLIN, 0}, {mounts_ ? mounts_.get() : -1, POLLPRI, 0}};
  // Rounded up so a wait below a millisecond still sleeps: 0.0004 s gives 1 ms rather than a busy
  // return.
  const int timeout = static_cast<int>(std::ceil(wait * 1000));
  bool mounted = false;
  if (inotify_) {
    if (::poll(watched, 2, timeout) > 0) {
      // Events are stamped with the time after the wait, not the time pump was called.
      if (watched[0].revents & POLLIN) readEvents(clock_.steadySeconds());
      mounted = (watched[1].revents & (POLLPRI | POLLERR)) != 0;
    }
  } else if (timeout > 0) {
    ::poll(nullptr, 0, timeout);
  }
  // Refreshed because poll may have waited up to the whole timeout.
  now = clock_.steadySeconds();
  if (mounted) lookForMounts(now);
  const bool anyScanning = std::any_of(roots_.begin(), roots_.end(), [](const Root& r) { return r.scanning; });
  if (anyScanning && now >= nextScan_) {
    for (auto& root : roots_) {
      if (!root.scanning) continue;
      if (root.present) {
        scanRoot(root, Scan::again, now);
      }
    }
    nextScan_ = now + plan_.scanInterval;
  }
  if (now >= nextLook_) {
    lookForReturns(now);
    // Where the mount table cannot be followed, the folders' own identity still tells.
    if (!mounts_) lookForMounts(now);
    nextLook_ = now + kLookInterval;
  }
}

// Each round settles first, then rescans if arrivals were left aside, then waits no longer than
// wake and no longer than the next settle time; stop is seen only between rounds.
void keepWatching(FolderWatch& watch, Arrivals& arrivals, const std::atomic<bool>& stop, double wake) {
  while (!stop.load()) {
    const double now = watch.clock().steadySeconds();
    arrivals.settle(now);
    // Files left aside for want of room are found again once there is room.
    if (arrivals.wantsRescan()) watch.rescan(now, "backlog");
    double wait = wake;
    if (const auto next = arrivals.nextSettle()) wait = std::min(wait, std::max(0.0, *next - now));
    watch.pump(wait, now);
  }
}

}  // namespace host
