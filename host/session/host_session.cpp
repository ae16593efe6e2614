#include "host/session/host_session.h"

#include <algorithm>

#include "common/clock.h"
#include "host/core/host_error.h"
#include "host/journal/batch_journal.h"
#include "host/publishing/portfolio_choice.h"
#include "host/session/base_url.h"
#include "host/session/portfolio_cache.h"
#include "platform/defaults.h"
#include "platform/unicode.h"

namespace fs = std::filesystem;

namespace host {
namespace {

// Finished batches stay listed this long, then go.
constexpr double kKeepFinishedBatches = 30 * 86400.0;
// Nothing is kept a day too long by looking only once a day.
constexpr double kPruneBatchesEvery = 86400.0;

std::shared_ptr<COSettingsItem> findShown(const COSettingsGroups& groups, const std::string& identifier) {
  for (const auto& group : groups) {
    if (!group) continue;
    for (const auto& element : group->elements()) {
      if (element && element->identifier() == identifier) return element;
    }
  }
  return nullptr;
}

HostError notShown(const std::string& identifier) {
  return HostError("The plug-in shows no such setting (\"" + identifier + "\") now.", kExitUsage);
}

// A secret as it was pasted, cleaned the way the plug-in stores it: white space and line breaks at
// either end are a pasting accident; anything else that cannot be typed is refused, not guessed at.
std::optional<std::string> cleanedSecret(const std::optional<std::string>& given) {
  if (!given) return std::nullopt;
  std::string secret = platform::unicode::trim(*given);
  if (secret.empty()) return std::nullopt;
  if (std::any_of(secret.begin(), secret.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; })) {
    throw HostError(
        "The token holds a line break or another control character; nothing was stored. Give the token alone, on "
        "one line.",
        kExitUsage);
  }
  return secret;
}

}  // namespace

HostSession::HostSession(PluginBundle& bundle, ActionStore store, common::Clock& clock)
    : bundle_(bundle), store_(std::move(store)), clock_(clock) {}

std::optional<COSettingsDictionary> HostSession::actionSettings(const COPluginAction& action) const {
  return store_.settingsFor(action.identifier());
}

AccountState HostSession::account() {
  COError error;
  const auto groups = bundle_.settings().settingsWithError(&error);
  if (!groups) throw HostError(errorText(error, "The plug-in's account settings are not available."));
  const auto status = findElement(*groups, kAccountGroup, "status");
  if (!status) throw HostError("The plug-in shows no account status.");
  AccountState account;
  account.status = displayText(status->value());
  if (auto baseURL = findElement(*groups, kAccountGroup, kBaseURLField)) {
    account.baseURL = displayText(baseURL->value());
  }
  // Only whether a token is there: its text is never shown.
  if (auto token = findElement(*groups, kAccountGroup, kTokenField)) {
    account.tokenStored = !displayText(token->value()).empty();
  }
  // A hand-edited preferences file may hold an address the plug-in quietly replaces by its default.
  account.baseURLWarning = storedBaseURLWarning(platform::Defaults::standardFile(), account.baseURL);
  return account;
}

void HostSession::press(const std::string& button) {
  COError error;
  const auto groups = bundle_.settings().settingsWithError(&error);
  std::shared_ptr<COSettingsItem> element = groups ? findShown(*groups, button) : nullptr;
  if (!element) {
    element = std::make_shared<COSettingsButtonItem>();
    element->setIdentifier(button);
  } else if (dynamic_cast<const COSettingsButtonItem*>(element.get()) == nullptr) {
    throw notShown(button);
  }
  error = {};
  // Whatever the callback asks, the panel is read afresh afterwards, which is what a reload does.
  if (!bundle_.settings().handleEvent(COSettingsEventButtonPressed, *element, &error, {})) {
    throw HostError(errorText(error, "The plug-in could not " + button + "."));
  }
}

