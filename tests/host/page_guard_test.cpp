/*
 * Tests the page guard: free checks that judge a request's Host header, its cross-site signals and
 * whether another site's page is fetching it, and the PageGuard object that opens one-time
 * addresses, trades each secret once for a session and checks requests with or without one. The
 * free checks are run against tables of cases. The guard tests call openAddress, then claim, then
 * the check methods, in that order, because a session exists only after the secret from an opened
 * address is claimed. The last test checks the words of each refusal page.
 */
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
    // The value is printed in quotes so that an empty or space-padded case can be seen in a
    // failure message.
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
    // The fields run method, Host, Origin, Referer, Sec-Fetch-Site, Sec-Fetch-Mode and session;
    // only the three signals vary here.
    PageRequest request{"POST", "127.0.0.1:8123", c.origin, c.referer, c.fetchSite, std::nullopt, std::nullopt};
    EXPECT_EQ(host::isCrossSite(request), c.crossSite)
        << c.origin.value_or("-") << " " << c.referer.value_or("-") << " " << c.fetchSite.value_or("-");
  }
}

// A request counts as embedded elsewhere when Sec-Fetch-Site is neither same-origin nor none and
// the mode is not navigate. A request with no metadata, a typed address and a followed cross-site
// link all pass and are left to the session check.
TEST(PageGuardTest, ReadsByAnotherSitesPageAreToldApartFromNavigations) {
  struct Case {
    std::optional<std::string> site, mode;
    bool elsewhere;
  };
  const std::optional<std::string> none;
  for (const Case& c : {Case{none, none, false},  // a browser that sends no metadata, or no browser
                        Case{"same-origin", "cors", false}, Case{"none", "navigate", false},
                        Case{"cross-site", "navigate", false},  // a link followed: the session decides
                        Case{"same-site", "no-cors", true},     // an image on another port's page
                        Case{"cross-site", "cors", true}, Case{"same-site", none, true}}) {
    PageRequest request{"GET", "127.0.0.1:8123", none, none, c.site, c.mode, none};
    EXPECT_EQ(host::isEmbeddedElsewhere(request), c.elsewhere) << c.site.value_or("-") << " " << c.mode.value_or("-");
  }
}

// The secret that an address carries.
std::string secretOf(const std::string& address) {
  std::smatch match;
  // The address must be exactly the loopback page with the port, then #secret= and 64 lowercase
  // hex digits; the secret rides in the fragment.
  EXPECT_TRUE(std::regex_match(address, match, std::regex(R"(http://127\.0\.0\.1:8123/#secret=([0-9a-f]{64}))")))
      << address;
  // On a mismatch, the EXPECT records the failure and an empty string is returned, so no absent
  // match group is read.
  return match.size() > 1 ? match[1].str() : "";
}

// Two openAddress calls give different secrets. Made-up and empty secrets are refused. Each real
// secret claims once and gives its own 64-hex session that differs from the secret.
TEST(PageGuardTest, EachOneTimeAddressLetsOneTabInOnceWithASessionOfItsOwn) {
  PageGuard guard(8123);
  const std::string first = secretOf(guard.openAddress());
  const std::string second = secretOf(guard.openAddress());
  EXPECT_NE(first, second);

  EXPECT_FALSE(guard.claim(std::string(64, '0')));
  EXPECT_FALSE(guard.claim(""));
  const auto one = guard.claim(first);
  ASSERT_TRUE(one);
  // The same secret a second time fails, so the exchange can happen only once.
  EXPECT_FALSE(guard.claim(first));
  const auto two = guard.claim(second);
  ASSERT_TRUE(two);
  EXPECT_NE(*one, *two);
  // A session is not the secret that travelled in the address.
  EXPECT_NE(*one, first);
  EXPECT_TRUE(std::regex_match(*one, std::regex("[0-9a-f]{64}")));
}

// Nine addresses are opened and none is claimed. The first no longer claims but the newest does,
// so the guard keeps fewer than nine pending secrets and drops the oldest first.
TEST(PageGuardTest, AnAddressNeverOpenedMakesRoomForNewerOnes) {
  PageGuard guard(8123);
  const std::string oldest = secretOf(guard.openAddress());
  std::string newest;
  for (int i = 0; i < 8; ++i) newest = secretOf(guard.openAddress());
  EXPECT_FALSE(guard.claim(oldest));
  EXPECT_TRUE(guard.claim(newest));
}

