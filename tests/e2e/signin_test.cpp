// Signing in through the browser, with a stand-in browser that follows the redirects as one would.
#include "e2e/sandbox_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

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
  const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(54322);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(other, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(other, 1), 0);

  // Were the sign-in to wait for the browser, this would take the whole three minutes and end timed out.
  const Outcome refused = plinthmark({"connect"});
  ::close(other);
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

}  // namespace
}  // namespace e2e
