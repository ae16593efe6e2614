// Who may use the page of `plinthmark ui`: only the browser of the user who started it, on this
// machine. Three checks, in this order, on every request:
// - the Host header names our own loopback address and port (a page elsewhere that points its own
//   name at 127.0.0.1, DNS rebinding, sends its own name);
// - a request that changes something comes from our own origin (Origin, else Referer, else
//   Sec-Fetch-Site), and one that only reads is not made by another site's page (an image or a
//   script it embeds) unless it is a navigation;
// - the request carries the session cookie, which only the one-time address hands out.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

namespace host {

// What the checks look at in a request; absent headers stay empty.
struct PageRequest {
  std::string method;
  std::string host;
  std::optional<std::string> origin;
  std::optional<std::string> referer;
  std::optional<std::string> fetchSite;  // Sec-Fetch-Site
  std::optional<std::string> cookie;
  std::optional<std::string> fetchMode;  // Sec-Fetch-Mode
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
// Every value a Cookie header gives the name, joined by nothing when there are several.
bool cookieHolds(std::string_view header, std::string_view name, std::string_view value);
// Equal, in a time that depends only on the lengths.
bool constantTimeEquals(std::string_view a, std::string_view b);

class PageGuard {
 public:
  // Makes a fresh one-time secret and session value for a server on `port`.
  explicit PageGuard(int port);

  int port() const { return port_; }
  // The address that opens the page once: http://127.0.0.1:<port>/open?secret=<secret>.
  std::string openAddress() const;
  // Browsers match cookies by host alone; the port in the name keeps two servers apart.
  const std::string& cookieName() const { return cookieName_; }
  // The Set-Cookie value that lets this browser in.
  std::string sessionCookie() const;

  // Exchanges the one-time secret for the session; true once, for the right secret only.
  bool claim(std::string_view secret);
  // Whether this request may go on, and if not, why.
  Refusal check(const PageRequest& request) const;
  // The Host check alone (the one-time address needs no cookie yet).
  bool hostAllowed(const PageRequest& request) const { return isOwnHost(request.host, port_); }

 private:
  int port_;
  std::string secret_;
  std::string session_;
  std::string cookieName_;
  std::atomic<bool> claimed_{false};
};

// A short page that tells the person at the browser why the request was refused, in words.
std::string refusalPage(Refusal refusal);

}  // namespace host