void HostSession::setAccountField(const std::string& identifier, std::optional<std::string> value) {
  COError error;
  const auto groups = bundle_.settings().settingsWithError(&error);
  std::shared_ptr<COSettingsItem> element = groups ? findShown(*groups, identifier) : nullptr;
  if (!element && (identifier == kBaseURLField || identifier == kTokenField)) {
    // The host knows these two fields even when the plug-in does not show them now.
    auto field = std::make_shared<COSettingsTextItem>();
    field->setIdentifier(identifier);
    field->setSecure(identifier == kTokenField);
    element = field;
  }
  const auto* field = dynamic_cast<const COSettingsTextItem*>(element.get());
  if (field == nullptr) throw notShown(identifier);

  if (field->secure()) {
    value = cleanedSecret(value);
  } else if (identifier == kBaseURLField) {
    // The plug-in would keep an entry it cannot use and quietly fall back to its default service,
    // sending the user's tokens there.
    if (auto problem = baseURLProblem(value.value_or(""))) throw HostError(*problem, kExitUsage);
  }
  const std::optional<COValue> given = value ? std::optional<COValue>(COValue(*value)) : std::nullopt;
  error = {};
  if (!bundle_.settings().didUpdateValue(given, *element, &error, {})) {
    throw HostError(errorText(error, "The plug-in did not take the value."));
  }
}

std::shared_ptr<const COPluginAction> HostSession::publishAction(std::uint64_t fileCount) {
  COError error;
  const auto actions = bundle_.publishing().publishingActionsFileCount(fileCount, &error);
  if (actions.empty() || !actions.front())
    throw HostError(errorText(error, "The plug-in offers no publishing action."));
  return actions.front();
}

std::optional<std::string> HostSession::chosenPortfolio() {
  const auto action = publishAction(1);
  return host::chosenPortfolio(bundle_.publishing(), *action, actionSettings(*action));
}

// Whether the plug-in has no credential to publish with, in its own judgement: validation of a
// destination it does not look up proves only that.
bool HostSession::lacksCredential(const COPluginAction& action) {
  COError error;
  return !bundle_.publishing().validateSettings(COSettingsDictionary{{kPortfolioSetting, "any"}}, action, &error) &&
         error.needsCredential;
}

HostSession::ActionPanel HostSession::actionPanel() {
  ActionPanel panel{publishAction(1), {}, {}, {}};
  panel.settings = actionSettings(*panel.action);
  panel.groups = bundle_.publishing().settingsForAction(*panel.action, panel.settings, &panel.error);
  return panel;
}

DestinationPanel HostSession::destinationsOf(const ActionPanel& shown) {
  if (!shown.groups) throw HostError(errorText(shown.error, "The plug-in could not show the destinations."));
  DestinationPanel panel = readDestinationPanel(*shown.groups);
  if (panel.error) {
    throw HostError(*panel.error, kExitFailed, lacksCredential(*shown.action) ? Remedy::credential : Remedy::none);
  }
  portfolio_cache::remember(panel.options);
  return panel;
}

DestinationPanel HostSession::destinations() { return destinationsOf(actionPanel()); }

HostSession::Destinations HostSession::destinationsAndChoice() {
  const ActionPanel shown = actionPanel();
  Destinations found{destinationsOf(shown), std::nullopt};
  found.chosen = host::chosenPortfolio(bundle_.publishing(), *shown.action, shown.settings);
  return found;
}

DestinationPanel::Option HostSession::choosePortfolio(const std::string& portfolioID) {
  // The panel the choice is made in is the one the value goes to: the plug-in lists the portfolios
  // once, not again for the edit.
  const ActionPanel shown = actionPanel();
  const DestinationPanel panel = destinationsOf(shown);
  if (panel.empty) throw HostError(*panel.empty);
  // As in a settings screen, only a portfolio the panel lists can be chosen.
  const auto chosen = std::find_if(panel.options.begin(), panel.options.end(),
                                   [&](const DestinationPanel::Option& option) { return option.id == portfolioID; });
  if (chosen == panel.options.end() || !panel.list) {
    throw HostError("There is no portfolio \"" + portfolioID + "\" among yours.", kExitFailed, Remedy::choosePortfolio);
  }
  editAction(shown, kPortfolioSetting, COValue(portfolioID));
  return *chosen;
}

