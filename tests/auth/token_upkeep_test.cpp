/*
 * Exercises refreshTokens, ensureAccessToken and disconnect of the shared OAuth object against the
 * fixture's loopback token and revoke endpoints, with the clock fixed at kNow. A test seeds a
 * session with storeSession and makes its calls. It then compares the requests the service
 * recorded, the session read back with storedSession and the lines caught from standard error. The
 * cases settle when a refresh is sent and with what form, which failures clear the session, where
 * a redirect may lead, and what a disconnect revokes, including after the base URL changed.
 */
#include <gtest/gtest.h>

#include <functional>

#include <string>

#include "auth/oauth.h"
#include "auth/token_service_fixture.h"
#include "platform/json.h"
#include "service/core/errors.h"
#include "service/core/messages.h"
#include "service/core/prefs.h"

namespace {

using oauth_test::kNow;
using oauth_test::LogCapture;
using oauth_test::Reply;
using oauth_test::StoredSession;
using oauth_test::storedSession;
using oauth_test::storeSession;
using oauth_test::tokenJSON;

class TokenUpkeep : public oauth_test::OAuthSessionTest {
 protected:
  PlinthmarkOAuth& oauth = PlinthmarkOAuth::shared();
};

// A token is stale once expiresAt is at or before now, so kNow + 1 is returned and kNow is not; an
// empty token counts as none. Only a non-empty refresh token lets a stale session refresh;
// otherwise the result is nullopt with no request.
TEST_F(TokenUpkeep, EnsureAccessTokenRefreshesOnlyAConnectedSessionWithAStaleToken) {
  struct Case {
    const char* name;
    StoredSession session;
    std::optional<std::string> result;
    std::size_t requests;
  };
  const Case cases[] = {
      {"not connected, valid token", {"access", std::nullopt, {}, kNow + 1}, "access", 0},
      {"not connected, token expiring now", {"access", std::nullopt, {}, kNow}, std::nullopt, 0},
      {"not connected, empty refresh token", {std::nullopt, "", {}, 0}, std::nullopt, 0},
      {"nothing stored", {}, std::nullopt, 0},
      {"connected, valid token", {"access", "refresh", {}, kNow + 1}, "access", 0},
      {"connected, token expiring now", {"access", "refresh", {}, kNow}, "fresh-access", 1},
      {"connected, empty token", {"", "refresh", {}, kNow + 100}, "fresh-access", 1},
      {"connected, no token", {std::nullopt, "refresh", {}, 0}, "fresh-access", 1},
  };
  // The service counts across cases, so the expectation is a running total.
  std::size_t requests = 0;
  for (const auto& c : cases) {
    storeSession(c.session);
    EXPECT_EQ(oauth.ensureAccessToken(), c.result) << c.name;
    requests += c.requests;
    EXPECT_EQ(service.tokenRequests().size(), requests) << c.name;
  }
}

// The refresh token holds characters that need escaping, yet the parsed form must give it back
// unchanged.
TEST_F(TokenUpkeep, RefreshSendsTheRefreshGrantWithoutAuthorization) {
  storeSession({"stale", "r+t/=&x y", {}, kNow - 10});
  oauth.refreshTokens();

  const auto requests = service.tokenRequests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.form, (httplib::Params{{"grant_type", "refresh_token"},
                                           {"refresh_token", "r+t/=&x y"},
                                           {"client_id", "uqhx_lgyugl_4w7z0m35t0v71p30n9p6n0j50q0a8f66"}}));
  // The raw body escapes +, =, & and space but keeps /, as formBody does.
  EXPECT_NE(request.body.find("refresh_token=r%2Bt/%3D%26x%20y"), std::string::npos) << request.body;
  EXPECT_EQ(request.contentType, "application/x-www-form-urlencoded");
  EXPECT_EQ(request.accept, "application/json");
  EXPECT_EQ(request.authorization, std::nullopt);
}

