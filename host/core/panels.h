// Reading the plug-in's two panels the way a settings screen shows them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sdk/sdk.h"

namespace host {

inline constexpr const char* kAccountGroup = "com.plinthmark.captureone.account";
inline constexpr const char* kDestinationGroup = "com.plinthmark.captureone.destination";
inline constexpr const char* kPortfolioSetting = "portfolio-id";

// The element with this identifier in the group with that identifier; nullptr when there is none.
std::shared_ptr<COSettingsItem> findElement(const COSettingsGroups& groups, const std::string& group,
                                            const std::string& identifier);

// The plug-in's words for a failed call, or `fallback` when it gave none.
std::string errorText(const COError& error, const std::string& fallback);

// A value as the panel shows it: text as it is, anything else as JSON.
std::string displayText(const std::optional<COValue>& value);

struct DestinationPanel {
  struct Option {
    std::string id;
    std::string title;
  };
  std::vector<Option> options;
  std::optional<std::string> selected;
  std::optional<std::string> error;  // why the portfolios could not be listed
  std::optional<std::string> empty;  // there are none
  std::optional<std::string> hint;
  std::shared_ptr<COSettingsItem> list;  // the "portfolio-id" element, when listed
};

DestinationPanel readDestinationPanel(const COSettingsGroups& groups);

}  // namespace host
