#include "host/page/page_guard.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

using host::PageGuard;
using host::PageRequest;
using host::Refusal;

TEST(PageGuardTest, AcceptsOnlyItsOwnLoopbackNamesWithItsPort) {
  struct Case {
    const char* host;
    bool allowed;
  };
  for (const Case& c :
       {Case{"127.0.0.1:8123", true}, Case{"localhost:8123", true}, Case{"LOCALHOST:8123", true},
        Case{"[::1]:8123", true}, Case{"127.0.0.1", false}, Case{"localhost", false}, Case{"127.0.0.1:8124", false},
        Case{"127.0.0.1:81234", false}, Case{"attacker.example:8123", false},
        Case{"localhost.attacker.example:8123", false}, Case{"127.0.0.2:8123", false}, Case{"0.0.0.0:8123", false},
        Case{"", false}, Case{"127.0.0.1:8123 ", false}}) {
    EXPECT_EQ(host::isOwnHost(c.host, 8123), c.allowed) << '"' << c.host << '"';
  }
}

TEST(PageGuardTest, TellsCrossSiteRequestsByOriginThenRefererThenFetchSite) {
  struct Case {
    std::optional<std::string> origin, referer, fetchSite;
    bool crossSite;
  };
  const std::optional<std::string> none;
  for (const Case& c : {
           Case{"http://127.0.0.1:8123", none, none, false},
           Case{"http://127.0.0.1:8123", "http://evil.example/", "cross-site", false},  // Origin decides
           Case{"http://evil.example", "http://127.0.0.1:8123/", "same-origin", true},
           Case{"http://localhost:8123", none, none, true},  // another origin, though the same machine
           Case{"https://127.0.0.1:8123", none, none, true}, Case{"null", none, none, true},
           Case{none, "http://127.0.0.1:8123/", none, false}, Case{none, "http://127.0.0.1:8123", none, false},
           Case{none, "http://127.0.0.1:8123.evil.example/", none, true},
           Case{none, "http://127.0.0.1:81234/", none, true}, Case{none, none, "same-origin", false},
           Case{none, none, "same-site", true}, Case{none, none, "cross-site", true}, Case{none, none, "none", true},
           Case{none, none, none, true},  // nothing to tell it from a forged request by
       }) {
    PageRequest request{"POST", "127.0.0.1:8123", c.origin, c.referer, c.fetchSite, std::nullopt, std::nullopt};
    EXPECT_EQ(host::isCrossSite(request), c.crossSite)
        << c.origin.value_or("-") << " " << c.referer.value_or("-") << " " << c.fetchSite.value_or("-");
  }
}

TEST(PageGuardTest, ReadsByAnotherSitesPageAreToldApartFromNavigations) {
  struct Case {
    std::optional<std::string> site, mode;
    bool elsewhere;
  };
  const std::optional<std::string> none;
  for (const Case& c : {Case{none, none, false},  // a browser that sends no metadata, or no browser
                        Case{"same-origin", "cors", false}, Case{"none", "navigate", false},
                        Case{"cross-site", "navigate", false},  // a link followed: the cookie decides
                        Case{"same-site", "no-cors", true},     // an image on another port's page
                        Case{"cross-site", "cors", true}, Case{"same-site", none, true}}) {
    PageRequest request{"GET", "127.0.0.1:8123", none, none, c.site, none, c.mode};
    EXPECT_EQ(host::isEmbeddedElsewhere(request), c.elsewhere) << c.site.value_or("-") << " " << c.mode.value_or("-");
  }
}