PanelsView HostSession::panels() {
  PanelsView view;
  COError failure;
  if (const auto account = bundle_.settings().settingsWithError(&failure)) {
    view.account = *account;
  } else {
    view.error = errorText(failure, "The plug-in's account settings are not available.");
  }
  try {
    const auto action = publishAction(1);
    const auto settings = actionSettings(*action);
    failure = {};
    if (const auto destination = bundle_.publishing().settingsForAction(*action, settings, &failure)) {
      view.action = *destination;
      for (const auto& group : view.action) {
        if (!group) continue;
        for (const auto& element : group->elements()) {
          if (!element || dynamic_cast<const COSettingsListItem*>(element.get()) == nullptr) continue;
          view.resolved[element->identifier()] =
              bundle_.publishing().resolvedValueForSetting(element->identifier(), *action, settings);
        }
      }
    } else if (!view.error) {
      view.error = errorText(failure, "The plug-in could not show the destinations.");
    }
  } catch (const HostError& e) {
    if (!view.error) view.error = e.what();
  }
  return view;
}

void HostSession::edit(PanelScope scope, const std::string& identifier, const PanelEdit& edit) {
  COError error;
  if (scope == PanelScope::account) {
    const auto groups = bundle_.settings().settingsWithError(&error);
    const auto element = groups ? findShown(*groups, identifier) : nullptr;
    if (!element) throw notShown(identifier);
    if (dynamic_cast<const COSettingsButtonItem*>(element.get()) != nullptr) {
      if (!edit.press) throw notShown(identifier);
      return press(identifier);
    }
    if (dynamic_cast<const COSettingsTextItem*>(element.get()) == nullptr) throw notShown(identifier);
    if (edit.value && !edit.value->is_string()) throw notShown(identifier);
    return setAccountField(identifier,
                           edit.value ? std::optional<std::string>(edit.value->get<std::string>()) : std::nullopt);
  }

  if (!edit.value) throw notShown(identifier);
  editAction(actionPanel(), identifier, *edit.value);
}

void HostSession::editAction(const ActionPanel& shown, const std::string& identifier, const COValue& value) {
  const auto element = shown.groups ? findShown(*shown.groups, identifier) : nullptr;
  if (!element) throw notShown(identifier);
  if (const auto* list = dynamic_cast<const COSettingsListItem*>(element.get())) {
    // As in a settings screen, only an option the pop-up lists can be chosen.
    const bool listed = std::any_of(list->options().begin(), list->options().end(),
                                    [&](const auto& option) { return option && option->value() == value; });
    if (!listed) throw HostError("That is not one of the choices the plug-in lists.", kExitUsage);
  } else if (dynamic_cast<const COSettingsTextItem*>(element.get()) == nullptr || !value.is_string()) {
    throw notShown(identifier);
  }
  COActionSettingsCallbackAction callbackAction = 0;
  COError error;
  if (!bundle_.publishing().didUpdateValue(value, *element, *shown.action, shown.settings, &callbackAction, &error)) {
    throw HostError(errorText(error, "The plug-in did not take the value."));
  }
  // The host keeps an action's settings, as the application does, and hands them to every task.
  COSettingsDictionary updated = shown.settings.value_or(COSettingsDictionary{});
  updated[identifier] = value;
  store_.setSettings(shown.action->identifier(), updated);
}

