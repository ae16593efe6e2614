// Text from outside (service replies, alerts, names, paths) shown on a terminal: its control
// characters made visible, so that it can neither drive the terminal (retitle the window, clear the
// screen, move the cursor) nor forge lines of its own. The --json output keeps the exact strings.
#pragma once

#include <string>
#include <string_view>

namespace host {

// Control characters (C0, DEL, C1, and the marks, embeddings, overrides and isolates of bidirectional
// text) as escapes ("\x1b", "\n", "\u009b", "\u202e"), bytes that are not UTF-8 as
// "\xff"; everything else, tab included, as it is.
std::string visible(std::string_view text);

// The same, but line breaks stay line breaks: for a text that is meant to span lines (an alert).
std::string visibleLines(std::string_view text);

// The text with every byte that is not UTF-8 replaced by U+FFFD; valid text comes back unchanged.
std::string withValidUTF8(std::string_view text);

}  // namespace host
