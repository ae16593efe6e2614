/*
 * Two string helpers: trimming returns a view into the caller's text, which must outlive it, while
 * escaping builds a new string.
 */
#include "common/text.h"

namespace common {

std::string_view trimSpaceAndTab(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  // The input size is only a floor; each escaped character adds more, e.g. '<' becomes four bytes.
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace common