PreparedBatch HostSession::prepareBatch(PublishRequest request) {
  // Where journals go; none when the environment names no place, and then a new batch goes unjournalled.
  std::optional<fs::path> journals;
  std::string noPlace;
  try {
    journals = BatchJournal::standardFolder();
  } catch (const JournalError& e) {
    noPlace = e.what();
  }

  PreparedBatch prepared;
  // A resumed batch goes where, and as, it first went, whatever has been chosen since.
  std::optional<COSettingsDictionary> settings;
  if (request.resume) {
    try {
      if (!journals) throw JournalError(noPlace);
      prepared.batch =
          ResumableBatch::resume(*journals, request.resume->empty() ? std::nullopt : request.resume, clock_, request.failed);
    } catch (const JournalError& e) {
      throw HostError(e.what(), kExitFailed, e.remedy());
    }
    settings.emplace();
    for (const auto& [key, value] : prepared.batch->settings().actionSettings.items()) (*settings)[key] = value;
  }
  const bool asIs = prepared.batch ? prepared.batch->settings().asIs : request.asIs;
  if (prepared.batch) {
    prepared.rendering = prepared.batch->settings().rendering;
  } else {
    prepared.rendering = renderChoicesFor(request.raw, request.metadata);
  }
  // A batch whose photos are still to come is planned as one photo: each is one task anyway.
  auto action =
      publishAction(std::max<std::size_t>(prepared.batch ? prepared.batch->size() : request.files.size(), 1));
  if (!prepared.batch) {
    settings = actionSettings(*action);
    if (request.portfolio) {
      if (!settings) settings.emplace();
      (*settings)[kPortfolioSetting] = *request.portfolio;
    }
  }
  const bool chosen = host::chosenPortfolio(bundle_.publishing(), *action, settings).has_value();
  try {
    prepared.plan = planPublish(bundle_.publishing(), std::move(action), settings, asIs, clock_);
  } catch (const HostError& e) {
    // The plug-in's words stand; the face adds how to do what they ask.
    if (!chosen && e.remedy() == Remedy::none) throw HostError(e.what(), e.exitStatus(), Remedy::choosePortfolio);
    throw;
  }
  if (prepared.plan.rendering) {
    prepared.plan.rendering->raw = prepared.rendering.raw;
    prepared.plan.rendering->metadata = prepared.rendering.metadata;
  }
  prepared.plan.retries.retries = request.retries.retries;
  prepared.plan.retries.initial = request.retries.firstWait;
  prepared.portfolio = prepared.plan.portfolio;
  if (!prepared.batch && request.journal == PublishRequest::Journal::now) {
    prepared.batch = startBatch(journals, settings, prepared.portfolio, asIs, prepared.rendering,
                                std::move(request.files), clock_);
  }
  return prepared;
}

namespace {

// The host's own choices are kept in the store beside the actions', under a name no action has.
constexpr const char* kRenderingEntry = "plinthmark.host.rendering";

}  // namespace

RenderChoices HostSession::renderChoices() const {
  RenderChoices choices;
  const auto stored = store_.settingsFor(kRenderingEntry);
  if (!stored) return choices;
  if (const auto it = stored->find("raw"); it != stored->end() && it->second.is_string()) {
    if (const auto raw = rawRenderingNamed(it->second.get<std::string>())) choices.raw = *raw;
  }
  if (const auto it = stored->find("metadata"); it != stored->end() && it->second.is_string()) {
    if (const auto metadata = metadataPolicyNamed(it->second.get<std::string>())) choices.metadata = *metadata;
  }
  return choices;
}

void HostSession::setRenderChoices(const RenderChoices& choices) {
  store_.setSettings(kRenderingEntry,
                     {{"raw", std::string(nameOf(choices.raw))}, {"metadata", std::string(nameOf(choices.metadata))}});
}

RenderChoices HostSession::renderChoicesFor(std::optional<RawRendering> raw,
                                            std::optional<MetadataPolicy> metadata) const {
  const RenderChoices stored = renderChoices();
  return {raw.value_or(stored.raw), metadata.value_or(stored.metadata)};
}

RenderChoices HostSession::chooseRendering(std::optional<RawRendering> raw, std::optional<MetadataPolicy> metadata) {
  const RenderChoices chosen = renderChoicesFor(raw, metadata);
  setRenderChoices(chosen);
  return chosen;
}

void HostSession::pruneBatches() {
  try {
    BatchJournal::pruneWhenDue(BatchJournal::standardFolder(), clock_.wallSeconds(), kKeepFinishedBatches,
                               kPruneBatchesEvery);
  } catch (const JournalError&) {
    // Housekeeping only: the next batch tries again.
  }
}

}  // namespace host