TEST(PageGuardTest, FindsTheSessionAmongTheCookies) {
  EXPECT_TRUE(host::cookieHolds("a=1; plinthmark_ui_8123=abc; b=2", "plinthmark_ui_8123", "abc"));
  EXPECT_TRUE(host::cookieHolds("plinthmark_ui_8123=abc", "plinthmark_ui_8123", "abc"));
  // A planted copy under the same name does not hide ours.
  EXPECT_TRUE(host::cookieHolds("plinthmark_ui_8123=planted; plinthmark_ui_8123=abc", "plinthmark_ui_8123", "abc"));
  EXPECT_FALSE(host::cookieHolds("plinthmark_ui_8124=abc", "plinthmark_ui_8123", "abc"));
  EXPECT_FALSE(host::cookieHolds("plinthmark_ui_8123=ab", "plinthmark_ui_8123", "abc"));
  EXPECT_FALSE(host::cookieHolds("plinthmark_ui_8123=abcd", "plinthmark_ui_8123", "abc"));
  EXPECT_FALSE(host::cookieHolds("xplinthmark_ui_8123=abc", "plinthmark_ui_8123", "abc"));
  EXPECT_FALSE(host::cookieHolds("", "plinthmark_ui_8123", "abc"));
}

TEST(PageGuardTest, TheOneTimeAddressLetsOneBrowserInOnce) {
  PageGuard guard(8123);
  const std::string address = guard.openAddress();
  std::smatch match;
  ASSERT_TRUE(std::regex_match(address, match, std::regex(R"(http://127\.0\.0\.1:8123/open\?secret=([0-9a-f]{64}))")))
      << address;
  const std::string secret = match[1];
  EXPECT_NE(PageGuard(8123).openAddress(), address);  // a fresh secret every time

  EXPECT_FALSE(guard.claim(std::string(64, '0')));
  EXPECT_FALSE(guard.claim(""));
  EXPECT_TRUE(guard.claim(secret));
  EXPECT_FALSE(guard.claim(secret));

  const std::string cookie = guard.sessionCookie();
  EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("; SameSite=Strict"), std::string::npos);
  EXPECT_EQ(cookie.rfind("plinthmark_ui_8123=", 0), 0u);
  // The session is not the secret that travelled in the address.
  EXPECT_EQ(cookie.find(secret), std::string::npos);
}

TEST(PageGuardTest, ChecksHostThenOriginThenSession) {
  PageGuard guard(8123);
  const std::string cookie = guard.sessionCookie().substr(0, guard.sessionCookie().find(';'));
  const std::string own = "http://127.0.0.1:8123";
  struct Case {
    const char* method;
    const char* host;
    std::optional<std::string> origin;
    std::optional<std::string> cookie;
    Refusal expected;
  };
  for (const Case& c : {
           Case{"GET", "127.0.0.1:8123", std::nullopt, cookie, Refusal::none},
           Case{"POST", "127.0.0.1:8123", own, cookie, Refusal::none},
           Case{"GET", "127.0.0.1:8123", std::nullopt, std::nullopt, Refusal::noSession},
           Case{"GET", "127.0.0.1:8123", std::nullopt, "plinthmark_ui_8123=forged", Refusal::noSession},
           Case{"GET", "rebound.example:8123", std::nullopt, cookie, Refusal::foreignHost},
           Case{"POST", "127.0.0.1:8123", "http://evil.example", cookie, Refusal::crossSite},
           Case{"POST", "127.0.0.1:8123", std::nullopt, cookie, Refusal::crossSite},
           Case{"DELETE", "127.0.0.1:8123", "http://evil.example", cookie, Refusal::crossSite},
       }) {
    PageRequest request{c.method, c.host, c.origin, std::nullopt, std::nullopt, c.cookie, std::nullopt};
    EXPECT_EQ(guard.check(request), c.expected) << c.method << " " << c.host << " " << c.origin.value_or("-");
  }
}

TEST(PageGuardTest, RefusalPagesSayWhyInWords) {
  for (const Refusal refusal : {Refusal::foreignHost, Refusal::crossSite, Refusal::noSession}) {
    const std::string page = host::refusalPage(refusal);
    EXPECT_NE(page.find("<p>"), std::string::npos);
    EXPECT_GT(page.size(), 200u);
  }
  EXPECT_NE(host::refusalPage(Refusal::noSession).find("one-time address"), std::string::npos);
  EXPECT_NE(host::refusalPage(Refusal::crossSite).find("another web site"), std::string::npos);
}

}  // namespace
