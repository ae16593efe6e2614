/*
 * Tests PlinthmarkAPI::withBearerRetry, which calls a request function with a bearer token and may
 * call it a second time. It prefers the stored OAuth token over the personal token and fails
 * before any request when neither is set. After a 401 it refreshes an OAuth token at most once, or
 * skips the refresh when the stored token has already changed, then retries; every other failure
 * passes through after one attempt. The OAuthSessionTest fixture supplies the session store and a
 * token service that records token and revoke requests, and run scripts which attempts throw while
 * recording every bearer sent.
 */
#include "service/api/bearer_retry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "auth/oauth.h"
#include "auth/token_service_fixture.h"
#include "service/core/errors.h"
#include "service/core/prefs.h"
#include "service/core/transport.h"

namespace {

using oauth_test::kNow;
using oauth_test::storeSession;
using oauth_test::tokenJSON;
using testing::ElementsAre;

class BearerRetry : public oauth_test::OAuthSessionTest {
 protected:
  // Runs a call whose attempts fail in turn with `failures` (then succeed), keeping the bearers sent.
  std::string run(std::vector<std::function<void()>> failures = {}) {
    // failures is a parameter, so the lambda's reference to it stays valid for the whole call;
    // sent is never cleared here, so the bearers of several runs in one test pile up in order.
    return PlinthmarkAPI::withBearerRetry([&](const std::string& bearer) {
      sent.push_back(bearer);
      // Attempt n, counted from 1, runs failures[n-1], which throws; any attempt past the end of
      // the list returns a value that names its bearer.
      if (sent.size() <= failures.size()) failures[sent.size() - 1]();
      return "value from " + bearer;
    });
  }

  static void unauthorized() { throw HTTPStatusError(401); }

