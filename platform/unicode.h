// Unicode text rules, so that "trim" and "characters" mean what a person reading the text means.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::unicode {

// Removes Unicode white space and line breaks (White_Space property: tab, LF, CR, NEL, NBSP,
// U+2028, U+3000, ...) from both ends. Invalid UTF-8 is kept as it is.
std::string trim(std::string_view text);

// The number of user-perceived characters (extended grapheme clusters).
std::size_t characterCount(std::string_view text);

// The first `count` user-perceived characters (all of the text when it is shorter).
std::string characterPrefix(std::string_view text, std::size_t count);

// Full Unicode lower-casing.
std::string lowercase(std::string_view text);

// Only the code points whose general category is a letter (L*) or a number (N*).
std::string lettersAndNumbers(std::string_view text);

bool isValidUTF8(std::string_view text);

// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string replacingInvalidUTF8(std::string_view text);

// Canonical composition (NFC), so that canonically equivalent texts (an accent composed or
// decomposed) become the same bytes. Invalid UTF-8 is first replaced as above.
std::string canonicalComposition(std::string_view text);

}  // namespace platform::unicode