// The default reply rotates both tokens with a 3600 second lifetime. Scope is absent from it, so
// the stored one stays. There is one info record and no failure record.
TEST_F(TokenUpkeep, SuccessfulRefreshStoresTheRotatedTokensAndWritesOneRecord) {
  storeSession({"stale", "old-refresh", "scope", kNow - 10});
  LogCapture log;
  oauth.refreshTokens();
  EXPECT_EQ(storedSession(), (StoredSession{"fresh-access", "fresh-refresh", "scope", kNow + 3540}));
  EXPECT_EQ(log.linesWith("Plinthmark[info] event=oauth_refresh status=200").size(), 1u);
  EXPECT_TRUE(log.linesWith("oauth_refresh_failed").empty());
}

// An expires_in of 120 stores kNow + 60, and the reply's missing refresh token leaves old-refresh
// in place.
TEST_F(TokenUpkeep, RefreshWithoutRotationKeepsTheRefreshToken) {
  storeSession({"stale", "old-refresh", {}, kNow - 10});
  service.setTokenReply({200, tokenJSON("new-access", std::nullopt, 120)});
  EXPECT_EQ(oauth.ensureAccessToken(), "new-access");
  EXPECT_EQ(storedSession(), (StoredSession{"new-access", "old-refresh", {}, kNow + 60}));
}

// Missing and empty refresh tokens both fail before any request, with one warning record and the
// session as it was.
TEST_F(TokenUpkeep, RefreshWithoutARefreshTokenSendsNothing) {
  for (const std::optional<std::string>& refresh : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    const StoredSession session{"access", refresh, {}, kNow - 10};
    storeSession(session);
    LogCapture log;
    try {
      oauth.refreshTokens();
      ADD_FAILURE() << "refreshed without a refresh token";
    } catch (const PlinthmarkAPIError& error) {
      EXPECT_EQ(error.message, "Not connected.");
    }
    EXPECT_EQ(log.linesWith("Plinthmark[warn] error=Not connected. event=oauth_refresh_failed").size(), 1u);
    EXPECT_EQ(storedSession(), session);
  }
  EXPECT_TRUE(service.tokenRequests().empty());
}

// What one refresher raises for each failing reply, what it logs, and what is left of the session.
TEST_F(TokenUpkeep, FailedRefreshRaisesRecordsAndClearsOnlyOnARefusal) {
  struct Case {
    const char* name;
    Reply reply;
    std::string message;  // what a waiter would be told, and what the record holds
    bool cleared;
  };
  // These two messages come from the error types themselves, so the table follows whatever text
  // they produce.
  const std::string statusDescription = HTTPStatusError(401).what();
  const std::string parseDescription = platform::json::ParseError().what();
  // Any failing status except 401 clears the session, as with 400, 502 and a bare 302. A 401, a
  // 200 without an access token or a 200 that is not JSON leaves it whole.
  const Case cases[] = {
      {"400 with a description",
       {400, R"({"error":"invalid_grant","error_description":"Token revoked."})"},
       "Token revoked.",
       true},
      {"400 with an error", {400, R"({"error":"invalid_grant"})"}, "invalid_grant", true},
      {"502 page", {502, "<html>Bad Gateway</html>"}, "HTTP 502", true},
      {"302 without a location", {302, ""}, "HTTP 302", true},
      {"401", {401, R"({"error":"invalid_client"})"}, statusDescription, false},
      {"200 without a token", {200, R"({"refresh_token":"r2"})"}, "Invalid token response.", false},
      {"200 not JSON", {200, "<html>ok</html>"}, parseDescription, false},
  };
  // Every case restores the same stale session, so a clear in one does not carry into the next.
  for (const auto& c : cases) {
    const StoredSession session{"stale", "refresh", "scope", kNow - 10};
    storeSession(session);
    service.setTokenReply(c.reply);
    LogCapture log;
    std::string raised;
    // The catch clauses gather the message from whichever of the three error types is raised, so
    // one table compares them all. Only the 401 case is expected as HTTPStatusError.
    try {
      oauth.ensureAccessToken();
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const HTTPStatusError& error) {
      EXPECT_EQ(error.statusCode, 401) << c.name;
      raised = error.what();
    } catch (const PlinthmarkAPIError& error) {
      raised = error.message;
    } catch (const platform::json::ParseError& error) {
      raised = error.what();
    }
    EXPECT_EQ(raised, c.message) << c.name;
    // The warning record holds the same text the caller was given.
    EXPECT_EQ(log.linesWith("Plinthmark[warn] error=" + c.message + " event=oauth_refresh_failed").size(), 1u)
        << c.name;
    EXPECT_EQ(storedSession(), c.cleared ? StoredSession{} : session) << c.name;
    EXPECT_EQ(PlinthmarkPrefs::isOAuthConnected(), !c.cleared) << c.name;
  }
}

