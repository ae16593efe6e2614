#include "host/session/base_url.h"

#include <curl/curl.h>
#include <utf8proc.h>

#include <cstdio>
#include <memory>

#include <nlohmann/json.hpp>

#include "platform/defaults.h"
#include "platform/preference_keys.h"

namespace host {
namespace {

constexpr std::string_view kAccepted =
    " Accepted: an https address (https://plinthmark.com), or http to this machine only (http://localhost:PORT, "
    "http://127.0.0.1:PORT, http://[::1]:PORT); an empty value restores the default.";

// White space and line breaks as the plug-in trims them: TAB to CR, NEL and the separators.
bool isWhiteSpaceOrNewline(utf8proc_int32_t codepoint) {
  if ((codepoint >= 0x09 && codepoint <= 0x0D) || codepoint == 0x85) return true;
  const auto category = utf8proc_category(codepoint);
  return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL || category == UTF8PROC_CATEGORY_ZP;
}

std::string_view trimmed(std::string_view text) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end) {
    utf8proc_int32_t codepoint = -1;
    const auto length = utf8proc_iterate(bytes + begin, static_cast<utf8proc_ssize_t>(end - begin), &codepoint);
    if (length <= 0 || !isWhiteSpaceOrNewline(codepoint)) break;
    begin += static_cast<std::size_t>(length);
  }
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    utf8proc_int32_t codepoint = -1;
    const auto length = utf8proc_iterate(bytes + start, static_cast<utf8proc_ssize_t>(end - start), &codepoint);
    if (length <= 0 || start + static_cast<std::size_t>(length) != end || !isWhiteSpaceOrNewline(codepoint)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// What the plug-in takes for a URL at all: a scheme, only the characters RFC 3986 allows (every "%"
// starting an escape), and a text libcurl parses.
bool hasSchemeAndURICharacters(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = text[i];
    const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!alpha && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return false;
  }
  static constexpr std::string_view kReservedAndPercent = ":/?#[]@!$&'()*+,;=%";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (isUnreserved(c)) continue;
    if (kReservedAndPercent.find(static_cast<char>(c)) == std::string_view::npos) return false;
    if (c == '%' && (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2]))) return false;
  }
  return true;
}

struct Parts {
  std::string scheme;
  std::string host;
  bool hasQuery = false;
  bool hasFragment = false;
};

std::optional<Parts> parse(const std::string& text) {
  if (!hasSchemeAndURICharacters(text)) return std::nullopt;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  const auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(url.get(), which, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string result(value);
    curl_free(value);
    for (auto& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
  };
  Parts parts;
  parts.scheme = part(CURLUPART_SCHEME).value_or("");
  parts.host = part(CURLUPART_HOST).value_or("");
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  }
  parts.hasQuery = part(CURLUPART_QUERY).has_value();
  parts.hasFragment = part(CURLUPART_FRAGMENT).has_value();
  return parts;
}

bool isLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  if (host.empty() || host.find_first_not_of("0123456789.") != std::string::npos) return false;
  unsigned parts[4];
  char tail;
  if (std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &parts[0], &parts[1], &parts[2], &parts[3], &tail) != 4) return false;
  for (unsigned part : parts) {
    if (part > 255) return false;
  }
  return parts[0] == 127;
}

std::string inQuotes(std::string_view text) { return "\u201C" + std::string(text) + "\u201D"; }

}  // namespace

std::optional<std::string> baseURLProblem(std::string_view entry) {
  const std::string text(trimmed(entry));
  if (text.empty()) return std::nullopt;
  // The plug-in keeps the entry without its trailing slashes and reads it back from that text.
  std::string kept = text;
  while (!kept.empty() && kept.back() == '/') kept.pop_back();
  const auto parts = parse(text);
  const auto keptParts = parts ? parse(kept) : std::nullopt;
  std::string why;
  if (!parts || !keptParts) {
    why = inQuotes(text) + " is not a URL.";
  } else if (keptParts->scheme != "https" && keptParts->scheme != "http") {
    why = inQuotes(text) + " is not an http or https address.";
  } else if (keptParts->host.empty()) {
    why = inQuotes(text) + " names no host.";
  } else if (keptParts->scheme == "http" && !isLoopbackHost(keptParts->host)) {
    why = inQuotes(text) + " would send your tokens unencrypted to another machine.";
  } else if (keptParts->hasQuery || keptParts->hasFragment) {
    why = inQuotes(text) + " has a query or a fragment, which a base URL cannot carry.";
  } else {
    return std::nullopt;
  }
  return why + std::string(kAccepted);
}

std::optional<std::string> storedBaseURLWarning(const std::filesystem::path& preferences, const std::string& used) {
  // Read as the plug-in reads it: never through a link, a folder or another user's file, which read
  // as the defaults with the reason the plug-in logs.
  const platform::Defaults stored(preferences);
  if (auto problem = stored.readProblem()) return *problem;
  std::error_code ignored;
  if (!std::filesystem::exists(std::filesystem::symlink_status(preferences, ignored)) && stored.hasSetAsideCopies()) {
    // Set aside by the program that found it half written: gone, but not forgotten.
    return "Your preferences were not a whole JSON object and were set aside beside " + preferences.string() + " (" +
           preferences.filename().string() + ".corrupt-…); using the defaults. Set again what they held.";
  }
  const auto value = stored.stringForKey(platform::preferences::kBaseURL);
  if (!value) return std::nullopt;
  const std::string text(trimmed(*value));
  const auto problem = baseURLProblem(text);
  if (!problem) return std::nullopt;
  return "The stored base URL is not used: " + problem->substr(0, problem->find(" Accepted:")) + " Using " + used +
         "; \"plinthmark set base-url\" changes it.";
}

}  // namespace host
