// The host's rule for base URL entries, and that it takes exactly what the plug-in would use.
#include "host/session/base_url.h"

#include <gtest/gtest.h>

#include "platform/unicode.h"
#include "platform/url.h"
#include "service/core/config.h"
#include "service/core/prefs.h"
#include "support/temp_preferences.h"

namespace {

const auto& kPrefs = testing_prefs::usePrivatePreferences();

// What the plug-in makes of an entry in its panel: stored as a parsed URL (or its default when the
// entry does not parse), then read back through its own rule.
bool pluginUses(const std::string& entry) {
  const std::string trimmed = platform::unicode::trim(entry);
  if (trimmed.empty()) return true;  // the default, on purpose
  const auto url = platform::URL::parse(trimmed);
  if (!url) return false;
  PlinthmarkPrefs::setBaseURL(*url);
  const std::string kept = PlinthmarkPrefs::baseURL().absoluteString();
  return kept != PlinthmarkConfig::defaultBaseURL().absoluteString() || trimmed.starts_with("https://plinthmark.com");
}

struct Case {
  const char* entry;
  bool accepted;
  const char* why = "";  // part of the message when refused
};

const Case kCases[] = {
    {"https://plinthmark.com", true},
    {"https://plinthmark.com/", true},
    {"  https://api.example.com:8443/v1//\n", true},
    {"HTTPS://API.Example.COM", true},
    {"http://127.0.0.1:54321", true},
    {"http://127.9.8.7", true},
    {"http://localhost:3000/", true},
    {"http://LOCALHOST", true},
    {"http://[::1]:8080", true},
    {"\u00a0http://127.0.0.1:9\u3000", true},
    {"", true},
    {" \t\n", true},
    {"http://192.168.1.10:8080", false, "unencrypted"},
    {"http://example.com", false, "unencrypted"},
    {"http://128.0.0.1", false, "unencrypted"},
    {"http://127.0.0.1.evil.example", false, "unencrypted"},
    {"http://localhost.evil.example", false, "unencrypted"},
    {"localhost:8080", false, "not a URL"},
    {"ftp://plinthmark.com", false, "not an http or https address"},
    {"file:///etc/passwd", false, "not an http or https address"},
    {"https://", false, "not a URL"},
    {"plinthmark.com", false, "not a URL"},
    {"not a url", false, "not a URL"},
    {"https://exa mple.com", false, "not a URL"},
    {"https://example.com/%zz", false, "not a URL"},
    {"https://example.com/caf\u00e9", false, "not a URL"},
};

TEST(BaseURLRule, RefusesWhatThePluginWouldNotUseAndSaysWhy) {
  for (const auto& c : kCases) {
    const auto problem = host::baseURLProblem(c.entry);
    EXPECT_EQ(!problem, c.accepted) << c.entry << ": " << problem.value_or("");
    if (problem) {
      EXPECT_NE(problem->find(c.why), std::string::npos) << *problem;
      EXPECT_NE(problem->find("Accepted:"), std::string::npos) << *problem;
    }
  }
}

TEST(BaseURLRule, AgreesWithThePlugin) {
  for (const auto& c : kCases) EXPECT_EQ(!host::baseURLProblem(c.entry), pluginUses(c.entry)) << c.entry;
}

TEST(BaseURLRule, RefusesAQueryOrFragmentThatThePluginWouldJoinPathsAfter) {
  for (const char* entry : {"https://plinthmark.com/?a=1", "https://plinthmark.com#top", "http://127.0.0.1:9/x?y"}) {
    ASSERT_TRUE(pluginUses(entry)) << entry;
    const auto problem = host::baseURLProblem(entry);
    ASSERT_TRUE(problem) << entry;
    EXPECT_NE(problem->find("query or a fragment"), std::string::npos) << *problem;
  }
}

}  // namespace
