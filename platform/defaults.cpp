#include "platform/defaults.h"

#include "common/atomic_file.h"
#include "common/file_descriptor.h"
#include "common/process.h"
#include "common/xdg.h"
#include "platform/preference_keys.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/defaults_format.h"
#include "platform/log_sink.h"

namespace platform {
namespace {

namespace format = defaults_format;
using Object = nlohmann::json::object_t;

// A journal is looked at for folding once it has grown past each power of two from here: the
// reading that costs is paid a handful of times in a record's life, and only on growth.
constexpr std::size_t kFoldFrom = std::size_t{1} << 20;
// How much of a journal a fold reads, or holds of the new one, at a time.
constexpr std::size_t kFoldChunk = 64 * 1024;

using common::FileDescriptor;

// What identifies one version of a file: a write renames a new inode into place or appends, and
// the size and change time catch anything else.
struct FileVersion {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
  bool exists = false;
  mode_t type = 0;  // S_IFMT's bits

  bool sameFile(const FileVersion& other) const {
    return exists && other.exists && device == other.device && inode == other.inode;
  }
  bool operator==(const FileVersion& other) const {
    return exists == other.exists && device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
  }
};

FileVersion versionOf(const struct stat& info) {
  return {info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim, true, info.st_mode & S_IFMT};
}

// Why a file cannot be used, and what the user can do about it.
struct Problem {
  int error = 0;
  std::string reason;
  std::string advice;
};

constexpr int kNotRegular = -1;

Problem problemFor(int error) {
  switch (error) {
    case ELOOP:
      return {error, "it is a symbolic link, which is never followed", "Put the file itself in place of the link."};
    case EACCES:
    case EPERM:
      return {error, "permission denied",
              "It may belong to another user (written with sudo?): give it back to yourself with chown, or remove it."};
    case EISDIR:
    case kNotRegular:
      return {error == kNotRegular ? EINVAL : error, "it is not a regular file", "Move it out of the way."};
    case ENOSPC:
    case EDQUOT:
      return {error, "the disk is full", "Make room on the disk and try again."};
    case EROFS:
      return {error, "the disk is read-only", "Keep your configuration folder on a writable disk."};
    default:
      return {error, std::strerror(error), "Check the file and the disk it is on."};
  }
}

// A regular file opened to read, without following a link and without waiting on a pipe planted
// in its place.
std::optional<Problem> openToRead(const std::filesystem::path& path, FileDescriptor& fd, FileVersion& version) {
  fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return problemFor(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return problemFor(errno);
  if (!S_ISREG(info.st_mode)) return problemFor(kNotRegular);
  version = versionOf(info);
  return std::nullopt;
}

// Up to `size` bytes at `offset`; `size` becomes what was there.
std::optional<Problem> readAt(int fd, off_t offset, char* into, std::size_t& size) {
  std::size_t done = 0;
  while (done < size) {
    auto n = ::pread(fd, into + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return problemFor(errno);
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  size = done;
  return std::nullopt;
}

// The text from `offset` to the end.
std::optional<Problem> readFrom(const std::filesystem::path& path, off_t offset, std::string& bytes,
                                FileVersion& version) {
  FileDescriptor fd;
  if (auto failed = openToRead(path, fd, version)) return failed;
  std::size_t size = static_cast<std::size_t>(std::max<off_t>(version.size - offset, 0));
  bytes.resize(size);
  auto failed = readAt(fd.get(), offset, bytes.data(), size);
  bytes.resize(size);
  return failed;
}

// Room in `bytes` for `size` in all, and no more: a string left to grow on its own doubles, and a
// fold's buffers would take twice what they hold.
void reserveExactly(std::string& bytes, std::size_t size) {
  if (size <= bytes.capacity()) return;
  std::string larger;
  larger.reserve(size);
  larger.append(bytes);
  bytes.swap(larger);
}

// The whole lines of a journal's first `size` bytes, given to `take` by the rules of
// format::readJournal, read a chunk at a time: what it holds is a chunk and the longest line,
// whatever the journal's size.
std::optional<Problem> forEachLineIn(int fd, off_t size, const std::function<bool(std::string_view line)>& take,
                                     format::JournalRead& read) {
  std::string buffer;  // a line not yet whole, then the next chunk
  for (off_t offset = 0; offset < size;) {
    const std::size_t kept = buffer.size();
    std::size_t got = std::min(kFoldChunk, static_cast<std::size_t>(size - offset));
    reserveExactly(buffer, kept + got);
    buffer.resize(kept + got);
    if (auto failed = readAt(fd, offset, buffer.data() + kept, got)) return failed;
    buffer.resize(kept + got);
    if (got == 0) break;  // cut short meanwhile: read as a journal that ends here
    offset += static_cast<off_t>(got);
    const auto whole = format::forEachJournalLine(buffer, take);
    read.consumed += whole.consumed;
    read.lines += whole.lines;
    read.rejected += whole.rejected;
    buffer.erase(0, whole.consumed);
  }
  return std::nullopt;
}

// Each distinct key of a journal with the number of the last line that sets it: all a fold must
// remember, in little more than the keys' own bytes (a map of strings to numbers costs about twice
// as much, and one to the values three times as much). Open addressing; the keys, each after its
// size, in blocks that never move.
class LastLines {
 public:
  void set(std::string_view key, std::uint64_t line) {
    if ((count_ + 1) * 4 > slots_.size() * 3) grow();
    Slot& slot = slots_[find(key)];
    if (!slot.key) {
      slot.key = keep(key);
      ++count_;
    }
    slot.line = line;
  }
  bool isLast(std::string_view key, std::uint64_t line) const {
    if (slots_.empty()) return false;
    const Slot& slot = slots_[find(key)];
    return slot.key && slot.line == line;
  }
  std::size_t size() const { return count_; }

 private:
  struct Slot {
    const char* key = nullptr;
    std::uint64_t line = 0;
  };
  static constexpr std::size_t kBlock = 64 * 1024;

  static std::string_view keyAt(const char* kept) {
    std::size_t size = 0;
    std::memcpy(&size, kept, sizeof size);
    return {kept + sizeof size, size};
  }
  // The slot that holds `key`, or the empty one where it goes.
  std::size_t find(std::string_view key) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = std::hash<std::string_view>()(key) & mask;
    while (slots_[i].key && keyAt(slots_[i].key) != key) i = (i + 1) & mask;
    return i;
  }
  void grow() {
    const auto old = std::exchange(slots_, std::vector<Slot>(std::max<std::size_t>(1024, slots_.size() * 2)));
    for (const Slot& slot : old) {
      if (slot.key) slots_[find(keyAt(slot.key))] = slot;
    }
  }
  const char* keep(std::string_view key) {
    const std::size_t size = key.size();
    if (sizeof size + size > left_) {
      left_ = std::max(kBlock, sizeof size + size);
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(left_));
      next_ = blocks_.back().get();
    }
    char* kept = next_;
    std::memcpy(kept, &size, sizeof size);
    std::memcpy(kept + sizeof size, key.data(), size);
    next_ += sizeof size + size;
    left_ -= sizeof size + size;
    return kept;
  }

  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  std::size_t left_ = 0;
  std::vector<Slot> slots_;
  std::size_t count_ = 0;
};

std::string timeStamp() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &utc);
  return buffer;
}

bool isUsableDomain(std::string_view domain) {
  return !domain.empty() && domain != "." && domain != ".." && domain.find('/') == std::string_view::npos &&
         domain.find('\0') == std::string_view::npos;
}

// Only a key that makes a plain file name gets a journal.
bool isJournalKey(std::string_view key) {
  return !key.empty() && key.size() <= 100 && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

bool isDictionaryOfStrings(const nlohmann::json& value) {
  return value.is_object() &&
         std::all_of(value.begin(), value.end(), [](const auto& entry) { return entry.is_string(); });
}

// The cross-process lock held: let go when the holder goes. The descriptor stays open for the next
// write, so that taking the lock costs no open and close.
class HeldLock {
 public:
  HeldLock() = default;
  explicit HeldLock(int fd) : fd_(fd) {}
  HeldLock(HeldLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  HeldLock& operator=(HeldLock&&) = delete;
  HeldLock(const HeldLock&) = delete;
  ~HeldLock() {
    if (fd_ >= 0) ::flock(fd_, LOCK_UN);
  }

 private:
  int fd_ = -1;
};

bool sameInode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The OneLook this thread is in (0: none, every read looks); numbered across threads so that a
// look one thread took never answers another's.
std::atomic<std::uint64_t> looksTaken{0};
thread_local std::uint64_t currentLook = 0;

}  // namespace

DefaultsError::DefaultsError(int error, std::string message)
    : std::system_error(error, std::generic_category()), message_(std::move(message)) {}

struct Defaults::Impl {
  std::filesystem::path file;
  Journals journalsKept = Journals::allowed;
  std::filesystem::path lockFile;
  std::mutex mutex;  // serialises this process's threads; flock serialises processes
  FileVersion cachedVersion;
  bool cacheValid = false;
  Object cached;
  std::uint64_t cachedInLook = 0;  // the OneLook whose look found `cached`, if any

  // A copy of the cache for readers that do not wait for `mutex`, which a writer holds across its
  // disk work (an entry appended to a journal, under the cross-process lock): a read of another
  // key, while the file is the version read last, need not wait for it.
  struct Snapshot {
    FileVersion version;
    Object domain;
  };
  std::mutex snapshotMutex;  // held only to copy the pointer
  std::shared_ptr<const Snapshot> snapshot;

  void publish(std::shared_ptr<const Snapshot> latest) {
    std::lock_guard guard(snapshotMutex);
    snapshot = std::move(latest);
  }

  // The value at `key` when the file is the version last read and `key` has no journal, found
  // without `mutex`; nothing when the reader must take the usual road.
  std::optional<std::optional<nlohmann::json>> answerWithoutWaiting(std::string_view key) {
    Problem problem;
    if (mayHaveJournal(key)) {
      const auto journal = versionAt(journalFile(key), problem);
      if (!journal || journal->exists) return std::nullopt;
    }
    const auto now = versionAt(file, problem);
    std::shared_ptr<const Snapshot> latest;
    {
      std::lock_guard guard(snapshotMutex);
      latest = snapshot;
    }
    if (!now || !now->exists || !latest || !(latest->version == *now)) return std::nullopt;
    const auto found = latest->domain.find(std::string(key));
    if (found == latest->domain.end()) return std::optional<nlohmann::json>();
    return std::optional<nlohmann::json>(found->second);
  }

  // What this process last read of each journal; an append is read from where the last read ended.
  struct Journal {
    FileVersion version;
    off_t parsed = 0;
    std::size_t lines = 0;
    Object entries;
  };
  std::map<std::string, Journal, std::less<>> journals;
  std::set<std::string> reported;
  // Why the last load read the defaults instead of the file; see readProblem().
  std::optional<std::string> readFailure;
  bool problemIsSetAside = false;

  // The lock file, open since the first write of this process (a child of fork opens its own: a
  // descriptor shared with the parent would share its lock).
  FileDescriptor lockFd;
  pid_t lockOwner = 0;

  // Each journal appended to, open from its first append until it is replaced or removed.
  struct Appender {
    std::shared_ptr<FileDescriptor> fd;
    dev_t device = 0;
    ino_t inode = 0;
    off_t end = -1;  // where our last line ended: a file still that long was not touched since
    pid_t owner = 0;
  };
  std::map<std::string, Appender, std::less<>> appenders;

  // Lines appended by this process's threads are flushed together, every kLinesPerFlush lines: the
  // writer of such a line flushes every line written by then, outside the domain's locks, so that
  // the other workers go on appending and reading meanwhile. Until then a line is with the kernel,
  // which keeps it through a killed process and writes it out within its own time; what a power
  // loss takes is an entry of a photo published, which is published again under the same key and
  // answered with the item the service already has.
  struct GroupFlush {
    std::mutex mutex;
    std::condition_variable done;
    std::uint64_t written = 0;  // lines appended, numbered from 1
    std::uint64_t flushed = 0;  // of them, flushed (or failed to be)
    bool running = false;
    std::vector<std::pair<std::shared_ptr<FileDescriptor>, std::filesystem::path>> dirty;
    struct Failure {
      std::uint64_t from = 0;  // lines (from, upTo]
      std::uint64_t upTo = 0;
      std::filesystem::path path;
      int error = 0;
    };
    std::vector<Failure> failures;
  } group;

  bool mayHaveJournal(std::string_view key) const { return journalsKept == Journals::allowed && isJournalKey(key); }

  std::filesystem::path journalFile(std::string_view key) const {
    return file.parent_path() / (file.stem().string() + "." + std::string(key) + ".jsonl");
  }

  // A read that cannot be done falls back to the defaults; say why once, not on every read.
  void reportUnreadable(const std::filesystem::path& path, const Problem& problem) {
    auto line = "Cannot read " + path.string() + " (" + problem.reason + "); using the defaults. " + problem.advice;
    if (path == file) {
      readFailure = line;
      problemIsSetAside = false;
    }
    if (reported.insert(line).second) log_sink::writeLine(line);
  }

  void reportRejected(const std::filesystem::path& path, std::size_t lines) {
    reportUnreadable(
        path, {0, std::to_string(lines) + " lines that are not entries of strings", "Those lines are left out."});
  }

  [[noreturn]] void refuseWrite(const std::filesystem::path& path, const Problem& problem) const {
    throw DefaultsError(problem.error, "Cannot save your preferences: " + path.string() + ": " + problem.reason + ". " +
                                           problem.advice);
  }

  std::optional<FileVersion> versionAt(const std::filesystem::path& path, Problem& problem) const {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) return versionOf(info);
    if (errno == ENOENT || errno == ENOTDIR) return FileVersion{};
    problem = problemFor(errno);
    return std::nullopt;
  }

  // The domain as the file holds it now (or, for a read within this thread's OneLook, when it
  // looked). A file that is not a JSON object is set aside under a time-stamped name, never
  // overwritten, and the domain starts empty. A file that cannot be read reads as empty, or, for a
  // write (`forWrite`), refuses it. Caller holds `mutex`.
  const Object& load(bool useCache, bool forWrite) {
    if (useCache && cacheValid && currentLook != 0 && cachedInLook == currentLook) return cached;
    const Object& domain = loadFromFile(useCache, forWrite);
    cachedInLook = useCache && cacheValid ? currentLook : 0;
    return domain;
  }

  const Object& loadFromFile(bool useCache, bool forWrite) {
    Problem problem;
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto before = versionAt(file, problem);
      if (!before) break;
      if (useCache && cacheValid && *before == cachedVersion) return cached;
      if (!before->exists) {
        // What was set aside stays the reason until a file is written again.
        if (!problemIsSetAside) readFailure.reset();
        return remember(*before, {});
      }
      std::string bytes;
      FileVersion version;
      if (auto failed = readFrom(file, 0, bytes, version)) {
        problem = *failed;
        if (problem.error == ENOENT) continue;  // replaced between stat and open
        if (!forWrite) {
          reportUnreadable(file, problem);
          return remember(*before, {});  // tried again once the file changes
        }
        break;
      }
      if (auto domain = format::parseDomain(bytes)) {
        readFailure.reset();
        problemIsSetAside = false;
        return remember(version, std::move(*domain));
      }
      setAside(version, forWrite);
      return remember(FileVersion{}, {});
    }
    if (forWrite) refuseWrite(file, problem);
    reportUnreadable(file, problem);
    cacheValid = false;
    cached.clear();
    publish(nullptr);
    return cached;
  }

