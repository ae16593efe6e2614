/*
 * Turns the plug-in's settings into JSON for the page and applies the page's edits back through
 * the SDK. groupsJSON gives each group and element a kind (list, secure, text, button, label).
 * read() joins the account groups with the destination groups of the plug-in's first publishing
 * action and reports only the first error it meets. apply() finds the edited element again by
 * identifier in the plug-in's current groups, checks that the edit fits the element's kind, and
 * hands it to the plug-in. For an action setting it then stores the new value in the ActionStore.
 * Null groups, elements and options are skipped throughout.
 */
#include "host/page_panels.h"

#include "host/host_error.h"
#include "host/panels.h"

namespace host {
namespace {

nlohmann::json optionalText(const std::optional<std::string>& text) {
  // An absent title or text becomes JSON null, not an empty string.
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

nlohmann::json elementJSON(const COSettingsItem& element) {
  nlohmann::json json{{"id", element.identifier()}, {"title", optionalText(element.title())}};
  // The casts are tried in order, list, then text, then button; any other element type is shown as
  // a read-only label.
  if (const auto* list = dynamic_cast<const COSettingsListItem*>(&element)) {
    json["kind"] = "list";
    nlohmann::json options = nlohmann::json::array();
    for (const auto& option : list->options()) {
      if (option) options.push_back({{"value", option->value()}, {"title", option->title()}});
    }
    json["options"] = std::move(options);
    // An unset value becomes null; read() later replaces list values with the resolved value.
    json["value"] = element.value().value_or(nullptr);
  } else if (const auto* text = dynamic_cast<const COSettingsTextItem*>(&element)) {
    if (text->secure()) {
      // The browser never holds the secret: only whether there is one.
      json["kind"] = "secure";
      // True when the display text is non-empty; the value itself is never put in the JSON.
      json["stored"] = !displayText(element.value()).empty();
    } else {
      json["kind"] = "text";
      json["value"] = displayText(element.value());
    }
  } else if (dynamic_cast<const COSettingsButtonItem*>(&element) != nullptr) {
    json["kind"] = "button";
  } else {
    json["kind"] = "label";
    json["value"] = displayText(element.value());
  }
  return json;
}

std::shared_ptr<COSettingsItem> findIn(const COSettingsGroups& groups, const std::string& identifier) {
  for (const auto& group : groups) {
    if (!group) continue;
    for (const auto& element : group->elements()) {
      if (element && element->identifier() == identifier) return element;
    }
  }
  return nullptr;
}

}  // namespace

nlohmann::json groupsJSON(const COSettingsGroups& groups, const std::string& scope) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& group : groups) {
    if (!group) continue;
    nlohmann::json elements = nlohmann::json::array();
    for (const auto& element : group->elements()) {
      if (element) elements.push_back(elementJSON(*element));
    }
    list.push_back({{"scope", scope},
                    {"id", group->identifier()},
                    {"title", optionalText(group->title())},
                    {"elements", std::move(elements)}});
  }
  return list;
}

PagePanels::PagePanels(PluginBundle& bundle, ActionStore& store) : bundle_(bundle), store_(store) {}

std::shared_ptr<const COPluginAction> PagePanels::action() {
  COError error;
  // Asks for the actions offered for a single file. The first one is the action the page uses, for
  // reading and applying alike.
  const auto actions = bundle_.publishing().publishingActionsFileCount(1, &error);
  if (actions.empty() || !actions.front()) {
    throw HostError(errorText(error, "The plug-in offers no publishing action."));
  }
  return actions.front();
}

nlohmann::json PagePanels::read() {
  nlohmann::json groups = nlohmann::json::array();
  nlohmann::json error = nullptr;
  COError failure;
  // An account failure is recorded, but the destinations are still tried, so the page can show
  // whatever is available.
  if (const auto account = bundle_.settings().settingsWithError(&failure)) {
    groups = groupsJSON(*account, kAccountScope);
  } else {
    error = errorText(failure, "The plug-in's account settings are not available.");
  }
  try {
    const auto chosen = action();
    // Cleared so that text left over from the account call cannot describe a destination failure.
    failure = {};
    const auto settings = store_.settingsFor(chosen->identifier());
    if (const auto destination = bundle_.publishing().settingsForAction(*chosen, settings, &failure)) {
      for (auto& group : groupsJSON(*destination, kActionScope)) {
        // A choice shows what the plug-in will go by when it publishes, as every face of the host does:
        // nothing, when it would refuse for want of one.
        for (auto& element : group["elements"]) {
          // Only lists are resolved. Text and secure elements keep the value groupsJSON gave them.
          if (element["kind"] != "list") continue;
          element["value"] = bundle_.publishing()
                                 .resolvedValueForSetting(element["id"].get<std::string>(), *chosen, settings)
                                 .value_or(nullptr);
        }
        groups.push_back(std::move(group));
      }
    } else if (error.is_null()) {
      error = errorText(failure, "The plug-in could not show the destinations.");
    }
  } catch (const HostError& e) {
    if (error.is_null()) error = e.what();
  }
  return {{"groups", std::move(groups)}, {"error", std::move(error)}};
}

