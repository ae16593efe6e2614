/*
 * Checks the platform's URL parsing, percent encoding and query items. parse accepts only absolute
 * URLs and keeps their text apart from a lowercased scheme and host, with missing parts returned
 * as empty optionals. The free functions encode and decode escapes and build or split query
 * strings so values round-trip.
 */
#include "platform/url.h"

#include <gtest/gtest.h>

namespace {

using platform::QueryItem;
using platform::URL;

TEST(URLParse, AcceptsAbsoluteURLsOnly) {
  for (const char* text : {"https://plinthmark.com", "http://127.0.0.1:54322/callback?code=a&state=b",
                           "https://[::1]:8443/x", "file:///tmp/x", "https://h/a%20b"}) {
    EXPECT_TRUE(URL::parse(text).has_value()) << text;
  }
  // These are rejected: a missing scheme, a scheme starting with a digit, an empty host, spaces,
  // raw non-ASCII bytes, a malformed escape, and '<' or '>'.
  for (const char* text : {"", "plinthmark.com", "/api/v1/media", "://host", "https://exa mple.com", "https://h/a b",
                           "https://h/\xC3\xA9", "https://h/%zz", "https://h/<x>", "1http://h", "https://"}) {
    EXPECT_FALSE(URL::parse(text).has_value()) << text;
  }
}

TEST(URLParse, KeepsTheTextButLowercasesSchemeAndHost) {
  auto url = URL::parse("HTTPS://User@Plinthmark.COM:8443/Path/X?Q=A#F");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->absoluteString(), "https://User@plinthmark.com:8443/Path/X?Q=A#F");
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->host(), "plinthmark.com");
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->path(), "/Path/X");
  EXPECT_EQ(url->query(), "Q=A");
  EXPECT_EQ(URL::parse("https://plinthmark.com")->absoluteString(), "https://plinthmark.com");
}

// A missing port or query is std::nullopt rather than empty. The brackets come off an IPv6 host,
// and path() returns decoded text.
TEST(URLComponents, ReportsWhatTheTextHolds) {
  auto bare = URL::parse("https://plinthmark.com");
  EXPECT_EQ(bare->path(), "");
  EXPECT_EQ(bare->port(), std::nullopt);
  EXPECT_EQ(bare->query(), std::nullopt);
  auto ipv6 = URL::parse("http://[::1]:54322/callback");
  EXPECT_EQ(ipv6->host(), "::1");
  EXPECT_EQ(URL::parse("https://h/a%20b")->path(), "/a b");
}

// Encoding uses uppercase hex over UTF-8 bytes and spares only unreserved characters and the keep
// set. Decoding leaves '+' and bad or cut-off escapes as they are.
TEST(PercentEncoding, EncodesOutsideUnreservedAndKeep) {
  EXPECT_EQ(platform::percentEncode("a b/c~é", "/"), "a%20b/c~%C3%A9");
  EXPECT_EQ(platform::percentEncode("a+b", ""), "a%2Bb");
  EXPECT_EQ(platform::percentDecode("a%20b%2fc+d%zz%4"), "a b/c+d%zz%4");
}

// '&', '=', '+' and '#' inside a value are escaped, so parsing splits only where encoding put
// separators. A nullopt value gives a bare name, and an empty value gives 'empty='.
TEST(QueryItems, RoundTripWithoutSplitting) {
  std::vector<QueryItem> items = {{"code", "a&b=c+d#e"}, {"state", "x y"}, {"flag", std::nullopt}, {"empty", ""}};
  auto text = platform::encodeQueryItems(items);
  EXPECT_EQ(text, "code=a%26b%3Dc%2Bd%23e&state=x%20y&flag&empty=");
  auto parsed = platform::parseQueryItems(text);
  ASSERT_EQ(parsed.size(), items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(parsed[i].name, items[i].name);
    EXPECT_EQ(parsed[i].value, items[i].value);
  }
  EXPECT_TRUE(platform::parseQueryItems("").empty());
  // ':' and '/' in a value are left unescaped.
  EXPECT_EQ(platform::encodeQueryItems({{"redirect_uri", "http://127.0.0.1:54322/callback"}}),
            "redirect_uri=http://127.0.0.1:54322/callback");
}

}  // namespace
