/*
 * Implements the text rules over UTF-8 with utf8proc. Every walk goes through decodeAt. It gives a
 * code point and its byte length, or -1 and a length of 1 for a byte that does not begin valid
 * UTF-8, so each loop moves forward and handles invalid bytes one at a time. forEachClusterEnd
 * reports grapheme cluster boundaries to characterCount and characterPrefix. canonicalComposition
 * runs replacingInvalidUTF8 before composing.
 */
#include "platform/unicode.h"

#include <cstdlib>

#include <utf8proc.h>

namespace platform::unicode {
namespace {

// One decoded code point: its value (-1 for a byte that is not valid UTF-8) and its byte length.
struct Decoded {
  utf8proc_int32_t codepoint;
  std::size_t length;
};

Decoded decodeAt(std::string_view text, std::size_t offset) {
  utf8proc_int32_t codepoint = -1;
  auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + offset),
                                 static_cast<utf8proc_ssize_t>(text.size() - offset), &codepoint);
  // A length of one for a bad byte means the next decode starts at the following byte.
  if (length <= 0) return {-1, 1};
  return {codepoint, static_cast<std::size_t>(length)};
}

void appendCodepoint(std::string& out, utf8proc_int32_t codepoint) {
  utf8proc_uint8_t buffer[4];
  auto length = utf8proc_encode_char(codepoint, buffer);
  out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

// White space and line breaks as the platform's whitespace-and-newlines set has them: the
// separators (Zs, Zl, Zp), the C0 controls TAB to CR, and NEL.
bool isWhiteSpaceOrNewline(utf8proc_int32_t codepoint) {
  if (codepoint < 0) return false;
  // TAB, LF, VT, FF, CR and NEL are controls, not separators, so the category test below would
  // miss them.
  if ((codepoint >= 0x09 && codepoint <= 0x0D) || codepoint == 0x85) return true;
  switch (utf8proc_category(codepoint)) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    default:
      return false;
  }
}

// Calls onCluster with the byte offset at which each extended grapheme cluster ends, until it returns false.
template <typename OnCluster>
void forEachClusterEnd(std::string_view text, OnCluster&& onCluster) {
  utf8proc_int32_t state = 0;
  utf8proc_int32_t previous = -1;
  std::size_t offset = 0;
  bool started = false;
  while (offset < text.size()) {
    auto [codepoint, length] = decodeAt(text, offset);
    if (started) {
      // Invalid bytes stand alone, as one character each.
      bool isBreak = previous < 0 || codepoint < 0 || utf8proc_grapheme_break_stateful(previous, codepoint, &state);
      if (isBreak) {
        if (!onCluster(offset)) return;
        // The break state is cleared at each boundary, so the next cluster is judged from a fresh
        // state.
        state = 0;
      }
    }
    started = true;
    previous = codepoint;
    offset += length;
  }
  // Empty text reports no cluster, so characterCount gives 0. Otherwise the last cluster always
  // ends at the text's end.
  if (started) onCluster(text.size());
}

}  // namespace

std::string trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [codepoint, length] = decodeAt(text, begin);
    if (!isWhiteSpaceOrNewline(codepoint)) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point (at most four bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    auto [codepoint, length] = decodeAt(text, start);
    // Stops when the bytes found do not decode to exactly the tail, as with a cut-off sequence, so
    // invalid trailing bytes are kept. For a trailing U+3000 (three bytes), start moves back two
    // bytes and the decoded length is 3, so the character is dropped.
    if (start + length != end || !isWhiteSpaceOrNewline(codepoint)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::size_t characterCount(std::string_view text) {
  std::size_t count = 0;
  forEachClusterEnd(text, [&](std::size_t) {
    ++count;
    return true;
  });
  return count;
}

std::string characterPrefix(std::string_view text, std::size_t count) {
  // Without this, the callback's first ++seen would give 1 and could never equal 0, so the whole
  // text would be returned.
  if (count == 0) return {};
  std::size_t seen = 0;
  std::size_t end = text.size();
  forEachClusterEnd(text, [&](std::size_t clusterEnd) {
    // When the text has fewer clusters than count, end stays at text.size() and the whole text is
    // returned.
    if (++seen == count) {
      end = clusterEnd;
      return false;
    }
    return true;
  });
  return std::string(text.substr(0, end));
}

std::string lowercase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t offset = 0;
  while (offset < text.size()) {
    // Most text is ASCII, whose lower case needs no table.
    if (const auto byte = static_cast<unsigned char>(text[offset]); byte < 0x80) {
      out.push_back(static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte));
      ++offset;
      continue;
    }
    auto [codepoint, length] = decodeAt(text, offset);
    if (codepoint < 0) {
      // An invalid byte is copied unchanged.
      out.append(text.substr(offset, length));
    } else if (codepoint == 0x0130) {
      // The one unconditional full mapping that differs from the simple one: İ -> i + combining dot.
      out.append("i\xCC\x87");
    } else {
      // Every other code point takes utf8proc's simple one-to-one lower-case mapping.
      appendCodepoint(out, utf8proc_tolower(codepoint));
    }
    offset += length;
  }
  return out;
}

std::string lettersAndNumbers(std::string_view text) {
  std::string out;
  std::size_t offset = 0;
  while (offset < text.size()) {
    auto [codepoint, length] = decodeAt(text, offset);
    if (codepoint >= 0) {
      switch (utf8proc_category(codepoint)) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO:
          // The original bytes are copied, not a re-encoding.
          out.append(text.substr(offset, length));
          break;
        default:
          break;
      }
    }
    offset += length;
  }
  return out;
}

bool isValidUTF8(std::string_view text) {
  std::size_t offset = 0;
  while (offset < text.size()) {
    auto [codepoint, length] = decodeAt(text, offset);
    if (codepoint < 0) return false;
    offset += length;
  }
  return true;
}

std::string replacingInvalidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t offset = 0;
  while (offset < text.size()) {
    auto [codepoint, length] = decodeAt(text, offset);
    if (codepoint < 0) {
      // Each invalid byte gets its own replacement, so two bad bytes become two U+FFFD.
      out += "\uFFFD";
    } else {
      out.append(text.substr(offset, length));
    }
    offset += length;
  }
  return out;
}

std::string canonicalComposition(std::string_view text) {
  // Replacing first keeps invalid input from making utf8proc_map fail on it.
  const std::string valid = replacingInvalidUTF8(text);
  utf8proc_uint8_t* composed = nullptr;
  const auto length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()), static_cast<utf8proc_ssize_t>(valid.size()),
                   &composed, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  // If mapping fails, the replaced text is returned without composition.
  if (length < 0 || composed == nullptr) return valid;
  std::string out(reinterpret_cast<const char*>(composed), static_cast<std::size_t>(length));
  // utf8proc_map allocates the result with malloc, so it is released with free.
  std::free(composed);
  return out;
}

}  // namespace platform::unicode