// A refused connection ends its message with [NETWORK] and, unlike a failing reply, keeps the
// session.
TEST_F(TokenUpkeep, UnreachableServiceKeepsTheSession) {
  const StoredSession session{"stale", "refresh", {}, kNow - 10};
  PlinthmarkPrefs::setBaseURL(*platform::URL::parse(oauth_test::unreachableBaseURL()));
  storeSession(session);
  try {
    oauth.refreshTokens();
    ADD_FAILURE() << "refreshed against nothing";
  } catch (const PlinthmarkAPIError& error) {
    EXPECT_TRUE(error.message.ends_with("[NETWORK]")) << error.message;
  }
  EXPECT_EQ(storedSession(), session);
}

// The refresh form carries the refresh token: a redirect takes it only to where it came from.
TEST_F(TokenUpkeep, ARefreshFollowsARedirectOnlyWithinTheService) {
  // The front handler reads target when each request arrives, so changing it between refreshes
  // moves the redirect.
  std::string target;
  testing_http::LocalServer front([&](httplib::Server& server) {
    server.Post("/api/oauth/token", [&](const httplib::Request&, httplib::Response& response) {
      response.status = 307;
      response.set_header("Location", target);
    });
    server.Post("/api/oauth/token-moved", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(tokenJSON("moved-access", "moved-refresh"), "application/json");
    });
  });
  PlinthmarkPrefs::setBaseURL(*platform::URL::parse(front.url("")));

  const StoredSession session{"stale", "refresh", {}, kNow - 10};
  storeSession(session);
  // An absolute Location on another origin, here the fixture's own service, is refused. Nothing
  // reaches it and the session is kept.
  target = service.baseURL() + "/api/oauth/token";
  try {
    oauth.refreshTokens();
    ADD_FAILURE() << "the refresh went elsewhere";
  } catch (const PlinthmarkAPIError& error) {
    EXPECT_EQ(error.message, PlinthmarkAPI::kRedirectRefusedMessage);
  }
  EXPECT_TRUE(service.tokenRequests().empty());
  EXPECT_EQ(storedSession(), session);

  // A relative Location stays on front, so this time the refresh follows it and stores the moved
  // token.
  target = "/api/oauth/token-moved";
  oauth.refreshTokens();
  EXPECT_EQ(storedSession().accessToken, "moved-access");
}

// A finished refresh does not answer a later call. The second call sends its own request, carrying
// the rotated refresh token.
TEST_F(TokenUpkeep, ACallAfterARefreshReturnedSendsItsOwnRequest) {
  storeSession({"stale", "refresh", {}, kNow - 10});
  oauth.refreshTokens();
  oauth.refreshTokens();
  EXPECT_EQ(service.tokenRequests().size(), 2u);
  EXPECT_EQ(service.tokenRequests()[1].form.find("refresh_token")->second, "fresh-refresh");
}

