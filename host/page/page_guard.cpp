/*
 * Decides whether a request may reach the page, and hands out the tokens that let a tab in.
 * openAddress keeps a fresh one-time secret, and claim spends a matching secret for a new session
 * token. check, checkFile and checkClaim test the host first and then the origin, and check alone
 * then looks for a held session. Both lists share one mutex and keep only their newest few
 * entries, so the oldest goes first.
 */
#include "host/page/page_guard.h"

#include <algorithm>
#include <cctype>

#include "common/secure_random.h"
#include "common/text.h"
#include "host/core/hex.h"
#include "host/core/host_error.h"

namespace host {
namespace {

// Enough for every tab a user opens and for a few addresses printed and never opened.
constexpr std::size_t kSecretsKept = 8;
// Once 32 are held, claiming another session drops the oldest, and that tab is then refused as
// noSession.
constexpr std::size_t kSessionsKept = 32;

std::string lower(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(), [](unsigned char c) { return std::tolower(c); });
  return result;
}

// 32 bytes from the kernel's generator, as 64 hexadecimal digits.
std::string randomToken() {
  unsigned char bytes[32];
  try {
    common::secureRandom(bytes, sizeof bytes);
  } catch (const std::runtime_error&) {
    // Any runtime_error from the generator is rethrown as a HostError, so no token is ever made
    // without secure bytes.
    throw HostError("No secure random numbers are available for the page's secret.");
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

void keepNewest(std::deque<std::string>& kept, std::string value, std::size_t count) {
  kept.push_back(std::move(value));
  while (kept.size() > count) kept.pop_front();
}

// Only GET and HEAD count as reads; every other method, including an unknown one, counts as a
// change.
bool changes(const PageRequest& request) { return request.method != "GET" && request.method != "HEAD"; }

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
  if (request.origin) return lower(common::trimSpaceAndTab(*request.origin)) != own;
  if (request.referer) return originOf(common::trimSpaceAndTab(*request.referer)) != own;
  if (request.fetchSite) return lower(common::trimSpaceAndTab(*request.fetchSite)) != "same-origin";
  return true;
}

bool isEmbeddedElsewhere(const PageRequest& request) {
  // Without Sec-Fetch-Site the browser tells nothing, and the read is let through.
  if (!request.fetchSite) return false;
  const std::string site = lower(common::trimSpaceAndTab(*request.fetchSite));
  if (site == "same-origin" || site == "none") return false;
  // A same-site or cross-site request passes only as a navigation: "no-cors" for an embedded
  // image, or no Sec-Fetch-Mode at all, is refused.
  return !request.fetchMode || lower(common::trimSpaceAndTab(*request.fetchMode)) != "navigate";
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  // Differing lengths return at once; for equal lengths, every byte's XOR is ORed in with no early
  // exit.
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

PageGuard::PageGuard(int port) : port_(port) {}

std::string PageGuard::openAddress() {
  std::string secret = randomToken();
  const std::string address = "http://127.0.0.1:" + std::to_string(port_) + "/#secret=" + secret;
  std::lock_guard lock(mutex_);
  keepNewest(secrets_, std::move(secret), kSecretsKept);
  return address;
}

std::optional<std::string> PageGuard::claim(std::string_view secret) {
  std::lock_guard lock(mutex_);
  // Every one is compared, so that the answer takes as long whichever matches, or none.
  auto found = secrets_.end();
  for (auto it = secrets_.begin(); it != secrets_.end(); ++it) {
    // A match is only noted and the loop never breaks, so every secret is compared; the last one
    // that matches is the one erased.
    if (constantTimeEquals(secret, *it)) found = it;
  }
  if (found == secrets_.end()) return std::nullopt;
  // Erasing the secret makes it one-time: a second claim with it gives none.
  secrets_.erase(found);
  std::string session = randomToken();
  keepNewest(sessions_, session, kSessionsKept);
  return session;
}

bool PageGuard::holdsSession(std::string_view session) const {
  std::lock_guard lock(mutex_);
  bool found = false;
  // The comparison comes before `|| found`, so no short-circuit skips it once a match has been
  // seen.
  for (const auto& each : sessions_) found = constantTimeEquals(session, each) || found;
  return found;
}

Refusal PageGuard::checkClaim(const PageRequest& request) const {
  if (!isOwnHost(request.host, port_)) return Refusal::foreignHost;
  if (isCrossSite(request)) return Refusal::crossSite;
  return Refusal::none;
}

Refusal PageGuard::checkFile(const PageRequest& request) const {
  if (!isOwnHost(request.host, port_)) return Refusal::foreignHost;
  // A change must prove its origin, while a read is refused only when the browser says another
  // site embedded it.
  if (changes(request) ? isCrossSite(request) : isEmbeddedElsewhere(request)) return Refusal::crossSite;
  return Refusal::none;
}

Refusal PageGuard::check(const PageRequest& request) const {
  if (const Refusal refusal = checkFile(request); refusal != Refusal::none) return refusal;
  // The header's value is trimmed of blanks before it is compared with the sessions.
  if (!request.session || !holdsSession(common::trimSpaceAndTab(*request.session))) return Refusal::noSession;
  return Refusal::none;
}

std::string refusalWords(Refusal refusal) {
  switch (refusal) {
    case Refusal::foreignHost:
      return "This page answers only at its own address on this computer (127.0.0.1 or localhost with its port). The "
             "request named another host, as a web site pointing its own name here would.";
    case Refusal::crossSite:
      return "The request came from another web site. Only the page of plinthmark ui itself may see or change "
             "anything.";
    case Refusal::noSession:
    case Refusal::none:
      break;
  }
  return "This tab has not been let in: it was not opened through a one-time address of plinthmark ui, or that "
         "address was used already. Run plinthmark ui again: it prints and opens a fresh address for the page that "
         "is running.";
}

std::string refusalPage(Refusal refusal) {
  return "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Plinthmark: not allowed</title>"
         "</head><body><h1>Not allowed</h1><p>" +
         refusalWords(refusal) + "</p></body></html>\n";
}

}  // namespace host
