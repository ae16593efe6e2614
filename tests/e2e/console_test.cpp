// plinthmark at a terminal: what the screen shows at the end, what signals leave behind, and where
// the diagnostic log goes.
#include <sys/stat.h>

#include "e2e/sandbox_fixture.h"
#include "e2e/terminal.h"

namespace e2e {
namespace {

constexpr const char* kLandscapes = "pf_9f3c2a71d4e8";

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++found;
  return found;
}

class AtATerminal : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    signInWithToken();
    ASSERT_EQ(plinthmark({"use", kLandscapes}).exitStatus, 0);
  }
  std::vector<std::string> photos(int n) {
    std::vector<std::string> made;
    for (int i = 0; i < n; ++i) made.push_back(makePhoto("Photo " + std::to_string(i) + ".png", 64, 48).string());
    return made;
  }
  bool tmpIsEmpty() { return fs::is_empty(home_.path() / "tmp"); }
};

// Escape sequences a hostile reply might carry: a new window title, a cleared screen.
const std::string kHostileMessage = "Disk \x1b]0;pwned\x07 full \x1b[2J";

TEST_F(AtATerminal, TheScreenKeepsAlertsAndRecordsWholeAndNothingStaleOrRaw) {
  ASSERT_FALSE(sandbox_
                   .admin("POST", "faults",
                          {{"path", "/api/v1/media"},
                           {"count", 2},
                           {"status", 507},
                           {"body", json{{"error", kHostileMessage}, {"code", "disk_full"}}.dump()}})
                   .is_null());
  std::vector<std::string> args = {"-v", "publish", "--jobs", "2"};
  for (const auto& photo : photos(4)) args.push_back(photo);
  // Wide enough that no line wraps, so that each is read back whole.
  TerminalProgram program(testing_host::buildDir() / "plinthmark", args, env_, 24, 250);
  ASSERT_TRUE(program.started());
  const int status = program.wait();
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string screen = program.screen();

  // Nothing from the service reached the terminal raw; it is there, made visible.
  EXPECT_EQ(program.output().find("\x1b]"), std::string::npos);
  EXPECT_EQ(program.output().find("\x1b[2J"), std::string::npos);
  // Two photos failed alike: the alert is said once, and the summary names both.
  EXPECT_EQ(count(screen, "Plinthmark: Publish failed\n\nDisk \\x1b]0;pwned\\x07 full \\x1b[2J [disk_full]\n"), 1u)
      << screen;
  // Every record on a line of its own, as recorded; none of the progress block is left.
  EXPECT_EQ(count(screen, "Plinthmark[info] event=publish_ok"), 2u) << screen;
  EXPECT_EQ(count(screen,
                  "Plinthmark[warn] error=Disk \\u001B]0;pwned\\u0007 full \\u001B[2J [disk_full] "
                  "event=publish_failed"),
            2u)
      << screen;
  for (const char* stale : {"  publishing", "  rendering", "  waiting", "[####", "[...."}) {
    EXPECT_EQ(screen.find(stale), std::string::npos) << stale << " left on the screen:\n" << screen;
  }
  // The results come last, after every alert and record, and then how to send the two again once
  // the service has room.
  const std::string counts = "2 published, 2 failed (0 worth publishing again).\n";
  const auto summary = screen.find(counts);
  ASSERT_NE(summary, std::string::npos) << screen;
  EXPECT_GT(summary, screen.rfind("Plinthmark["));
  EXPECT_EQ(screen.substr(summary + counts.size()).rfind("To publish the rest: plinthmark publish --resume ", 0), 0u)
      << screen;
  EXPECT_EQ(std::count(screen.begin() + static_cast<std::ptrdiff_t>(summary + counts.size()), screen.end(), '\n'), 1)
      << screen;
  EXPECT_EQ(count(screen, ": Disk \\x1b]0;pwned\\x07 full \\x1b[2J [disk_full]\n"), 2u) << screen;

  // --json keeps the service's exact words.
  ASSERT_FALSE(
      sandbox_
          .admin("POST", "faults",
                 {{"path", "/api/v1/media"}, {"status", 507}, {"body", json{{"error", kHostileMessage}}.dump()}})
          .is_null());
  const Outcome asJSON = plinthmark({"publish", "--json", photos(1)[0]});
  EXPECT_EQ(parse(asJSON)["results"][0]["message"], kHostileMessage);
  EXPECT_EQ(asJSON.err.find("\x1b"), std::string::npos);
  EXPECT_TRUE(tmpIsEmpty());
}