  const Object& remember(const FileVersion& version, Object domain) {
    cachedVersion = version;
    cached = std::move(domain);
    cacheValid = true;
    publish(version.exists ? std::make_shared<const Snapshot>(Snapshot{version, cached}) : nullptr);
    return cached;
  }

  void setAside(const FileVersion& version, bool lockHeld) {
    try {
      // Another process may have set it aside or replaced it meanwhile; only the same version moves.
      HeldLock lock = lockHeld ? HeldLock() : acquireLock();
      Problem ignored;
      auto now = versionAt(file, ignored);
      if (now && *now == version) {
        auto base = file.string() + ".corrupt-" + timeStamp();
        auto target = base;
        for (int n = 1; std::filesystem::exists(target); ++n) target = base + "-" + std::to_string(n);
        if (::rename(file.c_str(), target.c_str()) != 0) refuseWrite(file, problemFor(errno));
        syncFolder();
        reportUnreadable(
            file, {EINVAL, "it is not a whole JSON object; it was set aside as " + target, "Set again what it held."});
        problemIsSetAside = true;
      }
    } catch (const DefaultsError&) {
      if (lockHeld) throw;
      // A reader still gets the defaults; the next write says what is wrong.
    }
    cacheValid = false;
    publish(nullptr);
  }

  void ensureFolder() {
    auto folder = file.parent_path();
    if (folder.empty()) return;
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec)) return;
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) refuseWrite(folder, problemFor(errno));
  }

  HeldLock acquireLock() {
    if (lockFd && lockOwner != common::processID()) lockFd.reset();  // the parent's: closing it keeps the parent's lock
    for (int attempt = 0;; ++attempt) {
      if (!lockFd) {
        ensureFolder();
        // Never through a link: a link planted here would have us create or lock a file elsewhere.
        lockFd.reset(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
        if (!lockFd) refuseWrite(lockFile, problemFor(errno));
        lockOwner = common::processID();
      }
      while (::flock(lockFd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) refuseWrite(lockFile, problemFor(errno));
      }
      // A lock file removed or replaced since it was opened locks out nobody: take the one named.
      struct stat held {};
      struct stat named {};
      if (attempt > 0 ||
          (::fstat(lockFd.get(), &held) == 0 && ::lstat(lockFile.c_str(), &named) == 0 && sameInode(held, named))) {
        return HeldLock(lockFd.get());
      }
      ::flock(lockFd.get(), LOCK_UN);
      lockFd.reset();
    }
  }

  void syncFolder() { common::syncFolder(file.parent_path()); }

  // Temp file, fsync, rename over the old file, fsync of the folder: a reader (or a crash) sees
  // the old file or the new one, never a part. `write` hands the new bytes to the writer, piece by
  // piece; when it throws, nothing is replaced. Caller holds the lock.
  void replace(const std::filesystem::path& target, const std::function<void(common::AtomicWriter&)>& write) {
    common::AtomicWriteOptions options;
    options.mode = 0600;
    // Named after the preferences file whatever the target, so that one sweep finds them all.
    options.tempPrefix = file.string() + ".tmp-";
    options.syncFolder = common::SyncFolder::yes;
    common::AtomicWriter writer(target, options);
    write(writer);
    if (const auto error = writer.commit()) refuseWrite(target, problemFor(error.value()));
  }

  void replace(const std::filesystem::path& target, std::string_view bytes) {
    replace(target, [&](common::AtomicWriter& writer) { writer.write(bytes); });
  }

  void store(const Object& domain) {
    replace(file, format::domainText(domain));
    readFailure.reset();
    problemIsSetAside = false;
    Problem ignored;
    if (auto version = versionAt(file, ignored); version && version->exists) remember(*version, domain);
  }

  // Temp files of a writer that was killed mid-write; safe to remove while we hold the lock.
  void removeStaleTempFiles() {
    auto prefix = file.filename().string() + ".tmp-";
    std::error_code ec;
    for (std::filesystem::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().starts_with(prefix)) std::filesystem::remove(it->path(), ec);
    }
  }

  // The dictionary in `key`'s journal, or nothing when it has none (or, for a reader, when it
  // cannot be read). Reads only what was appended since the last read. Caller holds `mutex`.
  const Journal* journal(std::string_view key, bool forWrite) {
    const auto path = journalFile(key);
    Problem problem;
    auto now = versionAt(path, problem);
    auto found = journals.find(key);
    if (now && !now->exists) {
      if (found != journals.end()) journals.erase(found);
      return nullptr;
    }
    if (found == journals.end()) found = journals.emplace(std::string(key), Journal{}).first;
    Journal& cache = found->second;
    if (now && *now == cache.version) return &cache;

    for (int attempt = 0; attempt < 2; ++attempt) {
      std::string bytes;
      FileVersion version;
      const off_t from = cache.parsed;
      if (auto failed = now ? readFrom(path, from, bytes, version) : std::optional(problem)) {
        journals.erase(found);
        if (failed->error == ENOENT) return nullptr;
        if (forWrite) refuseWrite(path, *failed);
        reportUnreadable(path, *failed);
        return nullptr;
      }
      // Replaced by a fold or by hand since the last read: read it from the start.
      if (from > 0 && !(version.sameFile(cache.version) && version.size >= from)) {
        cache = Journal{};
        continue;
      }
      auto read = format::readJournal(bytes, cache.entries);
      cache.parsed += static_cast<off_t>(read.consumed);
      cache.lines += read.lines;
      cache.version = version;
      if (read.rejected > 0) reportRejected(path, read.rejected);
      break;
    }
    return &cache;
  }

  std::string journalText(const Object& entries) const {
    std::string text;
    for (const auto& [key, value] : entries) text += format::journalLine(key, value.get<std::string>());
    return text;
  }

  // Appends one line, the one write an entry needs, through the descriptor kept since the last
  // append when the file is still the one it opened; the flush is the caller's, after the locks
  // (flushGroup). A line cut short by a writer killed mid-append was never acknowledged, and goes
  // first. Caller holds the lock; `named` is the file as lstat saw it under the lock. The line's
  // number for flushGroup.
  std::uint64_t append(const std::filesystem::path& path, std::string_view key, const FileVersion& named,
                       std::string_view line) {
    auto found = appenders.find(key);
    if (found == appenders.end()) found = appenders.emplace(std::string(key), Appender{}).first;
    Appender& file = found->second;
    if (!file.fd || file.owner != common::processID() || file.device != named.device || file.inode != named.inode) {
      auto fd = std::make_shared<FileDescriptor>(
          ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
      if (!*fd) refuseWrite(path, problemFor(errno));
      struct stat info {};
      if (::fstat(fd->get(), &info) != 0) refuseWrite(path, problemFor(errno));
      if (!S_ISREG(info.st_mode)) refuseWrite(path, problemFor(kNotRegular));
      file = Appender{std::move(fd), info.st_dev, info.st_ino, -1, common::processID()};
    }
    const int fd = file.fd->get();
    off_t whole = named.size;
    if (named.size != file.end) {
      whole = wholeLines(path, named.size);
      if (whole != named.size && ::ftruncate(fd, whole) != 0) refuseWrite(path, problemFor(errno));
    }
    file.end = -1;  // unknown until the write is whole
    if (!common::writeAll(fd, line)) refuseWrite(path, problemFor(errno));
    const auto before = static_cast<std::size_t>(whole);
    const auto after = before + line.size();
    file.end = static_cast<off_t>(after);
    std::uint64_t number = 0;
    {
      std::lock_guard guard(group.mutex);
      number = ++group.written;
      const bool listed = std::any_of(group.dirty.begin(), group.dirty.end(),
                                      [&](const auto& entry) { return entry.first == file.fd; });
      if (!listed) group.dirty.emplace_back(file.fd, path);
    }
    // A fold writes the file anew, flushed, so the line is durable with it.
    if (after >= kFoldFrom && std::bit_width(before) != std::bit_width(after)) fold(path);
    return number;
  }

  static constexpr std::uint64_t kLinesPerFlush = 16;

  // For every kLinesPerFlush-th line: returns once the lines up to `number` are flushed, or throws
  // when their flush failed. Caller holds no lock.
  void flushGroup(std::uint64_t number) {
    if (number % kLinesPerFlush != 0) return;
    std::unique_lock guard(group.mutex);
    while (group.flushed < number) {
      if (group.running) {
        group.done.wait(guard, [&] { return group.flushed >= number || !group.running; });
        continue;
      }
      group.running = true;
      const auto from = group.flushed;
      const auto upTo = group.written;
      auto files = std::exchange(group.dirty, {});
      guard.unlock();
      std::vector<GroupFlush::Failure> failed;
      for (const auto& [fd, path] : files) {
        if (::fdatasync(fd->get()) != 0) failed.push_back({from, upTo, path, errno});
      }
      files.clear();  // a descriptor replaced meanwhile closes here, outside the lock
      guard.lock();
      group.running = false;
      group.flushed = upTo;
      // Lines whose flush failed are not flushed again: after a failed flush the kernel may have
      // dropped them, so a later success would prove nothing.
      group.failures.insert(group.failures.end(), failed.begin(), failed.end());
      group.done.notify_all();
    }
    for (const auto& failure : group.failures) {
      if (number > failure.from && number <= failure.upTo) {
        const auto copy = failure;
        guard.unlock();
        refuseWrite(copy.path, problemFor(copy.error));
      }
    }
  }

  // Where the last whole line ends.
  static off_t wholeLines(const std::filesystem::path& path, off_t size) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return size;  // unreadable: leave it to the readers, which skip a torn line
    char buffer[4096];
    for (off_t end = size; end > 0;) {
      const off_t start = std::max<off_t>(end - static_cast<off_t>(sizeof buffer), 0);
      const auto n = ::pread(fd.get(), buffer, static_cast<std::size_t>(end - start), start);
      if (n <= 0) return size;
      for (auto i = n; i > 0; --i) {
        if (buffer[i - 1] == '\n') return start + i;
      }
      end = start;
    }
    return 0;
  }

  // The first entry: the dictionary moves from the file to its journal, which then stands for
  // the key; the file drops its copy afterwards, so a crash between the two loses nothing. Caller
  // holds the lock.
  void startJournal(const std::filesystem::path& path, std::string_view key, const std::string& entryKey,
                    const std::string& value) {
    appenders.erase(std::string(key));
    Object domain = load(false, true);
    Object entries;
    if (auto found = domain.find(std::string(key)); found != domain.end()) {
      if (isDictionaryOfStrings(found->second)) entries = found->second.get<Object>();
      domain.erase(found);
      entries.insert_or_assign(entryKey, value);
      removeStaleTempFiles();
      replace(path, journalText(entries));
      store(domain);
      return;
    }
    entries.insert_or_assign(entryKey, value);
    replace(path, journalText(entries));
  }

  // Records published again add lines without adding entries; once they are most of the
  // journal, it is written again with one line per entry, in the order of their last lines. Two
  // passes a chunk at a time, the first to find each key's last line and the second to copy those
  // entries, so that a fold holds the keys, not the journal; and it leaves this process's reading
  // of the journal as it was (a writer that only appends has none to keep). Lines that are not
  // entries of strings, and a torn last line, are left out. Caller holds the lock.
  void fold(const std::filesystem::path& path) {
    FileDescriptor fd;
    FileVersion version;
    if (auto failed = openToRead(path, fd, version)) refuseWrite(path, *failed);
    LastLines last;
    std::uint64_t number = 0;
    format::JournalRead read;
    const auto find = [&](std::string_view line) {
      ++number;
      return format::forEachJournalEntry(line,
                                         [&](std::string_view entry, std::string_view) { last.set(entry, number); });
    };
    if (auto failed = forEachLineIn(fd.get(), version.size, find, read)) refuseWrite(path, *failed);
    if (read.rejected > 0) reportRejected(path, read.rejected);
    if (read.lines <= 2 * last.size()) return;

    replace(path, [&](common::AtomicWriter& writer) {
      std::string pending;  // less than a chunk, then the line that fills it
      number = 0;
      const auto copy = [&](std::string_view line) {
        ++number;
        return format::forEachJournalEntry(line, [&](std::string_view entry, std::string_view value) {
          if (!last.isLast(entry, number)) return;
          const std::string kept = format::journalLine(entry, value);
          reserveExactly(pending, std::max(kFoldChunk, pending.size() + kept.size()));
          pending += kept;
          if (pending.size() < kFoldChunk) return;
          writer.write(pending);  // a failure shows at the commit
          pending.clear();
        });
      };
      format::JournalRead again;
      if (auto failed = forEachLineIn(fd.get(), version.size, copy, again)) refuseWrite(path, *failed);
      writer.write(pending);
    });
  }
};