// A non-empty refresh token is revoked, else the access token, but an empty refresh token sends
// nothing even with an access token stored. Every case clears the session and leaves the personal
// access token and base URL alone.
TEST_F(TokenUpkeep, DisconnectRevokesTheRefreshTokenElseTheAccessTokenAndClearsTheSession) {
  struct Case {
    const char* name;
    StoredSession session;
    std::optional<std::string> revokeBody;
  };
  const Case cases[] = {
      {"both tokens", {"access", "re fresh&", "scope", kNow + 100}, "token=re%20fresh%26"},
      {"access token only", {"access", std::nullopt, "scope", kNow + 100}, "token=access"},
      {"empty refresh token", {"access", "", {}, kNow + 100}, std::nullopt},
      {"no token", {std::nullopt, std::nullopt, "scope", kNow + 100}, std::nullopt},
  };
  PlinthmarkPrefs::setPersonalAccessToken("personal");
  // Running count of revoke requests, which the service keeps across cases.
  std::size_t revocations = 0;
  for (const auto& c : cases) {
    storeSession(c.session);
    oauth.disconnect();
    const auto requests = service.revokeRequests();
    if (c.revokeBody) {
      ASSERT_EQ(requests.size(), ++revocations) << c.name;
      EXPECT_EQ(requests.back().body, *c.revokeBody) << c.name;
      EXPECT_EQ(requests.back().contentType, "application/x-www-form-urlencoded") << c.name;
      EXPECT_NE(requests.back().accept, "application/json") << c.name;  // the HTTP stack's default only
      EXPECT_EQ(requests.back().authorization, std::nullopt) << c.name;
    }
    EXPECT_EQ(requests.size(), revocations) << c.name;
    EXPECT_EQ(storedSession(), StoredSession{}) << c.name;
    EXPECT_FALSE(PlinthmarkPrefs::isOAuthConnected()) << c.name;
  }
  EXPECT_TRUE(service.tokenRequests().empty());
  EXPECT_EQ(PlinthmarkPrefs::personalAccessToken(), "personal");
  EXPECT_EQ(PlinthmarkPrefs::baseURL().absoluteString(), service.baseURL());
}

// The base URL now names another service (here one nobody answers at): the session is ended where
// it was issued, and neither it nor a refresh goes to the other.
TEST_F(TokenUpkeep, ASessionOfAnotherServiceIsNeitherSentNorRefreshedThereAndIsRevokedWhereItWasIssued) {
  // The session is stored while the fixture's service is the base URL, and the refusal message
  // below names that URL as the session's service.
  storeSession({"access", "refresh", "scope", kNow - 10});
  const std::string elsewhere = oauth_test::unreachableBaseURL();
  PlinthmarkPrefs::setBaseURL(*platform::URL::parse(elsewhere));
  const std::string movedAway = "This token was stored for " + service.baseURL() + "; sign in again for " + elsewhere +
                                ", or set the base URL back.";
  // Both calls refuse with the same message and send nothing, though the token is stale, and the
  // session stays.
  for (const auto& attempt :
       std::vector<std::function<void()>>{[&] { oauth.ensureAccessToken(); }, [&] { oauth.refreshTokens(); }}) {
    try {
      attempt();
      ADD_FAILURE() << "the session was used for another service";
    } catch (const PlinthmarkAPIError& error) {
      EXPECT_EQ(error.message, movedAway);
    }
  }
  EXPECT_TRUE(service.tokenRequests().empty());
  EXPECT_TRUE(PlinthmarkPrefs::isOAuthConnected()) << "nothing is lost";

  // disconnect sends the refresh token back to the service that issued it, not to the new base
  // URL, and then clears the session.
  oauth.disconnect();
  ASSERT_EQ(service.revokeRequests().size(), 1u);
  EXPECT_EQ(service.revokeRequests().back().body, "token=refresh");
  EXPECT_EQ(storedSession(), StoredSession{});
}

// A revoke that cannot connect still ends with the session cleared and no token to hand out.
TEST_F(TokenUpkeep, DisconnectClearsTheSessionWhenTheServiceIsUnreachable) {
  PlinthmarkPrefs::setBaseURL(*platform::URL::parse(oauth_test::unreachableBaseURL()));
  storeSession({"access", "refresh", "scope", kNow + 100});
  oauth.disconnect();
  EXPECT_EQ(storedSession(), StoredSession{});
  EXPECT_EQ(oauth.ensureAccessToken(), std::nullopt);
}

}  // namespace
