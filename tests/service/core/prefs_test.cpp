/*
 * Tests PlinthmarkPrefs over a private preferences store. It covers how the base URL, personal
 * token and last portfolio ID are normalized on write and read, and what clearing OAuth keeps. It
 * also checks that the published-remote-ID record keeps every write under concurrent threads and
 * processes, and that tokens show up neither in the preferences file nor on stderr. The helpers
 * read the domain file directly, or through a fresh platform::Defaults on the same file to see
 * what another process would read. Several tests fork, so a child's writes must be on disk when it
 * exits and visible to the parent right away.
 */
#include "service/core/prefs.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "log/plinthmark_log.h"
#include "platform/defaults.h"
#include "platform/secrets.h"
#include "service/core/config.h"
#include "support/read_file.h"
#include "support/stderr_capture.h"
#include "support/temp_preferences.h"

namespace {

// Switches to the private store during static initialization, before any test forks.
const auto& kPrefs = testing_prefs::usePrivatePreferences();

namespace fs = std::filesystem;
using platform::URL;

using testing_files::readFile;

class PrefsTest : public ::testing::Test {
 protected:
  void SetUp() override { testing_prefs::clearPreferences(); }
  void TearDown() override { testing_prefs::clearPreferences(); }

  // The standard Defaults instance, whose file() is the private domain file that the helpers below
  // read.
  static platform::Defaults& defaults() { return platform::Defaults::standard(); }
  // Parses the file exactly as written; empty text reads as an empty object so contains() checks
  // still work.
  static nlohmann::json domainOnDisk() {
    auto text = readFile(defaults().file());
    return text.empty() ? nlohmann::json::object() : nlohmann::json::parse(text);
  }
  // The record as a new process would read it, journal and all.
  static nlohmann::json recordOnDisk() {
    // A new Defaults on the same file reads from disk instead of the standard instance's memory. A
    // missing key yields null JSON, which compares unequal to any expected object.
    platform::Defaults fresh(defaults().file());
    return fresh.objectForKey(PlinthmarkPrefs::kPublishedRemoteIDs).value_or(nlohmann::json());
  }
  // The check passes only when the child exited normally with status 0. Because ASSERT returns
  // only from this helper, the calling test keeps going after a failure here, though the failure
  // is recorded.
  static void waitFor(pid_t child) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
};

TEST_F(PrefsTest, StoredBaseURLReadsAsUsableURLOrTheDefault) {
  struct Case {
    const char* stored;
    const char* expected;
  } cases[] = {
      {"", "https://plinthmark.com"},
      {" \t\n", "https://plinthmark.com"},
      {"/", "https://plinthmark.com"},
      {"///", "https://plinthmark.com"},
      {"not a url", "https://plinthmark.com"},
      {"https://api.example.com/", "https://api.example.com"},
      {"https://api.example.com///", "https://api.example.com"},
      {"\u00A0https://api.example.com/v1/\n", "https://api.example.com/v1"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"http://localhost:3000", "http://localhost:3000"},
      {"http://api.example.com", "https://plinthmark.com"},  // tokens never in clear text to another machine
      {"ftp://api.example.com", "https://plinthmark.com"},
      {"file:///etc", "https://plinthmark.com"},
      {"https://", "https://plinthmark.com"},
  };
  for (const auto& c : cases) {
    // The raw text is written through suite(), bypassing setBaseURL, so only the read-side
    // normalization is tested.
    PlinthmarkPrefs::suite().setString(PlinthmarkPrefs::kBaseURL, c.stored);
    EXPECT_EQ(PlinthmarkPrefs::baseURL().absoluteString(), c.expected) << '"' << c.stored << '"';
  }
  PlinthmarkPrefs::suite().removeObject(PlinthmarkPrefs::kBaseURL);
  EXPECT_EQ(PlinthmarkPrefs::baseURL().absoluteString(), "https://plinthmark.com");
}

// The base URL is stored in the domain file under "baseUrl" with its trailing slashes already
// removed at write time.
TEST_F(PrefsTest, WritingTheBaseURLStripsTrailingSlashes) {
  PlinthmarkPrefs::setBaseURL(*URL::parse("https://api.example.com//"));
  EXPECT_EQ(domainOnDisk()["baseUrl"], "https://api.example.com");
  EXPECT_EQ(PlinthmarkPrefs::baseURL().absoluteString(), "https://api.example.com");
}

TEST_F(PrefsTest, TrimmedValuesAreStoredAndBlankValuesRemoveTheKey) {
  // The setters trim whitespace, including the ideographic space. The token is checked through
  // suite(), while the portfolio ID is checked in the domain file.
  PlinthmarkPrefs::setPersonalAccessToken("  pat-123 \n");
  PlinthmarkPrefs::setLastPortfolioID("\tp-7\u3000");
  EXPECT_EQ(PlinthmarkPrefs::personalAccessToken(), "pat-123");
  EXPECT_EQ(PlinthmarkPrefs::suite().stringForKey(PlinthmarkPrefs::kPersonalAccessToken), "pat-123");
  EXPECT_EQ(PlinthmarkPrefs::lastPortfolioID(), "p-7");
  EXPECT_EQ(domainOnDisk()["lastPortfolioId"], "p-7");

  // A value that is blank after trimming, or nullopt, removes the key rather than storing an empty
  // string.
  PlinthmarkPrefs::setPersonalAccessToken(" \u00A0\n");
  PlinthmarkPrefs::setLastPortfolioID(std::nullopt);
  EXPECT_EQ(PlinthmarkPrefs::suite().stringForKey(PlinthmarkPrefs::kPersonalAccessToken), std::nullopt);
  EXPECT_FALSE(domainOnDisk().contains("lastPortfolioId"));

  // Written by other means: blank reads as absent.
  PlinthmarkPrefs::suite().setString(PlinthmarkPrefs::kPersonalAccessToken, "\t\n");
  EXPECT_EQ(PlinthmarkPrefs::personalAccessToken(), std::nullopt);
  // A non-string value under the key reads as absent rather than throwing.
  defaults().setObject("lastPortfolioId", 42);
  EXPECT_EQ(PlinthmarkPrefs::lastPortfolioID(), std::nullopt);
}

// An access token alone does not count, and neither does an empty refresh token. A refresh token
// of one space does count, so this check does not trim.
TEST_F(PrefsTest, ConnectedExactlyWhenTheRefreshTokenIsNonEmpty) {
  auto& suite = PlinthmarkPrefs::suite();
  suite.setString(PlinthmarkPrefs::kOAuthAccessToken, "access");
  EXPECT_FALSE(PlinthmarkPrefs::isOAuthConnected());
  suite.setString(PlinthmarkPrefs::kOAuthRefreshToken, "");
  EXPECT_FALSE(PlinthmarkPrefs::isOAuthConnected());
  suite.setString(PlinthmarkPrefs::kOAuthRefreshToken, " ");
  EXPECT_TRUE(PlinthmarkPrefs::isOAuthConnected());
}

// Clearing removes the access token, refresh token and scope, and writes the expiry as an explicit
// 0.0 in the domain file instead of deleting it. The personal token, last portfolio, base URL and
// remote-ID record stay as they were.
TEST_F(PrefsTest, ClearingOAuthKeepsTheExpiryAtZeroAndNothingElse) {
  auto& suite = PlinthmarkPrefs::suite();
  suite.setString(PlinthmarkPrefs::kOAuthAccessToken, "access");
  suite.setString(PlinthmarkPrefs::kOAuthRefreshToken, "refresh");
  suite.setDouble(PlinthmarkPrefs::kOAuthExpiresAt, 1900000000.5);
  suite.setString(PlinthmarkPrefs::kOAuthScope, "portfolio:read media:write");
  PlinthmarkPrefs::setPersonalAccessToken("pat");
  PlinthmarkPrefs::setLastPortfolioID("p");
  PlinthmarkPrefs::setBaseURL(*URL::parse("https://api.example.com"));
  PlinthmarkPrefs::recordRemoteMediaID("m", "k");

  PlinthmarkPrefs::clearOAuthTokens();

  EXPECT_EQ(suite.stringForKey(PlinthmarkPrefs::kOAuthAccessToken), std::nullopt);
  EXPECT_EQ(suite.stringForKey(PlinthmarkPrefs::kOAuthRefreshToken), std::nullopt);
  EXPECT_EQ(suite.stringForKey(PlinthmarkPrefs::kOAuthScope), std::nullopt);
  EXPECT_EQ(suite.doubleForKey(PlinthmarkPrefs::kOAuthExpiresAt), 0.0);
  EXPECT_FALSE(PlinthmarkPrefs::isOAuthConnected());
  auto domain = domainOnDisk();
  ASSERT_TRUE(domain.contains("oauthExpiresAt"));
  EXPECT_EQ(domain["oauthExpiresAt"], 0.0);
  EXPECT_FALSE(domain.contains("oauthScope"));
  EXPECT_EQ(PlinthmarkPrefs::personalAccessToken(), "pat");
  EXPECT_EQ(PlinthmarkPrefs::lastPortfolioID(), "p");
  EXPECT_EQ(PlinthmarkPrefs::baseURL().absoluteString(), "https://api.example.com");
  // recordRemoteMediaID takes the remote ID first and the key second, and the record maps key to
  // remote ID.
  EXPECT_EQ(recordOnDisk(), (nlohmann::json{{"k", "m"}}));
}

// A later ID under the same key replaces the earlier one. A stored record holding any non-string
// value, or one that is not an object at all, is discarded entirely, its valid entries included,
// before the new entry is added.
TEST_F(PrefsTest, RecordKeepsOneEntryPerKeyAndDropsAForeignRecord) {
  PlinthmarkPrefs::recordRemoteMediaID("m1", "k");
  PlinthmarkPrefs::recordRemoteMediaID("m2", "k");
  PlinthmarkPrefs::recordRemoteMediaID("m3", "other");
  EXPECT_EQ(recordOnDisk(), (nlohmann::json{{"k", "m2"}, {"other", "m3"}}));

  defaults().setObject("publishedRemoteIds", nlohmann::json{{"old", "x"}, {"num", 5}});
  PlinthmarkPrefs::recordRemoteMediaID("m4", "new");
  EXPECT_EQ(recordOnDisk(), (nlohmann::json{{"new", "m4"}}));

  defaults().setObject("publishedRemoteIds", "not a dictionary");
  PlinthmarkPrefs::recordRemoteMediaID("m5", "k5");
  EXPECT_EQ(recordOnDisk(), (nlohmann::json{{"k5", "m5"}}));
}

// There are 64 threads and 2 processes writing 8 entries each, all with distinct keys, so the
// record must end with 80 entries. Every write has to merge into the record on disk rather than
// overwrite it from a stale copy. The children are forked before any thread starts, so each child
// is a single-threaded copy.
TEST_F(PrefsTest, ConcurrentRecordsFromThreadsAndProcessesLoseNothing) {
  constexpr int kThreads = 64;
  constexpr int kProcesses = 2;
  constexpr int kPerProcess = 8;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0; i < kPerProcess; ++i) {
        PlinthmarkPrefs::recordRemoteMediaID("remote", "process-" + std::to_string(p) + "-" + std::to_string(i));
      }
      // _exit skips static destructors and the test framework's teardown in the child, so only the
      // parent reports results.
      _exit(0);
    }
    children.push_back(child);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] { PlinthmarkPrefs::recordRemoteMediaID("remote", "thread-" + std::to_string(t)); });
  }
  for (auto& thread : threads) thread.join();
  for (pid_t child : children) waitFor(child);
  // The count is read through a fresh Defaults, so it reflects what is on disk, not what this
  // process holds in memory.
  EXPECT_EQ(recordOnDisk().size(), static_cast<std::size_t>(kThreads + kProcesses * kPerProcess));
}

