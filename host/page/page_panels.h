// The plug-in's settings panels on the page: drawn only from the elements the plug-in returns, and
// every edit on the page handed to the host session. No panel logic lives here: what a button does,
// which portfolio is chosen, what the status says, is the plug-in's to decide, and what the host
// accepts the session's.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "host/session/host_session.h"

namespace host {

// Where a group of elements comes from: the plug-in's own settings, or the publishing action's.
inline constexpr const char* kAccountScope = "account";
inline constexpr const char* kActionScope = "action";

// The groups as the page draws them, in the plug-in's order:
// {"scope", "id", "title", "elements": [{"kind": "label|text|secure|button|list", "id", "title", "value",
//   "options": [{"value", "title"}]}]}. A secure field never carries its value, only "stored".
nlohmann::json groupsJSON(const COSettingsGroups& groups, const std::string& scope);

class PagePanels {
 public:
  explicit PagePanels(HostSession& session);

  // Both panels, asked of the plug-in afresh: {"groups": [...], "error": text or null}.
  nlohmann::json read();

  // One edit on the page: {"value": ...} for a field or the pop-up, {"press": true} for a button.
  // The element must be one the plug-in shows now, and a pop-up's value one of its options; the
  // host session's rules apply (a base URL, a token). Throws HostError with the words that refuse it.
  void apply(const std::string& scope, const std::string& identifier, const nlohmann::json& edit);

 private:
  HostSession& session_;
};

}  // namespace host
