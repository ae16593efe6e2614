/*
 * Keeps what one watch knows between runs as a JSON file, guarded by lock files that are held with
 * flock for as long as the WatchRecord lives. open takes one lock for each watched folder and then
 * one for the whole description, and only after that reads the record. It loads the record when it
 * describes the same watch; otherwise it writes a fresh one. Each change (keepBefore, addBatch,
 * dropBatch) goes through save, which rewrites the whole file before the call returns.
 */
#include "host/session/watch_record.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/atomic_file.h"
#include "common/file_descriptor.h"
#include "common/xdg.h"
#include "host/core/hex.h"
#include "host/core/host_error.h"
#include "platform/crypto.h"

namespace fs = std::filesystem;

namespace host {
namespace {

// Enough to know what a watch published over months; older batches are pruned by then anyway.
constexpr std::size_t kBatchesKept = 200;

void makePrivateFolder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw HostError("Cannot create the folder " + folder.string() + ": " + std::strerror(errno) + ".");
  }
}

// Reads from the descriptor's current offset to its end. EINTR is retried; any other error ends
// the read with what came so far, so a failed read shows up as shorter text rather than as an
// exception.
std::string readAll(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n = 0; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// The lock file `name` in `folder`, taken; HostError with `held` and the holder's process when
// another process has it.
common::FileDescriptor takeLock(const fs::path& folder, const std::string& name, const std::string& held) {
  const fs::path lockFile = folder / name;
  common::FileDescriptor lock(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock) {
    throw HostError("Cannot keep the watch's record in " + folder.string() + ": " + std::strerror(errno) + ".");
  }
  // The kernel lets go of it when this process ends, however it ends.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    // The descriptor has only just been opened, so this reads from the start of the file. It gets
    // the ID the holder wrote, or empty text if the holder has not written it yet.
    const std::string holder = readAll(lock.get());
    throw HostError(held + (holder.empty() ? std::string() : " (by process " + holder + ")") +
                    "; stop that watch first.");
  }
  // Who holds it, for the message above.
  if (::ftruncate(lock.get(), 0) == 0) (void)common::writeAll(lock.get(), std::to_string(::getpid()));
  return lock;
}

}  // namespace

fs::path WatchRecord::standardFolder() {
  const auto state = common::xdg::base(common::xdg::Kind::state);
  if (!state) throw HostError("There is no home folder and XDG_STATE_HOME is not set, so a watch has nowhere to keep its record.");
  return *state / "plinthmark" / "watches";
}

WatchRecord::WatchRecord(fs::path file, common::FileDescriptor lock, nlohmann::json what)
    : file_(std::move(file)), lock_(std::move(lock)), what_(std::move(what)) {}

WatchRecord::~WatchRecord() = default;

std::unique_ptr<WatchRecord> WatchRecord::open(const fs::path& folder, const nlohmann::json& what,
                                               std::int64_t nowNs) {
  std::error_code error;
  fs::create_directories(folder.parent_path().parent_path(), error);
  makePrivateFolder(folder.parent_path());
  makePrivateFolder(folder);
  // Each folder first: one watch per folder, whatever it publishes and how.
  std::vector<common::FileDescriptor> folderLocks;
  // A description with no folders array takes no folder locks, and entries that are not strings
  // are passed over. If a later lock throws, the locks already in folderLocks are closed with the
  // vector and let go.
  for (const auto& watched : what.value("folders", nlohmann::json::array())) {
    if (!watched.is_string()) continue;
    const std::string path = watched.get<std::string>();
    const auto digest = platform::crypto::sha256(path);
    folderLocks.push_back(
        takeLock(folder, "folder-" + lowerHex(digest.data(), 12) + ".lock", path + " is watched already"));
  }
  // The record's name and lock come from a hash of the whole description. A different portfolio or
  // option over the same folders is therefore a different record, and the folder locks above still
  // stop it.
  const auto digest = platform::crypto::sha256(what.dump());
  const std::string key = lowerHex(digest.data(), 12);
  common::FileDescriptor lock =
      takeLock(folder, key + ".lock", "These folders are watched already, for the same portfolio");
  std::unique_ptr<WatchRecord> record(new WatchRecord(folder / (key + ".json"), std::move(lock), what));
  record->folderLocks_ = std::move(folderLocks);
  record->beganNs_ = nowNs;
  // A record file that cannot be opened, that fails to parse (parse is told not to throw) or that
  // describes another watch falls through to a fresh record below.
  if (const common::FileDescriptor kept(::open(record->file_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)); kept) {
    const auto document = nlohmann::json::parse(readAll(kept.get()), nullptr, false);
    // A damaged record is begun again: what it knew costs at most photos sent again under their keys.
    if (document.is_object() && document.value("what", nlohmann::json()) == what) {
      if (document.contains("began_ns") && document["began_ns"].is_number_integer()) {
        record->beganNs_ = document["began_ns"].get<std::int64_t>();
      }
      for (const auto& id : document.value("batches", nlohmann::json::array())) {
        if (id.is_string()) record->batches_.push_back(id.get<std::string>());
      }
      // before stays unset when the record has no array there, which before() reports as a record
      // kept before files were listed. Entries not shaped [path, size, modifiedNs] are dropped one
      // by one.
      if (const auto known = document.find("before"); known != document.end() && known->is_array()) {
        std::vector<KnownFile> files;
        for (const auto& each : *known) {
          if (!each.is_array() || each.size() != 3 || !each[0].is_string() || !each[1].is_number_integer() ||
              !each[2].is_number_integer()) {
            continue;
          }
          files.push_back({each[0].get<std::string>(), each[1].get<std::int64_t>(), each[2].get<std::int64_t>()});
        }
        record->before_ = std::move(files);
      }
      return record;
    }
  }
  // Saving at once puts the file on disk, so a kill before the first change still leaves a record
  // whose began_ns is this run's nowNs.
  record->fresh_ = true;
  record->save();
  return record;
}

void WatchRecord::keepBefore(std::vector<KnownFile> files) {
  before_ = std::move(files);
  save();
}

void WatchRecord::addBatch(const std::string& id) {
  batches_.push_back(id);
  // At most kBatchesKept IDs stay: the 201st ID added drops the oldest one, at the front.
  if (batches_.size() > kBatchesKept) batches_.erase(batches_.begin());
  save();
}

void WatchRecord::dropBatch(const std::string& id) {
  // Removes every entry equal to id. An id that is not present still leads to a rewrite.
  std::erase(batches_, id);
  save();
}

void WatchRecord::save() {
  nlohmann::json document{{"what", what_}, {"began_ns", beganNs_}, {"batches", batches_}};
  if (before_) {
    // Compact: a folder may hold thousands of photos.
    nlohmann::json files = nlohmann::json::array();
    for (const auto& file : *before_) files.push_back({file.path, file.size, file.modifiedNs});
    document["before"] = std::move(files);
  }
  if (const auto error = common::writeAtomically(file_, document.dump(2) + "\n")) {
    throw HostError("Cannot keep the watch's record " + file_.string() + ": " + error.message() + ".");
  }
}

}  // namespace host
