// The account panel and the destination panel: built afresh from the preferences and the service on
// every call, nothing cached.
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "auth/oauth.h"
#include "platform/secrets.h"
#include "platform/unicode.h"
#include "platform/url.h"
#include "plugin/plugin.h"
#include "plugin/plugin_error.h"
#include "service/api/bearer_retry.h"
#include "service/api/portfolios.h"
#include "service/core/config.h"
#include "service/core/errors.h"
#include "service/core/messages.h"
#include "service/core/prefs.h"

namespace {

constexpr const char* kAlertTitle = "Plinthmark";
// This is both the host's key and the list item's identifier, and resolvedPortfolioID reads the
// same literal key, so all three must stay equal.
constexpr const char* kPortfolioSetting = "portfolio-id";
constexpr const char* kNoPortfoliosText = "No portfolios found. Create one in your Plinthmark dashboard first.";
constexpr const char* kPortfolioHintText =
    "Create portfolios in your Plinthmark dashboard. Confidential portfolios are labeled in the list.";

// What reaches the host when something other than an exception of the standard kind escapes.
class UnknownFailure : public std::exception {
 public:
  // This is the same wording the publishing task uses when a failure has no description of its
  // own.
  const char* what() const noexcept override { return "The operation couldn\u2019t be completed."; }
};

// Runs one host call; no exception ever crosses into the host, a failure becomes the error
// out-parameter and the call's failure value.
template <typename Result, typename Body>
Result guarded(COError* error, Result failure, Body&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    fillHostError(error, e);
  } catch (...) {
    // Anything not derived from std::exception has no text. This one also falls to fillHostError's
    // generic domain with code -1.
    fillHostError(error, UnknownFailure());
  }
  return failure;
}

bool isPublishAction(const COPluginAction& action) {
  return action.isEqualToPluginAction(*PlinthmarkCaptureOnePlugin::publishAction());
}

// A null callback is allowed, and the payload is always empty.
void notify(const COSettingsCallback& callback, COSettingsCallbackAction action) {
  if (callback) callback(action, std::nullopt);
}

// The identifier given here is what didUpdateValue, handleEvent and the host's settings dictionary
// key on.
template <typename Item>
std::shared_ptr<Item> element(std::string identifier) {
  auto item = std::make_shared<Item>();
  item->setIdentifier(std::move(identifier));
  return item;
}

std::shared_ptr<COSettingsLabelItem> label(std::string identifier, std::string text) {
  auto item = element<COSettingsLabelItem>(std::move(identifier));
  item->setValue(COValue(std::move(text)));
  return item;
}

// Checks OAuth first, then the personal access token, both for the current base URL. When
// tokenForService throws TokenElsewhereError and no personal access token is found, the label
// shows that error's message instead of "Not connected".
std::string statusText() {
  try {
    // Tokens stored for another service do not connect this one; the status says whose they are.
    std::optional<std::string> elsewhere;
    if (PlinthmarkPrefs::isOAuthConnected()) {
      try {
        // Called only to see whether it throws: its value is discarded, and a normal return counts
        // as connected.
        PlinthmarkPrefs::tokenForService(PlinthmarkPrefs::kOAuthRefreshToken, PlinthmarkPrefs::baseURL());
        return "Connected";
      } catch (const PlinthmarkPrefs::TokenElsewhereError& e) {
        elsewhere = e.message;
      }
    }
    try {
      if (PlinthmarkPrefs::personalAccessTokenFor(PlinthmarkPrefs::baseURL())) return "Using personal access token";
    } catch (const PlinthmarkPrefs::TokenElsewhereError& e) {
      // When both credentials are elsewhere, the OAuth message is the one shown.
      if (!elsewhere) elsewhere = e.message;
    }
    if (elsewhere) return *elsewhere;
  } catch (const platform::SecretStoreError& e) {
    // A keyring that cannot be read may hold a session: "Not connected" could be untrue.
    return e.what();
  }
  return "Not connected";
}

// A keyring that cannot be read leaves the token field empty instead of failing the whole panel.
std::optional<std::string> storedPersonalAccessToken() {
  try {
    return PlinthmarkPrefs::personalAccessToken();
  } catch (const platform::SecretStoreError&) {
    return std::nullopt;  // the status says why
  }
}

// Proves that some credential exists; the token itself is not used here.
void requireCredential() { PlinthmarkAPI::chooseBearer(); }

// The portfolios, or the text of why they could not be had.
std::variant<std::vector<PlinthmarkPortfolio>, std::string> fetchPortfolios() {
  try {
    // Checked before listing: with no credential, listPortfolios is never called and the label
    // shows why.
    requireCredential();
    return PlinthmarkAPI::listPortfolios();
  } catch (const PlinthmarkAPIError& e) {
    // Failures come back as text for a label, never as a host error, so the destination panel
    // still opens.
    return e.message;
  } catch (const std::exception& e) {
    return localizedDescription(e);
  } catch (...) {
    return std::string(UnknownFailure().what());
  }
}

}  // namespace

