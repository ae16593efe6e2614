/*
 * Drives the plug-in's account and destination settings panels against FakeService and a fake
 * browser. FakeService is a loopback HTTP server with portfolio, token, revoke and authorize
 * routes. The fake browser is a shell script named by BROWSER that follows the authorize redirect
 * with curl. Each test starts with a RecordingHost as current host, no OAuth session, no personal
 * token, no last portfolio, and the fake service as base URL. The tests check the elements each
 * panel builds, how field edits are stored and when they ask the host to reload, and how button
 * presses reach the service. They also check which portfolio is selected and which error domain
 * validation returns.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "plugin/plugin.h"
#include "plugin/plugin_error.h"
#include "service/api/portfolios.h"
#include "service/core/config.h"
#include "service/core/errors.h"
#include "service/core/messages.h"
#include "service/core/prefs.h"
#include "support/recording_host.h"
#include "support/temp_preferences.h"

namespace {

// Domain of the plug-in's own errors, as distinct from the API and HTTP status domains checked
// below.
constexpr const char* kPluginErrorDomain = "com.plinthmark.captureone.PlinthmarkPluginError";

using testing_host::Alert;
using testing_host::RecordingHost;

struct Reply {
  // Sent as-is by the fake server: 200 with an empty body unless set otherwise.
  int status = 200;
  std::string body;
};

// The service's portfolio, authorize, token and revoke endpoints on 127.0.0.1.
class FakeService {
 public:
  FakeService() {
    server_.Get("/api/v1/portfolios", [this](const httplib::Request& request, httplib::Response& response) {
      answer(request, response, portfolios_);
    });
    server_.Post("/api/oauth/token", [this](const httplib::Request& request, httplib::Response& response) {
      answer(request, response, token_);
    });
    server_.Post("/api/oauth/revoke", [this](const httplib::Request& request, httplib::Response& response) {
      // Revocation is always accepted with an empty object.
      answer(request, response, Reply{200, "{}"});
    });
    // Approves at once, as a user would who is already signed in at the service.
    server_.Get("/oauth/authorize", [this](const httplib::Request& request, httplib::Response& response) {
      record(request);
      // Redirects to the redirect_uri the client passed, adding code-1 and echoing the state it
      // received.
      response.set_redirect(request.get_param_value("redirect_uri") +
                            "?code=code-1&state=" + request.get_param_value("state"));
    });
    // One request per connection, so that stopping never waits out a kept-alive connection.
    server_.set_keep_alive_max_count(1);
    // Binds before the thread starts, so baseURL() is valid as soon as the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FakeService() {
    // stop() is lost on a server whose listening loop has not started yet.
    while (!server_.is_running()) std::this_thread::yield();
    server_.stop();
    thread_.join();
  }

  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void replyToPortfolios(Reply reply) { set(portfolios_, std::move(reply)); }
  void replyToToken(Reply reply) { set(token_, std::move(reply)); }
  // "METHOD path body" of every request, in arrival order.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void record(const httplib::Request& request) {
    std::lock_guard lock(mutex_);
    // A GET has an empty body, so its entry ends with a space, as in "GET /api/v1/portfolios ".
    requests_.push_back(request.method + " " + request.path + " " + request.body);
  }
  void answer(const httplib::Request& request, httplib::Response& response, const Reply& reply) {
    // record takes the lock itself and releases it before answer locks again. std::mutex is not
    // recursive, so nesting them would deadlock.
    record(request);
    std::lock_guard lock(mutex_);
    // The reply is read under the lock, so a test thread changing it through replyToPortfolios or
    // replyToToken never tears it.
    response.status = reply.status;
    response.set_content(reply.body, "application/json");
  }
  void set(Reply& slot, Reply reply) {
    std::lock_guard lock(mutex_);
    slot = std::move(reply);
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  Reply portfolios_;
  // Token requests fail with invalid_grant unless a test sets a reply, so any unplanned refresh
  // fails.
  Reply token_{400, R"({"error": "invalid_grant"})"};
  std::vector<std::string> requests_;
};

std::shared_ptr<COPluginAction> foreignAction() {
  auto action = std::make_shared<COPluginAction>("Publish to Elsewhere");
  action->setIdentifier("com.example.elsewhere.publish");
  return action;
}

COSettingsButtonItem itemNamed(const std::string& identifier) {
  // Only the identifier matters to the plug-in's dispatch in these tests, so a button item also
  // serves for text fields.
  COSettingsButtonItem item;
  item.setIdentifier(identifier);
  return item;
}

// Taking a COValue lets tests store a non-text choice, such as a number or null.
COSettingsDictionary choice(COValue value) { return {{"portfolio-id", std::move(value)}}; }

std::vector<std::string> identifiers(const COSettingsElementsGroup& group) {
  std::vector<std::string> ids;
  for (const auto& element : group.elements()) ids.push_back(element->identifier());
  return ids;
}

// Read back through the preferences, after the stored text has been parsed as a URL.
std::string storedBaseURL() { return PlinthmarkPrefs::baseURL().absoluteString(); }

class SettingsPanels : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Static, so the home path stays valid for the whole suite. The browser script is written
    // under it.
    static const std::string home = testing_prefs::usePrivatePreferences().string();
    // A browser that follows the authorize page's redirect back to the loopback server.
    browser_ = home + "/browser";
    // The script follows redirects with curl, bypasses every proxy, caps the request at 30 seconds
    // and discards the page.
    std::ofstream(browser_) << "#!/bin/sh\n"
                               "exec curl --silent --noproxy '*' --max-time 30 --location --output /dev/null \"$1\"\n";
    // 0755 makes the script executable, which a BROWSER command must be.
    chmod(browser_.c_str(), 0755);
  }

  void SetUp() override {
    // The host current before the test is kept, to be restored in TearDown.
    previousHost_ = COHostServices::current();
    COHostServices::setCurrent(&host_);
    PlinthmarkPrefs::clearOAuthTokens();
    PlinthmarkPrefs::setPersonalAccessToken(std::nullopt);
    PlinthmarkPrefs::setLastPortfolioID(std::nullopt);
    PlinthmarkPrefs::setBaseURL(*platform::URL::parse(service_.baseURL()));
  }

  void TearDown() override {
    COHostServices::setCurrent(previousHost_);
    PlinthmarkPrefs::clearOAuthTokens();
    PlinthmarkPrefs::setPersonalAccessToken(std::nullopt);
    PlinthmarkPrefs::setLastPortfolioID(std::nullopt);
    // The base URL key is removed, not overwritten, so whatever runs next sees the default.
    PlinthmarkPrefs::suite().removeObject(PlinthmarkPrefs::kBaseURL);
    // BROWSER is cleared so that no later test starts the script.
    unsetenv("BROWSER");
  }

  // A session whose access token has run out, so that the next use refreshes it.
  static void storeStaleSession() {
    PlinthmarkPrefs::suite().setString(PlinthmarkPrefs::kOAuthAccessToken, "at-stale");
    PlinthmarkPrefs::suite().setString(PlinthmarkPrefs::kOAuthRefreshToken, "rt-1");
    // The expiry of 1.0 is what makes this session stale. With refresh token rt-1, the next use
    // has to ask the token endpoint.
    PlinthmarkPrefs::suite().setDouble(PlinthmarkPrefs::kOAuthExpiresAt, 1.0);
  }

  std::shared_ptr<COSettingsElementsGroup> destination(const std::optional<COSettingsDictionary>& settings) {
    // The domain starts as "untouched", so the check below catches any write to the error. The
    // panel must not make one even when it shows a failure.
    COError error{"untouched", 0, ""};
    const auto groups = plugin_.settingsForAction(*PlinthmarkCaptureOnePlugin::publishAction(), settings, &error);
    EXPECT_EQ(error.domain, "untouched");
    if (!groups || groups->size() != 1) {
      ADD_FAILURE() << "the destination panel is one group";
      // An empty group lets callers carry on after a reported failure without dereferencing null.
      return std::make_shared<COSettingsElementsGroup>();
    }
    EXPECT_EQ((*groups)[0]->identifier(), "com.plinthmark.captureone.destination");
    EXPECT_EQ((*groups)[0]->title(), "Destination");
    return (*groups)[0];
  }

  // The one label a failed destination panel holds.
  std::string destinationFailure() {
    const auto group = destination(std::nullopt);
    if (identifiers(*group) != std::vector<std::string>{"portfolio-error"}) {
      ADD_FAILURE() << "expected only the error label";
      return "";
    }
    // The error label has no title; its text is its value.
    EXPECT_FALSE(group->elements()[0]->title().has_value());
    return group->elements()[0]->value()->get<std::string>();
  }

  std::string statusText() {
    const auto groups = plugin_.settingsWithError(nullptr);
    // The status label is the first element of the single account group.
    return groups.value().at(0)->elements().at(0)->value()->get<std::string>();
  }

  static inline std::string browser_;
  RecordingHost host_;
  COHostServices* previousHost_ = nullptr;
  FakeService service_;
  PlinthmarkCaptureOnePlugin plugin_;
  std::vector<std::pair<COSettingsCallbackAction, std::optional<COValue>>> callbacks_;
  // Records every host callback, so tests can compare the whole sequence.
  COSettingsCallback callback_ = [this](COSettingsCallbackAction action, const std::optional<COValue>& value) {
    callbacks_.emplace_back(action, value);
  };
  // Exactly one reload request: action 1 with no value.
  const std::vector<std::pair<COSettingsCallbackAction, std::optional<COValue>>> reloadOnce_{{1, std::nullopt}};
};

// --- The account panel -------------------------------------------------------------------------

TEST_F(SettingsPanels, AccountPanelHoldsItsFiveElementsInOrder) {
  PlinthmarkPrefs::setPersonalAccessToken("pat-1");
  const auto groups = plugin_.settingsWithError(nullptr);
  ASSERT_TRUE(groups.has_value());
  ASSERT_EQ(groups->size(), 1u);
  const auto& group = *(*groups)[0];
  EXPECT_EQ(group.identifier(), "com.plinthmark.captureone.account");
  EXPECT_EQ(group.title(), "Account");
  ASSERT_EQ(identifiers(group),
            (std::vector<std::string>{"status", "connect", "disconnect", "base-url", "personal-access-token"}));
  const auto& e = group.elements();
  EXPECT_NE(std::dynamic_pointer_cast<COSettingsLabelItem>(e[0]), nullptr);
  EXPECT_FALSE(e[0]->title().has_value());
  EXPECT_NE(std::dynamic_pointer_cast<COSettingsButtonItem>(e[1]), nullptr);
  EXPECT_EQ(e[1]->title(), "Connect\u2026");
  EXPECT_FALSE(e[1]->value().has_value());
  EXPECT_NE(std::dynamic_pointer_cast<COSettingsButtonItem>(e[2]), nullptr);
  EXPECT_EQ(e[2]->title(), "Disconnect");
  EXPECT_EQ(e[3]->title(), "Base URL");
  EXPECT_EQ(e[3]->value(), COValue(service_.baseURL()));
  // The base URL is shown as plain text; only the token field is secure.
  EXPECT_FALSE(std::dynamic_pointer_cast<COSettingsTextItem>(e[3])->secure());
  const auto token = std::dynamic_pointer_cast<COSettingsTextItem>(e[4]);
  ASSERT_NE(token, nullptr);
  EXPECT_EQ(token->title(), "Personal access token (development)");
  EXPECT_EQ(token->value(), COValue("pat-1"));
  EXPECT_TRUE(token->secure());

  PlinthmarkPrefs::setPersonalAccessToken(std::nullopt);
  // With no token stored, the field has no value at all, not an empty string.
  EXPECT_FALSE(plugin_.settingsWithError(nullptr).value()[0]->elements()[4]->value().has_value());
}

TEST_F(SettingsPanels, StatusTextFollowsTheFirstMatchingRow) {
  struct Row {
    std::optional<std::string> refreshToken;
    std::optional<std::string> personalToken;  // stored as is, bypassing the trimming setter
    std::string text;
  };
  // Any stored refresh token, even " ", gives "Connected", but an empty one does not. A personal
  // token counts only when it is non-blank after trimming, so " \t\n" gives "Not connected".
  const Row rows[] = {
      {"rt-1", "pat-1", "Connected"},
      {" ", std::nullopt, "Connected"},
      {std::nullopt, "pat-1", "Using personal access token"},
      {"", "pat-1", "Using personal access token"},
      {std::nullopt, " \t\n", "Not connected"},
      {std::nullopt, std::nullopt, "Not connected"},
  };
  auto& suite = PlinthmarkPrefs::suite();
  for (const auto& row : rows) {
    // Written straight into the suite, so untrimmed values reach the status check.
    if (row.refreshToken) {
      suite.setString(PlinthmarkPrefs::kOAuthRefreshToken, row.refreshToken);
    } else {
      suite.removeObject(PlinthmarkPrefs::kOAuthRefreshToken);
    }
    if (row.personalToken) {
      suite.setString(PlinthmarkPrefs::kPersonalAccessToken, row.personalToken);
    } else {
      suite.removeObject(PlinthmarkPrefs::kPersonalAccessToken);
    }
    EXPECT_EQ(statusText(), row.text) << row.refreshToken.value_or("(none)") << " / "
                                      << row.personalToken.value_or("(none)");
  }
}

TEST_F(SettingsPanels, BaseURLEntryIsStoredTrimmedOrReplacedByTheDefault) {
  const std::string fallback = PlinthmarkConfig::defaultBaseURL().absoluteString();
  // Whitespace is trimmed and a trailing slash dropped. Empty entries, whitespace-only ones
  // (including U+00A0), unparsable text, entries without a scheme, and plain http for a remote
  // host all store the default instead.
  const std::pair<std::string, std::string> entries[] = {
      {"  https://photos.example/base \n", "https://photos.example/base"},
      {"https://photos.example/", "https://photos.example"},
      {"", fallback},
      {" \t\u00a0\n", fallback},
      {"not a url", fallback},
      {"photos.example", fallback},
      {"http://photos.example", fallback},  // plain http is only taken for this machine
  };
  const COSettingsTextItem field = [] {
    COSettingsTextItem item;
    item.setIdentifier("base-url");
    return item;
  }();
  for (const auto& [entry, stored] : entries) {
    // Reset before each entry, so what is stored comes from that entry alone.
    PlinthmarkPrefs::setBaseURL(*platform::URL::parse("https://before.example"));
    // The update reports success whatever the entry; only what is stored tells the cases apart.
    EXPECT_TRUE(plugin_.didUpdateValue(COValue(entry), field, nullptr, callback_));
    EXPECT_EQ(storedBaseURL(), stored) << "entry \"" << entry << "\"";
  }
  // A value that is not text changes nothing.
  PlinthmarkPrefs::setBaseURL(*platform::URL::parse("https://before.example"));
  // None, a number and an array are all non-text.
  for (const auto& value : {std::optional<COValue>(), std::optional<COValue>(COValue(42)),
                            std::optional<COValue>(COValue::array({"https://photos.example"}))}) {
    EXPECT_TRUE(plugin_.didUpdateValue(value, field, nullptr, callback_));
    EXPECT_EQ(storedBaseURL(), "https://before.example");
  }
  EXPECT_TRUE(callbacks_.empty()) << "a base URL change asks for no reload";
}

TEST_F(SettingsPanels, PersonalTokenEntryIsStoredTrimmedAndAsksForAReload) {
  const auto field = itemNamed("personal-access-token");
  // "  pat-2 \n" is stored as "pat-2", and one reload is requested.
  EXPECT_TRUE(plugin_.didUpdateValue(COValue("  pat-2 \n"), field, nullptr, callback_));
  EXPECT_EQ(PlinthmarkPrefs::personalAccessToken(), "pat-2");
  EXPECT_EQ(callbacks_, reloadOnce_);
}

TEST_F(SettingsPanels, PersonalTokenValueThatIsNotTextRemovesTheToken) {
  const auto field = itemNamed("personal-access-token");
  // Both a number and an absent value remove the token and still ask for a reload.
  for (const auto& value : {std::optional<COValue>(COValue(12345)), std::optional<COValue>()}) {
    PlinthmarkPrefs::setPersonalAccessToken("pat-1");
    callbacks_.clear();
    EXPECT_TRUE(plugin_.didUpdateValue(value, field, nullptr, callback_));
    EXPECT_EQ(PlinthmarkPrefs::personalAccessToken(), std::nullopt);
    EXPECT_EQ(callbacks_, reloadOnce_);
  }
}

TEST_F(SettingsPanels, OtherAccountIdentifiersChangeNothing) {
  PlinthmarkPrefs::setPersonalAccessToken("pat-1");
  // Identifiers match exactly, so "Base-URL" is not "base-url". Buttons and the destination field
  // take no account value.
  for (const char* identifier : {"status", "connect", "portfolio-id", "Base-URL", ""}) {
    EXPECT_TRUE(plugin_.didUpdateValue(COValue("https://other.example"), itemNamed(identifier), nullptr, callback_));
  }
  EXPECT_EQ(storedBaseURL(), service_.baseURL());
  EXPECT_EQ(PlinthmarkPrefs::personalAccessToken(), "pat-1");
  EXPECT_TRUE(callbacks_.empty());
}

TEST_F(SettingsPanels, AFailingHostCallbackIsReportedNotThrown) {
  COError error;
  const COSettingsCallback throwing = [](COSettingsCallbackAction, const std::optional<COValue>&) {
    throw std::runtime_error("host callback failed");
  };
  // The exception is caught and false returned, with the std::exception's message copied into the
  // error.
  EXPECT_FALSE(plugin_.didUpdateValue(COValue("pat-3"), itemNamed("personal-access-token"), &error, throwing));
  EXPECT_EQ(error.localizedDescription, "host callback failed");
  const COSettingsCallback throwingOther = [](COSettingsCallbackAction, const std::optional<COValue>&) { throw 7; };
  // A thrown value that is not a std::exception is caught as well.
  EXPECT_FALSE(plugin_.handleEvent(1, itemNamed("disconnect"), &error, throwingOther));
}

TEST_F(SettingsPanels, EventsOtherThanAButtonPressAndOtherItemsDoNothing) {
  storeStaleSession();
  // Only event 1 on the connect or disconnect button acts. Other events, and other identifiers
  // such as "Connect" with a capital, do nothing and report success.
  const std::pair<COSettingsEvent, const char*> events[] = {
      {0, "connect"}, {2, "connect"},  {0, "disconnect"}, {-1, "disconnect"},
      {1, "status"},  {1, "base-url"}, {1, "Connect"},    {1, ""},
  };
  for (const auto& [event, identifier] : events) {
    COError error{"untouched", 0, ""};
    EXPECT_TRUE(plugin_.handleEvent(event, itemNamed(identifier), &error, callback_)) << event << identifier;
    EXPECT_EQ(error.domain, "untouched");
  }
  EXPECT_TRUE(callbacks_.empty());
  EXPECT_TRUE(service_.requests().empty());
  // The stale session is still stored, so neither a refresh nor a revoke happened.
  EXPECT_TRUE(PlinthmarkPrefs::isOAuthConnected());
  EXPECT_TRUE(host_.alerts().empty());
}

TEST_F(SettingsPanels, DisconnectRevokesClearsTheSessionAndAsksForAReload) {
  storeStaleSession();
  PlinthmarkPrefs::setPersonalAccessToken("pat-1");
  EXPECT_TRUE(plugin_.handleEvent(1, itemNamed("disconnect"), nullptr, callback_));
  EXPECT_FALSE(PlinthmarkPrefs::isOAuthConnected());
  // Disconnect clears only the OAuth session. The personal token stays and now sets the status.
  EXPECT_EQ(PlinthmarkPrefs::personalAccessToken(), "pat-1");
  EXPECT_EQ(callbacks_, reloadOnce_);
  // Exactly one revoke request, carrying the stored refresh token as a form field.
  EXPECT_EQ(service_.requests(), std::vector<std::string>{"POST /api/oauth/revoke token=rt-1"});
  EXPECT_EQ(statusText(), "Using personal access token");
}

TEST_F(SettingsPanels, ConnectSignsInThroughTheBrowserAndAsksForAReload) {
  // With BROWSER naming the script, the authorize redirect is followed back with code-1, which is
  // then exchanged at the token endpoint answered below.
  setenv("BROWSER", browser_.c_str(), 1);
  service_.replyToToken({200, R"({"access_token": "at-new", "refresh_token": "rt-new", "expires_in": 3600})"});
  COError error{"untouched", 0, ""};
  EXPECT_TRUE(plugin_.handleEvent(1, itemNamed("connect"), &error, callback_)) << error.localizedDescription;
  EXPECT_EQ(callbacks_, reloadOnce_);
  EXPECT_TRUE(host_.alerts().empty());
  EXPECT_EQ(statusText(), "Connected");
}

TEST_F(SettingsPanels, ConnectFailureIsShownThenReportedAsANetworkError) {
  setenv("BROWSER", browser_.c_str(), 1);
  // The error_description becomes both the alert text and the error text.
  service_.replyToToken({400, R"({"error": "invalid_grant", "error_description": "Authorization code expired."})"});
  COError error;
  EXPECT_FALSE(plugin_.handleEvent(1, itemNamed("connect"), &error, callback_));
  EXPECT_EQ(host_.alerts(),
            (std::vector<Alert>{{"Plinthmark", "Authorization code expired.", COAlertStyle::critical}}));
  EXPECT_EQ(error.domain, kPluginErrorDomain);
  // The service did answer, yet the host gets a plug-in error of the network kind.
  EXPECT_EQ(error.code, static_cast<std::int64_t>(PlinthmarkPluginError::Kind::network));
  EXPECT_EQ(error.localizedDescription, "Authorization code expired.");
  EXPECT_TRUE(callbacks_.empty());
  EXPECT_FALSE(PlinthmarkPrefs::isOAuthConnected());
}

TEST_F(SettingsPanels, ConnectRefusedWithA401IsReturnedAsRaisedWithoutAnAlert) {
  setenv("BROWSER", browser_.c_str(), 1);
  // A 401 reaches the host as the HTTP status error itself, with code 401, and raises no alert.
  service_.replyToToken({401, R"({"error_description": "Client unknown."})"});
  COError error;
  EXPECT_FALSE(plugin_.handleEvent(1, itemNamed("connect"), &error, callback_));
  EXPECT_TRUE(host_.alerts().empty());
  EXPECT_EQ(error.domain, "com.plinthmark.captureone.HTTPStatusError");
  EXPECT_EQ(error.code, 401);
  EXPECT_TRUE(callbacks_.empty());
}

// --- The destination panel ---------------------------------------------------------------------

TEST_F(SettingsPanels, ForeignActionGetsNoPanelAndTouchesNoNetwork) {
  PlinthmarkPrefs::setPersonalAccessToken("pat-1");
  service_.replyToPortfolios({200, R"({"portfolios": [{"id": "a"}]})"});
  COError error{"untouched", 0, ""};
  // The reply would list a portfolio, yet nothing is fetched for a foreign action.
  const auto groups = plugin_.settingsForAction(*foreignAction(), choice("a"), &error);
  ASSERT_TRUE(groups.has_value());
  EXPECT_TRUE(groups->empty());
  // Validation of a foreign action passes even with no settings.
  EXPECT_TRUE(plugin_.validateSettings(std::nullopt, *foreignAction(), &error));
  EXPECT_EQ(error.domain, "untouched");
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(SettingsPanels, PortfoliosAreListedInServiceOrderWithTheirTitles) {
  PlinthmarkPrefs::setPersonalAccessToken("pat-1");
  // p-2 is listed twice to show that duplicates are kept. p-1 has no name and is confidential.
  service_.replyToPortfolios({200, R"({"portfolios": [
      {"id": "p-2", "name": "Birds", "slug": "birds-2024"},
      {"id": "p-1", "slug": "secret", "confidential": true},
      {"id": "p-2", "name": "Birds", "slug": "birds-2024"}]})"});
  const auto group = destination(std::nullopt);
  ASSERT_EQ(identifiers(*group), (std::vector<std::string>{"portfolio-id", "portfolio-hint"}));
  const auto list = std::dynamic_pointer_cast<COSettingsListItem>(group->elements()[0]);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->title(), "Portfolio");
  std::vector<std::pair<COValue, std::string>> options;
  for (const auto& option : list->options()) {
    options.emplace_back(option->value(), option->title());
    EXPECT_EQ(option->image(), nullptr);
  }
  // A named portfolio reads "name — slug"; an unnamed confidential one reads "slug
  // (confidential)".
  EXPECT_EQ(options, (std::vector<std::pair<COValue, std::string>>{{"p-2", "Birds \u2014 birds-2024"},
                                                                   {"p-1", "secret (confidential)"},
                                                                   {"p-2", "Birds \u2014 birds-2024"}}));
  // With no stored or last choice, the first listed id is selected.
  EXPECT_EQ(list->value(), COValue("p-2"));
  const auto& hint = group->elements()[1];
  EXPECT_NE(std::dynamic_pointer_cast<COSettingsLabelItem>(hint), nullptr);
  EXPECT_FALSE(hint->title().has_value());
  EXPECT_EQ(
      hint->value(),
      COValue("Create portfolios in your Plinthmark dashboard. Confidential portfolios are labeled in the list."));
}

TEST_F(SettingsPanels, AnEmptyListIsWordedForTheUser) {
  PlinthmarkPrefs::setPersonalAccessToken("pat-1");
  service_.replyToPortfolios({200, R"({"portfolios": []})"});
  const auto group = destination(std::nullopt);
  // An empty listing replaces both the list and the hint with one label.
  ASSERT_EQ(identifiers(*group), std::vector<std::string>{"portfolio-empty"});
  EXPECT_FALSE(group->elements()[0]->title().has_value());
  EXPECT_EQ(group->elements()[0]->value(),
            COValue("No portfolios found. Create one in your Plinthmark dashboard first."));
}

TEST_F(SettingsPanels, WithoutACredentialThePanelSaysSoAndSendsNothing) {
  // Without any credential, the panel shows the API's no-credential message and sends no request.
  EXPECT_EQ(destinationFailure(), PlinthmarkAPI::kNoCredentialMessage);
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(SettingsPanels, AFailedListingYieldsOnlyTheErrorLabel) {
  PlinthmarkPrefs::setPersonalAccessToken("pat-1");
  const std::string serverError = R"({"error": "server_error", "message": "Database unavailable."})";
  service_.replyToPortfolios({500, serverError});
  // A 500 shows the text the API builds from that body and status.
  EXPECT_EQ(destinationFailure(), PlinthmarkAPI::apiErrorMessage(serverError, 500));
  // A refused personal token is not refreshed; the user sees the status error's description.
  service_.replyToPortfolios({401, R"({"error": "invalid_token"})"});
  EXPECT_EQ(destinationFailure(), localizedDescription(HTTPStatusError(401)));
  // A portfolio without an id fails to parse; the test only requires some message.
  service_.replyToPortfolios({200, R"({"portfolios": [{"name": "no id"}]})"});
  EXPECT_FALSE(destinationFailure().empty());
}

TEST_F(SettingsPanels, AFailedRefreshIsShownAndThePersonalTokenDoesNotStandIn) {
  storeStaleSession();
  PlinthmarkPrefs::setPersonalAccessToken("pat-1");
  service_.replyToToken({400, R"({"error": "invalid_grant", "error_description": "Session revoked."})"});
  // The refresh failure's description is shown, rather than a listing fetched with the personal
  // token.
  EXPECT_EQ(destinationFailure(), "Session revoked.");
  // rfind from position 0 tests for a prefix, so no request may be a portfolio listing.
  for (const auto& request : service_.requests())
    EXPECT_EQ(request.rfind("GET /api/v1/portfolios", 0), std::string::npos);
}

TEST_F(SettingsPanels, SelectionPrefersTheStoredChoiceThenTheLastChoiceThenTheFirst) {
  // Three portfolios with only ids; their other fields are empty.
  const std::vector<PlinthmarkPortfolio> listed{{"a", {}, {}, {}}, {"b", {}, {}, {}}, {"c", {}, {}, {}}};
  struct Case {
    std::optional<COSettingsDictionary> settings;
    std::optional<std::string> last;
    std::optional<std::string> selected;
  };
  // Preference goes to a stored choice listed exactly, then a last choice that is listed, then the
  // first entry. For example, choice "x" with last "c" selects "c"; with last "y" neither is
  // listed, so "a" is selected. Non-text choices such as 2 or null count as absent.
  const Case cases[] = {
      {choice("b"), "c", "b"},
      {choice("x"), "c", "c"},
      {choice("x"), "y", "a"},
      {std::nullopt, std::nullopt, "a"},
      {COSettingsDictionary{}, "c", "c"},
      {choice(" b "), std::nullopt, "a"},  // the list compares the stored choice untrimmed
      {choice(" b "), "c", "c"},
      {choice(2), "b", "b"},
      {choice(nullptr), std::nullopt, "a"},
  };
  for (const auto& c : cases) {
    PlinthmarkPrefs::setLastPortfolioID(c.last);
    EXPECT_EQ(PlinthmarkCaptureOnePlugin::selectedPortfolioID(c.settings, listed), c.selected)
        << (c.settings ? COValue(*c.settings).dump() : "none") << " last " << c.last.value_or("none");
  }
  PlinthmarkPrefs::setLastPortfolioID("c");
  // An empty list selects nothing, even when both the choice and the last choice name "c".
  EXPECT_EQ(PlinthmarkCaptureOnePlugin::selectedPortfolioID(choice("c"), {}), std::nullopt);
}

TEST_F(SettingsPanels, PanelSelectsTheLastChoiceWhenTheStoredOneIsGone) {
  PlinthmarkPrefs::setPersonalAccessToken("pat-1");
  PlinthmarkPrefs::setLastPortfolioID("c");
  service_.replyToPortfolios({200, R"({"portfolios": [{"id": "a"}, {"id": "b"}, {"id": "c"}]})"});
  // "x" is not listed, so the last choice "c" is selected; "b" is listed and wins.
  EXPECT_EQ(destination(choice("x"))->elements().at(0)->value(), COValue("c"));
  EXPECT_EQ(destination(choice("b"))->elements().at(0)->value(), COValue("b"));
}

TEST_F(SettingsPanels, PickingAPortfolioRemembersItAndAnswersCallbackActionZero) {
  const auto& ours = *PlinthmarkCaptureOnePlugin::publishAction();
  const auto field = itemNamed("portfolio-id");
  COActionSettingsCallbackAction callbackAction = 7;
  // The action-scoped overload stores the value trimmed as the last portfolio and sets the
  // callback action to 0.
  EXPECT_TRUE(plugin_.didUpdateValue(COValue(" c \n"), field, ours, std::nullopt, &callbackAction, nullptr));
  EXPECT_EQ(PlinthmarkPrefs::lastPortfolioID(), "c");
  EXPECT_EQ(callbackAction, 0);

  for (const auto& [identifier, value] : {std::pair<std::string, COValue>{"portfolio-id", COValue(5)},
                                          std::pair<std::string, COValue>{"portfolio-hint", COValue("d")}}) {
    // Reset to 7 each time, so the check shows that every call writes 0.
    callbackAction = 7;
    EXPECT_TRUE(plugin_.didUpdateValue(value, itemNamed(identifier), ours, std::nullopt, &callbackAction, nullptr));
    EXPECT_EQ(callbackAction, 0);
  }
  // An absent value and a null callback pointer are both accepted. The last choice is still "c"
  // after the non-text value, the hint edit and this call.
  EXPECT_TRUE(plugin_.didUpdateValue(std::nullopt, field, ours, std::nullopt, nullptr, nullptr));
  EXPECT_EQ(PlinthmarkPrefs::lastPortfolioID(), "c");

  callbackAction = 7;
  // A foreign action leaves both the callback action and the last choice unchanged.
  EXPECT_TRUE(plugin_.didUpdateValue(COValue("d"), field, *foreignAction(), std::nullopt, &callbackAction, nullptr));
  EXPECT_EQ(callbackAction, 7);
  EXPECT_EQ(PlinthmarkPrefs::lastPortfolioID(), "c");
}

// --- Validation --------------------------------------------------------------------------------

TEST_F(SettingsPanels, ValidationWithoutAnyPortfolioAsksToChooseOne) {
  PlinthmarkPrefs::setPersonalAccessToken("pat-1");
  // No settings, an empty dictionary, a whitespace-only choice and a numeric choice, each with no
  // last portfolio stored.
  for (const auto& settings : {std::optional<COSettingsDictionary>(), std::optional(COSettingsDictionary{}),
                               std::optional(choice(" \t ")), std::optional(choice(3))}) {
    COError error;
    EXPECT_FALSE(plugin_.validateSettings(settings, *PlinthmarkCaptureOnePlugin::publishAction(), &error));
    EXPECT_EQ(error.domain, kPluginErrorDomain);
    EXPECT_EQ(error.code, static_cast<std::int64_t>(PlinthmarkPluginError::Kind::invalidSettings));
    EXPECT_EQ(error.localizedDescription, "Choose a portfolio before publishing.");
  }
}

TEST_F(SettingsPanels, ValidationAcceptsATrimmedOrRememberedChoiceWithoutFetching) {
  PlinthmarkPrefs::setPersonalAccessToken("pat-1");
  // " b " passes after trimming, and a blank choice passes once a last portfolio exists. Neither
  // contacts the service.
  EXPECT_TRUE(plugin_.validateSettings(choice(" b "), *PlinthmarkCaptureOnePlugin::publishAction(), nullptr));
  PlinthmarkPrefs::setLastPortfolioID("c");
  EXPECT_TRUE(plugin_.validateSettings(choice("  "), *PlinthmarkCaptureOnePlugin::publishAction(), nullptr));
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(SettingsPanels, ValidationWithoutACredentialFails) {
  COError error;
  // The credential is checked even for a valid choice, and the failure comes back in the API
  // domain.
  EXPECT_FALSE(plugin_.validateSettings(choice("b"), *PlinthmarkCaptureOnePlugin::publishAction(), &error));
  EXPECT_EQ(error.domain, "com.plinthmark.captureone.PlinthmarkAPIError");
  EXPECT_EQ(error.localizedDescription, PlinthmarkAPI::kNoCredentialMessage);
}

TEST_F(SettingsPanels, ValidationReturnsAFailedRefreshAsRaised) {
  storeStaleSession();
  PlinthmarkPrefs::setPersonalAccessToken("pat-1");
  service_.replyToToken({400, R"({"error": "invalid_grant", "error_description": "Session revoked."})"});
  COError error;
  // The failed refresh is returned in the API domain with the service's description.
  EXPECT_FALSE(plugin_.validateSettings(choice("b"), *PlinthmarkCaptureOnePlugin::publishAction(), &error));
  EXPECT_EQ(error.domain, "com.plinthmark.captureone.PlinthmarkAPIError");
  EXPECT_EQ(error.localizedDescription, "Session revoked.");
}

}  // namespace
