// The built program, run as a user runs it: exit statuses, messages and JSON documents.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <nlohmann/json.hpp>

#include "host/run_program.h"
#include "support/camera_fixtures.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_host::Outcome;
using testing_host::ScratchDir;

// Each test gets its own scratch home and an environment built from it, so the settings, tokens
// and locks that one test's runs write never reach another test, while the runs within one test
// share them.
class ProgramTest : public ::testing::Test {
 protected:
  // home_ is declared before env_, so it is constructed first and its path already exists when
  // isolatedEnvironment reads it here.
  ProgramTest() : env_(testing_host::isolatedEnvironment(home_.path())) {}

  // Runs the built plinthmark from the build folder with the given arguments, this fixture's
  // environment and optional standard input. It returns the Outcome that the tests read: exit
  // status, signal, stdout and stderr.
  Outcome run(std::vector<std::string> args, const std::string& input = "") {
    return testing_host::runProgram(testing_host::buildDir() / "plinthmark", args, env_, input);
  }
  // Holds stdout to being exactly one JSON document. A parse failure is recorded as a test
  // failure, and the test goes on with the discarded value.
  static json parse(const Outcome& run) {
    // With no callback and exceptions off, bad input yields a discarded value instead of a throw.
    const auto document = json::parse(run.out, nullptr, false);
    EXPECT_FALSE(document.is_discarded()) << "not one JSON document: " << run.out;
    return document;
  }

  // The home directory every run of this test is given; tests look inside it for files the program
  // wrote.
  ScratchDir home_;
  std::map<std::string, std::string> env_;
};

// Each malformed invocation must exit with status 2 and explain itself on stderr; only --help,
// checked last, succeeds.
TEST_F(ProgramTest, UsageErrorsExitWithTwo) {
  // The cases are a missing command or argument, an unknown command or option, out-of-range or
  // non-numeric numbers (--jobs 0, --jobs many, --retries -1, --linger -5), and --resume combined
  // with a photo, --as-is or --portfolio.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"publish"},
      {"publish", "--jobs", "0", "a.jpg"},
      {"publish", "--jobs", "many", "a.jpg"},
      {"use"},
      {"set"},
      {"set", "base-url"},
      {"status", "--no-such-option"},
      {"publish", "--retries", "-1", "a.jpg"},
      {"publish", "--resume", "a.jpg"},
      {"publish", "--resume", "--as-is"},
      {"publish", "--resume", "--portfolio", "pf_9f3c2a71d4e8"},
      {"publish", "--resume", "20261213-033012-a1b2", "a.jpg"},
      {"ui", "--jobs", "0"},
      {"ui", "--linger", "-5"},
      {"ui", "no-such-photo.jpg"},  // said before a server starts or a browser opens
  };
  // Each case runs in the same scratch home, so a case that wrongly stored something could affect
  // later ones.
  for (const auto& args : cases) {
    const Outcome r = run(args);
    // PrintToString puts the failing argument list into the message, so a failure names its case.
    EXPECT_EQ(r.exitStatus, 2) << testing::PrintToString(args) << "\n" << r.err;
    EXPECT_FALSE(r.err.empty()) << testing::PrintToString(args);
  }
  // Help goes to stdout with status 0, and it must mention the publish command and the --verbose
  // option.
  const Outcome help = run({"--help"});
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_NE(help.out.find("publish"), std::string::npos);
  EXPECT_NE(help.out.find("--verbose"), std::string::npos);
}

TEST_F(ProgramTest, UsageErrorsSayWhatIsWrongAndWithJSONSayItAsJSON) {
  const Outcome unknown = run({"bogus"});
  EXPECT_EQ(unknown.exitStatus, 2);
  EXPECT_EQ(unknown.err.rfind("plinthmark: unknown command 'bogus'; the commands are status, connect, ", 0), 0u)
      << unknown.err;
  EXPECT_NE(unknown.err.find(" publish"), std::string::npos) << unknown.err;
  // The same mistakes with --json: one document on stdout, status 2, nothing else.
  const std::vector<std::vector<std::string>> cases = {{"--json", "bogus"},
                                                       {"--json", "publish"},
                                                       {"--json", "publish", "--jobs", "0", "a.jpg"},
                                                       {"--json", "use"},
                                                       {"--json", "set", "token", "plmk_pat_x"}};
  // With --json, a usage error becomes a document with a string "error" field on stdout, still
  // with status 2.
  for (const auto& args : cases) {
    const Outcome r = run(args);
    EXPECT_EQ(r.exitStatus, 2) << testing::PrintToString(args);
    EXPECT_TRUE(parse(r)["error"].is_string()) << testing::PrintToString(args) << r.out;
    // stderr must be exactly empty, so a script reading JSON never gets a second, free-form
    // message.
    EXPECT_EQ(r.err, "") << testing::PrintToString(args);
  }
  // Every command's help names the options that go before it.
  for (const char* command : {"status", "publish", "use", "portfolios", "connect"}) {
    // Each command's own --help exits 0 and must mention the global options --json, --plugin and
    // --verbose.
    const Outcome help = run({command, "--help"});
    EXPECT_EQ(help.exitStatus, 0);
    for (const char* option : {"--json", "--plugin", "--verbose"}) {
      EXPECT_NE(help.out.find(option), std::string::npos) << command << " --help lacks " << option;
    }
  }
  // Only publish's help is held to this phrase.
  EXPECT_NE(run({"publish", "--help"}).out.find("the cores this process may use"), std::string::npos);
}

