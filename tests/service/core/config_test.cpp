/*
 * Tests PlinthmarkConfig: the default base URL, which base URLs count as usable, and how apiURL
 * joins a path onto a base. The preferences are switched to a private store during static
 * initialization and cleared before and after each test. So apiURL without an explicit base sees
 * the default until a test stores one.
 */
#include "service/core/config.h"

#include <gtest/gtest.h>

#include "service/core/prefs.h"
#include "support/temp_preferences.h"

namespace {

// Evaluated during static initialization, so the store is private before any test here runs.
const auto& kPrefs = testing_prefs::usePrivatePreferences();

using platform::URL;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { testing_prefs::clearPreferences(); }
  void TearDown() override { testing_prefs::clearPreferences(); }
};

TEST_F(ConfigTest, DefaultBaseURLIsTheServiceOrigin) {
  EXPECT_EQ(PlinthmarkConfig::defaultBaseURL().absoluteString(), "https://plinthmark.com");
}

// The cases expect any https URL to pass, and plain http only for loopback: any 127.x.x.x address,
// localhost in any case, and [::1]. Hosts that only begin with a loopback name fail, as do
// out-of-range octets, other private addresses and every other scheme.
TEST_F(ConfigTest, OnlyHTTPSOrLoopbackHTTPBasesAreUsable) {
  struct Case {
    const char* text;
    bool usable;
  } cases[] = {
      {"https://plinthmark.com", true},
      {"https://api.example.com:8443/v", true},
      {"http://127.0.0.1:54321", true},
      {"http://127.9.8.7", true},
      {"http://localhost:3000", true},
      {"http://LOCALHOST", true},
      {"http://[::1]:8080", true},
      {"http://example.com", false},
      {"http://128.0.0.1", false},
      {"http://127.0.0.256", false},
      {"http://4294967423.0.0.1", false},  // 2^32 + 127: no part may wrap round to 127
      {"http://127.0.0.1.evil.example", false},
      {"http://localhost.evil.example", false},
      {"http://10.0.0.1", false},
      {"ftp://plinthmark.com", false},
      {"file:///etc/passwd", false},
      {"gopher://127.0.0.1", false},
  };
  for (const auto& c : cases) {
    auto url = URL::parse(c.text);
    // Every case text must parse, so a false result comes from isUsableBaseURL itself and not from
    // parsing.
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(PlinthmarkConfig::isUsableBaseURL(*url), c.usable) << c.text;
  }
}

TEST_F(ConfigTest, JoinsBaseAndPathWithExactlyTheSlashesGiven) {
  // The base ends in two slashes, yet every joined result has one slash after the host. A single
  // leading slash on the path is optional, a doubled one is kept, and an empty path gives the
  // root.
  auto base = URL::parse("https://b.example//");
  struct Case {
    const char* path;
    const char* expected;
  } cases[] = {
      {"api/v1/media", "https://b.example/api/v1/media"},
      {"/api/v1/media", "https://b.example/api/v1/media"},
      {"//api", "https://b.example//api"},
      {"", "https://b.example/"},
      {"/dashboard/portfolio/p-1", "https://b.example/dashboard/portfolio/p-1"},
  };
  for (const auto& c : cases) EXPECT_EQ(PlinthmarkConfig::apiURL(c.path, base).absoluteString(), c.expected) << c.path;
}

// Characters not allowed in a path are percent-encoded byte by byte: a two-byte UTF-8 sequence
// becomes two escapes and a stray '%' becomes %25. ':', '@' and the sub-delimiters stay as
// written.
TEST_F(ConfigTest, PathThatWouldNotParseIsPercentEncodedNotDropped) {
  auto base = URL::parse("https://b.example");
  struct Case {
    const char* path;
    const char* expected;
  } cases[] = {
      {"/dashboard/portfolio/a b", "https://b.example/dashboard/portfolio/a%20b"},
      {"/dashboard/portfolio/\xC3\xBC", "https://b.example/dashboard/portfolio/%C3%BC"},
      {"/dashboard/portfolio/<x>%zz", "https://b.example/dashboard/portfolio/%3Cx%3E%25zz"},
      {"/dashboard/portfolio/a:b@c!$&'()*+,;= d", "https://b.example/dashboard/portfolio/a:b@c!$&'()*+,;=%20d"},
  };
  for (const auto& c : cases) EXPECT_EQ(PlinthmarkConfig::apiURL(c.path, base).absoluteString(), c.expected) << c.path;
}

// With nothing stored, the default origin is used. After a loopback base with a trailing slash is
// stored, joining still yields a single slash.
TEST_F(ConfigTest, UsesTheStoredBaseWhenNoneIsGiven) {
  EXPECT_EQ(PlinthmarkConfig::apiURL("/api/v1/portfolios").absoluteString(),
            "https://plinthmark.com/api/v1/portfolios");
  PlinthmarkPrefs::setBaseURL(*URL::parse("http://127.0.0.1:8080/"));
  EXPECT_EQ(PlinthmarkConfig::apiURL("api/v1/portfolios").absoluteString(), "http://127.0.0.1:8080/api/v1/portfolios");
}

// Plain http to a non-loopback host and a file URL are both unusable. An explicit base of either
// kind is dropped for the default origin, since nothing is stored here.
TEST_F(ConfigTest, AGivenBaseThatIsNotUsableIsNeverReached) {
  EXPECT_EQ(PlinthmarkConfig::apiURL("/api/oauth/revoke", URL::parse("http://attacker.example")).absoluteString(),
            "https://plinthmark.com/api/oauth/revoke");
  EXPECT_EQ(PlinthmarkConfig::apiURL("/api/oauth/revoke", URL::parse("file:///tmp")).absoluteString(),
            "https://plinthmark.com/api/oauth/revoke");
}

}  // namespace
