#include "host/session/watch_record.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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

}  // namespace

fs::path WatchRecord::standardFolder() {
  const auto state = common::xdg::base(common::xdg::Kind::state);
  if (!state) throw HostError("There is no home folder and XDG_STATE_HOME is not set, so a watch has nowhere to keep its record.");
  return *state / "plinthmark" / "watches";
}

WatchRecord::WatchRecord(fs::path file, int lock, nlohmann::json what)
    : file_(std::move(file)), lock_(lock), what_(std::move(what)) {}

WatchRecord::~WatchRecord() { ::close(lock_); }

std::unique_ptr<WatchRecord> WatchRecord::open(const fs::path& folder, const nlohmann::json& what,
                                               std::int64_t nowNs) {
  std::error_code error;
  fs::create_directories(folder.parent_path().parent_path(), error);
  makePrivateFolder(folder.parent_path());
  makePrivateFolder(folder);
  const auto digest = platform::crypto::sha256(what.dump());
  const std::string key = lowerHex(digest.data(), 12);
  const fs::path lockFile = folder / (key + ".lock");
  const int lock = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock < 0) throw HostError("Cannot keep the watch's record in " + folder.string() + ": " + std::strerror(errno) + ".");
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    const std::string holder = readAll(lock);
    ::close(lock);
    throw HostError("These folders are watched already" +
                    (holder.empty() ? std::string() : " (by process " + holder + ")") +
                    ", for the same portfolio; stop that watch first.");
  }
  // Who holds it, for the message above; the lock itself goes with the process.
  if (::ftruncate(lock, 0) == 0) {
    const std::string pid = std::to_string(::getpid());
    (void)!::pwrite(lock, pid.data(), pid.size(), 0);
  }
  std::unique_ptr<WatchRecord> record(new WatchRecord(folder / (key + ".json"), lock, what));
  record->beganNs_ = nowNs;
  const int fd = ::open(record->file_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    const auto kept = nlohmann::json::parse(readAll(fd), nullptr, false);
    ::close(fd);
    // A damaged record is begun again: what it knew costs at most photos sent again under their keys.
    if (kept.is_object() && kept.value("what", nlohmann::json()) == what) {
      if (kept.contains("began_ns") && kept["began_ns"].is_number_integer()) {
        record->beganNs_ = kept["began_ns"].get<std::int64_t>();
      }
      for (const auto& id : kept.value("batches", nlohmann::json::array())) {
        if (id.is_string()) record->batches_.push_back(id.get<std::string>());
      }
      return record;
    }
  }
  record->save();
  return record;
}

void WatchRecord::addBatch(const std::string& id) {
  batches_.push_back(id);
  if (batches_.size() > kBatchesKept) batches_.erase(batches_.begin());
  save();
}

void WatchRecord::dropBatch(const std::string& id) {
  std::erase(batches_, id);
  save();
}

void WatchRecord::save() {
  const nlohmann::json document{{"what", what_}, {"began_ns", beganNs_}, {"batches", batches_}};
  const std::string text = document.dump(2) + "\n";
  const fs::path part = file_.string() + ".part";
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool written = fd >= 0;
  if (written) {
    for (std::size_t at = 0; written && at < text.size();) {
      const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
      if (n < 0 && errno == EINTR) continue;
      written = n > 0;
      if (written) at += static_cast<std::size_t>(n);
    }
    written = ::fsync(fd) == 0 && written;
    ::close(fd);
  }
  // Replaced whole or not at all.
  if (!written || ::rename(part.c_str(), file_.c_str()) != 0) {
    const int cause = errno;
    ::unlink(part.c_str());
    throw HostError("Cannot keep the watch's record " + file_.string() + ": " + std::strerror(cause) + ".");
  }
}

}  // namespace host
