/*
 * Tests three things: how a portfolio reply is decoded, how a picker title is built from a
 * portfolio's name, slug and confidential flag, and how listPortfolios talks to an HTTP server.
 * The decoding and title tests call the functions directly on parsed JSON or built values. The
 * listing tests run a cpp-httplib server on a loopback port in a background thread, then point the
 * stored base URL and personal token at it. Each listing test sets the canned reply with reply()
 * before calling listPortfolios. Afterwards it reads the request count and last headers, which the
 * handler recorded under a mutex.
 */
#include "service/api/portfolios.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/json.h"
#include "service/core/errors.h"
#include "service/core/messages.h"
#include "service/core/prefs.h"
#include "support/temp_preferences.h"

namespace {

using PlinthmarkAPI::decodePortfolios;
using PlinthmarkAPI::listPortfolios;
using PlinthmarkAPI::portfolioPickerTitle;

// Builds an expected PlinthmarkPortfolio in field order id, name, slug, confidential. Any optional
// left out stays nullopt, which is what the decoder is expected to give for absent or null fields.
PlinthmarkPortfolio portfolio(std::string id, std::optional<std::string> name = std::nullopt,
                              std::optional<std::string> slug = std::nullopt,
                              std::optional<bool> confidential = std::nullopt) {
  return {std::move(id), std::move(name), std::move(slug), confidential};
}

TEST(PortfolioDecoding, KeepsOrderDuplicatesAndAbsentFields) {
  // The input has an extra "cover" field and a top-level "next" key, and the expected vector shows
  // both are ignored. Null name and slug decode like absent ones, and the repeated "b" entry is
  // kept in its place rather than merged.
  const auto decoded = decodePortfolios(nlohmann::json::parse(R"({
    "portfolios": [
      {"id": "b", "name": "Birds", "slug": "birds", "confidential": true, "cover": {"x": 1}},
      {"id": "a", "name": null, "slug": null},
      {"id": "b", "name": "Birds", "slug": "birds", "confidential": true},
      {"id": "c", "confidential": false}
    ],
    "next": "ignored"
  })"));
  EXPECT_EQ(decoded, (std::vector{portfolio("b", "Birds", "birds", true), portfolio("a"),
                                  portfolio("b", "Birds", "birds", true), portfolio("c", {}, {}, false)}));
  // An empty array is a valid reply and decodes to an empty vector, not an error.
  EXPECT_TRUE(decodePortfolios(nlohmann::json::parse(R"({"portfolios": []})")).empty());
}

// Each body must throw DecodingError as a whole, even when only one element is bad. The cases
// cover a missing, null or non-array "portfolios", and an id that is absent, null or numeric. They
// also cover a name or slug that is not a string, and a confidential flag that is not a boolean:
// neither the string "true" nor the number 1 is accepted.
TEST(PortfolioDecoding, AnyMisfitFailsTheWholeReply) {
  for (const char* body : {
           R"({})",
           R"({"portfolios": null})",
           R"({"portfolios": {"id": "a"}})",
           R"([{"id": "a"}])",
           R"({"portfolios": [{"id": "a"}, {"name": "no id"}]})",
           R"({"portfolios": [{"id": null}]})",
           R"({"portfolios": [{"id": 7}]})",
           R"({"portfolios": [{"id": "a", "name": 3}]})",
           R"({"portfolios": [{"id": "a", "slug": ["s"]}]})",
           R"({"portfolios": [{"id": "a", "confidential": "true"}]})",
           R"({"portfolios": [{"id": "a", "confidential": 1}]})",
           R"({"portfolios": ["a"]})",
       }) {
    EXPECT_THROW(decodePortfolios(nlohmann::json::parse(body)), platform::json::DecodingError) << body;
  }
}

TEST(PortfolioPickerTitle, FollowsTheTitleRule) {
  struct Case {
    PlinthmarkPortfolio portfolio;
    std::string title;
  };
  // The cases expect name and slug to be trimmed of whitespace, including Unicode spaces and the
  // line separator. A blank name falls back to the slug, and when both are blank the id is used as
  // given, untrimmed (" p1 "). Name and slug are joined with an em dash only when they differ
  // after trimming. A true confidential flag appends " (confidential)", while false adds nothing.
  const Case cases[] = {
      {portfolio("p1", "Birds", "birds-2024"), "Birds \u2014 birds-2024"},
      {portfolio("p1", " Birds\n", "Birds "), "Birds"},
      {portfolio("p1", "Birds", "Birds"), "Birds"},
      {portfolio("p1", " \t ", "birds"), "birds"},
      {portfolio("p1", "  Birds  "), "Birds"},
      {portfolio("p1", "\u00a0Birds\u3000", "\u2028"), "Birds"},
      {portfolio(" p1 ", "", " "), " p1 "},
      {portfolio("p1"), "p1"},
      {portfolio("p1", "Birds", "birds", true), "Birds \u2014 birds (confidential)"},
      {portfolio("p1", {}, "birds", true), "birds (confidential)"},
      {portfolio("p1", {}, {}, true), "p1 (confidential)"},
      {portfolio("p1", "Birds", {}, false), "Birds"},
      // Canonically equivalent name and slug are one text, whichever way the accent is written.
      {portfolio("p1", "Caf\u00e9", "Cafe\u0301"), "Caf\u00e9"},
      {portfolio("p1", "Cafe\u0301", "Caf\u00e9"), "Cafe\u0301"},
      {portfolio("p1", "Caf\u00e9", "Cafe"), "Caf\u00e9 \u2014 Cafe"},
  };
  // The expected title is streamed into the failure message so a failing case can be told apart.
  for (const auto& c : cases) EXPECT_EQ(portfolioPickerTitle(c.portfolio), c.title) << c.title;
}

// A stand-in for the service's portfolio endpoint on 127.0.0.1.
class PortfolioListing : public ::testing::Test {
 protected:
  // Runs once for the suite, so the base URL and tokens written in SetUp land in the test's
  // private preferences.
  static void SetUpTestSuite() { testing_prefs::usePrivatePreferences(); }

