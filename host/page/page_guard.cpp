#include "host/page/page_guard.h"

#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "host/core/hex.h"
#include "host/core/host_error.h"

namespace host {
namespace {

std::string lower(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(), [](unsigned char c) { return std::tolower(c); });
  return result;
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return "";
  const auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

// 32 bytes from the kernel's generator, as 64 hexadecimal digits.
std::string randomToken() {
  unsigned char bytes[32];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw HostError("No secure random numbers are available for the page's secret.");
    filled += static_cast<std::size_t>(n);
  }
  return lowerHex(bytes, sizeof bytes);
}

// "scheme://host[:port]" of an absolute URL, lower-cased; empty when it is not one.
std::string originOf(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  const auto end = url.find_first_of("/?#", scheme + 3);
  return lower(url.substr(0, end));
}

}  // namespace

bool isOwnHost(std::string_view host, int port) {
  const std::string given = lower(host);
  const std::string suffix = ":" + std::to_string(port);
  for (const char* name : {"127.0.0.1", "localhost", "[::1]"}) {
    if (given == name + suffix) return true;
  }
  return false;
}

bool isCrossSite(const PageRequest& request) {
  const std::string own = "http://" + lower(request.host);
  // "null" is what a sandboxed frame or a file sends: never ours.
  if (request.origin) return lower(trim(*request.origin)) != own;
  if (request.referer) return originOf(trim(*request.referer)) != own;
  if (request.fetchSite) return lower(trim(*request.fetchSite)) != "same-origin";
  return true;
}

bool isEmbeddedElsewhere(const PageRequest& request) {
  if (!request.fetchSite) return false;
  const std::string site = lower(trim(*request.fetchSite));
  if (site == "same-origin" || site == "none") return false;
  return !request.fetchMode || lower(trim(*request.fetchMode)) != "navigate";
}

bool cookieHolds(std::string_view header, std::string_view name, std::string_view value) {
  bool found = false;
  while (!header.empty()) {
    const auto end = header.find(';');
    const std::string pair = trim(header.substr(0, end));
    header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
    const auto equals = pair.find('=');
    if (equals == std::string::npos || trim(std::string_view(pair).substr(0, equals)) != name) continue;
    // Every copy is compared, so that a cookie planted under the same name cannot hide ours.
    found = constantTimeEquals(trim(std::string_view(pair).substr(equals + 1)), value) || found;
  }
  return found;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

PageGuard::PageGuard(int port)
    : port_(port),
      secret_(randomToken()),
      session_(randomToken()),
      cookieName_("plinthmark_ui_" + std::to_string(port)) {}

std::string PageGuard::openAddress() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/open?secret=" + secret_;
}

std::string PageGuard::sessionCookie() const {
  return cookieName_ + "=" + session_ + "; Path=/; HttpOnly; SameSite=Strict";
}

bool PageGuard::claim(std::string_view secret) {
  // Compared even once claimed, so that the answer takes as long either way.
  const bool right = constantTimeEquals(secret, secret_);
  return right && !claimed_.exchange(true);
}

Refusal PageGuard::check(const PageRequest& request) const {
  if (!isOwnHost(request.host, port_)) return Refusal::foreignHost;
  const bool changes = request.method != "GET" && request.method != "HEAD";
  if (changes ? isCrossSite(request) : isEmbeddedElsewhere(request)) return Refusal::crossSite;
  if (!request.cookie || !cookieHolds(*request.cookie, cookieName_, session_)) return Refusal::noSession;
  return Refusal::none;
}

std::string refusalPage(Refusal refusal) {
  std::string why;
  switch (refusal) {
    case Refusal::foreignHost:
      why =
          "This page answers only at its own address on this computer (127.0.0.1 or localhost with its port). The "
          "request named another host, as a web site pointing its own name here would.";
      break;
    case Refusal::crossSite:
      why = "The request came from another web site. Only the page of plinthmark ui itself may change anything.";
      break;
    case Refusal::noSession:
    case Refusal::none:
      why =
          "This browser has not opened the page through its one-time address. Open the address that plinthmark ui "
          "printed when it started, or start plinthmark ui again.";
      break;
  }
  return "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Plinthmark: not allowed</title>"
         "</head><body><h1>Not allowed</h1><p>" +
         why + "</p></body></html>\n";
}

}  // namespace host
