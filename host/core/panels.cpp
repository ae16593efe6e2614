/*
 * Looks up elements by group and element identifier in the plug-in's settings groups. It turns the
 * destination group's elements into plain text: its messages, each portfolio option as an id and
 * title, and the selected id.
 */
#include "host/core/panels.h"

namespace host {

std::shared_ptr<COSettingsItem> findElement(const COSettingsGroups& groups, const std::string& group,
                                            const std::string& identifier) {
  for (const auto& each : groups) {
    // Null groups and elements are skipped; the first matching element in group order wins.
    if (!each || each->identifier() != group) continue;
    for (const auto& element : each->elements()) {
      if (element && element->identifier() == identifier) return element;
    }
  }
  return nullptr;
}

std::string errorText(const COError& error, const std::string& fallback) {
  return error.localizedDescription.empty() ? fallback : error.localizedDescription;
}

std::string displayText(const std::optional<COValue>& value) {
  if (!value || value->is_null()) return "";
  if (value->is_string()) return value->get<std::string>();
  // A number 42 comes back as "42", while a string abc comes back as abc, without the quotes dump
  // would add.
  return value->dump();
}

DestinationPanel readDestinationPanel(const COSettingsGroups& groups) {
  DestinationPanel panel;
  if (auto error = findElement(groups, kDestinationGroup, "portfolio-error")) panel.error = displayText(error->value());
  if (auto empty = findElement(groups, kDestinationGroup, "portfolio-empty")) panel.empty = displayText(empty->value());
  if (auto hint = findElement(groups, kDestinationGroup, "portfolio-hint")) panel.hint = displayText(hint->value());
  panel.list = findElement(groups, kDestinationGroup, kPortfolioSetting);
  // Options and the selection are read only from a list item; another element under that
  // identifier is kept in list with no options.
  if (const auto* list = dynamic_cast<const COSettingsListItem*>(panel.list.get())) {
    for (const auto& option : list->options()) {
      if (option) panel.options.push_back({displayText(option->value()), option->title()});
    }
    if (list->value() && !list->value()->is_null()) panel.selected = displayText(list->value());
  }
  return panel;
}

}  // namespace host
