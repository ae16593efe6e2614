#include "platform/log_sink.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>

#include "common/file_descriptor.h"
#include "common/process.h"

namespace platform::log_sink {
namespace {

std::string prefix() {
  auto now = std::chrono::system_clock::now();
  auto seconds = std::chrono::system_clock::to_time_t(now);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, "%s.%03d %s[%d:%ld] ", stamp, static_cast<int>(millis),
                program_invocation_short_name, static_cast<int>(common::processID()),
                static_cast<long>(common::threadID()));
  return buffer;
}

Destinations fromEnvironment() {
  Destinations destinations;
  if (const char* file = std::getenv("PLINTHMARK_LOG_FILE"); file != nullptr && *file == '/') {
    destinations.file = file;
  }
  if (const char* echo = std::getenv("PLINTHMARK_LOG_ECHO_FD"); echo != nullptr && *echo != '\0') {
    char* end = nullptr;
    const long fd = std::strtol(echo, &end, 10);
    if (*end == '\0' && fd >= -1 && fd < 1 << 20) destinations.echoFd = static_cast<int>(fd);
  }
  return destinations;
}

// The sink's state; every use holds the mutex, so that lines never interleave within the process.
struct Sink {
  std::mutex mutex;
  Destinations destinations = fromEnvironment();
  common::FileDescriptor file;
  bool fileFailed = false;  // tried and could not: not tried again for every line
  // The file's size when it was last looked at, with this process's lines since: other processes'
  // lines count too, but a look at the file for every line would cost more than the line.
  std::uint64_t sizeSeen = 0;
  unsigned linesSinceLook = 0;
  static constexpr unsigned kLinesBetweenLooks = 64;

  // A link planted at the log's path is not followed: records are never written elsewhere.
  void openFile() {
    if (file || fileFailed || destinations.file.empty()) return;
    const std::filesystem::path path(destinations.file);
    std::error_code ignored;
    if (!std::filesystem::exists(path.parent_path(), ignored)) {
      std::filesystem::create_directories(path.parent_path(), ignored);
      ::chmod(path.parent_path().c_str(), 0700);
    }
    file.reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    fileFailed = !file;
    linesSinceLook = kLinesBetweenLooks;  // its size is looked at after the first line
  }

  // Past the bound the file becomes "<file>.1". Under the file's lock, and only if no other process
  // rotated it meanwhile (the path then names another file than the one open here).
  void rotateIfLarge(std::size_t written) {
    sizeSeen += written;
    if (sizeSeen < destinations.rotateAt && ++linesSinceLook < kLinesBetweenLooks) return;
    linesSinceLook = 0;
    struct stat open {};
    if (::fstat(file.get(), &open) != 0) return;
    sizeSeen = static_cast<std::uint64_t>(open.st_size);
    if (sizeSeen < destinations.rotateAt) return;
    if (::flock(file.get(), LOCK_EX) != 0) return;
    struct stat named {};
    const bool same =
        ::lstat(destinations.file.c_str(), &named) == 0 && named.st_ino == open.st_ino && named.st_dev == open.st_dev;
    if (same) ::rename(destinations.file.c_str(), (destinations.file + ".1").c_str());
    ::flock(file.get(), LOCK_UN);
    file.reset();
    openFile();
  }

  void write(const std::string& record) {
    if (destinations.echoFd >= 0) common::writeAll(destinations.echoFd, record);
    openFile();
    if (file && common::writeAll(file.get(), record)) rotateIfLarge(record.size());
  }
};

// Whether a system logger listens. syslog(3) tries to connect again for every record while none
// does, a socket and a failed connect per line; asked once, a machine without one pays nothing.
bool systemLogListens() {
  static const bool listens = [] {
    common::FileDescriptor probe(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!probe) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, _PATH_LOG, sizeof address.sun_path - 1);
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;
    ::openlog(nullptr, LOG_NDELAY, LOG_USER);
    return true;
  }();
  return listens;
}

Sink& sink() {
  static Sink* made = new Sink;  // never destroyed: records may come from threads during exit
  return *made;
}

}  // namespace

void setDestinations(Destinations destinations) {
  Sink& s = sink();
  std::lock_guard guard(s.mutex);
  s.file.reset();
  s.fileFailed = false;
  s.destinations = std::move(destinations);
}

void writeLine(std::string_view line) {
  std::string record = prefix();
  record.reserve(record.size() + line.size() + 1);
  // The caller escapes; a stray break must still not start a record of its own.
  for (char c : line) record.push_back(c == '\n' || c == '\r' ? ' ' : c);
  record.push_back('\n');
  {
    Sink& s = sink();
    std::lock_guard guard(s.mutex);
    s.write(record);
  }
  if (!systemLogListens()) return;
  auto body = std::string_view(record).substr(0, record.size() - 1).substr(record.find(']') + 2);
  ::syslog(LOG_USER | LOG_NOTICE, "%.*s", static_cast<int>(body.size()), body.data());
}

}  // namespace platform::log_sink
