// Disconnect with the session in a real gnome-keyring, on a bus of the test's own.
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <string>
#include <vector>

#include "auth/oauth.h"
#include "platform/defaults.h"
#include "platform/secrets.h"
#include "service/core/errors.h"
#include "service/core/prefs.h"
#include "support/keyring_session.h"
#include "support/loopback_http.h"

namespace {

using testing_keyring::kCannotStart;
using testing_keyring::sessionMode;

TEST(DisconnectWithAKeyring, ClearsEveryStoreOrSaysItCouldNot) {
  if (!sessionMode().empty()) GTEST_SKIP() << "runs outside the test session only";
  const int code = testing_keyring::runInSession("disconnect", "DisconnectSession.*", true);
  if (code == kCannotStart) GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon could not start here";
  EXPECT_EQ(code, 0) << "the test session failed; its output is above";
}

// The service's revoke endpoint, writing down each token it is asked to revoke.
class DisconnectSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (sessionMode() != "disconnect") GTEST_SKIP() << "runs inside the session of DisconnectWithAKeyring";
    ASSERT_TRUE(platform::SecretStore::usesSecretService(platform::Defaults::standardDomain()));
    PlinthmarkPrefs::setBaseURL(*platform::URL::parse(service_.url("")));
  }

  std::vector<std::string> revoked() {
    std::lock_guard lock(mutex_);
    return revoked_;
  }
  static platform::Defaults secretFile() {
    return platform::Defaults(platform::Defaults::folderForDomain(platform::Defaults::standardDomain()) /
                              "secrets.json");
  }

  std::mutex mutex_;
  std::vector<std::string> revoked_;
  testing_http::LocalServer service_{[this](httplib::Server& server) {
    // One request per connection, so that stopping never waits out a kept-alive one.
    server.set_keep_alive_max_count(1);
    server.Post("/api/oauth/revoke", [this](const httplib::Request& request, httplib::Response&) {
      std::lock_guard lock(mutex_);
      revoked_.push_back(request.get_param_value("token"));
    });
  }};
};

// Runs first: the keyring is still open.
TEST_F(DisconnectSession, RevokesAndClearsTheSessionInTheKeyringAndInTheFile) {
  auto& store = PlinthmarkPrefs::suite();
  store.setString(PlinthmarkPrefs::kOAuthRefreshToken, "refresh-keyring");
  store.setString(PlinthmarkPrefs::kOAuthAccessToken, "access-keyring");
  // Left in the file by a sign-in while the bus had no keyring.
  secretFile().setObject(PlinthmarkPrefs::kOAuthRefreshToken, nlohmann::json("refresh-file"));

  PlinthmarkOAuth::shared().disconnect();

  EXPECT_EQ(revoked(), (std::vector<std::string>{"refresh-file", "refresh-keyring"}));
  EXPECT_FALSE(PlinthmarkPrefs::isOAuthConnected());
  EXPECT_TRUE(store.everyCopy(PlinthmarkPrefs::kOAuthRefreshToken).empty());
  EXPECT_TRUE(store.everyCopy(PlinthmarkPrefs::kOAuthAccessToken).empty());
}

// Runs while the keyring is open: a token an earlier version kept there, bare, takes the service
// the preferences name, is kept so in the keyring, and goes nowhere else afterwards.
TEST_F(DisconnectSession, ATokenKeptBareInTheKeyringTakesItsServiceAndKeepsIt) {
  auto& keyring = platform::SecretStore::forDomain(platform::Defaults::standardDomain());
  keyring.set(PlinthmarkPrefs::kPersonalAccessToken, "pat-kept-bare");
  const auto base = *platform::URL::parse(service_.url(""));
  EXPECT_EQ(PlinthmarkPrefs::personalAccessTokenFor(base), "pat-kept-bare");
  const auto kept = nlohmann::json::parse(keyring.get(PlinthmarkPrefs::kPersonalAccessToken).value_or("null"));
  EXPECT_EQ(kept, (nlohmann::json{{"origin", PlinthmarkPrefs::originOf(base)}, {"token", "pat-kept-bare"}}));

  PlinthmarkPrefs::setBaseURL(*platform::URL::parse("https://elsewhere.example"));
  try {
    PlinthmarkPrefs::personalAccessTokenFor(PlinthmarkPrefs::baseURL());
    ADD_FAILURE() << "the token would go to another service";
  } catch (const PlinthmarkPrefs::TokenElsewhereError& error) {
    EXPECT_EQ(error.message, "This token was stored for " + PlinthmarkPrefs::originOf(base) +
                                 "; sign in again for https://elsewhere.example, or set the base URL back.");
  }
  PlinthmarkPrefs::setBaseURL(base);
  PlinthmarkPrefs::setPersonalAccessToken(std::nullopt);
}

// Runs last, and leaves the keyring locked.
TEST_F(DisconnectSession, WithTheKeyringLockedNothingSignsInAndDisconnectSaysItIsNotComplete) {
  auto& store = PlinthmarkPrefs::suite();
  store.setString(PlinthmarkPrefs::kOAuthRefreshToken, "refresh-locked");
  ASSERT_EQ(testing_keyring::lockDefaultCollection(), "");

  // A sign-in now would otherwise land in the file and be outlived by the keyring's copy.
  EXPECT_THROW(PlinthmarkOAuth::shared().storeTokenResponse(
                   R"({"access_token":"access-new","refresh_token":"refresh-new","expires_in":3600})"),
               platform::SecretStoreError);
  // What a status reads: never "not connected" while the keyring may hold the session.
  EXPECT_THROW(PlinthmarkPrefs::isOAuthConnected(), platform::SecretStoreError);
  try {
    PlinthmarkOAuth::shared().disconnect();
    ADD_FAILURE() << "disconnect said it was done";
  } catch (const PlinthmarkAPIError& error) {
    EXPECT_EQ(error.message,
              "Disconnect is not complete: a session may remain in the keyring. The keyring is locked: unlock it "
              "and try again.");
  }
  EXPECT_TRUE(revoked().empty());
  EXPECT_EQ(secretFile().stringForKey(PlinthmarkPrefs::kOAuthRefreshToken), std::nullopt);
  EXPECT_EQ(secretFile().stringForKey(PlinthmarkPrefs::kOAuthAccessToken), std::nullopt);
}

}  // namespace
