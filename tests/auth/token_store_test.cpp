/*
 * Checks the OAuth form encoder, the error-message picker, and how storeTokenResponse turns one
 * token reply into stored session state. Each storeTokenResponse test starts from an expired old
 * session in isolated preferences, with a fixed clock at kNow, so it can tell which fields a reply
 * replaced, which it kept and what expiry it computed.
 */
#include <gtest/gtest.h>

#include <string>

#include "auth/oauth.h"
#include "auth/token_service_fixture.h"
#include "platform/json.h"
#include "service/core/errors.h"
#include "service/core/prefs.h"

namespace {

using oauth_test::FakeClock;
using oauth_test::kNow;
using oauth_test::StoredSession;
using oauth_test::storedSession;
using oauth_test::storeSession;

// Every case is tried as a value and again as a key. Space becomes %20, not +, and each byte of a
// multi-byte sequence is escaped on its own.
TEST(FormBody, EncodesEveryByteOutsideTheKeptSet) {
  struct Case {
    std::string value, encoded;
  };
  const Case cases[] = {
      {"a&b=c+d e", "a%26b%3Dc%2Bd%20e"},
      {"http://127.0.0.1:54322/callback", "http://127.0.0.1:54322/callback"},
      {"AZaz09-._~!$'()*,;:@/?", "AZaz09-._~!$'()*,;:@/?"},
      {"#%[]\"<>\\^`{|}", "%23%25%5B%5D%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"\xC3\xA9\n", "%C3%A9%0A"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PlinthmarkOAuth::formBody({{"v", c.value}}), "v=" + c.encoded) << c.value;
    EXPECT_EQ(PlinthmarkOAuth::formBody({{c.value, "v"}}), c.encoded + "=v") << c.value;
  }
}

// No pairs give an empty body, and an empty value keeps its equals sign.
TEST(FormBody, JoinsPairsWithAmpersands) {
  EXPECT_EQ(PlinthmarkOAuth::formBody({}), "");
  EXPECT_EQ(PlinthmarkOAuth::formBody({{"a", "1"}, {"b", "2 3"}, {"c", ""}}), "a=1&b=2%203&c=");
}

// The first non-empty string wins, error_description before error. A member of another type counts
// as absent, and a body that is not a JSON object falls back to HTTP and the status.
TEST(TokenErrorMessage, PrefersDescriptionThenErrorThenStatus) {
  struct Case {
    std::string body;
    std::int64_t status;
    std::string message;
  };
  const Case cases[] = {
      {R"({"error_description":"The code has expired.","error":"invalid_grant"})", 400, "The code has expired."},
      {R"({"error_description":"","error":"invalid_grant"})", 400, "invalid_grant"},
      {R"({"error":"invalid_grant"})", 400, "invalid_grant"},
      {R"({"error_description":7,"error":"invalid_client"})", 400, "invalid_client"},
      {R"({"error_description":"","error":""})", 400, "HTTP 400"},
      {R"({"error":["invalid_grant"]})", 400, "HTTP 400"},
      {R"(["invalid_grant"])", 400, "HTTP 400"},
      {"<html><body>Bad Gateway</body></html>", 502, "HTTP 502"},
      {"", 0, "HTTP 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(PlinthmarkOAuth::tokenErrorMessage(c.body, c.status), c.message) << c.body;
}

class StoreTokenResponse : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(oauth_test::kIsolatedPreferences);
    storeSession({"old-access", "old-refresh", "old-scope", kNow - 1});
  }

  PlinthmarkOAuth& oauth = PlinthmarkOAuth::shared();
  // The clock never steps, so a 3600 second lifetime is stored as exactly kNow + 3540.
  FakeClock clock{kNow};
};

// Tokens are kept byte for byte and token_type is not checked. A reply without scope keeps
// old-scope.
TEST_F(StoreTokenResponse, StoresBothTokensAsReceived) {
  oauth.storeTokenResponse(R"({"access_token":"a+/=","refresh_token":" r ","expires_in":3600,"token_type":"x"})");
  EXPECT_EQ(storedSession(), (StoredSession{"a+/=", " r ", "old-scope", kNow + 3540}));
  EXPECT_TRUE(PlinthmarkPrefs::isOAuthConnected());
}

// The lifetime is a numeric expires_in less 60, but no less than 30: 91 gives 31, while 90, 0 or
// -500 give 30 and 90.5 gives 30.5. Anything not a number counts as 3600.
TEST_F(StoreTokenResponse, ExpiresSixtySecondsEarlyButNeverWithinThirty) {
  struct Case {
    std::string expiresIn;  // JSON text of the member, empty for none
    double lifetime;
  };
  const Case cases[] = {
      {"3600", 3540}, {"60", 30},         {"90", 30},     {"91", 31},     {"0", 30},  {"-500", 30},
      {"90.5", 30.5}, {"\"3600\"", 3540}, {"null", 3540}, {"true", 3540}, {"", 3540},
  };
  for (const auto& c : cases) {
    const std::string body =
        c.expiresIn.empty() ? R"({"access_token":"a"})" : R"({"access_token":"a","expires_in":)" + c.expiresIn + "}";
    oauth.storeTokenResponse(body);
    EXPECT_DOUBLE_EQ(storedSession().expiresAt, kNow + c.lifetime) << body;
  }
}

// A missing, empty, null or numeric refresh_token keeps the stored one.
TEST_F(StoreTokenResponse, KeepsTheRefreshTokenWhenTheReplyHasNoUsableOne) {
  for (const char* refresh : {"", R"(,"refresh_token":"")", R"(,"refresh_token":null)", R"(,"refresh_token":5)"}) {
    storeSession({"old-access", "old-refresh", "old-scope", 0});
    oauth.storeTokenResponse(std::string(R"({"access_token":"new")") + refresh + "}");
    EXPECT_EQ(storedSession().accessToken, "new") << refresh;
    EXPECT_EQ(storedSession().refreshToken, "old-refresh") << refresh;
    EXPECT_TRUE(PlinthmarkPrefs::isOAuthConnected());
  }
}

// Only a string scope replaces the old one, even an empty string.
TEST_F(StoreTokenResponse, StoresAnyStringScopeAndKeepsTheOldOneOtherwise) {
  struct Case {
    std::string member;
    std::optional<std::string> scope;
  };
  const Case cases[] = {
      {"", "old-scope"},
      {R"(,"scope":["media:read"])", "old-scope"},
      {R"(,"scope":"")", ""},
      {R"(,"scope":"media:read portfolios:read")", "media:read portfolios:read"},
  };
  for (const auto& c : cases) {
    storeSession({"old-access", "old-refresh", "old-scope", 0});
    oauth.storeTokenResponse(R"({"access_token":"new")" + c.member + "}");
    EXPECT_EQ(storedSession().scope, c.scope) << c.member;
  }
}

// The reply is checked before anything is written, so its refresh token, expiry and scope are
// dropped too.
TEST_F(StoreTokenResponse, RejectsAReplyWithoutAUsableAccessTokenAndChangesNothing) {
  const StoredSession before = storedSession();
  for (const char* body : {R"({"access_token":"","refresh_token":"r","expires_in":10,"scope":"s"})",
                           R"({"refresh_token":"r","scope":"s"})", R"({"access_token":42,"refresh_token":"r"})",
                           R"([{"access_token":"a"}])"}) {
    try {
      oauth.storeTokenResponse(body);
      ADD_FAILURE() << "accepted " << body;
    } catch (const PlinthmarkAPIError& error) {
      EXPECT_EQ(error.message, "Invalid token response.") << body;
    }
    EXPECT_EQ(storedSession(), before) << body;
  }
}

// Form text, a bare string or number, an empty body and a truncated object raise the parser's own
// error. A top-level array, by contrast, parses and is rejected above.
TEST_F(StoreTokenResponse, PassesTheParserErrorForABodyThatIsNotAJSONDocument) {
  const StoredSession before = storedSession();
  for (const char* body : {"access_token=a", "\"a\"", "42", "", "{\"access_token\":\"a\""}) {
    EXPECT_THROW(oauth.storeTokenResponse(body), platform::json::ParseError) << body;
    EXPECT_EQ(storedSession(), before) << body;
  }
}

}  // namespace
