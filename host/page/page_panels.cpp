/*
 * Turns the plug-in's settings groups into JSON for the page and passes the page's edits back to
 * the session. groupsJSON tags each non-null group with its scope and each element with a kind
 * chosen by its dynamic type. read joins the account groups with the action groups, replacing the
 * values of the action groups' lists with those the session resolved. apply turns one edit into a
 * PanelEdit.
 */
#include "host/page/page_panels.h"

#include "host/core/host_error.h"
#include "host/core/panels.h"

namespace host {
namespace {

nlohmann::json optionalText(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

nlohmann::json elementJSON(const COSettingsItem& element) {
  nlohmann::json json{{"id", element.identifier()}, {"title", optionalText(element.title())}};
  // The casts are tried in the order list, text, button; any other element type is shown as a
  // label with its display text.
  if (const auto* list = dynamic_cast<const COSettingsListItem*>(&element)) {
    json["kind"] = "list";
    nlohmann::json options = nlohmann::json::array();
    for (const auto& option : list->options()) {
      // Null options are skipped rather than sent as empty entries.
      if (option) options.push_back({{"value", option->value()}, {"title", option->title()}});
    }
    json["options"] = std::move(options);
    // An element with no value sends null.
    json["value"] = element.value().value_or(nullptr);
  } else if (const auto* text = dynamic_cast<const COSettingsTextItem*>(&element)) {
    if (text->secure()) {
      // The browser never holds the secret: only whether there is one.
      json["kind"] = "secure";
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

PagePanels::PagePanels(HostSession& session) : session_(session) {}

nlohmann::json PagePanels::read() {
  const PanelsView view = session_.panels();
  nlohmann::json groups = groupsJSON(view.account, kAccountScope);
  for (auto& group : groupsJSON(view.action, kActionScope)) {
    // A choice shows what the plug-in will go by when it publishes, as every face of the host does:
    // nothing, when it would refuse for want of one.
    for (auto& element : group["elements"]) {
      if (element["kind"] != "list") continue;
      const auto resolved = view.resolved.find(element["id"].get<std::string>());
      nlohmann::json value = nullptr;
      // Example: if resolved maps "format" to an empty optional, or has no "format" entry, the
      // list shows null whatever value the element itself holds.
      if (resolved != view.resolved.end() && resolved->second) value = *resolved->second;
      element["value"] = std::move(value);
    }
    groups.push_back(std::move(group));
  }
  return {{"groups", std::move(groups)}, {"error", view.error ? nlohmann::json(*view.error) : nlohmann::json(nullptr)}};
}

// Any scope other than kAccountScope is treated as the action scope.
void PagePanels::apply(const std::string& scope, const std::string& identifier, const nlohmann::json& edit) {
  PanelEdit change;
  // An edit without "press" counts as not pressed.
  change.press = edit.value("press", false);
  // The value is set only when the key is present, so an edit that only presses leaves
  // change.value as it was constructed.
  if (edit.contains("value")) change.value = edit["value"];
  // The page is drawn afresh after every edit, also after a refused one.
  session_.edit(scope == kAccountScope ? PanelScope::account : PanelScope::action, identifier, change);
}

}  // namespace host
