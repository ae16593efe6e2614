// Signing in through the browser, with a stand-in browser that follows the redirects as one would.
#include "e2e/sandbox_fixture.h"
#include "support/held_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

namespace e2e {
namespace {

// A browser that writes down the address it was asked to open, then follows it as a browser would.
fs::path useRecordingBrowser(const fs::path& home, std::map<std::string, std::string>& env) {
  const fs::path browser = home / "browser";
  const fs::path opened = home / "opened-url";
  testing_host::writeFile(
      browser, "#!/bin/sh\nprintf '%s' \"$1\" > '" + opened.string() + "'\nexec curl -fsSL -o /dev/null \"$1\"\n");
  ::chmod(browser.c_str(), 0700);
  env["BROWSER"] = browser.string();
  return opened;
}

// A browser that shows the sandbox's consent page and presses Allow, as its user would.
fs::path useConsentingBrowser(const fs::path& home, std::map<std::string, std::string>& env) {
  const fs::path browser = home / "browser";
  const fs::path opened = home / "opened-url";
  testing_host::writeFile(
      browser, "#!/bin/sh\nprintf '%s' \"$1\" > '" + opened.string() +
                   "'\n"
                   "page=$(curl -fsS \"$1\") || exit 1\n"
                   "consent=$(printf '%s' \"$page\" | sed -n 's/.*name=\"consent\" value=\"\\([^\"]*\\)\".*/\\1/p')\n"
                   "[ -n \"$consent\" ] || exit 1\n"
                   "exec curl -fsSL -o /dev/null --data-urlencode \"consent=$consent\" "
                   "--data decision=allow \"${1%%/oauth/authorize*}/oauth/authorize/decision\"\n");
  ::chmod(browser.c_str(), 0700);
  env["BROWSER"] = browser.string();
  return opened;
}

TEST_F(EndToEnd, SignsInThroughTheBrowserAndOut) {
  const fs::path opened = useRecordingBrowser(home_.path(), env_);

  const Outcome connected = plinthmark({"connect"});
  ASSERT_EQ(connected.exitStatus, 0) << connected.out << connected.err;
  EXPECT_NE(connected.out.find("Status: Connected"), std::string::npos) << connected.out;
  EXPECT_EQ(testing_host::readFile(opened).rfind(sandbox_.baseURL() + "/oauth/authorize?", 0), 0u);
  EXPECT_EQ(parse(plinthmark({"status", "--json"}))["status"], "Connected");

  // The OAuth token is good for the service.
  const json listed = parse(plinthmark({"portfolios", "--json"}));
  EXPECT_EQ(listed["portfolios"].size(), 4u) << listed;

  const Outcome disconnected = plinthmark({"disconnect", "--json"});
  EXPECT_EQ(disconnected.exitStatus, 0);
  EXPECT_EQ(parse(disconnected)["status"], "Not connected");
  EXPECT_EQ(plinthmark({"portfolios"}).exitStatus, 1);
  expectNoSecretIn(everything_);
  // Nor in the host's or the plug-in's preferences.
  for (const char* file : {"preferences.json", "actions.json"}) {
    expectNoSecretIn(testing_host::readFile(home_.path() / "config" / "plinthmark" / file));
  }
}

TEST_F(EndToEnd, SignInStopsAtOnceWhileAnotherProgramHoldsTheLoopbackPort) {
  const fs::path opened = useRecordingBrowser(home_.path(), env_);
  auto other = testing_support::holdLoopbackPort(54322);
  ASSERT_TRUE(other);

  // Were the sign-in to wait for the browser, this would take the whole three minutes and end timed out.
  const Outcome refused = plinthmark({"connect"});
  other.reset();
  EXPECT_EQ(refused.exitStatus, 1) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("Port 54322 on this computer is in use by another program"), std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("Close that program and connect again."), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(opened));
  EXPECT_EQ(parse(plinthmark({"status", "--json"}))["status"], "Not connected");