  void SetUp() override {
    // The handler runs on the server thread, so it reads status_ and body_ and writes the recorded
    // fields only under mutex_. Only the most recent request's headers are kept.
    server_.Get("/api/v1/portfolios", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      ++requests_;
      authorization_ = request.get_header_value("Authorization");
      accept_ = request.get_header_value("Accept");
      response.status = status_;
      response.set_content(body_, "application/json");
    });
    // One request per connection, so that stopping never waits out a kept-alive connection.
    server_.set_keep_alive_max_count(1);
    // Binds a free loopback port and returns it. If binding fails, ASSERT leaves SetUp before the
    // thread starts, and TearDown then finds thread_ not joinable and skips the stop.
    const int port = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    // listen_after_bind blocks until stop() is called, which is why it runs on its own thread.
    thread_ = std::thread([this] { server_.listen_after_bind(); });

    // OAuth tokens are cleared so the personal token set below is the only credential; the tests
    // expect it as "Bearer pat-listing".
    PlinthmarkPrefs::clearOAuthTokens();
    // A loopback http base counts as usable (see the config tests), so requests really reach this
    // server instead of the default origin.
    PlinthmarkPrefs::setBaseURL(*platform::URL::parse("http://127.0.0.1:" + std::to_string(port)));
    PlinthmarkPrefs::setPersonalAccessToken("pat-listing");
  }

  void TearDown() override {
    // stop() is lost on a server whose listening loop has not started yet.
    if (thread_.joinable()) {
      while (!server_.is_running()) std::this_thread::yield();
      server_.stop();
      thread_.join();
    }
    // Removing the token and base URL leaves the defaults for later suites sharing the private
    // store.
    PlinthmarkPrefs::setPersonalAccessToken(std::nullopt);
    PlinthmarkPrefs::suite().removeObject(PlinthmarkPrefs::kBaseURL);
  }

