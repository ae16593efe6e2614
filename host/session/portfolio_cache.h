// The last list of portfolios the plug-in gave, kept a short while for shell completion, so that
// Tab offers portfolio IDs without asking the service.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

#include "host/core/panels.h"

namespace host::portfolio_cache {

// How long a list is offered: portfolios come and go, and a stale ID is worse than none.
inline constexpr std::chrono::minutes kLifetime{60};

// $XDG_CACHE_HOME/plinthmark/portfolios (~/.cache/...), or none without a home.
std::optional<std::filesystem::path> standardFile();

// Keeps `options` as the last list (0600, replaced whole); best effort: completion is no reason for
// a command to fail.
void remember(const std::vector<DestinationPanel::Option>& options,
              const std::optional<std::filesystem::path>& file = standardFile());

// The last list, if it was kept less than kLifetime before `now`; empty otherwise.
std::vector<DestinationPanel::Option> recent(std::filesystem::file_time_type now = std::filesystem::file_time_type::clock::now(),
                                             const std::optional<std::filesystem::path>& file = standardFile());

}  // namespace host::portfolio_cache
