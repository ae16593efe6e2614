/*
 * Tests the PKCE values, the authorize URL, the handling of the loopback result, the code exchange
 * and the whole sign-in. A local HTTP server acts as the authorize page and token endpoint. The
 * browser is a shell script named in BROWSER that follows the redirect with curl. Each SignIn test
 * starts with the OAuth tokens cleared and the base URL pointed at that server. FakeClock replaces
 * the clock source, so long waits run at once in 0.1-second steps.
 */
#include "auth/authorization_flow.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "auth/loopback_server.h"
#include "auth/oauth.h"
#include "common/clock.h"
#include "common/file_descriptor.h"
#include "platform/crypto.h"
#include "platform/url.h"
#include "service/core/errors.h"
#include "service/core/prefs.h"
#include "support/held_port.h"
#include "support/loopback_http.h"
#include "support/temp_preferences.h"

namespace {

using PlinthmarkAuthorization::kVerifierAlphabet;
using ::testing::Each;
using ::testing::Ne;

// Runs once, at static initialization, before any test; the folder it returns also holds the
// scripts written below.
const std::string kFolder = testing_prefs::usePrivatePreferences().string();

std::string writeScript(const std::string& name, const std::string& text) {
  const std::string path = kFolder + "/" + name;
  // The temporary stream closes at the end of this statement, so the script is complete before
  // chmod makes it executable.
  std::ofstream(path) << "#!/bin/sh\n" << text;
  chmod(path.c_str(), 0755);
  return path;
}

// Time that moves only when the code under test sleeps, in steps of exactly a tenth, so that the
// whole wait adds up to its limit without rounding.
class FakeClock : public common::Clock {
 public:
  // Installs itself as the clock source for its whole life, and the destructor removes it. Tests
  // therefore keep each FakeClock in its own scope.
  explicit FakeClock(std::function<void()> onFirstSleep = {}) : onFirstSleep_(std::move(onFirstSleep)) {
    common::clock::setSourceForTesting(this);
  }
  ~FakeClock() override { common::clock::setSourceForTesting(nullptr); }
  double wallSeconds() override {
    std::lock_guard guard(mutex_);
    // Time is counted in whole tenths and divided only when read. So 1800 sleeps read exactly
    // 180.0, with no accumulated floating-point error.
    return kStart + static_cast<double>(tenths_) / 10;
  }
  double steadySeconds() override { return wallSeconds(); }
  void waitUntil(std::condition_variable&, std::unique_lock<std::mutex>&, double) override {
    // Any wait on a condition variable fails the test.
    ADD_FAILURE() << "the flow only sleeps";
  }
  void sleepFor(double seconds) override {
    std::function<void()> first;
    {
      std::lock_guard guard(mutex_);
      // Every sleep must be exactly 0.1 s; a sleep of another length fails the test and still
      // counts one tenth.
      EXPECT_DOUBLE_EQ(seconds, 0.1);
      ++tenths_;
      // Swapping the hook out under the lock means it runs once only, and it runs outside the
      // lock.
      std::swap(first, onFirstSleep_);
    }
    if (first) first();
  }
  double elapsed() {
    std::lock_guard guard(mutex_);
    return static_cast<double>(tenths_) / 10;
  }

