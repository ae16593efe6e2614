/*
 * Checks how text from outside is made fit to print: visible turns control characters, C1
 * controls, bidirectional format marks and bytes that are not UTF-8 into escape text, and keeps
 * printable letters of any script along with tabs. visibleLines does the same but leaves a bare
 * line feed as a real line break. withValidUTF8 only swaps bad bytes for U+FFFD and escapes
 * nothing.
 */
#include "host/core/visible.h"

#include <gtest/gtest.h>

namespace {

TEST(VisibleTest, ControlCharactersAndStrayBytesAreShownNeverSent) {
  struct Case {
    // The input, then what visible must give, then what visibleLines must give. The two results
    // differ only in the line-break case.
    std::string in, visible, lines;
  } cases[] = {
      {"plain caf\u00e9 \U0001F4F7", "plain caf\u00e9 \U0001F4F7", "plain caf\u00e9 \U0001F4F7"},
      {"title\x1b]0;pwned\x07 end", "title\\x1b]0;pwned\\x07 end", "title\\x1b]0;pwned\\x07 end"},
      {"clear\x1b[2J", "clear\\x1b[2J", "clear\\x1b[2J"},
      {"two\nlines\r\n", "two\\nlines\\r\\n", "two\nlines\\r\n"},
      {"tab\tkept, del\x7f", "tab\tkept, del\\x7f", "tab\tkept, del\\x7f"},
      {"c1 csi \xc2\x9b"
       "2J",
       "c1 csi \\u009b2J", "c1 csi \\u009b2J"},
      {"lone \xff and overlong \xc0\xaf", "lone \\xff and overlong \\xc0\\xaf", "lone \\xff and overlong \\xc0\\xaf"},
      {"cut \xe2\x82", "cut \\xe2\\x82", "cut \\xe2\\x82"},
      {"\u202egpj.exe", "\\u202egpj.exe", "\\u202egpj.exe"},
      {"a\u2066b\u2069 \u200f\u061c", "a\\u2066b\\u2069 \\u200f\\u061c", "a\\u2066b\\u2069 \\u200f\\u061c"},
      {"\u05e9\u05dc\u05d5\u05dd \u2014 kept", "\u05e9\u05dc\u05d5\u05dd \u2014 kept", "\u05e9\u05dc\u05d5\u05dd \u2014 kept"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host::visible(c.in), c.visible) << c.in;
    EXPECT_EQ(host::visibleLines(c.in), c.lines) << c.in;
  }
}

TEST(VisibleTest, NamesThatAreNotUTF8GetReplacementCharactersOnly) {
  // The lone Latin-1 byte is one invalid byte, so it becomes one replacement character, and the
  // rest of the name is unchanged.
  EXPECT_EQ(host::withValidUTF8("Caf\xe9.jpg"), "Caf\uFFFD.jpg");
  EXPECT_EQ(host::withValidUTF8("Caf\u00e9.jpg"), "Caf\u00e9.jpg");
  EXPECT_EQ(host::withValidUTF8("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");  // a surrogate is not UTF-8
  EXPECT_EQ(host::withValidUTF8(""), "");
}

}  // namespace