  // Sets the status and body for every following request; it takes the same mutex as the handler
  // because the server thread reads them.
  void reply(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
  }
  int requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::pair<std::string, std::string> lastHeaders() {
    std::lock_guard lock(mutex_);
    return {authorization_, accept_};
  }

  httplib::Server server_;
  std::thread thread_;
  std::mutex mutex_;
  // Requests get status 200 with an empty body until reply() is called.
  int status_ = 200;
  std::string body_;
  int requests_ = 0;
  std::string authorization_;
  std::string accept_;
};

TEST_F(PortfolioListing, ReturnsThePortfoliosAsListedWithThePersonalToken) {
  // The reply holds a duplicate entry, and listPortfolios must return it unchanged, in server
  // order.
  reply(200, R"({"portfolios": [{"id": "b", "name": "B"}, {"id": "a"}, {"id": "b", "name": "B"}]})");
  EXPECT_EQ(listPortfolios(), (std::vector{portfolio("b", "B"), portfolio("a"), portfolio("b", "B")}));
  const auto [authorization, accept] = lastHeaders();
  EXPECT_EQ(authorization, "Bearer pat-listing");
  EXPECT_EQ(accept, "application/json");
  // Nothing is cached: every call asks again.
  reply(200, R"({"portfolios": []})");
  EXPECT_TRUE(listPortfolios().empty());
  // A count of 2 shows the second call went to the server rather than reusing the first result.
  EXPECT_EQ(requests(), 2);
}

// Valid JSON of the wrong shape throws DecodingError and non-JSON throws ParseError. Both come out
// as those types, not wrapped in PlinthmarkAPIError.
TEST_F(PortfolioListing, AReplyThatDoesNotFitFailsWithTheDecoderError) {
  reply(200, R"({"items": []})");
  EXPECT_THROW(listPortfolios(), platform::json::DecodingError);
  reply(200, R"({"portfolios": [{"id": "a"}, {"name": "no id"}]})");
  EXPECT_THROW(listPortfolios(), platform::json::DecodingError);
  reply(200, "<html>maintenance</html>");
  EXPECT_THROW(listPortfolios(), platform::json::ParseError);
}

TEST_F(PortfolioListing, AnErrorStatusBecomesTheServiceMessage) {
  const std::string body = R"({"error": "server_error", "message": "Database unavailable."})";
  reply(500, body);
  try {
    listPortfolios();
    FAIL() << "a 500 reply must fail";
  } catch (const PlinthmarkAPIError& e) {
    // The expected text is computed by apiErrorMessage on the same body and status, so the
    // listing's wording follows that function's rules.
    EXPECT_EQ(e.message, PlinthmarkAPI::apiErrorMessage(body, 500));
  }
}

// A 401 arrives as HTTPStatusError, not as PlinthmarkAPIError. A count of 1 shows no second
// attempt is made with the refused personal token.
TEST_F(PortfolioListing, ARefusedPersonalTokenIsNotRetried) {
  reply(401, R"({"error": "invalid_token"})");
  try {
    listPortfolios();
    FAIL() << "a 401 reply must fail";
  } catch (const HTTPStatusError& e) {
    EXPECT_EQ(e.statusCode, 401);
  }
  EXPECT_EQ(requests(), 1);
}

TEST_F(PortfolioListing, WithoutAnyCredentialNothingIsSent) {
  // With OAuth cleared in SetUp and the personal token removed here, no credential is left.
  PlinthmarkPrefs::setPersonalAccessToken(std::nullopt);
  try {
    listPortfolios();
    FAIL() << "no credential must fail";
  } catch (const PlinthmarkAPIError& e) {
    EXPECT_EQ(e.message, PlinthmarkAPI::kNoCredentialMessage);
  }
  // Zero requests shows the missing credential is detected before anything is sent.
  EXPECT_EQ(requests(), 0);
}

}  // namespace
