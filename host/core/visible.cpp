#include "host/core/visible.h"

#include <cstdint>
#include <cstdio>

namespace host {
namespace {

// The length of the well-formed UTF-8 sequence at `i`, and its code point; 0 when it is not one.
std::size_t sequenceAt(std::string_view text, std::size_t i, char32_t& codePoint) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, codePoint = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, codePoint = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, codePoint = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    codePoint = (codePoint << 6) | (byte(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values past Unicode are not UTF-8.
  if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) return 0;
  return length;
}

// The controls that reorder the text around them: a name "\u202egpj.exe" reads "exe.jpg".
bool reordersText(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::string escaped(const char* format, unsigned value) {
  char buffer[12];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

// Rewrites `text` one piece at a time: `valid(codePoint, sequence)` for each UTF-8 sequence,
// `invalid(byte)` for each byte that is not part of one; each returns what stands in its place.
template <typename Valid, typename Invalid>
std::string rewritten(std::string_view text, Valid&& valid, Invalid&& invalid) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const std::size_t length = sequenceAt(text, i, c);
    if (length == 0) {
      out += invalid(static_cast<unsigned char>(text[i]));
      ++i;
    } else {
      out += valid(c, text.substr(i, length));
      i += length;
    }
  }
  return out;
}

std::string made(std::string_view text, bool keepLineBreaks) {
  return rewritten(
      text,
      [&](char32_t c, std::string_view sequence) -> std::string {
        if (c == '\n') return keepLineBreaks ? "\n" : "\\n";
        if (c == '\r') return "\\r";
        if ((c < 0x20 && c != '\t') || c == 0x7F) return escaped("\\x%02x", static_cast<unsigned>(c));
        if ((c >= 0x80 && c <= 0x9F) || reordersText(c)) return escaped("\\u%04x", static_cast<unsigned>(c));
        return std::string(sequence);
      },
      [](unsigned char byte) { return escaped("\\x%02x", byte); });
}

}  // namespace

std::string withValidUTF8(std::string_view text) {
  return rewritten(
      text, [](char32_t, std::string_view sequence) { return std::string(sequence); },
      [](unsigned char) { return std::string("\uFFFD"); });
}

std::string visible(std::string_view text) { return made(text, false); }
std::string visibleLines(std::string_view text) { return made(text, true); }

}  // namespace host