TEST_F(AtATerminal, EverySignalLeavesNothingBehind) {
  struct Case {
    const char* what;
    std::function<void(TerminalProgram&)> act;
    int exitStatus;  // -1: killed outright
  } cases[] = {
      {"Ctrl-C", [](TerminalProgram& p) { p.type("\x03"); }, 1},
      {"Ctrl-C twice",
       [](TerminalProgram& p) {
         p.type("\x03");
         ASSERT_TRUE(p.readUntil("Stopping:"));
         p.type("\x03");
       },
       130},
      {"SIGTERM", [](TerminalProgram& p) { ::kill(p.pid(), SIGTERM); }, 143},
      {"SIGHUP", [](TerminalProgram& p) { ::kill(p.pid(), SIGHUP); }, 129},
      {"kill -9", [](TerminalProgram& p) { ::kill(p.pid(), SIGKILL); }, -1},
  };
  const auto files = photos(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The first upload is held long enough for the signal to find it in progress.
    ASSERT_FALSE(
        sandbox_.admin("POST", "faults", {{"path", "/api/v1/media"}, {"delay_ms", 1500}, {"status", 0}}).is_null());
    std::vector<std::string> args = {"publish", "--jobs", "1"};
    args.insert(args.end(), files.begin(), files.end());
    TerminalProgram program(testing_host::buildDir() / "plinthmark", args, env_);
    ASSERT_TRUE(program.readUntil("publishing")) << program.output();
    c.act(program);
    const int status = program.wait();
    if (c.exitStatus < 0) {
      EXPECT_TRUE(WIFSIGNALED(status));
      EXPECT_FALSE(tmpIsEmpty());  // nobody could remove it: the next run does
      ASSERT_EQ(plinthmark({"publish", files[0]}).exitStatus, 0);
    } else {
      EXPECT_TRUE(WIFEXITED(status)) << program.output();
      EXPECT_EQ(WEXITSTATUS(status), c.exitStatus) << program.screen();
    }
    EXPECT_TRUE(tmpIsEmpty()) << c.what;
    if (c.exitStatus == 1) {
      const std::string screen = program.screen();
      EXPECT_NE(screen.find("Stopping: the photos in progress finish, no new ones start (Ctrl-C again quits).\n"),
                std::string::npos)
          << screen;
      EXPECT_NE(screen.find("1 published, 0 failed, 2 not started.\n"), std::string::npos) << screen;
      // As the page says it.
      EXPECT_NE(screen.find(": not started (publishing was stopped)\n"), std::string::npos) << screen;
    }
  }
}

TEST_F(AtATerminal, TheLogIsKeptPrivatelyAndShownOnlyWhenAsked) {
  const std::string photo = photos(1)[0];
  const Outcome quiet = plinthmark({"publish", photo});
  ASSERT_EQ(quiet.exitStatus, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
  const fs::path log = home_.path() / ".local" / "state" / "plinthmark" / "plinthmark.log";
  EXPECT_EQ(count(testing_host::readFile(log), "Plinthmark[info] event=publish_ok"), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(log.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // --verbose prints the very record that was kept, and keeps it too.
  const Outcome verbose = plinthmark({"--verbose", "publish", photo});
  ASSERT_EQ(verbose.exitStatus, 0) << verbose.err;
  ASSERT_EQ(count(verbose.err, "Plinthmark[info] event=publish_ok"), 1u) << verbose.err;
  const auto start = verbose.err.rfind('\n', verbose.err.find("Plinthmark[info] event=publish_ok")) + 1;
  const std::string record = verbose.err.substr(start, verbose.err.find('\n', start) + 1 - start);
  EXPECT_NE(testing_host::readFile(log).find(record), std::string::npos) << record;
}

}  // namespace
}  // namespace e2e
