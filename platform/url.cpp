/*
 * Parses and inspects URLs with libcurl's URL API, after checks of its own. URL::parse rejects
 * text without a valid scheme or with characters outside RFC 3986. It then lower-cases the scheme
 * and the host in normalised and has libcurl check the result in parsed. It keeps that normalised
 * text, plus the host with brackets removed and the port. Later, scheme and path read the kept
 * text directly, while query and fragment parse it again. Free helpers test for loopback hosts and
 * percent-encode and decode query items, which parseQueryItems and encodeQueryItems turn into name
 * and value pairs and back.
 */
#include "platform/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace platform {
namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only the characters RFC 3986 allows anywhere in a URI, with every "%" starting a valid escape;
// libcurl alone would take spaces' cousins (non-ASCII bytes, "<", "{", ...) as they are.
bool hasOnlyURICharacters(std::string_view text) {
  static constexpr std::string_view kReservedAndPercent = ":/?#[]@!$&'()*+,;=%";
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (isUnreserved(c)) continue;
    if (kReservedAndPercent.find(static_cast<char>(c)) == std::string_view::npos) return false;
    // For example, "%zz", or a "%2" at the very end, rejects the whole text.
    if (c == '%' && (i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0)) return false;
  }
  return true;
}

// The scheme ends at the first ":" and must be ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ).
std::size_t schemeLength(std::string_view text) {
  auto colon = text.find(':');
  // Zero means no scheme, because the colon is absent or first; parse treats zero as failure.
  if (colon == 0 || colon == std::string_view::npos) return 0;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = text[i];
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    // The first character must be a letter; later ones may also be digits, '+', '-' or '.'.
    if (!alpha && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return 0;
  }
  return colon;
}

// Lower-cases the scheme and the host (the part of the authority after any user info and before
// any port); the rest of the text stays as it was written.
std::string normalised(std::string_view text, std::size_t schemeEnd) {
  std::string out(text);
  for (std::size_t i = 0; i < schemeEnd; ++i) out[i] = lowerASCII(out[i]);
  // Without "//" there is no authority, so only the scheme is lowered, as in "MAILTO:X" becoming
  // "mailto:X".
  if (out.compare(schemeEnd, 3, "://") != 0) return out;
  std::size_t authorityStart = schemeEnd + 3;
  std::size_t authorityEnd = out.find_first_of("/?#", authorityStart);
  if (authorityEnd == std::string::npos) authorityEnd = out.size();
  std::size_t hostStart = authorityStart;
  auto at = out.rfind('@', authorityEnd == 0 ? 0 : authorityEnd - 1);
  if (at != std::string::npos && at >= authorityStart) hostStart = at + 1;
  std::size_t hostEnd = hostStart;
  // A bracketed IPv6 literal runs through its ']'. When the ']' is missing or lies past the
  // authority, the host runs to the end of the authority.
  if (hostStart < authorityEnd && out[hostStart] == '[') {
    hostEnd = out.find(']', hostStart);
    hostEnd = hostEnd == std::string::npos || hostEnd > authorityEnd ? authorityEnd : hostEnd + 1;
  } else {
    // Otherwise the host ends at the first ':', where a port begins.
    hostEnd = out.find(':', hostStart);
    if (hostEnd == std::string::npos || hostEnd > authorityEnd) hostEnd = authorityEnd;
  }
  for (std::size_t i = hostStart; i < hostEnd; ++i) out[i] = lowerASCII(out[i]);
  return out;
}

CurlUrl parsed(const std::string& text) {
  CurlUrl handle(curl_url());
  if (!handle) return nullptr;
  // CURLU_NON_SUPPORT_SCHEME lets libcurl accept schemes it does not itself handle.
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return nullptr;
  return handle;
}

