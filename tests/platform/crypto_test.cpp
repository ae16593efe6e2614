/*
 * These tests check SHA-256 against fixed digests, and check that hashing in pieces gives the same
 * result as hashing in one call and that a hasher starts over after finish. They also check that
 * the random source gives version-4 UUIDs and fills buffers differently on each call, and that
 * base64 and hex give fixed outputs.
 */
#include "platform/crypto.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace {

using namespace platform::crypto;

// hexOf turns the digest bytes into lower-case hex so they can be compared with the expected
// strings.
std::string hexOf(const Digest& digest) { return hex(digest.data(), digest.size()); }

TEST(SHA256, MatchesKnownDigests) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hexOf(sha256(c.input)), c.digest) << c.input.size();
  }
}

TEST(SHA256, IncrementalEqualsOneShotWhateverTheChunking) {
  std::string data;
  // Multiplying by 31 modulo 256 gives a varied byte pattern that covers every byte value.
  for (int i = 0; i < 100000; ++i) data += static_cast<char>(i * 31 % 256);
  // The chunk sizes sit on both sides of SHA-256's 64-byte block, which exercises the buffering
  // across block boundaries, and 100000 covers the whole input in one update.
  for (std::size_t chunk : {1u, 63u, 64u, 65u, 4096u, 100000u}) {
    SHA256 hasher;
    for (std::size_t offset = 0; offset < data.size(); offset += chunk) {
      hasher.update(std::string_view(data).substr(offset, chunk));
    }
    EXPECT_EQ(hasher.finish(), sha256(data)) << chunk;
  }
}

// The hash of "first" is thrown away; getting the digest of "abc" afterwards shows that finish
// left nothing behind.
TEST(SHA256, StartsAfreshAfterFinish) {
  SHA256 hasher;
  hasher.update("first");
  hasher.finish();
  hasher.update("abc");
  EXPECT_EQ(hexOf(hasher.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Random, UUIDsAreVersion4UpperCaseAndDistinct) {
  // The version digit must be 4 and the variant digit one of 8, 9, A or B, all in upper-case hex.
  const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string uuid = uuidString();
    EXPECT_TRUE(std::regex_match(uuid, form)) << uuid;
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Random, FillsLargeBuffersAndDiffersBetweenCalls) {
  std::string a(100000, '\0'), b(100000, '\0');
  randomBytes(a.data(), a.size());
  randomBytes(b.data(), b.size());
  EXPECT_NE(a, b);
  EXPECT_NE(a, std::string(100000, '\0'));
  EXPECT_NE(randomUInt64(), randomUInt64());
}

TEST(Encoding, Base64AndHexOfKnownInputs) {
  const std::pair<std::string, std::string> base64Cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [input, expected] : base64Cases) EXPECT_EQ(base64(input), expected) << input;

  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hex(bytes, sizeof bytes), "000fa5ff");
  // A length of zero gives an empty string, whatever the pointer.
  EXPECT_EQ(hex(bytes, 0), "");
}

}  // namespace
