/*
 * Checks the platform's Unicode text helpers on edge cases. They trim white space and line breaks
 * by Unicode's rules, count and cut text by grapheme cluster, lowercase fully and keep only
 * letters and numbers. They also validate and repair UTF-8 and compose canonically. Each test
 * feeds literal strings and compares bytes, with invalid bytes kept, counted or replaced as each
 * helper defines.
 */
#include "platform/unicode.h"

#include <gtest/gtest.h>

namespace {

using platform::unicode::characterCount;
using platform::unicode::characterPrefix;
using platform::unicode::isValidUTF8;
using platform::unicode::lettersAndNumbers;
using platform::unicode::lowercase;
using platform::unicode::trim;

TEST(UnicodeTrim, RemovesWhiteSpaceAndLineBreaksFromBothEnds) {
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {
      {"  token  ", "token"},
      {"\ttoken\n", "token"},
      {"\r\ntoken\r\n", "token"},
      {"\u00A0token\u00A0", "token"},        // no-break space
      {"\u3000token\u3000", "token"},        // ideographic space
      {"\u2028token\u2029\u0085", "token"},  // line and paragraph separators, NEL
      {"a b\tc", "a b\tc"},                  // inner white space stays
      {"\t\n", ""},
      {"", ""},
      {"\u200Btoken", "\u200Btoken"},  // zero-width space is a format character, not white space
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.input), c.expected) << c.input;
}

// Trimming stops at an invalid byte rather than treating it as space or rejecting the string.
TEST(UnicodeTrim, KeepsInvalidBytes) {
  EXPECT_EQ(trim(" \xFF\xFE "), "\xFF\xFE");
  EXPECT_EQ(trim(std::string_view("\x80 ", 2)), "\x80");
}

TEST(UnicodeCharacters, CountsGraphemeClusters) {
  EXPECT_EQ(characterCount(""), 0u);
  EXPECT_EQ(characterCount("abc"), 3u);
  EXPECT_EQ(characterCount("e\u0301"), 1u);                                     // e + combining acute
  EXPECT_EQ(characterCount("\U0001F468\u200D\U0001F469\u200D\U0001F467"), 1u);  // family ZWJ sequence
  EXPECT_EQ(characterCount("\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7"), 2u);    // two flags
  EXPECT_EQ(characterCount("\r\n"), 1u);
  // The literal is split because \xFFb would otherwise be read as one hex escape. The lone invalid
  // byte then counts as one character, giving 3.
  EXPECT_EQ(characterCount("a\xFF"
                           "b"),
            3u);  // an invalid byte counts as one
}

// Counts are in clusters, so asking for 2 from a, family, b returns a and the whole family
// sequence. A count of 0 gives empty text, and a count past the end gives the whole string.
TEST(UnicodeCharacters, PrefixNeverSplitsACluster) {
  std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  EXPECT_EQ(characterPrefix("a" + family + "b", 2), "a" + family);
  EXPECT_EQ(characterPrefix("e\u0301e\u0301", 1), "e\u0301");
  EXPECT_EQ(characterPrefix("abc", 0), "");
  EXPECT_EQ(characterPrefix("abc", 5), "abc");
}

TEST(UnicodeCase, LowercasesBeyondASCII) {
  EXPECT_EQ(lowercase("BEARER Token"), "bearer token");
  EXPECT_EQ(lowercase("\u00C9T\u00C9"), "\u00E9t\u00E9");
  // A full lowercase mapping can turn one code point into two, so the result may be longer than
  // the input.
  EXPECT_EQ(lowercase("\u0130"), "i\u0307");
  // Invalid bytes pass through unchanged while the ASCII around them is lowered.
  EXPECT_EQ(lowercase("PLMK_\xFF"), "plmk_\xFF");
}

TEST(UnicodeProperties, KeepsOnlyLettersAndNumbers) {
  EXPECT_EQ(lettersAndNumbers("access_token"), "accesstoken");
  EXPECT_EQ(lettersAndNumbers("Client-Secret 2.0"), "ClientSecret20");
  EXPECT_EQ(lettersAndNumbers("\u00E9t\u00E9\u2167\u00B2!"), "\u00E9t\u00E9\u2167\u00B2");
}

TEST(UnicodeValidity, RejectsMalformedSequences) {
  EXPECT_TRUE(isValidUTF8("plain \u00E9 \U0001F600"));
  EXPECT_FALSE(isValidUTF8("\xC3"));
  EXPECT_FALSE(isValidUTF8("\xED\xA0\x80"));  // a surrogate
}

// Each bad byte gets its own replacement: a cut-off two-byte start gives two and a surrogate's
// three bytes give three. An embedded NUL is valid and kept, which is why that case is built with
// an explicit length.
TEST(UnicodeValidity, ReplacesEachInvalidByteWithTheReplacementCharacter) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\u00e9 \U0001F44D", "caf\u00e9 \U0001F44D"},
      {"caf\xe9", "caf\uFFFD"},
      {"\x80x", "\uFFFDx"},
      {"\xe2\x82", "\uFFFD\uFFFD"},
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // a surrogate is no character
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(platform::unicode::replacingInvalidUTF8(text), valid) << text;
    EXPECT_TRUE(platform::unicode::isValidUTF8(platform::unicode::replacingInvalidUTF8(text))) << text;
  }
}

TEST(UnicodeNormalisation, CanonicallyEquivalentTextsComposeToTheSameBytes) {
  EXPECT_EQ(platform::unicode::canonicalComposition("Cafe\u0301"), "Caf\u00e9");
  EXPECT_EQ(platform::unicode::canonicalComposition("Caf\u00e9"), "Caf\u00e9");
  EXPECT_EQ(platform::unicode::canonicalComposition("\u212B"), "\u00C5");  // the angstrom sign
  EXPECT_NE(platform::unicode::canonicalComposition("\uFB01"), "fi");      // compatibility is not canonical
  // A NUL between the base letter and the mark keeps them from composing, and the explicit length
  // keeps the NUL in the string.
  EXPECT_EQ(platform::unicode::canonicalComposition(std::string("e\0\u0301", 4)), std::string("e\0\u0301", 4));
}

}  // namespace