// Both programs say which build they are, however asked, with the version the build worked out.
TEST_F(ProgramTest, BothProgramsPrintTheBuildsVersionHoweverAsked) {
  // operator>> reads only the first whitespace-separated word, so a trailing newline in
  // version.txt is not part of the version.
  std::string version;
  std::ifstream(testing_host::buildDir() / "version" / "version.txt") >> version;
  // Stops here if no version was read, so the checks below never compare against an empty version.
  ASSERT_FALSE(version.empty());
  // Both binaries must accept all three spellings: --version, -V and the version command.
  for (const char* program : {"plinthmark", "plinthmark-sandbox"}) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"--version"}, {"-V"}, {"version"}}) {
      const Outcome r = testing_host::runProgram(testing_host::buildDir() / program, args, env_);
      EXPECT_EQ(r.exitStatus, 0) << program << " " << args[0] << "\n" << r.err;
      // The whole of stdout must be exactly the program name, a space, the version and one
      // newline.
      EXPECT_EQ(r.out, std::string(program) + " " + version + "\n") << program << " " << args[0];
    }
  }
  // The JSON form reports the same string under "version".
  EXPECT_EQ(parse(run({"--json", "version"}))["version"], version);
}

// The sandbox program follows the same convention: status 2 and a message on stderr for each bad
// invocation, status 0 for serve --help.
TEST_F(ProgramTest, TheSandboxsUsageErrorsExitWithTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"bogus"}, {"serve", "--port", "x"}, {"serve", "--no-such-option"}, {"token"}, {"serve", "--tls-cert", "c.pem"}};
  for (const auto& args : cases) {
    const Outcome r = testing_host::runProgram(testing_host::buildDir() / "plinthmark-sandbox", args, env_);
    EXPECT_EQ(r.exitStatus, 2) << testing::PrintToString(args) << "\n" << r.err;
    EXPECT_FALSE(r.err.empty()) << testing::PrintToString(args);
  }
  // Run directly, not through run(), because run() always starts plinthmark.
  EXPECT_EQ(testing_host::runProgram(testing_host::buildDir() / "plinthmark-sandbox", {"serve", "--help"}, env_).exitStatus, 0);
}

// Started from a menu, a page whose browser cannot be started is seen by nobody: the program says so
// and ends after its linger time, rather than serve until a Ctrl-C nobody can press.
TEST_F(ProgramTest, APageWhoseBrowserCannotBeStartedEndsAfterItsLingerTime) {
  // This folder later becomes the entire PATH, so no launcher installed on the system can be
  // found.
  const fs::path tools = home_.path() / "tools";  // no xdg-open here
  fs::create_directories(tools);
  // A launcher that exists and runs but exits with status 3, as opposed to one that cannot be
  // found at all.
  testing_host::writeFile(tools / "failing-browser", "#!/bin/sh\nexit 3\n");
  // owner_all gives the owner read, write and execute, which makes the script runnable.
  fs::permissions(tools / "failing-browser", fs::perms::owner_all);
  // The first case points BROWSER at a path that does not exist; the second points it at the
  // failing script.
  const struct Case {
    const char* name;
    std::string browser;
  } cases[] = {{"nothing to start", (tools / "none").string()}, {"a launcher that fails", (tools / "failing-browser").string()}};
  // Each case copies the fixture environment, so the PATH and BROWSER set here stay within that
  // case.
  for (const auto& c : cases) {
    auto env = env_;
    env["PATH"] = tools.string();
    env["BROWSER"] = c.browser;
    // --linger 0 makes the program end at once after failing to show the page, instead of waiting.
    const Outcome r = testing_host::runProgram(testing_host::buildDir() / "plinthmark", {"ui", "--linger", "0"}, env);
    // Both kinds of failure must give status 1 and the same message.
    EXPECT_EQ(r.exitStatus, 1) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find("no browser could be started to show the page"), std::string::npos) << c.name << "\n" << r.err;
  }
}

