/*
 * Runs the plug-in's publish task end to end against an HTTP server on loopback in the same
 * process. The server records every multipart upload and answers with a reply that each test may
 * swap. The fixture points the stored base URL and personal token at that server, builds tasks for
 * the shared publish action, and runs them through run(), which keeps every progress report. Tests
 * then compare the returned result or error, the recorded uploads, the alerts on the recording
 * host, the log lines captured from stderr, and the idempotency record kept in the standard
 * defaults. mutex_ guards the reply, the uploads and the progress, because the server thread and
 * worker threads touch them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/defaults.h"
#include "platform/url.h"
#include "plugin/plugin.h"
#include "plugin/plugin_error.h"
#include "service/api/media.h"
#include "service/core/prefs.h"
#include "support/recording_host.h"
#include "support/stderr_capture.h"
#include "support/temp_preferences.h"

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing_host::RecordingHost;
using testing_stderr::StderrCapture;

namespace {

// Advice appended to retryable failure messages. The cases below expect it at most once.
constexpr const char* kRetrySuffix = " Publish again when online; the same photo will not be duplicated.";

struct Upload {
  std::string key, authorization, fileName, content, portfolioID;
  // Optional, so a missing title field differs from an empty one.
  std::optional<std::string> title;
};

struct Progress {
  // Compared by address, which ties each report to the task that made it.
  const COPluginTask* task;
  std::uint64_t completed, total;
  std::string message;
  // Defaulted equality lets ElementsAre compare whole reports.
  friend bool operator==(const Progress&, const Progress&) = default;
};

class PublishingTask : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing_prefs::usePrivatePreferences(); }

  void SetUp() override {
    COHostServices::setCurrent(&host_);
    dir_ = fs::temp_directory_path() / ("plinthmark-task-" + std::to_string(::getpid()));
    fs::create_directories(dir_);

    // Clears what earlier tests may leave, so refusals and fallbacks find no token and no last
    // portfolio.
    PlinthmarkPrefs::clearOAuthTokens();
    PlinthmarkPrefs::setLastPortfolioID(std::nullopt);

    // The default reply is a created record with media, portfolio and portfolio-media ids, which
    // the success log line echoes.
    reply_ = [](const httplib::Request&, httplib::Response& res) {
      res.status = 201;
      res.set_content(R"({"id":"media_1","portfolio_id":"pf_123","portfolio_media_id":"pm_1"})", "application/json");
    };
    server_.Post("/api/v1/media", [this](const httplib::Request& req, httplib::Response& res) {
      Upload upload{req.get_header_value("Idempotency-Key"), req.get_header_value("Authorization"), {}, {}, {}, {}};
      if (req.has_file("file")) {
        upload.fileName = req.get_file_value("file").filename;
        upload.content = req.get_file_value("file").content;
      }
      if (req.has_file("portfolio_id")) upload.portfolioID = req.get_file_value("portfolio_id").content;
      if (req.has_file("title")) upload.title = req.get_file_value("title").content;
      // The reply is copied under the lock and called outside it. A replyWith from the test thread
      // then never races with a request in flight, and the lock is not held during the reply.
      std::function<void(const httplib::Request&, httplib::Response&)> reply;
      {
        std::lock_guard lock(mutex_);
        uploads_.push_back(upload);
        reply = reply_;
      }
      reply(req, res);
    });
    // One request per connection, so that stopping never waits out an idle keep-alive.
    server_.set_keep_alive_max_count(1);
    // Binds to any free loopback port. listen_after_bind blocks, so it runs on thread_.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop() that comes before the loop starts would be missed, and the loop would never end.
    while (!server_.is_running()) std::this_thread::yield();
    // Stored with trailing slashes, as another writer may have left it.
    PlinthmarkPrefs::suite().setString(PlinthmarkPrefs::kBaseURL, baseURL() + "//");
    // Kept for the service named when it is stored.
    PlinthmarkPrefs::setPersonalAccessToken(std::string("plmk_pat_task_test"));
  }

  void TearDown() override {
    // Stops before joining, because the listening loop ends only on stop.
    server_.stop();
    thread_.join();
    COHostServices::setCurrent(nullptr);
    fs::remove_all(dir_);
  }

  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void replyWith(int status, std::string body) {
    std::lock_guard lock(mutex_);
    // Status and body are captured by value, so the reply outlives this call.
    reply_ = [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    };
  }

  std::vector<Upload> uploads() {
    std::lock_guard lock(mutex_);
    return uploads_;
  }

  fs::path photo(const std::string& name, const std::string& bytes = "\xff\xd8 photo bytes \xff\xd9") {
    const fs::path path = dir_ / name;
    // Binary mode writes the bytes unchanged.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  static std::shared_ptr<COFileHandlingPluginTask> task(std::vector<std::string> files,
                                                        std::optional<COSettingsDictionary> settings = std::nullopt) {
    auto made =
        std::make_shared<COFileHandlingPluginTask>(PlinthmarkCaptureOnePlugin::publishAction(), std::move(files));
    // nullopt leaves the task without any settings dictionary, as one refusal case needs.
    made->setSettings(std::move(settings));
    return made;
  }

  // Runs the task as the host does and keeps what it reported.
  std::shared_ptr<COPluginActionPublishResult> run(const COFileHandlingPluginTask& task, COError* error) {
    // In the concurrency test the callback runs on several worker threads, hence the lock around
    // progress_.
    return plugin_.startPublishingTask(
        task, error,
        [this](const COPluginTask& t, std::uint64_t done, std::uint64_t total, const std::string& message) {
          std::lock_guard lock(mutex_);
          progress_.push_back({&t, done, total, message});
        });
  }

  std::vector<Progress> progress() {
    std::lock_guard lock(mutex_);
    return progress_;
  }

  static nlohmann::json::object_t publishedRecord() {
    // Maps each idempotency key to a media id. When the key is absent, an empty object comes back.
    return platform::Defaults::standard().dictionaryForKey("publishedRemoteIds").value_or(nlohmann::json::object_t{});
  }

  PlinthmarkCaptureOnePlugin plugin_;
  RecordingHost host_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  fs::path dir_;
  std::mutex mutex_;
  std::function<void(const httplib::Request&, httplib::Response&)> reply_;
  std::vector<Upload> uploads_;
  std::vector<Progress> progress_;
};

TEST_F(PublishingTask, PublishesReportsRecordsAndLinksToThePortfolio) {
  StderrCapture log;
  const fs::path file = photo("Pier at dusk.v2.jpg");
  // The portfolio id has whitespace around it, which must be trimmed before it reaches the upload
  // and the link.
  const auto publishing = task({file.string()}, COSettingsDictionary{{"portfolio-id", " pf_123\n"}});
  COError error;

  const auto result = run(*publishing, &error);

  ASSERT_NE(result, nullptr) << error.localizedDescription;
  // SetUp stored the base URL ending in "//", yet the link has a single slash before "dashboard",
  // so trailing slashes were dropped.
  EXPECT_EQ(result->url(), baseURL() + "/dashboard/portfolio/pf_123");
  EXPECT_EQ(result->message(), "Published to Plinthmark.");
  // One report before the upload (0 of 1) and one after it (1 of 1), each naming the file.
  EXPECT_THAT(progress(), ElementsAre(Progress{publishing.get(), 0, 1, "Publishing Pier at dusk.v2.jpg"},
                                      Progress{publishing.get(), 1, 1, "Published Pier at dusk.v2.jpg"}));

  // Derived here from the path and the trimmed id. The key sent and the key recorded must both
  // match this derivation.
  const std::string key = PlinthmarkAPI::idempotencyKey(file.string(), "pf_123");
  const auto sent = uploads();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].key, key);
  EXPECT_EQ(sent[0].authorization, "Bearer plmk_pat_task_test");
  EXPECT_EQ(sent[0].fileName, "Pier at dusk.v2.jpg");
  // Only the last extension is stripped: "Pier at dusk.v2.jpg" gives the title "Pier at dusk.v2".
  EXPECT_EQ(sent[0].title, "Pier at dusk.v2");
  EXPECT_EQ(sent[0].portfolioID, "pf_123");
  EXPECT_EQ(sent[0].content, "\xff\xd8 photo bytes \xff\xd9");

  EXPECT_EQ(publishedRecord()[key], "media_1");
  // Fields in a log line appear in name order: event, idempotency_key, media_id, portfolio_id,
  // portfolio_media_id.
  EXPECT_THAT(log.linesFrom("Plinthmark["),
              ElementsAre("Plinthmark[info] event=publish_ok idempotency_key=" + key +
                          " media_id=media_1 portfolio_id=pf_123 portfolio_media_id=pm_1"));
  EXPECT_THAT(host_.alerts(), IsEmpty());
}

// What is read of the preferences and secrets for one publication is kept for nothing longer: a
// token another program stores between two publications is the one the second sends.
TEST_F(PublishingTask, APublicationSendsTheTokenAnotherProgramStoredSinceTheLast) {
  const fs::path file = photo("a.jpg");
  const COSettingsDictionary settings{{"portfolio-id", "pf_123"}};
  for (const std::string token : {"plmk_pat_first", "plmk_pat_second", "plmk_pat_third"}) {
    SCOPED_TRACE(token);
    // A child process stores the token, so nothing in this process's memory holds it. Only a fresh
    // read of the stored preferences finds it.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child ends with _exit, which skips the atexit handlers and the test framework's teardown
    // that belong to the parent.
    if (child == 0) {
      PlinthmarkPrefs::setPersonalAccessToken(token);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child must have exited normally with status 0; otherwise the token may not have been
    // stored.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    COError error;
    ASSERT_NE(run(*task({file.string()}, settings), &error), nullptr) << error.localizedDescription;
    // Each round expects the newest token: the second round sends "Bearer plmk_pat_second".
    EXPECT_EQ(uploads().back().authorization, "Bearer " + token);
  }
}

TEST_F(PublishingTask, AttachFailureWarnsWithItsDetailAndStillSucceeds) {
  struct Case {
    const char* reply;
    std::optional<std::string> detail;  // nothing: a clean success
    std::string code;
  };
  // The detail is the attach error, followed by the code in brackets only when the code is
  // non-empty. An empty error counts as a clean success, whatever the code says.
  const Case cases[] = {
      {R"({"id":"m","portfolio_attach_error":"Portfolio is full","portfolio_attach_code":"portfolio_full"})",
       "Portfolio is full [portfolio_full]", "portfolio_full"},
      {R"({"id":"m","portfolio_attach_error":"Portfolio is full","portfolio_attach_code":null})", "Portfolio is full",
       ""},
      {R"({"id":"m","portfolio_attach_error":"Portfolio is full","portfolio_attach_code":""})", "Portfolio is full",
       ""},
      {R"({"id":"m","portfolio_attach_error":"","portfolio_attach_code":"ignored"})", std::nullopt, ""},
  };
  const fs::path file = photo("a.jpg");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    replyWith(201, c.reply);
    // Alerts accumulate across cases, so each count is checked against the number before the run.
    const auto before = host_.alerts().size();
    StderrCapture log;
    COError error;
    const auto result = run(*task({file.string()}, COSettingsDictionary{{"portfolio-id", "pf_9"}}), &error);
    ASSERT_NE(result, nullptr) << error.localizedDescription;

    const auto alerts = host_.alerts();
    const auto lines = log.linesFrom("Plinthmark[");
    if (!c.detail) {
      EXPECT_EQ(result->warning(), "");
      EXPECT_EQ(alerts.size(), before);
      // A clean success logs only the publish_ok line.
      EXPECT_EQ(lines.size(), 1u);
      continue;
    }
    ASSERT_EQ(alerts.size(), before + 1);
    EXPECT_EQ(alerts.back().title, "Plinthmark");
    EXPECT_EQ(alerts.back().message, "Uploaded, but portfolio attach reported: " + *c.detail);
    EXPECT_EQ(alerts.back().style, COAlertStyle::warning);
    // The warning returned to the host is exactly the alert text.
    EXPECT_EQ(result->warning(), alerts.back().message);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], HasSubstr("event=publish_ok"));
    // A null or empty code is logged as an empty code= field.
    EXPECT_EQ(lines[1], "Plinthmark[warn] code=" + c.code + " error=" + *c.detail +
                            " event=portfolio_attach_error media_id=m portfolio_id=pf_9");
  }
}

TEST_F(PublishingTask, FailuresAreWordedHeadedLoggedAndReturned) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string fileName;
    std::string message;  // final, as shown after the heading and returned
    std::string heading;
    bool retryable;
  };
  // Among these statuses, 502, 503 and 504 are retryable and 429 is not. A 500 counts as retryable
  // only when the service text already says to publish again, matched even in capitals. The suffix
  // is added only when the message does not already advise it.
  const Case cases[] = {
      {"retryable status gets the advice once", [&] { replyWith(503, ""); }, "a.jpg",
       "HTTP 503" + std::string(kRetrySuffix), "Publish failed (retryable)", true},
      {"service text already advising gets none",
       [&] { replyWith(500, R"({"error":"Connection pool drained; PUBLISH AGAIN shortly"})"); }, "a.jpg",
       "Connection pool drained; PUBLISH AGAIN shortly", "Publish failed (retryable)", true},
      {"non-retryable service text is unchanged", [&] { replyWith(500, R"({"error":"Disk full","code":"storage"})"); },
       "a.jpg", "Disk full [storage]", "Publish failed", false},
      // The service's own description takes the place of "HTTP 503": the status still says it passes.
      {"503 that says why", [&] { replyWith(503, R"({"error_description":"Down for maintenance until 10:00."})"); },
       "a.jpg", "Down for maintenance until 10:00." + std::string(kRetrySuffix), "Publish failed (retryable)", true},
      {"502 that says why with a code",
       [&] { replyWith(502, R"({"error":"Upstream is restarting","code":"upstream"})"); }, "a.jpg",
       "Upstream is restarting [upstream]" + std::string(kRetrySuffix), "Publish failed (retryable)", true},
      {"504 that says why", [&] { replyWith(504, R"({"error":"Gateway waited too long"})"); }, "a.jpg",
       "Gateway waited too long" + std::string(kRetrySuffix), "Publish failed (retryable)", true},
      {"429 that says why is not", [&] { replyWith(429, R"({"error":"Slow down","code":"rate_limited"})"); }, "a.jpg",
       "Slow down [rate_limited]", "Publish failed", false},
      {"unreachable service",
       [&] {
         // Moves the base URL to a loopback port that the fake server is not bound to, so the
         // connection fails. The token is stored again because it is kept for the service named
         // when it is stored.
         PlinthmarkPrefs::suite().setString(PlinthmarkPrefs::kBaseURL, "http://127.0.0.1:9");
         PlinthmarkPrefs::setPersonalAccessToken(std::string("plmk_pat_task_test"));
       },
       "a.jpg",
       "Network error (offline or unreachable). Check your connection and Publish again \u2014 the same photo will not "
       "be duplicated. [NETWORK]",
       "Publish failed (retryable)", true},
      {"reply that is not the record", [&] { replyWith(200, R"({"media":"m"})"); }, "a.jpg",
       "The data couldn\u2019t be read because it is missing or has the wrong type (no value for key \"id\").",
       "Publish failed", false},
      // A file error is no service message: whatever its words, it is never headed as retryable.
      {"file error that reads as retryable", [] {}, "offline.jpg",
       "The file \u201Coffline.jpg\u201D couldn\u2019t be opened because there is no such file." +
           std::string(kRetrySuffix),
       "Publish failed", true},
  };
  // Only a.jpg exists. offline.jpg is never written, which produces the file error.
  photo("a.jpg");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // arrange changes the reply or the preferences for this case alone; the end of the loop puts
    // the preferences back.
    c.arrange();
    const auto before = host_.alerts().size();
    const auto progressBefore = progress().size();
    StderrCapture log;
    COError error;
    const auto publishing = task({(dir_ / c.fileName).string()}, COSettingsDictionary{{"portfolio-id", "pf_1"}});

    EXPECT_EQ(run(*publishing, &error), nullptr);

    EXPECT_EQ(error.localizedDescription, c.message);
    EXPECT_EQ(error.domain, "com.plinthmark.captureone.PlinthmarkPluginError");
    // Every failure here uses the network kind code, file errors included.
    EXPECT_EQ(error.code, static_cast<std::int64_t>(PlinthmarkPluginError::Kind::network));
    // The host is told the classification itself, not left to read it from the words.
    EXPECT_EQ(error.retryable, c.retryable);
    const auto alerts = host_.alerts();
    ASSERT_EQ(alerts.size(), before + 1);
    EXPECT_EQ(alerts.back().title, "Plinthmark");
    // The alert separates the heading from the message with a blank line.
    EXPECT_EQ(alerts.back().message, c.heading + "\n\n" + c.message);
    EXPECT_EQ(alerts.back().style, COAlertStyle::critical);
    EXPECT_THAT(log.linesFrom("Plinthmark["),
                ElementsAre("Plinthmark[warn] error=" + c.message +
                            " event=publish_failed portfolio_id=pf_1 retryable=" + (c.retryable ? "true" : "false")));
    const auto reported = progress();
    ASSERT_EQ(reported.size(), progressBefore + 1);
    // A failing publication reports only its first step, with 0 completed.
    EXPECT_EQ(reported.back().completed, 0u);
    // Restores what the unreachable case changed. The restored URL has no trailing slashes.
    PlinthmarkPrefs::suite().setString(PlinthmarkPrefs::kBaseURL, baseURL());
    PlinthmarkPrefs::setPersonalAccessToken(std::string("plmk_pat_task_test"));
  }
}

TEST_F(PublishingTask, AnAcceptedUploadThatCannotBeRecordedIsStillPublishedWithAWarning) {
  // A folder where the preferences' lock file goes: every write of the preferences fails.
  const fs::path lock = platform::Defaults::standard().file().string() + ".lock";
  fs::remove(lock);
  fs::create_directories(lock);
  StderrCapture log;
  COError error;
  const auto result =
      run(*task({photo("Quay.jpg").string()}, COSettingsDictionary{{"portfolio-id", "pf_123"}}), &error);
  // Removed right after the run, before any assertion could end the test and leave the folder for
  // later tests.
  fs::remove(lock);

  ASSERT_NE(result, nullptr) << error.localizedDescription;
  EXPECT_EQ(result->url(), baseURL() + "/dashboard/portfolio/pf_123");
  // The upload was accepted, so the result still links to the portfolio and carries the recording
  // failure as a warning.
  EXPECT_THAT(result->warning(), HasSubstr("Published Quay.jpg, but could not record it: "));
  ASSERT_EQ(host_.alerts().size(), 1u);
  EXPECT_EQ(host_.alerts()[0].message, result->warning());
  EXPECT_EQ(host_.alerts()[0].style, COAlertStyle::warning);
  const auto lines = log.linesFrom("Plinthmark[");
  // record_failed is logged before publish_ok.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("event=record_failed"));
  EXPECT_THAT(lines[1], HasSubstr("event=publish_ok"));
}

TEST_F(PublishingTask, RefusedTasksReportNothingAndSendNothing) {
  const fs::path file = photo("a.jpg");
  auto foreign = std::make_shared<COPluginAction>("Publish to Elsewhere");
  foreign->setIdentifier("com.example.elsewhere.publish");
  // Refusals: a foreign action, no files, a whitespace-only portfolio id with no last portfolio to
  // fall back on, and no settings at all.
  const std::pair<std::shared_ptr<COFileHandlingPluginTask>, std::string> cases[] = {
      {std::make_shared<COFileHandlingPluginTask>(foreign, std::vector{file.string()}), "Unknown publish action."},
      {task({}, COSettingsDictionary{{"portfolio-id", "pf"}}), "No rendered files to publish."},
      {task({file.string()}, COSettingsDictionary{{"portfolio-id", " \t\n"}}), "Choose a portfolio before publishing."},
      {task({file.string()}, std::nullopt), "Choose a portfolio before publishing."},
  };
  for (const auto& [refused, message] : cases) {
    COError error;
    // Each case runs twice: once with an out-parameter to read the message, and once without.
    EXPECT_EQ(run(*refused, &error), nullptr);
    EXPECT_EQ(error.localizedDescription, message);
    EXPECT_EQ(run(*refused, nullptr), nullptr);  // no out-parameter: still no throw
  }
  // Every refusal happens before any progress report, alert or request.
  EXPECT_THAT(progress(), IsEmpty());
  EXPECT_THAT(host_.alerts(), IsEmpty());
  EXPECT_THAT(uploads(), IsEmpty());
}

TEST_F(PublishingTask, BlankChoiceFallsBackToTheLastPortfolio) {
  PlinthmarkPrefs::setLastPortfolioID(std::string("pf_last"));
  const fs::path file = photo("a.jpg");
  COError error;
  // Whitespace alone counts as blank, so the last portfolio stored above is used.
  const auto result = run(*task({file.string()}, COSettingsDictionary{{"portfolio-id", "  "}}), &error);
  ASSERT_NE(result, nullptr) << error.localizedDescription;
  EXPECT_EQ(result->url(), baseURL() + "/dashboard/portfolio/pf_last");
  ASSERT_EQ(uploads().size(), 1u);
  EXPECT_EQ(uploads()[0].portfolioID, "pf_last");
}

TEST_F(PublishingTask, LinkKeepsTheIdentifierInsideItsPathSegment) {
  const fs::path file = photo("a.jpg");
  COError error;
  const auto result = run(*task({file.string()}, COSettingsDictionary{{"portfolio-id", "../x?y#z"}}), &error);
  ASSERT_NE(result, nullptr) << error.localizedDescription;
  // Reserved characters are percent-encoded ("/" to %2F, "?" to %3F, "#" to %23) while the dots
  // stay. The id then cannot climb out of its segment or start a query or fragment.
  EXPECT_EQ(result->url(), baseURL() + "/dashboard/portfolio/..%2Fx%3Fy%23z");
}

TEST_F(PublishingTask, ResolvedPortfolioPrefersTheTrimmedSettingThenTheLastChoice) {
  using Settings = std::optional<COSettingsDictionary>;
  // No settings and no last portfolio give an empty id.
  EXPECT_EQ(PlinthmarkCaptureOnePlugin::resolvedPortfolioID(std::nullopt), "");
  PlinthmarkPrefs::setLastPortfolioID(std::string("pf_last"));
  // The ideographic space U+3000 is trimmed like ASCII whitespace. A non-text value such as 42
  // falls back as if no id were set.
  const std::pair<Settings, std::string> cases[] = {
      {std::nullopt, "pf_last"},
      {COSettingsDictionary{}, "pf_last"},
      {COSettingsDictionary{{"portfolio-id", "\u3000 pf_a \n"}}, "pf_a"},
      {COSettingsDictionary{{"portfolio-id", " "}}, "pf_last"},
      {COSettingsDictionary{{"portfolio-id", 42}}, "pf_last"},
  };
  for (const auto& [settings, expected] : cases)
    EXPECT_EQ(PlinthmarkCaptureOnePlugin::resolvedPortfolioID(settings), expected);
}

TEST_F(PublishingTask, TwoFilesPublishTheFirstOnly) {
  const fs::path first = photo("first.jpg", "first");
  const fs::path second = photo("second.jpg", "second");
  COError error;
  ASSERT_NE(run(*task({first.string(), second.string()}, COSettingsDictionary{{"portfolio-id", "pf"}}), &error),
            nullptr);
  // Only the first file is sent, and the run still succeeds.
  ASSERT_EQ(uploads().size(), 1u);
  EXPECT_EQ(uploads()[0].fileName, "first.jpg");
  EXPECT_EQ(uploads()[0].content, "first");
}

TEST_F(PublishingTask, AThrowingProgressBlockNeverEscapesIntoTheHost) {
  const fs::path file = photo("a.jpg");
  COError error;
  std::shared_ptr<COPluginActionPublishResult> result;
  EXPECT_NO_THROW(result = plugin_.startPublishingTask(
                      *task({file.string()}, COSettingsDictionary{{"portfolio-id", "pf"}}), &error,
                      [](const COPluginTask&, std::uint64_t, std::uint64_t, const std::string&) { throw 17; }));
  EXPECT_EQ(result, nullptr);
  // A description is still filled in, even though an int carries no message.
  EXPECT_FALSE(error.localizedDescription.empty());
}

TEST_F(PublishingTask, ConcurrentPublicationsAreAllRecorded) {
  {
    std::lock_guard lock(mutex_);
    // Each reply names the uploaded file, so every record can be traced: photo3.jpg gets
    // media_of_photo3.jpg.
    reply_ = [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_content(nlohmann::json{{"id", "media_of_" + req.get_file_value("file").filename}}.dump(),
                      "application/json");
    };
  }
  constexpr int kCount = 8;
  std::vector<std::string> keys(kCount);
  std::vector<std::thread> workers;
  for (int i = 0; i < kCount; ++i) {
    const fs::path file = photo("photo" + std::to_string(i) + ".jpg", "bytes of photo " + std::to_string(i));
    // Keys are computed on the test thread before the workers start.
    keys[i] = PlinthmarkAPI::idempotencyKey(file.string(), "pf_concurrent");
    // file is captured by value, because the loop variable ends before the thread runs.
    workers.emplace_back([this, file] {
      COError error;
      EXPECT_NE(run(*task({file.string()}, COSettingsDictionary{{"portfolio-id", "pf_concurrent"}}), &error), nullptr)
          << error.localizedDescription;
    });
  }
  for (auto& worker : workers) worker.join();

  const auto record = publishedRecord();
  for (int i = 0; i < kCount; ++i) {
    // Eight publications write to the one stored dictionary at the same time. Losing any update
    // would leave its key missing here.
    ASSERT_TRUE(record.count(keys[i])) << "lost the record of photo " << i;
    EXPECT_EQ(record.at(keys[i]), "media_of_photo" + std::to_string(i) + ".jpg");
  }
}

}  // namespace
