/*
 * Makes endpoint URLs from a base address, accepting a given base only when isUsableBaseURL allows
 * it and otherwise taking the stored base; the loopback test for plain http is the platform's.
 */
#include "service/core/config.h"

#include <string>

#include "service/core/prefs.h"

namespace PlinthmarkConfig {
namespace {

std::string withoutTrailingSlashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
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
  return scheme == "http" && platform::isLoopbackHost(host);
}

platform::URL apiURL(std::string_view path, const std::optional<platform::URL>& base) {
  // An unusable given base, such as http to a host that is not loopback or any other scheme, is
  // dropped without being reported.
  platform::URL effectiveBase = base && isUsableBaseURL(*base) ? *base : PlinthmarkPrefs::baseURL();
  std::string baseText = withoutTrailingSlashes(effectiveBase.absoluteString());
  std::string joinedPath;
  joinedPath.reserve(path.size() + 1);
  // The slash is added only when missing, so "v1" and "/v1" both give the base followed by "/v1".
  if (!path.starts_with('/')) joinedPath.push_back('/');
  joinedPath.append(path);
  if (auto url = platform::URL::parse(baseText + joinedPath)) return *url;
  // A path from the service that is no valid URL path is sent encoded rather than dropped.
  static constexpr std::string_view kPathCharacters = "!$&'()*+,;=:@/";
  if (auto url = platform::URL::parse(baseText + platform::percentEncode(joinedPath, kPathCharacters))) return *url;
  return effectiveBase;
}

}  // namespace PlinthmarkConfig
