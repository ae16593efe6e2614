// URLs and URL components (RFC 3986), parsed and written with libcurl's URL API.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// An absolute URL: a scheme and what follows it, as the text it was parsed from (normalised only
// where RFC 3986 allows: lower-case scheme and host).
class URL {
 public:
  // Nothing when the text is not an absolute URL with a scheme.
  static std::optional<URL> parse(std::string_view text);

  const std::string& absoluteString() const { return text_; }
  std::string scheme() const;
  std::string host() const;  // without brackets for IPv6 literals
  std::optional<int> port() const;
  std::string path() const;                     // percent-decoded; empty when the text has none
  std::optional<std::string> query() const;     // still percent-encoded
  std::optional<std::string> fragment() const;  // still percent-encoded

  friend bool operator==(const URL& a, const URL& b) { return a.text_ == b.text_; }

 private:
  URL(std::string text, std::string host, std::optional<int> port)
      : text_(std::move(text)), host_(std::move(host)), port_(port) {}
  std::string text_;
  // Taken when the text is parsed: every request asks for them, to check where it goes.
  std::string host_;
  std::optional<int> port_;
};

// Whether a host names this machine's loopback interface: localhost, ::1 (with or without
// brackets) or an address in 127.0.0.0/8 written as a dotted quad. Letter case does not matter.
bool isLoopbackHost(std::string_view host);

struct QueryItem {
  std::string name;
  std::optional<std::string> value;  // nothing for an item without "="
};

// Percent-encodes every byte outside the unreserved set and `keep`, as "%XX" in upper case.
std::string percentEncode(std::string_view text, std::string_view keep);
// Decodes "%XX" sequences; "+" stays "+". Invalid sequences are kept as they are.
std::string percentDecode(std::string_view text);

// Characters a query component keeps unencoded besides the unreserved ones (as URLComponents does).
inline constexpr std::string_view kQueryAllowed = "!$&'()*+,;=:@/?";

// The query items of a query text (without "?"), names and values percent-decoded; "" gives none.
std::vector<QueryItem> parseQueryItems(std::string_view query);
// A query text from items: names and values percent-encoded for a query component, with "&" "="
// "+" "#" also encoded inside them so that an item can never split.
std::string encodeQueryItems(const std::vector<QueryItem>& items);

}  // namespace platform
