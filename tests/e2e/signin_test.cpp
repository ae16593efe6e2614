// Signing in through the browser, with a stand-in browser that follows the redirects as one would.
#include "e2e/sandbox_fixture.h"

#include <sys/stat.h>

namespace e2e {
namespace {

TEST_F(EndToEnd, SignsInThroughTheBrowserAndOut) {
  const fs::path browser = home_.path() / "browser";
  const fs::path opened = home_.path() / "opened-url";
  testing_host::writeFile(
      browser, "#!/bin/sh\nprintf '%s' \"$1\" > '" + opened.string() + "'\nexec curl -fsSL -o /dev/null \"$1\"\n");
  ::chmod(browser.c_str(), 0700);
  env_["BROWSER"] = browser.string();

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

}  // namespace
}  // namespace e2e
