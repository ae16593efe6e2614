// A stored token goes only to the service it was stored for, whatever the preferences say later.
#include "e2e/sandbox_fixture.h"

#include <unistd.h>

namespace e2e {
namespace {

class TokenOrigin : public EndToEnd {
 protected:
  fs::path preferences() const { return home_.path() / "config" / "plinthmark" / "preferences.json"; }
  fs::path secrets() const { return home_.path() / "config" / "plinthmark" / "secrets.json"; }
  std::string movedAway(const std::string& wanted) const {
    return "This token was stored for " + sandbox_.baseURL() + "; sign in again for " + wanted +
           ", or set the base URL back.";
  }
  // What a program said, on either stream.
  static std::string said(const Outcome& outcome) { return outcome.out + outcome.err; }
  void putPreferences(const std::string& text) {
    fs::remove_all(preferences());
    testing_host::writeFile(preferences(), text);
  }
};

TEST_F(TokenOrigin, PreferencesThatCannotBeReadOrNameAnotherServiceNeverMoveTheToken) {
  signInWithToken();
  ASSERT_EQ(plinthmark({"portfolios", "--json"}).exitStatus, 0);
  const std::string kept = testing_host::readFile(preferences());

  fs::create_directories(home_.path() / "staging");
  Sandbox staging(home_.path() / "staging" / "data", env_);
  ASSERT_TRUE(staging.running());

  const struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string serviceNamed;  // where the plug-in would send the token
    const char* warning;       // what `status` warns of
  } cases[] = {
      {"a folder in its place",
       [&] {
         fs::remove(preferences());
         fs::create_directories(preferences());
       },
       "https://plinthmark.com", "it is not a regular file"},
      {"half written by another program",
       [&] { putPreferences(R"({"baseUrl": ")" + sandbox_.baseURL().substr(0, 12)); }, "https://plinthmark.com",
       "set aside"},
      {"a symbolic link to preferences that name another service",
       [&] {
         const fs::path planted = home_.path() / "planted.json";
         testing_host::writeFile(planted, json{{"baseUrl", staging.baseURL()}}.dump());
         fs::remove_all(preferences());
         fs::create_symlink(planted, preferences());
       },
       "https://plinthmark.com", "symbolic link"},
      {"a hand-edited address the plug-in refuses",
       [&] { putPreferences(R"({"baseUrl": "http://staging.example.test"})"); }, "https://plinthmark.com",
       "would send your tokens unencrypted to another machine"},
      {"a hand-edited address of another service",
       [&] {
         putPreferences(json{{"baseUrl", staging.baseURL()}}.dump());
       },
       staging.baseURL(), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(staging.admin("POST", "reset-counters").is_null());
    c.arrange();

    const Outcome refused = plinthmark({"portfolios"});
    EXPECT_EQ(refused.exitStatus, 1) << said(refused);
    EXPECT_NE(said(refused).find(movedAway(c.serviceNamed)), std::string::npos) << said(refused);
    EXPECT_EQ(staging.admin("GET", "counters").value("GET /api/v1/portfolios", 0), 0) << "the token went elsewhere";

    // The status falls back as the plug-in does, and says why, never with an exception's text.
    const Outcome status = plinthmark({"status"});
    EXPECT_EQ(status.exitStatus, 0) << said(status);
    EXPECT_NE(status.out.find("Status: " + movedAway(c.serviceNamed)), std::string::npos) << said(status);
    if (c.warning) {
      EXPECT_NE(status.err.find(c.warning), std::string::npos) << said(status);
    }
    EXPECT_EQ(said(status).find("basic_filebuf"), std::string::npos) << said(status);

    // Put back, the token serves its own service as before.
    fs::remove_all(preferences());
    testing_host::writeFile(preferences(), kept);
    const Outcome again = plinthmark({"portfolios", "--json"});
    EXPECT_EQ(again.exitStatus, 0) << said(again);
  }
  expectNoSecretIn(everything_ + testing_host::readFile(home_.path() / "staging" / "sandbox.log"));
}

TEST_F(TokenOrigin, ATokenStoredWithoutItsServiceIsTakenAsTheReadablePreferencesSayAndKeptSo) {
  token_ = sandbox_.personalAccessToken();
  // As an earlier version kept it: the bare token.
  fs::create_directories(secrets().parent_path());
  testing_host::writeFile(secrets(), json{{"personalAccessToken", token_}}.dump());
  ::chmod(secrets().c_str(), 0600);
  const std::string kept = testing_host::readFile(preferences());

  // While the preferences cannot be read, which service it is for cannot be told: nothing is sent,
  // and nothing is stored in its place.
  fs::remove(preferences());
  fs::create_directories(preferences());
  const Outcome refused = plinthmark({"portfolios"});
  EXPECT_EQ(refused.exitStatus, 1) << said(refused);
  EXPECT_NE(said(refused).find("cannot be told while the preferences cannot be read"), std::string::npos)
      << said(refused);
  EXPECT_EQ(json::parse(testing_host::readFile(secrets()))["personalAccessToken"], token_);

  // Readable again, they name the sandbox: the token is its own, and is kept so from now on.
  fs::remove_all(preferences());
  testing_host::writeFile(preferences(), kept);
  const Outcome listed = plinthmark({"portfolios", "--json"});
  EXPECT_EQ(listed.exitStatus, 0) << said(listed);
  const json stored =
      json::parse(json::parse(testing_host::readFile(secrets()))["personalAccessToken"].get<std::string>());
  EXPECT_EQ(stored["origin"], sandbox_.baseURL());
  EXPECT_EQ(stored["token"], token_);

  // So that an address changed by hand afterwards no longer moves it.
  putPreferences(R"({"baseUrl": "http://staging.example.test"})");
  const Outcome moved = plinthmark({"portfolios"});
  EXPECT_EQ(moved.exitStatus, 1);
  EXPECT_NE(said(moved).find(movedAway("https://plinthmark.com")), std::string::npos) << said(moved);
  expectNoSecretIn(everything_);
}

}  // namespace
}  // namespace e2e
