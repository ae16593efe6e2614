/*
 * Makes endpoint URLs: apiURL uses the given base only when isUsableBaseURL accepts it (https with
 * a host, or http to a loopback host by isLoopbackHost), else the stored base, then strips
 * trailing slashes and appends the path.
 */
#include "service/config.h"

#include <cstdio>
#include <string>

#include "service/prefs.h"

namespace PlinthmarkConfig {
namespace {

std::string withoutTrailingSlashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

bool isLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8 written as a dotted quad.
  unsigned parts[4];
  char tail;
  if (std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &parts[0], &parts[1], &parts[2], &parts[3], &tail) != 4) {
    return false;
  }
  for (unsigned part : parts) {
    if (part > 255) return false;
  }
  // %u also takes a sign or spaces, so "127.0.0.+1" parses; the character check refuses it.
  return parts[0] == 127 && host.find_first_not_of("0123456789.") == std::string::npos;
}

}  // namespace

const platform::URL& defaultBaseURL() {
  static const platform::URL url = *platform::URL::parse("https://plinthmark.com");
  return url;
}

bool isUsableBaseURL(const platform::URL& url) {
  auto scheme = url.scheme();
  auto host = url.host();
  if (host.empty()) return false;
  if (scheme == "https") return true;
  return scheme == "http" && isLoopbackHost(host);
}

platform::URL apiURL(std::string_view path, const std::optional<platform::URL>& base) {
  platform::URL effectiveBase = base && isUsableBaseURL(*base) ? *base : PlinthmarkPrefs::baseURL();
  std::string baseText = withoutTrailingSlashes(effectiveBase.absoluteString());
  std::string joinedPath;
  joinedPath.reserve(path.size() + 1);
  if (!path.starts_with('/')) joinedPath.push_back('/');
  joinedPath.append(path);
  if (auto url = platform::URL::parse(baseText + joinedPath)) return *url;
  // A path from the service that is no valid URL path is sent encoded rather than dropped.
  static constexpr std::string_view kPathCharacters = "!$&'()*+,;=:@/";
  if (auto url = platform::URL::parse(baseText + platform::percentEncode(joinedPath, kPathCharacters))) return *url;
  // If neither text parses, the base itself is used.
  return effectiveBase;
}

}  // namespace PlinthmarkConfig