 private:
  static constexpr double kStart = 1'700'000'000;
  std::mutex mutex_;
  long tenths_ = 0;
  std::function<void()> onFirstSleep_;
};

// Builds the base64url form without padding: '+' becomes '-', '/' becomes '_', and the text is cut
// at the first '='. When there is no '=', find gives npos and the whole text is kept.
std::string s256(const std::string& verifier) {
  const auto digest = platform::crypto::sha256(verifier);
  std::string text = platform::crypto::base64(std::string(digest.begin(), digest.end()));
  for (auto& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text.substr(0, text.find('='));
}

// A stand-in for the service's authorize page and token endpoint: the authorize page approves at
// once (or refuses, when told) by redirecting to the given redirect URI; the token endpoint
// answers what it is told, or, by default, checks the code and the PKCE verifier.
class FakeAuthorizationServer {
 public:
  FakeAuthorizationServer()
      : http_([this](httplib::Server& server) {
          // One request per connection: an idle kept-alive connection would hold up the server's stop.
          server.set_keep_alive_max_count(1);
          // Records the target and the challenge for later checks. It then redirects to the given
          // redirect_uri with the configured query and the request's state appended, for example
          // "…/callback?code=the-code&state=ST".
          server.Get("/oauth/authorize", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard guard(mutex_);
            authorizeTarget_ = request.target;
            challenge_ = request.get_param_value("code_challenge");
            std::string location = request.get_param_value("redirect_uri") + "?" + redirectQuery_ +
                                   "&state=" + request.get_param_value("state");
            response.set_redirect(location);
          });
          server.Post("/api/oauth/token", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard guard(mutex_);
            // Each token request is appended to the lists, while form_ is replaced, so lastForm()
            // shows only the latest request.
            tokenRequests_.push_back(request.body);
            contentTypes_.push_back(request.get_header_value("Content-Type"));
            form_.clear();
            for (const auto& [name, value] : request.params) form_[name] = value;
            // The order of precedence is a forced reply first, then success when the code is
            // "the-code" and the verifier hashes to the last challenge seen, and otherwise a 400
            // invalid_grant.
            if (tokenReply_) {
              response.status = tokenReply_->first;
              response.set_content(tokenReply_->second, "application/json");
            } else if (form_["code"] == "the-code" && s256(form_["code_verifier"]) == challenge_) {
              response.set_content(R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":3600,"scope":"s"})",
                                   "application/json");
            } else {
              response.status = 400;
              response.set_content(R"({"error":"invalid_grant","error_description":"PKCE check failed."})",
                                   "application/json");
            }
          });
        }) {}

  std::string baseURL() const { return http_.url(""); }
  void redirectWith(std::string query) {
    std::lock_guard guard(mutex_);
    redirectQuery_ = std::move(query);
  }
  // Stays in force for every later token request of this server; a second call replaces it.
  void replyToToken(int status, std::string body) {
    std::lock_guard guard(mutex_);
    tokenReply_.emplace(status, std::move(body));
  }
  std::string authorizeTarget() {
    std::lock_guard guard(mutex_);
    return authorizeTarget_;
  }
  std::map<std::string, std::string> lastForm() {
    std::lock_guard guard(mutex_);
    return form_;
  }
  std::vector<std::string> contentTypes() {
    std::lock_guard guard(mutex_);
    return contentTypes_;
  }

 private:
  std::mutex mutex_;
  // The default approves; redirectWith replaces it with, for example, an error query.
  std::string redirectQuery_ = "code=the-code";
  std::optional<std::pair<int, std::string>> tokenReply_;
  std::string authorizeTarget_;
  std::string challenge_;
  std::map<std::string, std::string> form_;
  std::vector<std::string> tokenRequests_;
  std::vector<std::string> contentTypes_;
  // Last, so that everything its handlers touch exists before it starts serving.
  testing_http::LocalServer http_;
};

class SignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared first, so tokens left by an earlier test do not count. The base URL then sends the
    // authorize URL and token requests to this server.
    PlinthmarkPrefs::clearOAuthTokens();
    PlinthmarkPrefs::setBaseURL(*platform::URL::parse(service_.baseURL()));
    // A browser that loads the authorize page and follows its redirect back to the loopback.
    setenv(
        "BROWSER",
        writeScript("browser", "exec curl --silent --noproxy '*' --max-time 30 --location --output /dev/null \"$1\"\n")
            .c_str(),
        1);
  }
  void TearDown() override {
    PlinthmarkPrefs::clearOAuthTokens();
    // Removed so that tests run after this one see the default base URL.
    PlinthmarkPrefs::suite().removeObject(PlinthmarkPrefs::kBaseURL);
    unsetenv("BROWSER");
  }

  static void storeSession(const std::string& refreshToken) {
    // The access token is "at-" plus the refresh token, so a test can check that both survived,
    // for example "at-rt-old".
    PlinthmarkPrefs::suite().setString(PlinthmarkPrefs::kOAuthAccessToken, "at-" + refreshToken);
    PlinthmarkPrefs::suite().setString(PlinthmarkPrefs::kOAuthRefreshToken, refreshToken);
  }

  FakeAuthorizationServer service_;
};

// --- PKCE values ------------------------------------------------------------------------------

TEST(PKCE, VerifierAndStateHaveTheirLengthsAndOnlyUnreservedCharacters) {
  const std::string alphabet(kVerifierAlphabet);
  EXPECT_EQ(alphabet.size(), 66u);
  std::set<std::string> seen;
  // Draws 20 values at each of the lengths 64 and 32. All 40 must be distinct, so any repeat
  // fails.
  for (std::size_t length : {std::size_t{64}, std::size_t{32}}) {
    for (int i = 0; i < 20; ++i) {
      const std::string value = PlinthmarkOAuth::randomPKCEVerifier(length);
      ASSERT_EQ(value.size(), length);
      EXPECT_EQ(value.find_first_not_of(alphabet), std::string::npos) << value;
      seen.insert(value);
    }
  }
  EXPECT_EQ(seen.size(), 40u);
}

