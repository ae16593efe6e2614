// How the terminal's face prints: text for a person, or one JSON document for a script, and the
// words it adds to a refusal about what to run next.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "host/cli/console.h"
#include "host/core/host_error.h"

namespace host {

enum class Output { text, json };

// Prints `document` (--json) or `text` on stdout, after the records the console still holds.
void print(Console& console, Output output, const nlohmann::json& document, const std::string& text);

// The command to run about a refusal; empty when there is none to name.
std::string hintFor(Remedy remedy);

}  // namespace host
