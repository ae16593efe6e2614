// Which portfolio photos go to: the one answer that `status`, `portfolios`, `publish` and the page give.
#pragma once

#include <optional>
#include <string>

#include "sdk/sdk.h"

namespace host {

// The portfolio the plug-in publishes to next with these action settings (their choice, else the
// plug-in's own last one); none when it would refuse for want of one. Asks the plug-in, so that the
// answer is its rule and not a copy of it; local, fast and never failing.
std::optional<std::string> chosenPortfolio(COActionSettings& plugin, const COPluginAction& action,
                                           const std::optional<COSettingsDictionary>& settings);

}  // namespace host
