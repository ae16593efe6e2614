/*
 * Runs the host's account and destination commands against the loaded plug-in. Each reads the
 * plug-in's settings panel or publishing actions, sends the plug-in the panel event or value
 * change it expects, and then reads the panel back, so that the printed outcome is what the
 * plug-in kept rather than what was asked. Plug-in failures become HostError, with the plug-in's
 * own error text when it gives one. Portfolio commands work on the first publishing action for one
 * file, and the portfolio choice is saved in the ActionStore under that action's identifier.
 */
#include "host/commands.h"

#include <cstdio>

#include "host/base_url.h"
#include "host/host_error.h"
#include "host/panels.h"
#include "host/portfolio_choice.h"
#include "host/visible.h"

namespace host {
namespace {

// Whether the plug-in has no credential to publish with, in its own judgement: validation of a
// destination it does not look up proves only that.
bool lacksCredential(COPublishingPlugin& plugin, const COPluginAction& action) {
  // Only the error's needsCredential flag is used; the refusal's message is dropped.
  COError error;
  return !plugin.validateSettings(COSettingsDictionary{{kPortfolioSetting, "any"}}, action, &error) &&
         error.needsCredential;
}

// The destination panel the plug-in shows for `action`; what it reports as failing is raised.
DestinationPanel destinationPanel(COPublishingPlugin& plugin, const COPluginAction& action,
                                  const std::optional<COSettingsDictionary>& settings) {
  COError error;
  const auto groups = plugin.settingsForAction(action, settings, &error);
  // A missing panel is a plug-in failure; a panel that reports an error of its own is handled
  // below.
  if (!groups) throw HostError(errorText(error, "The plug-in could not show the destinations."));
  DestinationPanel panel = readDestinationPanel(*groups);
  // The credential hint is added only when the plug-in confirms it has no credential, so other
  // panel errors carry no hint.
  if (panel.error) throw HostError(*panel.error, kExitFailed, lacksCredential(plugin, action) ? kCredentialHint : "");
  return panel;
}

}  // namespace

Commands::Commands(PluginBundle& bundle, Console& console, ActionStore store, Output output)
    : bundle_(bundle), console_(console), store_(std::move(store)), output_(output) {}

// Either the JSON document or the text goes to stdout, never both; empty text prints nothing in
// text mode.
void Commands::print(const nlohmann::json& document, const std::string& text) {
  console_.settleRecords();
  if (output_ == Output::json) {
    // Indented by two, with non-ASCII kept as UTF-8; the replace handler puts U+FFFD in place of
    // invalid UTF-8 from the plug-in instead of throwing.
    std::fputs((document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n").c_str(), stdout);
  } else if (!text.empty()) {
    std::fputs(text.c_str(), stdout);
  }
  std::fflush(stdout);
}

Commands::Account Commands::account() {
  COError error;
  const auto groups = bundle_.settings().settingsWithError(&error);
  if (!groups) throw HostError(errorText(error, "The plug-in's account settings are not available."));
  // A panel without a status element is refused, but a missing base URL or token element just
  // leaves the default (empty, not stored).
  const auto status = findElement(*groups, kAccountGroup, "status");
  if (!status) throw HostError("The plug-in shows no account status.");
  Account account;
  account.status = displayText(status->value());
  if (auto baseURL = findElement(*groups, kAccountGroup, "base-url")) account.baseURL = displayText(baseURL->value());
  // Only whether a token is there: its text is never shown.
  if (auto token = findElement(*groups, kAccountGroup, "personal-access-token")) {
    account.tokenStored = !displayText(token->value()).empty();
  }
  return account;
}

std::shared_ptr<const COPluginAction> Commands::publishAction(std::uint64_t fileCount) {
  COError error;
  const auto actions = bundle_.publishing().publishingActionsFileCount(fileCount, &error);
  // Only the first action is used, and the plug-in's error text is reported when it explains the
  // empty list.
  if (actions.empty() || !actions.front()) {
    throw HostError(errorText(error, "The plug-in offers no publishing action."));
  }
  return actions.front();
}

int Commands::status() {
  const Account now = account();
  // A one-file action is asked for only to learn which stored settings hold the chosen portfolio.
  const auto action = publishAction(1);
  const auto portfolio = chosenPortfolio(bundle_.publishing(), *action, store_.settingsFor(action->identifier()));
  // A hand-edited preferences file may hold an address the plug-in quietly replaces by its default.
  const auto warning = storedBaseURLWarning(hostPreferencesFolder() / "preferences.json", now.baseURL);
  if (warning) console_.note("plinthmark: " + visible(*warning));
  nlohmann::json document{{"status", now.status},
                          {"base_url", now.baseURL},
                          {"token_stored", now.tokenStored},
                          {"portfolio_id", portfolio ? nlohmann::json(*portfolio) : nlohmann::json(nullptr)}};
  if (warning) document["base_url_warning"] = *warning;
  print(document, "Status: " + visible(now.status) + "\nBase URL: " + visible(now.baseURL) +
                      "\nPersonal access token: " + (now.tokenStored ? "stored" : "not stored") +
                      "\nPortfolio: " + (portfolio ? visible(*portfolio) : "not chosen") + "\n");
  return kExitOK;
}

int Commands::pressButton(const std::string& identifier) {
  COError error;
  const auto groups = bundle_.settings().settingsWithError(&error);
  std::shared_ptr<COSettingsItem> button;
  // When the panel cannot be read or has no such button, a bare button with the identifier is
  // pressed, so the event still reaches the plug-in.
  if (groups) button = findElement(*groups, kAccountGroup, identifier);
  if (!button) {
    button = std::make_shared<COSettingsButtonItem>();
    button->setIdentifier(identifier);
  }
  // Cleared so that a message left by the failed panel read is never reported as the button's
  // failure.
  error = {};
  // Whatever the callback asks, the panel is read afresh below, which is what a reload does.
  const bool done = bundle_.settings().handleEvent(COSettingsEventButtonPressed, *button, &error, {});
  // The identifier becomes the verb of the message, as in "could not connect."
  if (!done) throw HostError(errorText(error, "The plug-in could not " + identifier + "."));
  const Account now = account();
  print({{"status", now.status}}, "Status: " + visible(now.status) + "\n");
  return kExitOK;
}

int Commands::connect() {
  // Only in text mode; pressButton may wait until the browser sign-in ends.
  if (output_ == Output::text) console_.note("Sign in to Plinthmark in your browser; waiting for it to finish.");
  return pressButton("connect");
}

int Commands::disconnect() { return pressButton("disconnect"); }

int Commands::setBaseURL(const std::string& url) {
  // The plug-in would keep an entry it cannot use and quietly fall back to its default service.
  if (auto problem = baseURLProblem(url)) throw HostError(*problem, kExitUsage);
  COSettingsTextItem field;
  field.setIdentifier("base-url");
  COError error;
  // The value goes to the plug-in through a text item named like its panel field, as if typed
  // there.
  if (!bundle_.settings().didUpdateValue(COValue(url), field, &error, {})) {
    throw HostError(errorText(error, "The plug-in did not take the base URL."));
  }
  // The plug-in puts its default in place of an entry that is not a URL: show what it kept.
  const Account now = account();
  print({{"base_url", now.baseURL}}, "Base URL: " + visible(now.baseURL) + "\n");
  return kExitOK;
}

int Commands::setToken(const std::optional<std::string>& token) {
  COSettingsTextItem field;
  field.setIdentifier("personal-access-token");
  field.setSecure(true);
  COError error;
  // No token sends no value, which asks the plug-in to remove the stored one.
  const std::optional<COValue> value = token ? std::optional<COValue>(COValue(*token)) : std::nullopt;
  if (!bundle_.settings().didUpdateValue(value, field, &error, {})) {
    throw HostError(errorText(error, "The plug-in did not take the personal access token."));
  }
  const Account now = account();
  // Both the message and the JSON come from the account read afterwards, not from whether a token
  // was given.
  print({{"token_stored", now.tokenStored}, {"status", now.status}},
        std::string(now.tokenStored ? "Personal access token stored." : "Personal access token removed.") +
            "\nStatus: " + visible(now.status) + "\n");
  return kExitOK;
}

int Commands::portfolios() {
  const auto action = publishAction(1);
  const auto settings = store_.settingsFor(action->identifier());
  const DestinationPanel panel = destinationPanel(bundle_.publishing(), *action, settings);

  // Marked is where the next publish goes, not merely what the list shows first.
  const auto chosen = chosenPortfolio(bundle_.publishing(), *action, settings);
  nlohmann::json list = nlohmann::json::array();
  std::string text;
  for (const auto& option : panel.options) {
    // An unset choice matches no option, so nothing is marked. With options A and B and B chosen,
    // the text reads "  A  …" then "* B  …".
    const bool selected = chosen == option.id;
    list.push_back({{"id", option.id}, {"title", option.title}, {"selected", selected}});
    text += (selected ? "* " : "  ") + visible(option.id) + "  " + visible(option.title) + "\n";
  }
  if (panel.empty) text += visible(*panel.empty) + "\n";
  // The hint is printed only under a list; with no options the empty-panel text says enough.
  if (panel.hint && !panel.options.empty()) text += "\n" + visible(*panel.hint) + "\n";
  const auto orNull = [](const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
  };
  print(
      {{"portfolios", list}, {"selected", orNull(chosen)}, {"message", orNull(panel.empty ? panel.empty : panel.hint)}},
      text);
  return kExitOK;
}

int Commands::use(const std::string& portfolioID) {
  const auto action = publishAction(1);
  const auto settings = store_.settingsFor(action->identifier());
  const DestinationPanel panel = destinationPanel(bundle_.publishing(), *action, settings);
  // No portfolios at all: the panel's own explanation is raised instead of a no-such-portfolio
  // message.
  if (panel.empty) throw HostError(*panel.empty);
  // As in a settings screen, only a portfolio the panel lists can be chosen.
  const DestinationPanel::Option* chosen = nullptr;
  for (const auto& option : panel.options) {
    // No break: with duplicate identifiers the last one listed is the one taken.
    if (option.id == portfolioID) chosen = &option;
  }
  // The list item is needed as the field the value change is sent to.
  if (chosen == nullptr || !panel.list) {
    throw HostError("There is no portfolio \"" + portfolioID + "\" among yours; \"plinthmark portfolios\" lists them.");
  }
  COActionSettingsCallbackAction callbackAction = 0;
  COError error;
  if (!bundle_.publishing().didUpdateValue(COValue(portfolioID), *panel.list, *action, settings, &callbackAction,
                                           &error)) {
    throw HostError(errorText(error, "The plug-in did not take the portfolio."));
  }
  // Other stored keys of the action are kept; only the portfolio entry is replaced, and an
  // unchanged file is not rewritten.
  COSettingsDictionary updated = settings.value_or(COSettingsDictionary{});
  updated[kPortfolioSetting] = portfolioID;
  store_.setSettings(action->identifier(), updated);
  print({{"portfolio_id", chosen->id}, {"title", chosen->title}},
        "Publishing to " + visible(chosen->title) + " (" + visible(chosen->id) + ").\n");
  return kExitOK;
}

}  // namespace host