// Rebuilt on each call, so after a reload the status and fields show the current preferences. The
// elements appear in this order: status, connect, disconnect, base URL, token.
std::optional<COSettingsGroups> PlinthmarkCaptureOnePlugin::settingsWithError(COError* error) {
  return guarded(error, std::optional<COSettingsGroups>(), [] {
    auto group = std::make_shared<COSettingsElementsGroup>();
    group->setIdentifier("com.plinthmark.captureone.account");
    group->setTitle("Account");

    auto connect = element<COSettingsButtonItem>("connect");
    connect->setTitle("Connect\u2026");
    auto disconnect = element<COSettingsButtonItem>("disconnect");
    disconnect->setTitle("Disconnect");
    auto baseURL = element<COSettingsTextItem>("base-url");
    baseURL->setTitle("Base URL");
    baseURL->setValue(COValue(PlinthmarkPrefs::baseURL().absoluteString()));
    auto token = element<COSettingsTextItem>("personal-access-token");
    token->setTitle("Personal access token (development)");
    // Without a stored token the field has no value; setSecure marks it as secret input.
    if (auto stored = storedPersonalAccessToken()) token->setValue(COValue(std::move(*stored)));
    token->setSecure(true);

    group->elements().push_back(label("status", statusText()));
    group->elements().push_back(connect);
    group->elements().push_back(disconnect);
    group->elements().push_back(baseURL);
    group->elements().push_back(token);
    return std::optional<COSettingsGroups>(COSettingsGroups{group});
  });
}

bool PlinthmarkCaptureOnePlugin::didUpdateValue(const std::optional<COValue>& value, const COSettingsItem& setting,
                                                COError* error, const COSettingsCallback& callback) {
  return guarded(error, false, [&] {
    if (setting.identifier() == "base-url") {
      // A missing or non-string value leaves the base URL unchanged and still reports success.
      if (!value || !value->is_string()) return true;
      // An entry that is not a URL is not reported: the service's own address takes its place.
      const auto entered = platform::URL::parse(platform::unicode::trim(value->get_ref<const std::string&>()));
      // The entry is trimmed, then parsed: "abc" has no scheme, so parse gives nothing and the
      // default base URL is stored. Unlike the token branch, this one requests no reload.
      PlinthmarkPrefs::setBaseURL(entered ? *entered : PlinthmarkConfig::defaultBaseURL());
    } else if (setting.identifier() == "personal-access-token") {
      std::optional<std::string> token;
      // Any missing or non-string value is passed as no token, and the entry is not trimmed.
      if (value && value->is_string()) token = value->get<std::string>();
      PlinthmarkPrefs::setPersonalAccessToken(token);
      // Reloads so the status label is rebuilt for the new token.
      notify(callback, COSettingsCallbackActionReload);
    }
    return true;
  });
}

bool PlinthmarkCaptureOnePlugin::handleEvent(COSettingsEvent event, const COSettingsItem& item, COError* error,
                                             const COSettingsCallback& callback) {
  return guarded(error, false, [&] {
    // Only button presses act; every other event succeeds without effect.
    if (event != COSettingsEventButtonPressed) return true;
    if (item.identifier() == "connect") {
      try {
        PlinthmarkOAuth::shared().connect();
      } catch (const PlinthmarkAPIError& e) {
        // Only API errors are alerted here, and they reach the host as a plain network error,
        // neither retryable nor needing a credential. Other exceptions go to guarded without an
        // alert.
        showAlert(kAlertTitle, e.message, COAlertStyle::critical);
        throw PlinthmarkPluginError::network(e.message);
      }
      // Reloads only after a successful connect, so the status then reads from the new tokens.
      notify(callback, COSettingsCallbackActionReload);
    } else if (item.identifier() == "disconnect") {
      PlinthmarkOAuth::shared().disconnect();
      notify(callback, COSettingsCallbackActionReload);
    }
    return true;
  });
}