  std::vector<std::string> sent;
};

TEST_F(BearerRetry, PrefersTheOAuthTokenOverThePersonalToken) {
  PlinthmarkPrefs::setPersonalAccessToken("personal");
  // A session whose last field lies after kNow is used as it is, with no refresh.
  storeSession({"oauth-access", "refresh", {}, kNow + 100});
  EXPECT_EQ(run(), "value from oauth-access");

  // An empty session leaves only the personal token, so the second run sends that one.
  storeSession({});
  EXPECT_EQ(run(), "value from personal");
  EXPECT_THAT(sent, ElementsAre("oauth-access", "personal"));
}

TEST_F(BearerRetry, WithNeitherTokenFailsBeforeAnyRequest) {
  try {
    run();
    ADD_FAILURE() << "ran without a bearer";
  } catch (const PlinthmarkAPIError& error) {
    EXPECT_EQ(error.message, "Connect to Plinthmark or enter a personal access token in Plugin Manager.");
  }
  EXPECT_TRUE(sent.empty());
  // No token request either, since with no session there is nothing to refresh.
  EXPECT_TRUE(service.tokenRequests().empty());
}

TEST_F(BearerRetry, AFailedRefreshIsTheAnswerEvenWithAPersonalToken) {
  PlinthmarkPrefs::setPersonalAccessToken("personal");
  // A session already past kNow is refreshed before the first attempt, and the refresh's error is
  // thrown without trying the personal token.
  storeSession({"stale", "refresh", {}, kNow - 1});
  service.setTokenReply({400, R"({"error":"invalid_grant"})"});
  try {
    run();
    ADD_FAILURE() << "fell back to the personal token";
  } catch (const PlinthmarkAPIError& error) {
    EXPECT_EQ(error.message, "invalid_grant");
  }
  EXPECT_TRUE(sent.empty());
}

TEST_F(BearerRetry, A401OnThePersonalTokenIsThrownWithoutARefresh) {
  PlinthmarkPrefs::setPersonalAccessToken("personal");
  try {
    // A personal token has nothing to refresh with, so its 401 is thrown as it came.
    run({unauthorized});
    ADD_FAILURE() << "a 401 passed";
  } catch (const HTTPStatusError& error) {
    EXPECT_EQ(error.statusCode, 401);
  }
  EXPECT_THAT(sent, ElementsAre("personal"));
  EXPECT_TRUE(service.tokenRequests().empty());
}

TEST_F(BearerRetry, A401OnAnOAuthTokenRefreshesOnceAndRetriesWithTheNewToken) {
  storeSession({"rejected", "refresh", {}, kNow + 100});
  // The fixture's token service answers the refresh with fresh-access, which the second attempt
  // carries.
  EXPECT_EQ(run({unauthorized}), "value from fresh-access");
  EXPECT_THAT(sent, ElementsAre("rejected", "fresh-access"));
  EXPECT_EQ(service.tokenRequests().size(), 1u);
}

// Two jobs sent the same token; the second one's 401 arrives after the first one's refresh returned.
// The token the second was refused is no longer the stored one: it retries with the new token as it
// is, and spends no refresh token on a refresh nobody needs.
TEST_F(BearerRetry, A401ForATokenAlreadyReplacedRetriesWithTheStoredOneWithoutARefresh) {
  storeSession({"rejected", "refresh", {}, kNow + 100});
  std::vector<std::string> second;
  const std::string value = PlinthmarkAPI::withBearerRetry([&](const std::string& bearer) {
    second.push_back(bearer);
    // The nested run stands for the first job: while this outer attempt with rejected is still
    // out, it meets its own 401, refreshes and stores fresh-access, so the outer 401 then finds a
    // stored token unlike the one that was refused.
    if (second.size() == 1) {
      // While this request is out, the first job meets its 401 and refreshes.
      EXPECT_EQ(run({unauthorized}), "value from fresh-access");
      throw HTTPStatusError(401);
    }
    return "value from " + bearer;
  });
  EXPECT_EQ(value, "value from fresh-access");
  EXPECT_THAT(second, ElementsAre("rejected", "fresh-access"));
  // One token request in all, made by the nested run; the outer retry reuses the token that
  // refresh stored.
  EXPECT_EQ(service.tokenRequests().size(), 1u);
}

TEST_F(BearerRetry, ASecond401IsThrownWithoutAThirdAttempt) {
  storeSession({"rejected", "refresh", {}, kNow + 100});
  try {
    // A call refreshes at most once, so the second 401 goes straight to the caller.
    run({unauthorized, unauthorized});
    ADD_FAILURE() << "a second 401 passed";
  } catch (const HTTPStatusError& error) {
    EXPECT_EQ(error.statusCode, 401);
  }
  EXPECT_THAT(sent, ElementsAre("rejected", "fresh-access"));
  EXPECT_EQ(service.tokenRequests().size(), 1u);
}

TEST_F(BearerRetry, A401WithoutARefreshTokenIsThrownWithoutARefresh) {
  // With no refresh token (nullopt), the 401 cannot be traded for a new token and is rethrown.
  storeSession({"access-only", std::nullopt, {}, kNow + 100});
  EXPECT_THROW(run({unauthorized}), HTTPStatusError);
  EXPECT_THAT(sent, ElementsAre("access-only"));
  EXPECT_TRUE(service.tokenRequests().empty());
}

TEST_F(BearerRetry, AFailedRefreshReplacesThe401) {
  storeSession({"rejected", "refresh", {}, kNow + 100});
  // The message is taken from error_description ahead of error, and a failed refresh also
  // disconnects the OAuth session.
  service.setTokenReply({400, R"({"error_description":"Refresh token revoked.","error":"invalid_grant"})"});
  try {
    run({unauthorized});
    ADD_FAILURE() << "no failure";
  } catch (const PlinthmarkAPIError& error) {
    EXPECT_EQ(error.message, "Refresh token revoked.");
  }
  EXPECT_THAT(sent, ElementsAre("rejected"));
  EXPECT_FALSE(PlinthmarkPrefs::isOAuthConnected());
}

TEST_F(BearerRetry, OtherFailuresAreNeverRepeated) {
  const std::vector<std::function<void()>> failures = {
      [] { throw HTTPStatusError(403); },
      [] { throw HTTPStatusError(500); },
      [] { throw PlinthmarkAPIError("Plinthmark error (HTTP 500)."); },
      [] { throw PlinthmarkAPIError(std::string(PlinthmarkAPI::kOfflineMessage)); },
      [] { throw std::runtime_error("decoding failed"); },
  };
  storeSession({"access", "refresh", {}, kNow + 100});
  for (const auto& failure : failures) {
    std::string expected;
    // Each failure is thrown here first to learn its message, so the check below proves that the
    // same exception came through run unchanged.
    try {
      failure();
    } catch (const std::exception& error) {
      expected = error.what();
    }
    sent.clear();
    try {
      run({failure});
      ADD_FAILURE() << expected << " passed";
    } catch (const std::exception& error) {
      EXPECT_EQ(std::string(error.what()), expected);
    }
    EXPECT_EQ(sent.size(), 1u) << expected;
  }
  // Across all five failures, not one refresh was asked for.
  EXPECT_TRUE(service.tokenRequests().empty());
}

TEST_F(BearerRetry, AfterDisconnectThePersonalTokenIsSent) {
  PlinthmarkPrefs::setPersonalAccessToken("personal");
  storeSession({"oauth-access", "refresh", {}, kNow + 100});
  // Disconnecting revokes the OAuth token with the service once and leaves the personal token to
  // be chosen.
  PlinthmarkOAuth::shared().disconnect();
  EXPECT_EQ(run(), "value from personal");
  EXPECT_EQ(service.revokeRequests().size(), 1u);
}

TEST_F(BearerRetry, ReturnsNothingForAVoidCall) {
  storeSession({"access", "refresh", {}, kNow + 100});
  int calls = 0;
  // A callable that returns void is accepted too; its first attempt's 401 leads to a refresh and
  // exactly one more call.
  PlinthmarkAPI::withBearerRetry([&](const std::string&) {
    if (++calls == 1) throw HTTPStatusError(401);
  });
  EXPECT_EQ(calls, 2);
}

TEST_F(BearerRetry, TheTokenGoesWhereItWasChosenForWhenThePreferencesChangeMeanwhile) {
  PlinthmarkPrefs::setPersonalAccessToken("personal");
  std::string sentTo;
  PlinthmarkAPI::withBearerRetry([&](const std::string& bearer) {
    // Another program points the preferences elsewhere between choosing the token and sending it.
    PlinthmarkPrefs::setBaseURL(*platform::URL::parse("https://elsewhere.example.test"));
    // The request is built after the base URL has changed, yet it goes to the fixture's service,
    // the address the token was chosen for.
    sentTo = PlinthmarkAPI::apiRequest("GET", "/api/v1/portfolios", bearer).url;
  });
  EXPECT_EQ(sentTo, service.baseURL() + "/api/v1/portfolios");

  // The next call reads the address anew, and the token is not for it.
  EXPECT_THROW(run(), PlinthmarkAPIError);
  EXPECT_EQ(sent.size(), 0u);
}

}  // namespace
