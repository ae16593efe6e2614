#include "platform/defaults.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <system_error>

namespace platform {
namespace {

[[noreturn]] void throwErrno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// Closes a descriptor on every path.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// What identifies one version of the file: a write always renames a new inode into place, and the
// size and change time catch anything else.
struct FileVersion {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
  bool exists = false;

  bool operator==(const FileVersion& other) const {
    return exists == other.exists && device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
  }
};

FileVersion versionOf(const struct stat& info) {
  return {info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim, true};
}

std::optional<FileVersion> statFile(const std::filesystem::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return FileVersion{};
    return std::nullopt;
  }
  return versionOf(info);
}

bool writeAll(int fd, const std::string& bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    auto n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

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

}  // namespace

struct Defaults::Impl {
  std::filesystem::path file;
  std::filesystem::path lockFile;
  std::mutex mutex;  // serialises this process's threads; flock serialises processes
  FileVersion cachedVersion;
  bool cacheValid = false;
  nlohmann::json::object_t cached;

  // The domain as the file holds it now. A file that is not a JSON object is set aside under a
  // time-stamped name, never overwritten, and the domain starts empty. Caller holds `mutex`.
  const nlohmann::json::object_t& load(bool useCache, bool lockHeld) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto before = statFile(file);
      if (!before) throwErrno("Cannot read " + file.string());
      if (useCache && cacheValid && *before == cachedVersion) return cached;
      if (!before->exists) return remember(*before, {});
      FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
      if (fd.get() < 0) {
        if (errno == ENOENT) continue;  // replaced between stat and open
        throwErrno("Cannot read " + file.string());
      }
      struct stat info {};
      if (::fstat(fd.get(), &info) != 0) throwErrno("Cannot read " + file.string());
      std::string bytes;
      bytes.resize(static_cast<std::size_t>(info.st_size));
      std::size_t done = 0;
      while (done < bytes.size()) {
        auto n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throwErrno("Cannot read " + file.string());
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
      }
      bytes.resize(done);
      auto version = versionOf(info);
      if (bytes.empty()) return remember(version, {});
      auto parsed = nlohmann::json::parse(bytes, nullptr, false);
      if (!parsed.is_discarded() && parsed.is_object()) {
        return remember(version, std::move(parsed.get_ref<nlohmann::json::object_t&>()));
      }
      setAside(version, lockHeld);
      return remember(FileVersion{}, {});
    }
    throwErrno("Cannot read " + file.string());
  }

  const nlohmann::json::object_t& remember(const FileVersion& version, nlohmann::json::object_t domain) {
    cachedVersion = version;
    cached = std::move(domain);
    cacheValid = true;
    return cached;
  }

  void setAside(const FileVersion& version, bool lockHeld) {
    // Another process may have set it aside or replaced it meanwhile; only the same version moves.
    FileDescriptor lock = lockHeld ? FileDescriptor() : acquireLock();
    auto now = statFile(file);
    if (now && *now == version) {
      auto base = file.string() + ".corrupt-" + timeStamp();
      auto target = base;
      for (int n = 1; std::filesystem::exists(target); ++n) target = base + "-" + std::to_string(n);
      if (::rename(file.c_str(), target.c_str()) != 0) throwErrno("Cannot set aside " + file.string());
      syncFolder();
    }
    cacheValid = false;
  }

  void ensureFolder() {
    auto folder = file.parent_path();
    if (folder.empty()) return;
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec)) return;
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throwErrno("Cannot create " + folder.string());
  }

  FileDescriptor acquireLock() {
    ensureFolder();
    FileDescriptor fd(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (fd.get() < 0) throwErrno("Cannot open " + lockFile.string());
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) throwErrno("Cannot lock " + lockFile.string());
    }
    return fd;  // closing the descriptor releases the lock
  }

  void syncFolder() {
    auto folder = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) ::fsync(fd.get());
  }

  // Temp file, fsync, rename over the old file, fsync of the folder: a reader (or a crash) sees
  // the old file or the new one, never a part. Caller holds the lock.
  void store(const nlohmann::json::object_t& domain) {
    std::string bytes = nlohmann::json(domain).dump(2) + "\n";
    std::string pattern = file.string() + ".tmp-XXXXXX";
    FileDescriptor fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (fd.get() < 0) throwErrno("Cannot write " + file.string());
    bool ok = ::fchmod(fd.get(), 0600) == 0 && writeAll(fd.get(), bytes) && ::fsync(fd.get()) == 0;
    int closeResult = ::close(fd.release());
    if (!ok || closeResult != 0 || ::rename(pattern.c_str(), file.c_str()) != 0) {
      int saved = errno;
      ::unlink(pattern.c_str());
      errno = saved;
      throwErrno("Cannot write " + file.string());
    }
    syncFolder();
    if (auto version = statFile(file); version && version->exists) remember(*version, domain);
  }

  // Temp files of a writer that was killed mid-write; safe to remove while we hold the lock.
  void removeStaleTempFiles() {
    auto prefix = file.filename().string() + ".tmp-";
    std::error_code ec;
    for (std::filesystem::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().starts_with(prefix)) std::filesystem::remove(it->path(), ec);
    }
  }
};

Defaults::Defaults(std::filesystem::path file) : impl_(std::make_unique<Impl>()) {
  impl_->file = std::move(file);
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
  std::filesystem::path config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
    config = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') {
      if (auto* entry = ::getpwuid(::getuid())) home = entry->pw_dir;
    }
    config = std::filesystem::path(home ? home : "/tmp") / ".config";
  }
  return config / std::string(isUsableDomain(domain) ? domain : "plinthmark");
}

Defaults& Defaults::standard() {
  static Defaults* instance = new Defaults(folderForDomain(standardDomain()) / "preferences.json");
  return *instance;
}

const std::filesystem::path& Defaults::file() const { return impl_->file; }

std::optional<nlohmann::json> Defaults::objectForKey(std::string_view key) const {
  std::lock_guard guard(impl_->mutex);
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
  return value->get<nlohmann::json::object_t>();
}

void Defaults::setObject(std::string_view key, std::optional<nlohmann::json> value) {
  if (!value || value->is_null()) return removeObject(key);
  update([&](nlohmann::json::object_t& domain) { domain[std::string(key)] = std::move(*value); });
}

void Defaults::setDouble(std::string_view key, double value) {
  update([&](nlohmann::json::object_t& domain) { domain[std::string(key)] = value; });
}

void Defaults::removeObject(std::string_view key) {
  update([&](nlohmann::json::object_t& domain) { domain.erase(std::string(key)); });
}

void Defaults::update(const std::function<void(nlohmann::json::object_t& domain)>& change) {
  std::lock_guard guard(impl_->mutex);
  auto lock = impl_->acquireLock();
  // Always from the disk: the cache could miss a write by another process within one clock tick.
  nlohmann::json::object_t domain = impl_->load(false, true);
  auto before = domain;
  change(domain);
  if (domain == before) return;
  impl_->removeStaleTempFiles();
  impl_->store(domain);
}

}  // namespace platform