  const Outcome connected = plinthmark({"connect"});
  EXPECT_EQ(connected.exitStatus, 0) << connected.out << connected.err;
  EXPECT_TRUE(fs::exists(opened));
  EXPECT_EQ(parse(plinthmark({"status", "--json"}))["status"], "Connected");
}

TEST_F(EndToEnd, ConnectsThroughTheConsentPageOverHttps) {
  fs::create_directories(home_.path() / "consenting");
  Sandbox consenting(home_.path() / "consenting" / "data", env_, {"--strict", "--tls"});
  ASSERT_TRUE(consenting.running());
  env_["SSL_CERT_FILE"] = consenting.authority();
  ASSERT_EQ(plinthmark({"set", "base-url", consenting.baseURL()}).exitStatus, 0);
  const fs::path opened = useConsentingBrowser(home_.path(), env_);

  const Outcome connected = plinthmark({"connect"});
  ASSERT_EQ(connected.exitStatus, 0) << connected.out << connected.err;
  EXPECT_EQ(consenting.baseURL().rfind("https://", 0), 0u);
  EXPECT_EQ(testing_host::readFile(opened).rfind(consenting.baseURL() + "/oauth/authorize?", 0), 0u);
  EXPECT_EQ(parse(plinthmark({"status", "--json"}))["status"], "Connected");
  EXPECT_EQ(parse(plinthmark({"portfolios", "--json"}))["portfolios"].size(), 4u);
  // The page was shown and answered: this was no automatic approval.
  const json counters = consenting.admin("GET", "counters");
  EXPECT_EQ(counters.value("GET /oauth/authorize", 0), 1) << counters;
  EXPECT_EQ(counters.value("POST /oauth/authorize/decision", 0), 1) << counters;
  expectNoSecretIn(everything_);
}

TEST_F(EndToEnd, AnAccessTokenThatExpiresMidBatchIsRefreshedOverHttps) {
  useRecordingBrowser(home_.path(), env_);
  ASSERT_EQ(plinthmark({"connect"}).exitStatus, 0);
  ASSERT_EQ(plinthmark({"use", "pf_9f3c2a71d4e8"}).exitStatus, 0);
  std::vector<std::string> args{"publish", "--json", "--jobs", "2"};
  for (int i = 0; i < 4; ++i) args.push_back(makePhoto("photo" + std::to_string(i) + ".png", 320 + i, 240).string());
  ASSERT_FALSE(sandbox_.admin("POST", "reset-counters").is_null());
  // The first upload finds its access token expired for good; the rest of the batch goes on.
  ASSERT_FALSE(
      sandbox_.admin("POST", "faults", {{"path", "/api/v1/media"}, {"count", 1}, {"expire_access_token", true}})
          .is_null());

  const Outcome published = plinthmark(args);
  ASSERT_EQ(published.exitStatus, 0) << published.out << published.err;
  const json document = parse(published);
  EXPECT_EQ(document["published"], 4);
  EXPECT_EQ(document["retried"], 0) << "a refresh is no retry of the photo";
  EXPECT_EQ(sandbox_.media().size(), 4u);
  const json counters = sandbox_.admin("GET", "counters");
  // One refresh, whether one job or both met the expired token; each of those sent its photo again.
  EXPECT_EQ(counters.value("POST /api/oauth/token", 0), 1) << counters;
  EXPECT_GE(counters.value("POST /api/v1/media", 0), 5) << counters;
  EXPECT_LE(counters.value("POST /api/v1/media", 0), 6) << counters;
  expectNoSecretIn(everything_);
}

// A program started in the background, its output kept in files until it ends.
class Running {
 public:
  Running(const fs::path& folder, const std::vector<std::string>& args, const std::map<std::string, std::string>& env)
      : out_(folder / "out"), err_(folder / "err") {
    fs::create_directories(folder);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&files, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_ = testing_host::spawnProgram(testing_host::buildDir() / "plinthmark", args, env, files);
    posix_spawn_file_actions_destroy(&files);
  }
  ~Running() { finish(); }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  Outcome finish() {
    if (pid_ > 0) {
      const int status = testing_host::waitForExit(pid_);
      pid_ = 0;
      outcome_.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      outcome_.out = testing_host::readFile(out_);
      outcome_.err = testing_host::readFile(err_);
    }
    return outcome_;
  }

 private:
  fs::path out_, err_;
  pid_t pid_ = 0;
  Outcome outcome_;
};

// Two programs of one user meet an access token that has run out while the first one's refresh is
// still on its way (held up by the service): one refresh for both, and the session survives. A second
// refresh would spend the refresh token the first one already spent, which the service takes for a
// stolen token: it revokes the whole session.
TEST_F(EndToEnd, TwoProgramsThatMeetAnExpiredTokenTogetherRefreshItOnce) {
  useRecordingBrowser(home_.path(), env_);
  const fs::path preferences = home_.path() / "config" / "plinthmark" / "preferences.json";
  struct Case {
    const char* name;
    // How the access token runs out: by its time as this computer keeps it, or by the service's word.
    bool refusedByTheService;
  };
  for (const Case& each : {Case{"expired here", false}, Case{"refused by the service", true}}) {
    SCOPED_TRACE(each.name);
    ASSERT_EQ(plinthmark({"connect"}).exitStatus, 0);
    if (each.refusedByTheService) {
      ASSERT_FALSE(sandbox_.admin("POST", "faults",
                                  {{"path", "/api/v1/portfolios"}, {"count", 1}, {"expire_access_token", true}})
                       .is_null());
    } else {
      json stored = json::parse(testing_host::readFile(preferences));
      stored["oauthExpiresAt"] = 0;
      testing_host::writeFile(preferences.string() + ".new", stored.dump());
      fs::rename(preferences.string() + ".new", preferences);
    }
    ASSERT_FALSE(sandbox_.admin("POST", "reset-counters").is_null());
    ASSERT_FALSE(
        sandbox_.admin("POST", "faults", {{"path", "/api/oauth/token"}, {"count", 2}, {"delay_ms", 2000}}).is_null());

    Running first(home_.path() / "first", {"portfolios", "--json"}, env_);
    // The second starts once the first one's refresh has reached the service.
    while (sandbox_.admin("GET", "counters").value("POST /api/oauth/token", 0) < 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Running second(home_.path() / "second", {"portfolios", "--json"}, env_);
    const Outcome one = first.finish();
    const Outcome two = second.finish();
    everything_ += one.out + one.err + two.out + two.err;

    EXPECT_EQ(one.exitStatus, 0) << one.out << one.err;
    EXPECT_EQ(two.exitStatus, 0) << two.out << two.err;
    EXPECT_EQ(sandbox_.admin("GET", "counters").value("POST /api/oauth/token", 0), 1);
    EXPECT_EQ(parse(plinthmark({"status", "--json"}))["status"], "Connected");
    EXPECT_EQ(parse(plinthmark({"portfolios", "--json"}))["portfolios"].size(), 4u);
    sandbox_.admin("DELETE", "faults");
  }
  expectNoSecretIn(everything_);
}

}  // namespace
}  // namespace e2e