// The parent reads straight after the child exits without reloading anything. Both values, the
// preference and the token, must therefore be fetched from storage on each read, not from state
// held since before the fork.
TEST_F(PrefsTest, AnotherProcessSeesAWriteAtOnce) {
  EXPECT_EQ(PlinthmarkPrefs::lastPortfolioID(), std::nullopt);
  EXPECT_EQ(PlinthmarkPrefs::personalAccessToken(), std::nullopt);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    PlinthmarkPrefs::setLastPortfolioID("from-child");
    PlinthmarkPrefs::setPersonalAccessToken("pat-from-child");
    _exit(0);
  }
  waitFor(child);
  EXPECT_EQ(PlinthmarkPrefs::lastPortfolioID(), "from-child");
  EXPECT_EQ(PlinthmarkPrefs::personalAccessToken(), "pat-from-child");
}

TEST_F(PrefsTest, TokensNeverReachThePreferencesFileTheLogOrStderr) {
  const std::string pat = "pat-SECRET-4711";
  const std::string access = "access-SECRET-4712";
  const std::string refresh = "refresh-SECRET-4713";

  // Everything written to stderr from here on is captured, including the log line below.
  testing_stderr::StderrCapture capture;

  PlinthmarkPrefs::setPersonalAccessToken(pat);
  auto& suite = PlinthmarkPrefs::suite();
  suite.setString(PlinthmarkPrefs::kOAuthAccessToken, access);
  suite.setString(PlinthmarkPrefs::kOAuthRefreshToken, refresh);
  suite.setDouble(PlinthmarkPrefs::kOAuthExpiresAt, 1900000000);
  PlinthmarkPrefs::recordRemoteMediaID("m", "k");
  PlinthmarkLog::write({{"event", "oauth_refresh_failed"},
                        {"error", "sent Bearer " + access},
                        {"access_token", access},
                        {"refresh_token", refresh},
                        {"personalAccessToken", pat}},
                       "warn");
  EXPECT_EQ(PlinthmarkPrefs::personalAccessToken(), pat);
  EXPECT_TRUE(PlinthmarkPrefs::isOAuthConnected());

  auto written = capture.text();
  auto preferences = readFile(defaults().file());

  // The expected line shows error and event in key order, with the error value redacted whole
  // because it contains a token. The token-named fields do not appear between them.
  EXPECT_NE(written.find("Plinthmark[warn] error=[redacted] event=oauth_refresh_failed"), std::string::npos) << written;
  for (const auto& token : {pat, access, refresh}) {
    EXPECT_EQ(written.find(token), std::string::npos) << token;
    EXPECT_EQ(preferences.find(token), std::string::npos) << token;
  }
  // The expiry is not secret and must appear in the file, which also shows that the file checked
  // above was really written.
  EXPECT_NE(preferences.find("oauthExpiresAt"), std::string::npos);
}

}  // namespace