Defaults::OneLook::OneLook() : outer_(currentLook) {
  if (currentLook == 0) currentLook = ++looksTaken;
}
Defaults::OneLook::~OneLook() { currentLook = outer_; }

Defaults::FreshLooks::FreshLooks() : outer_(std::exchange(currentLook, 0)) {}
Defaults::FreshLooks::~FreshLooks() { currentLook = outer_; }

Defaults::Defaults(std::filesystem::path file, Journals journals) : impl_(std::make_unique<Impl>()) {
  impl_->file = std::move(file);
  impl_->journalsKept = journals;
  impl_->lockFile = impl_->file;
  impl_->lockFile += ".lock";
}

Defaults::~Defaults() = default;

std::string Defaults::standardDomain() {
  if (const char* domain = std::getenv("PLINTHMARK_PREFERENCES_DOMAIN"); domain && isUsableDomain(domain)) {
    return domain;
  }
  if (isUsableDomain(program_invocation_short_name)) return program_invocation_short_name;
  return "plinthmark";
}

std::filesystem::path Defaults::folderForDomain(std::string_view domain) {
  const std::filesystem::path config = common::xdg::base(common::xdg::Kind::config).value_or("/tmp/.config");
  return config / std::string(isUsableDomain(domain) ? domain : "plinthmark");
}