std::optional<std::string> part(CURLU* handle, CURLUPart which, unsigned int flags = 0) {
  char* value = nullptr;
  // A part the URL lacks yields nothing rather than an empty string.
  if (curl_url_get(handle, which, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string result(value);
  curl_free(value);
  return result;
}

std::optional<std::string> part(const std::string& text, CURLUPart which, unsigned int flags = 0) {
  auto handle = parsed(text);
  if (!handle) return std::nullopt;
  return part(handle.get(), which, flags);
}

std::optional<int> portOf(CURLU* handle) {
  auto port = part(handle, CURLUPART_PORT);
  if (!port) return std::nullopt;
  try {
    // Text that is not a number, or is out of range, makes stoi throw, and the port is then
    // reported as absent.
    return std::stoi(*port);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<URL> URL::parse(std::string_view text) {
  auto schemeEnd = schemeLength(text);
  if (schemeEnd == 0 || !hasOnlyURICharacters(text)) return std::nullopt;
  std::string candidate = normalised(text, schemeEnd);
  const auto handle = parsed(candidate);
  if (!handle) return std::nullopt;
  auto host = part(handle.get(), CURLUPART_HOST).value_or("");
  // Brackets are stripped, so "[::1]" is kept as "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  for (auto& c : host) c = lowerASCII(c);
  // The normalised text, not the text as given, becomes the stored text.
  return URL(std::move(candidate), std::move(host), portOf(handle.get()));
}

std::string URL::scheme() const { return text_.substr(0, schemeLength(text_)); }

std::string URL::host() const { return host_; }

std::optional<int> URL::port() const { return port_; }

std::string URL::path() const {
  // libcurl reports "/" for a URL written without a path; the text has the final word.
  auto schemeEnd = schemeLength(text_);
  // The rest starts just after the scheme's colon.
  std::string_view rest = std::string_view(text_).substr(schemeEnd + 1);
  if (rest.starts_with("//")) {
    auto pathStart = rest.find_first_of("/?#", 2);
    rest = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
  }
  auto pathEnd = rest.find_first_of("?#");
  // Escapes are decoded, so "/a%20b" gives "/a b".
  return percentDecode(rest.substr(0, pathEnd));
}

// Each call parses the stored text again.
std::optional<std::string> URL::query() const { return part(text_, CURLUPART_QUERY); }

std::optional<std::string> URL::fragment() const { return part(text_, CURLUPART_FRAGMENT); }

bool isLoopbackHost(std::string_view text) {
  std::string host(text);
  for (auto& c : host) c = lowerASCII(c);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost" || host == "::1") return true;
  // Four decimal parts, none past 255 (counted as it is read, so that no part wraps round to a
  // small number), the first 127.
  unsigned first = 0;
  std::size_t parts = 0;
  for (std::size_t at = 0;; ++parts) {
    // Each part ends at the next '.' or at the end of the host.
    const std::size_t end = std::min(host.find('.', at), host.size());
    // An empty part, as in "127..1" or a trailing '.', or a fifth part, means the host is not
    // loopback.
    if (end == at || parts == 4) return false;
    unsigned value = 0;
    for (std::size_t i = at; i < end; ++i) {
      if (host[i] < '0' || host[i] > '9') return false;
      value = value * 10 + static_cast<unsigned>(host[i] - '0');
      if (value > 255) return false;
    }
    if (parts == 0) first = value;
    if (end == host.size()) break;
    at = end + 1;
  }
  // parts is the index of the last part, so exactly four parts leave it at 3; "127.1" leaves 1 and
  // fails.
  return parts == 3 && first == 127;
}

std::string percentEncode(std::string_view text, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    // Any other byte is written as '%' and two upper-case hex digits, so a space becomes "%20".
    if (isUnreserved(c) || keep.find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A malformed escape is copied as written, and '+' stays a '+' rather than becoming a space.
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::vector<QueryItem> parseQueryItems(std::string_view query) {
  std::vector<QueryItem> items;
  // An empty query gives no items, but "a&" gives two items, the second with an empty name and no
  // value.
  if (query.empty()) return items;
  std::size_t start = 0;
  while (true) {
    auto end = query.find('&', start);
    auto item = query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    auto equals = item.find('=');
    if (equals == std::string_view::npos) {
      // "a" has no value, unlike "a=", whose value is empty; encodeQueryItems keeps the two apart.
      items.push_back({percentDecode(item), std::nullopt});
    } else {
      // Only the first '=' splits, so "a=b=c" gives the name "a" and the value "b=c".
      items.push_back({percentDecode(item.substr(0, equals)), percentDecode(item.substr(equals + 1))});
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return items;
}

std::string encodeQueryItems(const std::vector<QueryItem>& items) {
  // '&', '=' and '#' are removed from the kept set so that inside a name or value they are escaped
  // and cannot end an item, a name or the query; '+' is escaped as well.
  static const std::string kKeep = [] {
    std::string keep;
    for (char c : kQueryAllowed) {
      if (c != '&' && c != '=' && c != '+' && c != '#') keep.push_back(c);
    }
    return keep;
  }();
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out.push_back('&');
    out += percentEncode(item.name, kKeep);
    // An item without a value is written as its name alone, with no '='.
    if (item.value) {
      out.push_back('=');
      out += percentEncode(*item.value, kKeep);
    }
  }
  return out;
}

}  // namespace platform
