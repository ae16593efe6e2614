// Who may use the page of `plinthmark ui`: only the tab that the user's own one-time address opened,
// on this machine.
//
// The one-time secret is exchanged for a session that only the page's own origin (scheme, host and
// port) can present: the page keeps it in its sessionStorage and sends it in a header on every call.
// No cookie: a cookie is scoped to a host, not to a port, so a cookie on 127.0.0.1 would reach every
// local server the user visits, and any of them could replay it. Nor a random `<name>.localhost`
// host: that keeps a cookie apart only while the name stays secret, yet the name is in every address,
// the history and any link; it leaves the rebinding check to trust a name we never chose; and not every
// browser and resolver takes `*.localhost` as this machine. A header is never sent on the browser's own
// initiative, so no other page can make a request carry the session, and there is nothing to steal.
//
// Checks, in this order:
// - the Host header names our own loopback address and port (a page elsewhere that points its own
//   name at 127.0.0.1, DNS rebinding, sends its own name);
// - a request that changes something comes from our own origin (Origin, else Referer, else
//   Sec-Fetch-Site), and one that only reads is not made by another site's page (an image or a
//   script it embeds) unless it is a navigation;
// - a call for the user's data or for a change carries a session that a one-time secret was
//   exchanged for. The page's own files hold nothing of the user's and need none.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace host {

// The request header that carries the session.
inline constexpr const char* kSessionHeader = "X-Plinthmark-Session";

// What the checks look at in a request, as sent; absent headers stay empty.
struct PageRequest {
  std::string method;
  std::string host;
  std::optional<std::string> origin;
  std::optional<std::string> referer;
  std::optional<std::string> fetchSite;  // Sec-Fetch-Site
  std::optional<std::string> fetchMode;  // Sec-Fetch-Mode
  std::optional<std::string> session;    // kSessionHeader
};

enum class Refusal { none, foreignHost, crossSite, noSession };

// "127.0.0.1:<port>", "localhost:<port>" or "[::1]:<port>" (any case).
bool isOwnHost(std::string_view host, int port);
// Whether a request that changes something comes from elsewhere than http://<its Host>: judged by
// Origin, else by Referer, else by Sec-Fetch-Site; with none of them it cannot be told apart from a
// forged one and counts as from elsewhere.
bool isCrossSite(const PageRequest& request);
// Whether a request that only reads was made by a page of another origin, as the browser says.
bool isEmbeddedElsewhere(const PageRequest& request);
// Equal, in a time that depends only on the lengths.
bool constantTimeEquals(std::string_view a, std::string_view b);

class PageGuard {
 public:
  explicit PageGuard(int port);

  int port() const { return port_; }
  // A fresh one-time address, http://127.0.0.1:<port>/#secret=<secret>, good for one tab once. The
  // secret travels in the fragment, which a browser never sends: the page hands it over itself.
  std::string openAddress();
  // Exchanges a one-time secret for a new session; none for a wrong or spent secret.
  std::optional<std::string> claim(std::string_view secret);

  // For the user's data and every change: host, origin, session.
  Refusal check(const PageRequest& request) const;
  // For the page's own files: host, and not embedded in another site's page.
  Refusal checkFile(const PageRequest& request) const;
  // For the exchange of a secret, which no session precedes: host and origin.
  Refusal checkClaim(const PageRequest& request) const;

 private:
  bool holdsSession(std::string_view session) const;

  int port_;
  mutable std::mutex mutex_;
  // Addresses not used yet and sessions handed out, newest last, a few of each: an address printed
  // long ago and never opened, or the session of a tab closed long ago, goes first.
  std::deque<std::string> secrets_;
  std::deque<std::string> sessions_;
};

// Why a request was refused, in words for the person at the browser.
std::string refusalWords(Refusal refusal);
// The same as a short page.
std::string refusalPage(Refusal refusal);

}  // namespace host
