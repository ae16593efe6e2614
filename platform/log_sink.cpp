#include "platform/log_sink.h"

#include <errno.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <string>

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
                program_invocation_short_name, static_cast<int>(::getpid()), static_cast<long>(::syscall(SYS_gettid)));
  return buffer;
}

}  // namespace

void writeLine(std::string_view line) {
  std::string record = prefix();
  record.reserve(record.size() + line.size() + 1);
  // The caller escapes; a stray break must still not start a record of its own.
  for (char c : line) record.push_back(c == '\n' || c == '\r' ? ' ' : c);
  record.push_back('\n');

  // One write per line, and one writer at a time in this process, so lines never interleave.
  static std::mutex mutex;
  {
    std::lock_guard guard(mutex);
    std::size_t written = 0;
    while (written < record.size()) {
      auto n = ::write(STDERR_FILENO, record.data() + written, record.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
  }
  auto body = std::string_view(record).substr(0, record.size() - 1).substr(record.find(']') + 2);
  ::syslog(LOG_USER | LOG_NOTICE, "%.*s", static_cast<int>(body.size()), body.data());
}

}  // namespace platform::log_sink
