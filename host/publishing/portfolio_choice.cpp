/*
 * Asks the plug-in for the resolved portfolio setting and returns it only when it is a non-empty
 * string; a missing, non-string or empty value means none.
 */
#include "host/publishing/portfolio_choice.h"

#include "host/core/panels.h"

namespace host {

std::optional<std::string> chosenPortfolio(COActionSettings& plugin, const COPluginAction& action,
                                           const std::optional<COSettingsDictionary>& settings) {
  const auto value = plugin.resolvedValueForSetting(kPortfolioSetting, action, settings);
  if (!value || !value->is_string() || value->get_ref<const std::string&>().empty()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace host