TEST(PKCE, EveryCharacterIsEquallyLikely) {
  constexpr std::size_t kPerCharacter = 1000;
  // 66 characters times 1000 gives 66,000 draws, with 1000 expected per character.
  const std::string draws = PlinthmarkOAuth::randomPKCEVerifier(kVerifierAlphabet.size() * kPerCharacter);
  std::map<char, double> counts;
  for (char c : draws) counts[c] += 1;
  // Every character of the alphabet must appear at least once.
  ASSERT_EQ(counts.size(), kVerifierAlphabet.size());
  double chiSquare = 0;
  // Pearson's statistic: for each character, the squared difference from the expected count,
  // divided by the expected count.
  for (const auto& [c, count] : counts) chiSquare += (count - kPerCharacter) * (count - kPerCharacter) / kPerCharacter;
  // 65 degrees of freedom: a fair draw exceeds 135 about once in a million runs.
  EXPECT_LT(chiSquare, 135.0);
}

TEST(PKCE, ChallengeIsTheS256ValueOfRFC7636) {
  EXPECT_EQ(PlinthmarkOAuth::pkceChallengeS256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  for (int i = 0; i < 50; ++i) {
    const std::string challenge = PlinthmarkOAuth::pkceChallengeS256(PlinthmarkOAuth::randomPKCEVerifier(64));
    // A SHA-256 digest is 32 bytes, which is 43 base64url characters once the padding is removed.
    EXPECT_EQ(challenge.size(), 43u);
    EXPECT_EQ(challenge.find_first_of("+/="), std::string::npos) << challenge;
  }
}

// --- The authorize URL and the loopback's result ------------------------------------------------

TEST_F(SignIn, AuthorizeURLCarriesTheSevenItemsInOrder) {
  // The challenge and state use only unreserved characters, so they must appear unescaped; the
  // spaces in the scope appear as %20.
  const platform::URL url = PlinthmarkAuthorization::authorizeURL("CH-_", "ST._~");
  EXPECT_EQ(url.absoluteString(),
            service_.baseURL() +
                "/oauth/authorize?response_type=code&client_id=uqhx_lgyugl_4w7z0m35t0v71p30n9p6n0j50q0a8f66"
                "&redirect_uri=http://127.0.0.1:54322/callback"
                "&scope=media:read%20media:write%20portfolios:read%20portfolios:write"
                "&code_challenge=CH-_&code_challenge_method=S256&state=ST._~");
}

// Only an ok result with a non-empty code gives a code. An error message is used whenever one is
// present, even an empty one. Every other case gets the default message.
TEST(SignInResult, OnlyAnOkResultWithACodeIsExchanged) {
  struct Case {
    PlinthmarkOAuthLoopbackResult result;
    std::string expected;  // the code, or the failure's message
    bool succeeds;
  };
  const std::vector<Case> cases = {
      {{true, "c-1", std::nullopt}, "c-1", true},
      {{true, "", std::nullopt}, "Authorization did not complete.", false},
      {{true, std::nullopt, std::nullopt}, "Authorization did not complete.", false},
      {{false, std::nullopt, std::nullopt}, "Authorization did not complete.", false},
      {{false, std::nullopt, "Authorization state mismatch."}, "Authorization state mismatch.", false},
      {{false, std::nullopt, ""}, "", false},
  };
  for (const auto& c : cases) {
    if (c.succeeds) {
      EXPECT_EQ(PlinthmarkAuthorization::authorizationCode(c.result), c.expected);
      continue;
    }
    try {
      PlinthmarkAuthorization::authorizationCode(c.result);
      ADD_FAILURE() << "no failure for " << c.expected;
    } catch (const PlinthmarkAPIError& error) {
      EXPECT_EQ(error.message, c.expected);
    }
  }
}

// --- The whole sign-in ----------------------------------------------------------------------------

TEST_F(SignIn, BrowserRedirectIsExchangedForStoredTokens) {
  // A session already exists; connect must replace it with the new tokens.
  storeSession("rt-old");
  PlinthmarkOAuth::shared().connect();

  auto& store = PlinthmarkPrefs::suite();
  EXPECT_EQ(store.stringForKey(PlinthmarkPrefs::kOAuthAccessToken), "at-1");
  EXPECT_EQ(store.stringForKey(PlinthmarkPrefs::kOAuthRefreshToken), "rt-1");
  EXPECT_TRUE(PlinthmarkPrefs::isOAuthConnected());

  const std::string target = service_.authorizeTarget();
  EXPECT_THAT(target, ::testing::StartsWith("/oauth/authorize?response_type=code&client_id="));
  const auto form = service_.lastForm();
  EXPECT_EQ(form.at("grant_type"), "authorization_code");
  EXPECT_EQ(form.at("code"), "the-code");
  EXPECT_EQ(form.at("redirect_uri"), "http://127.0.0.1:54322/callback");
  EXPECT_EQ(form.at("client_id"), PlinthmarkOAuth::kClientID);
  EXPECT_EQ(form.at("code_verifier").size(), 64u);
  // Exactly the five fields above, and nothing else.
  EXPECT_EQ(form.size(), 5u);
  // One token request only, and it was form-encoded.
  EXPECT_EQ(service_.contentTypes(), std::vector<std::string>{"application/x-www-form-urlencoded"});

  // The port is free again for the next attempt.
  PlinthmarkOAuthLoopback next;
  // A new loopback can start on the port, so the finished sign-in released it.
  EXPECT_FALSE(next.start("x", 1));
  EXPECT_GE(next.serverFD(), 0);
}

TEST_F(SignIn, RefusalAtTheServiceReachesTheUserAndKeepsTheSession) {
  storeSession("rt-old");
  service_.redirectWith("error=access_denied&error_description=You%20said%20no.");
  try {
    PlinthmarkOAuth::shared().connect();
    FAIL() << "sign-in succeeded";
  } catch (const PlinthmarkAPIError& error) {
    // The error_description from the redirect becomes the message.
    EXPECT_EQ(error.message, "You said no.");
  }
  EXPECT_EQ(PlinthmarkPrefs::suite().stringForKey(PlinthmarkPrefs::kOAuthRefreshToken), "rt-old");
  // The token endpoint was never called, and the old session is kept.
  EXPECT_TRUE(service_.contentTypes().empty());
}

TEST_F(SignIn, TimesOutAfter180SecondsNotBeforeAndFreesThePort) {
  // "true" exits without loading the page, so no redirect ever reaches the loopback.
  setenv("BROWSER", "true", 1);  // a browser that never comes back
  common::FileDescriptor silentClient;
  {
    // A client that connects and never says anything must not keep the worker alive.
    FakeClock clock([&] {
      silentClient.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(PlinthmarkOAuthLoopback::kPort);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(::connect(silentClient.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    });
    try {
      PlinthmarkOAuth::shared().connect();
      FAIL() << "sign-in succeeded";
    } catch (const PlinthmarkAPIError& error) {
      EXPECT_EQ(error.message, "Timed out waiting for authorization.");
    }
    // 1800 sleeps of 0.1 s: the limit exactly, not earlier.
    EXPECT_DOUBLE_EQ(clock.elapsed(), 180.0);
  }
  // The client is closed only after connect has returned, so the flow did not wait for it.
  silentClient.reset();
  EXPECT_FALSE(PlinthmarkPrefs::isOAuthConnected());

  PlinthmarkOAuthLoopback next;
  EXPECT_FALSE(next.start("x", 1));
  EXPECT_GE(next.serverFD(), 0);
}

TEST(SignInPort, MessageSaysWhatHappenedAndWhatToDo) {
  EXPECT_EQ(PlinthmarkAuthorization::loopbackFailureMessage(std::make_error_code(std::errc::address_in_use)),
            "Port 54322 on this computer is in use by another program, and the sign-in needs it to hear back from "
            "your browser. Close that program and connect again.");
  EXPECT_EQ(PlinthmarkAuthorization::loopbackFailureMessage(std::make_error_code(std::errc::too_many_files_open)),
            "Could not listen on port 54322 on this computer to hear back from your browser (" +
                std::make_error_code(std::errc::too_many_files_open).message() + "). Connect again.");
}

TEST_F(SignIn, PortHeldByAnotherProgramEndsTheSignInBeforeTheBrowserOpens) {
  const std::string opened = kFolder + "/browser-opened";
  std::filesystem::remove(opened);
  const std::string curlBrowser = std::getenv("BROWSER");
  // This browser only appends the URL it is given to a file, so the file existing would show the
  // browser was started.
  setenv("BROWSER", writeScript("recording-browser", "echo \"$1\" >> '" + opened + "'\n").c_str(), 1);
  storeSession("rt-old");

  // Another socket holds the loopback port, so the sign-in cannot bind it.
  auto other = testing_support::holdLoopbackPort(PlinthmarkOAuthLoopback::kPort);
  ASSERT_TRUE(other);
  {
    FakeClock clock;  // would run through the whole wait if the flow waited
    try {
      PlinthmarkOAuth::shared().connect();
      FAIL() << "sign-in succeeded";
    } catch (const PlinthmarkAPIError& error) {
      EXPECT_EQ(error.message,
                PlinthmarkAuthorization::loopbackFailureMessage(std::make_error_code(std::errc::address_in_use)));
    }
    // No sleep at all: the failure comes before any waiting.
    EXPECT_EQ(clock.elapsed(), 0.0);
  }
  EXPECT_FALSE(std::filesystem::exists(opened));
  EXPECT_EQ(PlinthmarkPrefs::suite().stringForKey(PlinthmarkPrefs::kOAuthRefreshToken), "rt-old");
  // Once the port is released and the curl browser is restored, a sign-in succeeds, so the failure
  // left nothing behind.
  other.reset();

  setenv("BROWSER", curlBrowser.c_str(), 1);
  PlinthmarkOAuth::shared().connect();
  EXPECT_EQ(PlinthmarkPrefs::suite().stringForKey(PlinthmarkPrefs::kOAuthRefreshToken), "rt-1");
}

// --- The code exchange ------------------------------------------------------------------------

TEST_F(SignIn, ExchangeOutcomes) {
  struct Case {
    int status;
    std::string body;
    std::string message;  // empty: succeeds
  };
  // The cases are an error with a description, an error with only its code, a non-JSON gateway
  // page, and a 200 that has no access token.
  const std::vector<Case> cases = {
      {400, R"({"error":"invalid_grant","error_description":"Authorization code expired."})",
       "Authorization code expired."},
      {400, R"({"error":"invalid_grant"})", "invalid_grant"},
      {502, "<html>Bad gateway</html>", "HTTP 502"},
      {200, R"({"refresh_token":"rt-2"})", "Invalid token response."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Each case starts from the same session; a failed exchange must leave both tokens untouched.
    storeSession("rt-old");
    service_.replyToToken(c.status, c.body);
    try {
      PlinthmarkOAuth::shared().exchangeAuthorizationCode("code-9", "verifier-9");
      ADD_FAILURE() << "exchange succeeded";
    } catch (const PlinthmarkAPIError& error) {
      EXPECT_EQ(error.message, c.message);
    }
    EXPECT_EQ(PlinthmarkPrefs::suite().stringForKey(PlinthmarkPrefs::kOAuthRefreshToken), "rt-old");
    EXPECT_EQ(PlinthmarkPrefs::suite().stringForKey(PlinthmarkPrefs::kOAuthAccessToken), "at-rt-old");
  }
}

TEST_F(SignIn, ExchangeRefusedWith401RaisesTheStatusWhateverTheBody) {
  storeSession("rt-old");
  // The body carries a description, but the 401 still surfaces as HTTPStatusError, because
  // syncData drops the body of a 401.
  service_.replyToToken(401, R"({"error_description":"Client unknown."})");
  try {
    PlinthmarkOAuth::shared().exchangeAuthorizationCode("code-9", "verifier-9");
    FAIL() << "exchange succeeded";
  } catch (const HTTPStatusError& error) {
    EXPECT_EQ(error.statusCode, 401);
  }
  EXPECT_EQ(PlinthmarkPrefs::suite().stringForKey(PlinthmarkPrefs::kOAuthRefreshToken), "rt-old");
}

TEST_F(SignIn, ExchangeAcceptedStoresTheSession) {
  service_.replyToToken(200, R"({"access_token":"at-9","refresh_token":"rt-9","expires_in":3600})");
  // A code containing a space, '&', '=' and '+' must reach the server unchanged, which shows the
  // form is encoded.
  PlinthmarkOAuth::shared().exchangeAuthorizationCode("code 9&=+", "verifier-9");
  EXPECT_TRUE(PlinthmarkPrefs::isOAuthConnected());
  EXPECT_EQ(PlinthmarkPrefs::suite().stringForKey(PlinthmarkPrefs::kOAuthAccessToken), "at-9");
  const auto form = service_.lastForm();
  EXPECT_EQ(form.at("code"), "code 9&=+");
  EXPECT_EQ(form.at("code_verifier"), "verifier-9");
}

}  // namespace