// A foreign Host is refused before anything else, even with a valid session. POST and DELETE need
// the exact own Origin, and a POST with no Origin is cross-site. Only check, which guards the
// user's data, demands the session; checkFile lets a missing, made-up or truncated session through
// to the page's files.
TEST(PageGuardTest, ChecksHostThenOriginThenSession) {
  PageGuard guard(8123);
  // A session comes only from claiming a freshly opened address, so the table needs this one
  // first.
  const std::string session = *guard.claim(secretOf(guard.openAddress()));
  const std::string own = "http://127.0.0.1:8123";
  const std::optional<std::string> none;
  struct Case {
    const char* method;
    const char* host;
    std::optional<std::string> origin;
    std::optional<std::string> session;
    Refusal data, file;  // for the user's data, for the page's own files
  };
  for (const Case& c : {
           // Spaces around the session are tolerated, as the second case shows.
           Case{"GET", "127.0.0.1:8123", none, session, Refusal::none, Refusal::none},
           Case{"GET", "127.0.0.1:8123", none, " " + session + " ", Refusal::none, Refusal::none},
           Case{"POST", "127.0.0.1:8123", own, session, Refusal::none, Refusal::none},
           Case{"GET", "127.0.0.1:8123", none, none, Refusal::noSession, Refusal::none},
           Case{"GET", "127.0.0.1:8123", none, std::string(64, 'a'), Refusal::noSession, Refusal::none},
           Case{"GET", "127.0.0.1:8123", none, session.substr(1), Refusal::noSession, Refusal::none},
           Case{"GET", "rebound.example:8123", none, session, Refusal::foreignHost, Refusal::foreignHost},
           Case{"POST", "127.0.0.1:8123", "http://evil.example", session, Refusal::crossSite, Refusal::crossSite},
           Case{"POST", "127.0.0.1:8123", "http://127.0.0.1:8124", session, Refusal::crossSite, Refusal::crossSite},
           Case{"POST", "127.0.0.1:8123", none, session, Refusal::crossSite, Refusal::crossSite},
           Case{"DELETE", "127.0.0.1:8123", "http://evil.example", session, Refusal::crossSite, Refusal::crossSite},
       }) {
    // Referer and the fetch metadata stay empty, so the POST cases rest on Origin alone.
    const PageRequest request{c.method, c.host, c.origin, none, none, none, c.session};
    EXPECT_EQ(guard.check(request), c.data) << c.method << " " << c.host << " " << c.origin.value_or("-");
    EXPECT_EQ(guard.checkFile(request), c.file) << c.method << " " << c.host << " " << c.origin.value_or("-");
  }
  // A secret is exchanged with no session yet, from our own origin only.
  EXPECT_EQ(guard.checkClaim({"POST", "127.0.0.1:8123", own, none, none, none, none}), Refusal::none);
  // checkClaim needs no session, but it still demands our exact origin: another port on the same
  // machine is cross-site.
  EXPECT_EQ(guard.checkClaim({"POST", "127.0.0.1:8123", "http://127.0.0.1:9", none, none, none, none}),
            Refusal::crossSite);
  EXPECT_EQ(guard.checkClaim({"POST", "rebound.example:8123", own, none, none, none, none}), Refusal::foreignHost);
}

// Each refusal has a page with a paragraph and more than 200 characters. The noSession page names
// the one-time address, and its words tell the user to run the program's ui command again.
TEST(PageGuardTest, RefusalPagesSayWhyInWords) {
  for (const Refusal refusal : {Refusal::foreignHost, Refusal::crossSite, Refusal::noSession}) {
    const std::string page = host::refusalPage(refusal);
    EXPECT_NE(page.find("<p>"), std::string::npos);
    EXPECT_GT(page.size(), 200u);
  }
  EXPECT_NE(host::refusalPage(Refusal::noSession).find("one-time address"), std::string::npos);
  EXPECT_NE(host::refusalWords(Refusal::noSession).find("Run plinthmark ui again"), std::string::npos);
  EXPECT_NE(host::refusalPage(Refusal::crossSite).find("another web site"), std::string::npos);
}

}  // namespace