void PagePanels::apply(const std::string& scope, const std::string& identifier, const nlohmann::json& edit) {
  const bool press = edit.value("press", false);
  // A "value" key that holds JSON null still counts as a value; only a missing key gives nullopt.
  const std::optional<COValue> value = edit.contains("value") ? std::optional<COValue>(edit["value"]) : std::nullopt;
  const auto notShown = [&] {
    return HostError("The plug-in shows no such setting (\"" + identifier + "\") now; the page is redrawn.",
                     kExitUsage);
  };
  COError error;

  if (scope == kAccountScope) {
    const auto groups = bundle_.settings().settingsWithError(&error);
    const auto element = groups ? findIn(*groups, identifier) : nullptr;
    // An element the plug-in no longer shows, for example after a reload, is a usage error, and
    // the page is redrawn.
    if (!element) throw notShown();
    // The callback may ask for a reload; the page is redrawn after every event in any case.
    if (dynamic_cast<const COSettingsButtonItem*>(element.get()) != nullptr) {
      // A button takes only a press; a value sent to it is refused.
      if (!press) throw notShown();
      if (!bundle_.settings().handleEvent(COSettingsEventButtonPressed, *element, &error, {})) {
        throw HostError(errorText(error, "The plug-in could not do that."));
      }
      return;
    }
    const auto* text = dynamic_cast<const COSettingsTextItem*>(element.get());
    if (text == nullptr || !value || !value->is_string()) throw notShown();
    // An empty secure field removes what it held, as an empty token does on the command line.
    std::optional<COValue> given = value;
    // Example: a secure field sent "" reaches the plug-in as no value at all; a non-secure field
    // sent "" passes the empty string through.
    if (text->secure() && value->get_ref<const std::string&>().empty()) given.reset();
    if (!bundle_.settings().didUpdateValue(given, *element, &error, {})) {
      throw HostError(errorText(error, "The plug-in did not take the value."));
    }
    return;
  }

  // Any scope other than the two known ones is refused as a setting not shown.
  if (scope != kActionScope) throw notShown();
  const auto chosen = action();
  const auto settings = store_.settingsFor(chosen->identifier());
  const auto groups = bundle_.publishing().settingsForAction(*chosen, settings, &error);
  const auto element = groups ? findIn(*groups, identifier) : nullptr;
  // An action-scope edit must carry a value; a press alone is refused here.
  if (!element || !value) throw notShown();
  if (const auto* list = dynamic_cast<const COSettingsListItem*>(element.get())) {
    // As in a settings screen, only an option the pop-up lists can be chosen.
    bool listed = false;
    for (const auto& option : list->options()) listed = listed || (option && option->value() == *value);
    // Each option is compared with the value as sent, so a value the pop-up does not list never
    // reaches the plug-in.
    if (!listed) throw HostError("That is not one of the choices the plug-in lists; the page is redrawn.", kExitUsage);
  } else if (dynamic_cast<const COSettingsTextItem*>(element.get()) == nullptr || !value->is_string()) {
    throw notShown();
  }
  COActionSettingsCallbackAction callbackAction = 0;
  if (!bundle_.publishing().didUpdateValue(value, *element, *chosen, settings, &callbackAction, &error)) {
    throw HostError(errorText(error, "The plug-in did not take the value."));
  }
  // The host keeps an action's settings, as the application does, and hands them to every task.
  COSettingsDictionary updated = settings.value_or(COSettingsDictionary{});
  updated[identifier] = *value;
  store_.setSettings(chosen->identifier(), updated);
}

}  // namespace host