std::filesystem::path Defaults::standardFile() {
  return folderForDomain(standardDomain()) / std::string(preferences::kFileName);
}

Defaults& Defaults::standard() {
  static Defaults* instance = new Defaults(standardFile());
  return *instance;
}

const std::filesystem::path& Defaults::file() const { return impl_->file; }

std::filesystem::path Defaults::journalFile(std::string_view key) const { return impl_->journalFile(key); }

std::optional<std::string> Defaults::readProblem() const {
  std::lock_guard guard(impl_->mutex);
  impl_->load(true, false);
  return impl_->readFailure;
}

bool Defaults::hasSetAsideCopies() const {
  const std::string prefix = impl_->file.filename().string() + ".corrupt-";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(impl_->file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) return true;
  }
  return false;
}

std::optional<nlohmann::json> Defaults::objectForKey(std::string_view key) const {
  // Within a OneLook the usual road costs no look, and answers from the look's version.
  if (currentLook == 0) {
    if (auto answer = impl_->answerWithoutWaiting(key)) return std::move(*answer);
  }
  std::lock_guard guard(impl_->mutex);
  // While a journal exists it is the key's value; a copy left in the file is older.
  if (impl_->mayHaveJournal(key)) {
    if (const auto* journal = impl_->journal(key, false)) return nlohmann::json(journal->entries);
  }
  const auto& domain = impl_->load(true, false);
  auto found = domain.find(std::string(key));
  if (found == domain.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> Defaults::stringForKey(std::string_view key) const {
  auto value = objectForKey(key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

double Defaults::doubleForKey(std::string_view key) const {
  auto value = objectForKey(key);
  if (!value || !value->is_number()) return 0;
  return value->get<double>();
}

std::optional<nlohmann::json::object_t> Defaults::dictionaryForKey(std::string_view key) const {
  auto value = objectForKey(key);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(value->get_ref<nlohmann::json::object_t&>());
}

void Defaults::setObject(std::string_view key, std::optional<nlohmann::json> value) {
  if (!value || value->is_null()) return removeObject(key);
  updateKey(key, [&](Object& domain) { domain[std::string(key)] = std::move(*value); });
}

void Defaults::setDouble(std::string_view key, double value) {
  updateKey(key, [&](Object& domain) { domain[std::string(key)] = value; });
}

void Defaults::removeObject(std::string_view key) {
  updateKey(key, [&](Object& domain) { domain.erase(std::string(key)); });
}

void Defaults::update(const std::function<void(Object& domain)>& change) {
  std::lock_guard guard(impl_->mutex);
  auto lock = impl_->acquireLock();
  // Always from the disk: the cache could miss a write by another process within one clock tick.
  Object domain = impl_->load(false, true);
  auto before = domain;
  change(domain);
  if (domain == before) return;
  impl_->removeStaleTempFiles();
  impl_->store(domain);
}

void Defaults::updateKey(std::string_view key, const std::function<void(Object& domain)>& change) {
  std::lock_guard guard(impl_->mutex);
  auto lock = impl_->acquireLock();
  Object domain = impl_->load(false, true);
  auto before = domain;
  change(domain);
  if (domain != before) {
    impl_->removeStaleTempFiles();
    impl_->store(domain);
  }
  // The file holds the new value before the journal goes: until it goes, the old value stands.
  const auto journal = impl_->journalFile(key);
  if (impl_->mayHaveJournal(key) && ::unlink(journal.c_str()) == 0) {
    impl_->syncFolder();
  } else if (impl_->mayHaveJournal(key) && errno != ENOENT && errno != ENOTDIR) {
    impl_->refuseWrite(journal, problemFor(errno));
  }
}

void Defaults::setStringEntry(std::string_view key, const std::string& entryKey, const std::string& value) {
  if (!impl_->mayHaveJournal(key)) {
    return update([&](Object& domain) {
      auto& record = domain[std::string(key)];
      if (!isDictionaryOfStrings(record)) record = Object{};
      record[entryKey] = value;
    });
  }
  const auto path = impl_->journalFile(key);
  std::uint64_t appended = 0;
  {
    std::lock_guard guard(impl_->mutex);
    auto lock = impl_->acquireLock();
    Problem problem;
    auto now = impl_->versionAt(path, problem);
    if (!now) impl_->refuseWrite(path, problem);
    if (!now->exists) return impl_->startJournal(path, key, entryKey, value);
    if (now->type != S_IFREG) impl_->refuseWrite(path, problemFor(now->type == S_IFLNK ? ELOOP : kNotRegular));
    appended = impl_->append(path, key, *now, format::journalLine(entryKey, value));
  }
  impl_->flushGroup(appended);
}

}  // namespace platform
