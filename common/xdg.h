// Where a program keeps its files, by the XDG base directory rules, written once for every program of
// the project: $XDG_CONFIG_HOME or ~/.config, $XDG_STATE_HOME or ~/.local/state, and so on.
#pragma once

#include <filesystem>
#include <optional>

namespace common::xdg {

enum class Kind { config, state, cache, data };

// The base folder of this kind: its variable when that holds an absolute path (a relative one is
// ignored, as the rules say), else the fallback under the home folder ($HOME when absolute, else the
// password database's). None when no home folder can be found.
std::optional<std::filesystem::path> base(Kind kind);

}  // namespace common::xdg
