// The rule by which the host accepts an entry for the plug-in's base URL: exactly the addresses the
// plug-in would use (it reads anything else as its default, and would send the user's tokens to the
// default service), and none with a query or a fragment, which no base of a path can carry.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace host {

// Why the plug-in would not use `entry` as its base URL, ending with what is accepted; nothing when
// it would. A blank entry is accepted: it restores the default.
std::optional<std::string> baseURLProblem(std::string_view entry);

// The warning for a base URL stored in `preferences` (the plug-in's preferences file) that the
// plug-in cannot use, naming `used`, the URL it uses instead; nothing when there is none to give.
std::optional<std::string> storedBaseURLWarning(const std::filesystem::path& preferences, const std::string& used);

}  // namespace host