std::optional<COSettingsGroups> PlinthmarkCaptureOnePlugin::settingsForAction(
    const COPluginAction& action, const std::optional<COSettingsDictionary>& settings, COError* error) {
  return guarded(error, std::optional<COSettingsGroups>(), [&] {
    // Other actions get an empty list of groups, which is a success, not the nullopt that marks
    // failure.
    if (!isPublishAction(action)) return std::optional<COSettingsGroups>(COSettingsGroups{});

    auto group = std::make_shared<COSettingsElementsGroup>();
    group->setIdentifier("com.plinthmark.captureone.destination");
    group->setTitle("Destination");

    auto fetched = fetchPortfolios();
    if (const auto* failure = std::get_if<std::string>(&fetched)) {
      // There are three outcomes, each shown inside the group: the failure text, the empty-list
      // text, or the picker with a hint.
      group->elements().push_back(label("portfolio-error", *failure));
    } else if (const auto& portfolios = std::get<std::vector<PlinthmarkPortfolio>>(fetched); portfolios.empty()) {
      group->elements().push_back(label("portfolio-empty", kNoPortfoliosText));
    } else {
      auto list = element<COSettingsListItem>(kPortfolioSetting);
      list->setTitle("Portfolio");
      for (const auto& portfolio : portfolios) {
        // Each option's value is the portfolio ID, which is what the host stores under
        // kPortfolioSetting.
        list->options().push_back(std::make_shared<COSettingsListOption>(
            COValue(portfolio.id), PlinthmarkAPI::portfolioPickerTitle(portfolio), nullptr));
      }
      if (auto selected = selectedPortfolioID(settings, portfolios)) list->setValue(COValue(std::move(*selected)));
      group->elements().push_back(list);
      group->elements().push_back(label("portfolio-hint", kPortfolioHintText));
    }
    return std::optional<COSettingsGroups>(COSettingsGroups{group});
  });
}

// Priority is the host's stored choice if listed, then the last-used portfolio if listed, then the
// first listed. For example, a stored "p2 " with a trailing space misses "p2" and falls through,
// and an empty list always gives nothing.
std::optional<std::string> PlinthmarkCaptureOnePlugin::selectedPortfolioID(
    const std::optional<COSettingsDictionary>& settings, const std::vector<PlinthmarkPortfolio>& portfolios) {
  std::set<std::string> listed;
  for (const auto& portfolio : portfolios) listed.insert(portfolio.id);

  // The host's stored choice is compared as it is: only validation and publishing trim it.
  if (settings) {
    if (const auto it = settings->find(kPortfolioSetting); it != settings->end() && it->second.is_string()) {
      if (listed.contains(it->second.get<std::string>())) return it->second.get<std::string>();
    }
  }
  if (auto last = PlinthmarkPrefs::lastPortfolioID(); last && listed.contains(*last)) return last;
  if (portfolios.empty()) return std::nullopt;
  return portfolios.front().id;
}

bool PlinthmarkCaptureOnePlugin::didUpdateValue(const std::optional<COValue>& value, const COSettingsItem& setting,
                                                const COPluginAction& action,
                                                const std::optional<COSettingsDictionary>& /*settings*/,
                                                COActionSettingsCallbackAction* callbackAction, COError* error) {
  return guarded(error, false, [&] {
    if (!isPublishAction(action)) return true;
    if (setting.identifier() == kPortfolioSetting && value && value->is_string()) {
      // The choice is remembered as the last portfolio, which is the fallback for both the picker
      // and resolvedPortfolioID.
      PlinthmarkPrefs::setLastPortfolioID(value->get<std::string>());
    }
    if (callbackAction != nullptr) *callbackAction = 0;
    return true;
  });
}

bool PlinthmarkCaptureOnePlugin::validateSettings(const std::optional<COSettingsDictionary>& settings,
                                                  const COPluginAction& action, COError* error) {
  return guarded(error, false, [&] {
    if (!isPublishAction(action)) return true;
    // A blank or whitespace-only choice with no last portfolio fails here, and guarded then
    // returns false with an invalidSettings error.
    if (resolvedPortfolioID(settings).empty()) {
      throw PlinthmarkPluginError::invalidSettings(std::string(PlinthmarkAPI::kChoosePortfolioMessage));
    }
    // Validation only proves a credential exists; whether the portfolio still exists is the upload's to find.
    requireCredential();
    return true;
  });
}

std::optional<COValue> PlinthmarkCaptureOnePlugin::resolvedValueForSetting(
    const std::string& identifier, const COPluginAction& action, const std::optional<COSettingsDictionary>& settings) {
  // Any action or identifier this panel does not own is answered by the base implementation.
  if (!isPublishAction(action) || identifier != kPortfolioSetting) {
    return COActionSettings::resolvedValueForSetting(identifier, action, settings);
  }
  // The very rule the publishing task follows, so that what the host shows is where photos go.
  try {
    // There is no COError here, so guarded cannot be used; an empty ID gives nothing rather than
    // an empty string.
    std::string portfolio = resolvedPortfolioID(settings);
    if (portfolio.empty()) return std::nullopt;
    return COValue(std::move(portfolio));
  } catch (...) {
    return std::nullopt;  // nothing escapes into the host
  }
}
