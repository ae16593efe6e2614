/*
 * Decides from the environment and the file system alone whether a session bus may be reached.
 * sessionBusMayExist reads DBUS_SESSION_BUS_ADDRESS and passes it to busAddressMayConnect, or,
 * when that variable is unset, checks for a socket at $XDG_RUNTIME_DIR/bus. busAddressMayConnect
 * splits the list on ';' and gives each address to unixPath, which undoes %-escapes through
 * unescape. Any address that unixPath cannot read counts as one that may connect.
 */
#include "platform/session_bus.h"

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace platform {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Nothing when an escape is malformed: such an address is for the bus library to judge.
std::optional<std::string> unescape(std::string_view value) {
  std::string bytes;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      bytes += value[i];
      continue;
    }
    // A '%' needs two more characters, so "%4" at the end is malformed.
    if (i + 2 >= value.size()) return std::nullopt;
    const int high = hexDigit(value[i + 1]);
    const int low = hexDigit(value[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // For example, "%2F" gives 2 * 16 + 15 = 47, which is '/'.
    bytes += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return bytes;
}

// The file of a `unix:path=` address; nothing for any other address, or one this check cannot
// read with certainty.
std::optional<std::string> unixPath(std::string_view address) {
  const auto colon = address.find(':');
  // Only the unix transport is examined; for any other, the caller assumes a bus may answer.
  if (colon == std::string_view::npos || address.substr(0, colon) != "unix") return std::nullopt;
  std::optional<std::string> path;
  std::string_view rest = address.substr(colon + 1);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view pair = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const auto equals = pair.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string_view key = pair.substr(0, equals);
    // A second path key falls through to the branch below and makes the whole address unreadable.
    // Any key other than path or guid does the same.
    if (key == "path" && !path) {
      path = unescape(pair.substr(equals + 1));
      if (!path) return std::nullopt;
    } else if (key != "guid") {
      return std::nullopt;
    }
  }
  // An address with only guid pairs has no path, so it yields nothing as well.
  return path;
}

bool isSocket(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

}  // namespace

bool busAddressMayConnect(std::string_view addresses) {
  while (!addresses.empty()) {
    const auto semicolon = addresses.find(';');
    const std::string_view address = addresses.substr(0, semicolon);
    addresses = semicolon == std::string_view::npos ? std::string_view() : addresses.substr(semicolon + 1);
    // Empty entries, as from ";;" or a trailing ';', are skipped.
    if (address.empty()) continue;
    const auto path = unixPath(address);
    // Returns at the first address that may connect; a later entry that is a dead path does not
    // change the answer.
    if (!path || isSocket(*path)) return true;
  }
  return false;
}

bool sessionBusMayExist() {
  // A variable that is set but empty gives false, with no fallback to the runtime folder.
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS")) return busAddressMayConnect(address);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A relative or empty runtime folder is ignored.
  return runtime && runtime[0] == '/' && isSocket(std::string(runtime) + "/bus");
}

}  // namespace platform