// A page that holds its place but does not answer (stopped, or wedged) is what a second run without
// folders to watch reports: not a refusal of a watch nobody asked for.
TEST_F(ProgramTest, ASecondRunFindingAPageThatDoesNotAnswerSaysSo) {
  // The same failing launcher as above, but PATH is left as the fixture set it.
  const fs::path tools = home_.path() / "tools";
  fs::create_directories(tools);
  testing_host::writeFile(tools / "failing-browser", "#!/bin/sh\nexit 3\n");
  fs::permissions(tools / "failing-browser", fs::perms::owner_all);
  auto env = env_;
  // BROWSER goes into a copy of the environment; env_ itself is unchanged.
  env["BROWSER"] = (tools / "failing-browser").string();
  // A first page, seen by nobody, leaves behind the lock through which pages find one another.
  ASSERT_EQ(testing_host::runProgram(testing_host::buildDir() / "plinthmark", {"ui", "--linger", "0"}, env).exitStatus, 1);
  // Stays empty unless the search below finds a file whose name starts with "ui-" and ends in
  // ".lock"; if several match, the last one visited is kept.
  std::optional<fs::path> lockFile;
  // The lock is found by name under .local/state at any depth, not at a fixed path.
  for (const auto& entry : fs::recursive_directory_iterator(home_.path() / ".local" / "state")) {
    if (entry.path().filename().string().starts_with("ui-") && entry.path().extension() == ".lock") lockFile = entry.path();
  }
  // Without the lock, the second half of the test cannot simulate a page that holds its place.
  ASSERT_TRUE(lockFile) << "no lock of a page under " << (home_.path() / ".local" / "state");

  // Held here, as by a page whose program no longer answers.
  const int held = ::open(lockFile->c_str(), O_RDWR | O_CLOEXEC);
  // The first run must have left the lock file behind for the test to open.
  ASSERT_GE(held, 0);
  // An exclusive, non-blocking flock fails if another process holds it, so success shows the first
  // run released the lock. From now on the test holds it, as a page would that still runs but
  // never answers.
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  // A second run with no folders to watch and no browser, started while the test holds the lock.
  const Outcome r =
      testing_host::runProgram(testing_host::buildDir() / "plinthmark", {"ui", "--no-browser", "--linger", "0"}, env);
  ::close(held);
  // It must fail with status 1 and report a page that does not answer, not a refusal to take on
  // folders to watch.
  EXPECT_EQ(r.exitStatus, 1) << r.err;
  EXPECT_NE(r.err.find("Another plinthmark ui is running but does not answer"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("cannot take on folders to watch"), std::string::npos) << r.err;
}

// set token reads the token from standard input. A line break inside it, an escape sequence or a
// tab makes the program refuse the whole input with status 2.
TEST_F(ProgramTest, ATokenWithALineBreakOrAControlCharacterInsideIsRefused) {
  // The loop variable is a std::string, so each literal, including its embedded newline or escape
  // byte, becomes a full string.
  for (const std::string input : {"plmk_pat_first\nplmk_pat_second\n", "plmk_pat_a\x1b[2Jb\n", "plmk_pat\ta\n"}) {
    const Outcome r = run({"set", "token"}, input);
    EXPECT_EQ(r.exitStatus, 2) << testing::PrintToString(input);
    EXPECT_NE(r.err.find("control character; nothing was stored"), std::string::npos) << r.err;
    // The refusal must not repeat any part of the input, so the token prefix must not appear
    // anywhere on stderr.
    EXPECT_EQ(r.err.find("plmk_pat"), std::string::npos) << r.err;
  }
  // None of the refused inputs left a token stored.
  EXPECT_FALSE(parse(run({"status", "--json"}))["token_stored"].get<bool>());
  // A line break at the end is how a line is typed, not part of the token.
  EXPECT_EQ(run({"set", "token"}, "plmk_pat_fine\r\n").exitStatus, 0);
  // Only the final line break was dropped; "\r\n" counts as one line ending.
  EXPECT_TRUE(parse(run({"status", "--json"}))["token_stored"].get<bool>());
}

// Surrounding white space, including non-ASCII spaces, is trimmed before the token is stored.
TEST_F(ProgramTest, ATokenPastedWithWhiteSpaceAroundItIsStoredTrimmed) {
  // The tab that a copy from a table brings along, a no-break space, an ideographic one.
  for (const std::string input : {"  plmk_pat_fine \t", "\tplmk_pat_fine\r\n", "\u00a0plmk_pat_fine\u3000\n"}) {
    ASSERT_EQ(run({"set", "token"}, "").exitStatus, 0);
    const Outcome r = run({"set", "token", "--json"}, input);
    EXPECT_EQ(r.exitStatus, 0) << testing::PrintToString(input) << r.err;
    EXPECT_TRUE(parse(r)["token_stored"].get<bool>()) << r.out;
  }
  // Stored bare: the plug-in keeps it in a private file here, there being no keyring.
  std::string kept;
  // Reads every regular file under the home and keeps the text of those that contain the token,
  // wherever the plug-in put them.
  for (const auto& entry : fs::recursive_directory_iterator(home_.path())) {
    if (!entry.is_regular_file()) continue;
    const std::string text = testing_host::readFile(entry.path());
    if (text.find("plmk_pat_fine") != std::string::npos) kept += text;
  }
  // The token must be stored somewhere under the home in plain form.
  EXPECT_NE(kept.find("plmk_pat_fine"), std::string::npos);
  // None of the files holding the token may keep a space or tab next to it; the ideographic space
  // must not appear in them at all.
  for (const char* padded : {" plmk_pat_fine", "plmk_pat_fine ", "\tplmk_pat_fine", "plmk_pat_fine\t", "\u3000"}) {
    EXPECT_EQ(kept.find(padded), std::string::npos) << kept;
  }
}

// A token given as an argument is refused with status 2, and the message points to standard input
// instead.
TEST_F(ProgramTest, ATokenOnTheCommandLineIsRefusedWithoutEchoingIt) {
  const Outcome r = run({"set", "token", "plmk_pat_onthecommandline"});
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_NE(r.err.find("standard input"), std::string::npos) << r.err;
  // The token must not appear on stdout or stderr, so it is not echoed back on screen.
  EXPECT_EQ((r.out + r.err).find("plmk_pat_onthecommandline"), std::string::npos);
  // Nothing was stored either.
  EXPECT_FALSE(parse(run({"status", "--json"}))["token_stored"].get<bool>());
}

// Four bundles the loader must reject, each with its own message and status 1, and none may crash
// the process.
TEST_F(ProgramTest, AMissingOrBrokenBundleIsAClearErrorNotACrash) {
  const fs::path broken = home_.path() / "Broken.plugin";
  fs::create_directories(broken);
  // Split into two literals because "E" is a hex digit: "\x7fELF" in one literal would read \x7fE
  // as one out-of-range escape.
  testing_host::writeFile(broken / "Broken.so",
                          "\x7f"
                          "ELF but not really a library");
  // A real shared library that is no plug-in: it loads, but has no factory.
  const fs::path foreign = home_.path() / "Foreign.plugin";
  fs::create_directories(foreign);
  // libhostsdk.so loads as a shared library, but the loader must report that it lacks the factory
  // symbol.
  fs::copy_file(testing_host::buildDir() / "libhostsdk.so", foreign / "Foreign.so");
  const fs::path empty = home_.path() / "Empty.plugin";
  // An existing bundle folder with no library inside it.
  fs::create_directories(empty);

  struct Case {
    fs::path bundle;
    const char* says;
  } cases[] = {
      {home_.path() / "Nowhere.plugin", "No plug-in bundle at"},
      {empty, "is not a plug-in bundle"},
      {broken, "could not be loaded"},
      {foreign, "does not export COCreatePrincipalObject"},
  };
  // Each bundle is tried once as text, with --plugin before the command, and once as JSON, with
  // --plugin after it.
  for (const auto& c : cases) {
    const Outcome text = run({"--plugin", c.bundle.string(), "status"});
    // A signal of 0 means the process ended on its own, not by a crash.
    EXPECT_EQ(text.signal, 0) << c.bundle;
    EXPECT_EQ(text.exitStatus, 1) << c.bundle;
    EXPECT_NE(text.err.find(c.says), std::string::npos) << text.err;
    // Text errors start with the program's own "plinthmark: " prefix.
    EXPECT_EQ(text.err.rfind("plinthmark: ", 0), 0u) << text.err;

    const Outcome asJSON = run({"status", "--json", "--plugin", c.bundle.string()});
    EXPECT_EQ(asJSON.exitStatus, 1);
    // value("error", "") returns an empty string when the field is missing, so the find fails
    // cleanly instead of throwing.
    EXPECT_NE(parse(asJSON).value("error", "").find(c.says), std::string::npos) << asJSON.out;
  }
}

// The token's middle part is what the output must never contain.
TEST_F(ProgramTest, StatusSaysWhetherATokenIsStoredButNeverShowsIt) {
  const std::string token = "plmk_pat_0123456789abcdefSECRET";
  // A fresh home: not connected, no token, a base URL string and a null portfolio.
  const json fresh = parse(run({"status", "--json"}));
  EXPECT_EQ(fresh["status"], "Not connected");
  EXPECT_FALSE(fresh["token_stored"].get<bool>());
  EXPECT_TRUE(fresh["base_url"].is_string());
  EXPECT_TRUE(fresh["portfolio_id"].is_null());

  const Outcome set = run({"set", "token", "--json"}, token + "\n");
  ASSERT_EQ(set.exitStatus, 0) << set.err;
  EXPECT_TRUE(parse(set)["token_stored"].get<bool>());

  const Outcome text = run({"status"});
  const Outcome asJSON = run({"--json", "status"});
  EXPECT_EQ(text.exitStatus, 0);
  EXPECT_NE(text.out.find("Using personal access token"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Personal access token: stored"), std::string::npos) << text.out;
  EXPECT_TRUE(parse(asJSON)["token_stored"].get<bool>());
  // None of the three runs that follow storing the token may print its middle part on either
  // stream.
  for (const Outcome& r : {set, text, asJSON}) {
    EXPECT_EQ((r.out + r.err).find("0123456789abcdef"), std::string::npos) << r.out << r.err;
  }

  // Empty standard input removes the token, and the program says "removed" on stdout.
  const Outcome removed = run({"set", "token"}, "");
  EXPECT_EQ(removed.exitStatus, 0);
  EXPECT_NE(removed.out.find("removed"), std::string::npos);
  EXPECT_FALSE(parse(run({"status", "--json"}))["token_stored"].get<bool>());
}

TEST_F(ProgramTest, SetBaseURLShowsTheAddressThePluginKept) {
  // The spaces around the address are dropped. The kept value only has to start with the typed
  // one, because the plug-in decides its final form.
  const Outcome set = run({"set", "base-url", "  http://127.0.0.1:9/  ", "--json"});
  ASSERT_EQ(set.exitStatus, 0) << set.err;
  EXPECT_EQ(parse(set)["base_url"].get<std::string>().rfind("http://127.0.0.1:9", 0), 0u) << set.out;
  // status reports exactly the value that set returned.
  EXPECT_EQ(parse(run({"status", "--json"}))["base_url"], parse(set)["base_url"]);
}

// A known value is stored first, so each refusal can be shown to leave it unchanged.
TEST_F(ProgramTest, SetBaseURLRefusesAnAddressThePluginWouldNotUseAndKeepsTheOldOne) {
  ASSERT_EQ(run({"set", "base-url", "http://127.0.0.1:9"}).exitStatus, 0);
  // The refused entries are a LAN address over http, a URL with no scheme, another scheme, a
  // query, a fragment and text that is no URL at all.
  const std::vector<std::string> refused = {
      "http://192.168.1.10:8080",    "localhost:8080", "ftp://plinthmark.com", "https://plinthmark.com/?a=1",
      "https://plinthmark.com/#top", "not a url",
  };
  // Each refusal gives status 2, quotes the entry, lists what is accepted, writes nothing to
  // stdout and keeps the stored URL.
  for (const auto& entry : refused) {
    const Outcome r = run({"set", "base-url", entry});
    EXPECT_EQ(r.exitStatus, 2) << entry << "\n" << r.err;
    EXPECT_NE(r.err.find(entry), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Accepted:"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_EQ(parse(run({"status", "--json"}))["base_url"], "http://127.0.0.1:9") << entry;
  }
  // In JSON form the refusal of an http address outside loopback says "unencrypted".
  const Outcome asJSON = run({"set", "base-url", "http://10.0.0.1", "--json"});
  EXPECT_EQ(asJSON.exitStatus, 2);
  EXPECT_NE(parse(asJSON)["error"].get<std::string>().find("unencrypted"), std::string::npos) << asJSON.out;

  // A blank entry restores the default on purpose.
  const Outcome blank = run({"set", "base-url", "  "});
  // Blank input is not refused: it restores the default URL.
  EXPECT_EQ(blank.exitStatus, 0) << blank.err;
  EXPECT_EQ(parse(run({"status", "--json"}))["base_url"], "https://plinthmark.com");
}

// One table for every way a base URL arrives: typed on the command line, typed on the page
// (tests/ui/settings.test.mjs) or written into the preferences file by hand.
TEST_F(ProgramTest, EveryBaseURLMeetsOneRuleOnTheCommandLineAndInAHandEditedFile) {
  // The table lives in the source tree, not the build folder, and is shared with the page's
  // settings test.
  const json table =
      json::parse(testing_host::readFile(fs::path(PLINTHMARK_SOURCE_DIR) / "tests/fixtures/base_urls.json"));
  // The same preferences file that the program reads, so writing it here acts as an edit by hand.
  const fs::path preferences = home_.path() / "config" / "plinthmark" / "preferences.json";
  for (const auto& row : table["entries"]) {
    const std::string entry = row["entry"];
    const bool accepted = row["accepted"];
    // Each row starts from the same known URL, so an accepted entry shows up as a change and a
    // refused one as no change.
    ASSERT_EQ(run({"set", "base-url", "http://127.0.0.1:9"}).exitStatus, 0);
    const Outcome typed = run({"set", "base-url", entry, "--json"});
    const json now = parse(run({"status", "--json"}));
    if (accepted) {
      EXPECT_EQ(typed.exitStatus, 0) << entry << "\n" << typed.out;
      EXPECT_NE(now["base_url"], "http://127.0.0.1:9") << entry;
    } else {
      EXPECT_EQ(typed.exitStatus, 2) << entry;
      // A refused entry's error must contain the row's "says" text.
      EXPECT_NE(parse(typed)["error"].get<std::string>().find(row["says"].get<std::string>()), std::string::npos)
          << entry << "\n"
          << typed.out;
      EXPECT_EQ(now["base_url"], "http://127.0.0.1:9") << entry;
    }

    // trunc replaces the whole file with a document holding only baseUrl, overwriting what set
    // base-url stored.
    std::ofstream(preferences, std::ios::trunc) << json{{"baseUrl", entry}}.dump();
    const json edited = parse(run({"status", "--json"}));
    // A warning appears in status exactly when the row is not accepted, so the command line and
    // the file follow one rule.
    EXPECT_EQ(edited.contains("base_url_warning"), !accepted) << entry << "\n" << edited;
  }
}

// An unusable URL in the file does not fail status. It exits 0, warns on stderr naming the stored
// URL, and uses the default.
TEST_F(ProgramTest, StatusWarnsWhenTheStoredBaseURLIsNotUsed) {
  fs::create_directories(home_.path() / "config" / "plinthmark");
  std::ofstream(home_.path() / "config" / "plinthmark" / "preferences.json")
      << R"({"baseUrl": "http://192.168.1.10:8080"})";
  const Outcome text = run({"status"});
  EXPECT_EQ(text.exitStatus, 0) << text.err;
  EXPECT_NE(text.err.find("http://192.168.1.10:8080"), std::string::npos) << text.err;
  EXPECT_NE(text.err.find("Using https://plinthmark.com"), std::string::npos) << text.err;
  const json document = parse(run({"status", "--json"}));
  EXPECT_EQ(document["base_url"], "https://plinthmark.com");
  EXPECT_TRUE(document["base_url_warning"].is_string());

  // Storing an accepted URL through set replaces the bad one, so the warning disappears.
  ASSERT_EQ(run({"set", "base-url", "http://127.0.0.1:9"}).exitStatus, 0);
  const Outcome fixed = run({"status"});
  EXPECT_EQ(fixed.err.find("not used"), std::string::npos) << fixed.err;
}

TEST_F(ProgramTest, WithoutACredentialPortfoliosAndPublishFailWithThePluginsWords) {
  // The plug-in's message, passed through unchanged.
  const std::string noCredential = "Connect to Plinthmark or enter a personal access token in Plugin Manager.";
  const Outcome list = run({"portfolios", "--json"});
  EXPECT_EQ(list.exitStatus, 1);
  EXPECT_EQ(parse(list)["error"], noCredential);

  // The host's hint, added after the plug-in's words, names the commands to run.
  const std::string hint =
      "Sign in with: plinthmark connect, or give a personal access token with: plinthmark set token";
  EXPECT_EQ(parse(list)["hint"], hint);

  // The plug-in's words stand as they are; the host adds what to run.
  const Outcome text = run({"portfolios"});
  EXPECT_EQ(text.exitStatus, 1);
  // The exact layout: the prefix and the plug-in's words on one line, the hint on the next, and
  // nothing else.
  EXPECT_EQ(text.err, "plinthmark: " + noCredential + "\n" + hint + "\n");

  const Outcome publish = run({"publish", "--portfolio", "p1", "--json", "photo.jpg"});
  EXPECT_EQ(publish.exitStatus, 1);
  EXPECT_EQ(parse(publish)["error"], noCredential);
  EXPECT_EQ(parse(publish)["hint"], hint);
  EXPECT_EQ(run({"publish", "--portfolio", "p1", "photo.jpg"}).err, "plinthmark: " + noCredential + "\n" + hint + "\n");

  // With no portfolio chosen, and no credential stored either, the missing portfolio is what gets
  // reported.
  const Outcome noPortfolio = run({"publish", "photo.jpg"});
  EXPECT_EQ(noPortfolio.exitStatus, 1);
  EXPECT_EQ(noPortfolio.err,
            "plinthmark: Choose a portfolio before publishing.\n"
            "Choose one with: plinthmark use ID (plinthmark portfolios lists them).\n");
  EXPECT_EQ(parse(run({"publish", "--json", "photo.jpg"}))["hint"],
            "Choose one with: plinthmark use ID (plinthmark portfolios lists them).");
}

// Running status must not create actions.json or a .config folder in the home.
TEST_F(ProgramTest, KeepsItsActionSettingsInItsOwnPreferencesFolder) {
  // Nothing is written by just looking; the folder belongs to this program's domain.
  run({"status"});
  EXPECT_FALSE(fs::exists(home_.path() / "config" / "plinthmark" / "actions.json"));
  EXPECT_FALSE(fs::exists(home_.path() / ".config"));
}

// The renderer and the hundred libraries under it are loaded by what renders, and only then.
TEST_F(ProgramTest, WhatACommandDoesNotUseItDoesNotLoad) {
  auto traced = env_;
  // LD_DEBUG=files makes the glibc dynamic loader trace each library it opens to stderr, and that
  // trace is what the checks below search.
  traced["LD_DEBUG"] = "files";
  const Outcome status = testing_host::runProgram(testing_host::buildDir() / "plinthmark", {"status"}, traced);
  EXPECT_EQ(status.exitStatus, 0) << status.err;
  // Checks that the trace is present, so the missing names below are not missing just because
  // there is no trace.
  EXPECT_NE(status.err.find("libhostsdk"), std::string::npos) << "the trace is there";
  EXPECT_EQ(status.err.find("libplinthmark_render"), std::string::npos);
  EXPECT_EQ(status.err.find("libvips"), std::string::npos);
  EXPECT_EQ(status.err.find("httplib"), std::string::npos);
  EXPECT_EQ(status.err.find("libsqlite3"), std::string::npos) << "only batches keep a journal";

  // A copy of the program with a wrong renderer beside it (another library under its name) still
  // runs what renders nothing, and says what is wrong when asked to render.
  const fs::path copy = home_.path() / "installed";
  // A copy of the program with its SDK and plug-in, taken out of the build folder.
  fs::create_directories(copy);
  for (const char* part : {"plinthmark", "libhostsdk.so", "Plinthmark.plugin"}) {
    fs::copy(testing_host::buildDir() / part, copy / part, fs::copy_options::recursive);
  }
  // A library that is not the renderer, under the renderer's file name.
  fs::copy(testing_host::buildDir() / "libhostsdk.so", copy / "libplinthmark_render.so");
  const fs::path photo = home_.path() / "photo.png";
  testing_host::writeFile(photo, "not even a PNG");
  // Commands that render nothing still succeed with the wrong renderer beside them.
  EXPECT_EQ(testing_host::runProgram(copy / "plinthmark", {"status"}, env_).exitStatus, 0);
  EXPECT_EQ(testing_host::runProgram(copy / "plinthmark", {"set", "token"}, env_, "plmk_pat_test\n").exitStatus, 0);
  EXPECT_EQ(testing_host::runProgram(copy / "plinthmark", {"set", "base-url", "http://127.0.0.1:9"}, env_).exitStatus,
            0);
  // Publishing a PNG needs the renderer. It fails with status 1, no signal, and a message naming
  // the library file.
  const Outcome publish =
      testing_host::runProgram(copy / "plinthmark", {"publish", "--portfolio", "pf_1", photo.string()}, env_);
  EXPECT_EQ(publish.exitStatus, 1) << publish.err;
  EXPECT_EQ(publish.signal, 0);
  EXPECT_NE(publish.err.find("The renderer could not be loaded"), std::string::npos) << publish.err;
  EXPECT_NE(publish.err.find("libplinthmark_render.so"), std::string::npos) << publish.err;
  // Handing JPEGs over as they are renders nothing, so needs no renderer to tell a JPEG (the
  // service at port 9 refuses the connection: the photo fails for that, not for the renderer).
  const fs::path jpeg = home_.path() / "photo.jpg";
  // The length 28 is given explicitly because the bytes contain zeros, which would end a C string
  // early.
  testing_host::writeFile(jpeg, std::string("\xFF\xD8\xFF\xC0\x00\x0B\x08\x00\x01\x00\x01\x01\x01\x11\x00"
                                            "\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00\x00\xFF\xD9",
                                            28));
  // --retries 0 makes the refused connection fail the photo at once.
  const Outcome asIs = testing_host::runProgram(
      copy / "plinthmark", {"publish", "--as-is", "--retries", "0", "--portfolio", "pf_1", jpeg.string()}, env_);
  // The failure must come from the service, not from the renderer or from reading the file as a
  // JPEG.
  EXPECT_EQ(asIs.err.find("renderer"), std::string::npos) << asIs.err;
  EXPECT_EQ(asIs.err.find("Not a JPEG"), std::string::npos) << asIs.err;

  // The page runs as plinthmark-ui from beside the program; without it, `ui` says so at once.
  const Outcome page = testing_host::runProgram(copy / "plinthmark", {"ui", "--no-browser", photo.string()}, env_);
  EXPECT_EQ(page.exitStatus, 1) << page.err;
  EXPECT_NE(page.err.find("plinthmark-ui"), std::string::npos) << page.err;
  EXPECT_EQ(page.out, "") << "no page was served";
}

// LibRaw and exiv2 come with the renderer only when a raw file or a metadata policy needs them.
TEST_F(ProgramTest, RawFilesAndMetadataLoadTheirLibrariesAndNothingElseDoes) {
  // A local address and a token, so publish gets as far as rendering and then fails at the
  // connection.
  ASSERT_EQ(run({"set", "base-url", "http://127.0.0.1:9"}).exitStatus, 0);
  ASSERT_EQ(run({"set", "token"}, "plmk_pat_test\n").exitStatus, 0);
  const fs::path jpeg = home_.path() / "photo.jpg";
  camera_fixtures::writeTaggedJPEG(jpeg, 64, 48);
  const fs::path dng = home_.path() / "IMG_0001.DNG";
  camera_fixtures::writeDNG(dng, {});
  // loaded tells whether the camera library, LibRaw and exiv2 must all appear in the loader trace.
  struct Case {
    std::vector<std::string> options;
    fs::path photo;
    bool loaded;
  } cases[] = {
      {{"--metadata", "none"}, jpeg, false},
      {{}, jpeg, true},
      {{"--metadata", "none"}, dng, true},
  };
  auto traced = env_;
  traced["LD_DEBUG"] = "files";
  for (const auto& c : cases) {
    // The options of each case go between the portfolio and the photo.
    std::vector<std::string> args{"publish", "--retries", "0", "--portfolio", "pf_1"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(c.photo.string());
    const Outcome publish = testing_host::runProgram(testing_host::buildDir() / "plinthmark", args, traced);
    // Labels failures, for example "photo.jpg none" or just "photo.jpg" when the case has no
    // options.
    const std::string what = c.photo.filename().string() + (c.options.empty() ? "" : " " + c.options.back());
    // It rendered, and failed only for the service that is not there.
    EXPECT_EQ(publish.exitStatus, 1) << what;
    // The renderer loads in every case, and the photo was read, so status 1 comes only from the
    // missing service.
    EXPECT_NE(publish.err.find("libplinthmark_render"), std::string::npos) << what;
    EXPECT_EQ(publish.err.find("cannot be read"), std::string::npos) << what << publish.err;
    // The camera library, LibRaw and exiv2 must all load together or all stay out.
    EXPECT_EQ(publish.err.find("libplinthmark_camera") != std::string::npos, c.loaded) << what;
    EXPECT_EQ(publish.err.find("libraw") != std::string::npos, c.loaded) << what;
    EXPECT_EQ(publish.err.find("libexiv2") != std::string::npos, c.loaded) << what;
  }
}

}  // namespace
