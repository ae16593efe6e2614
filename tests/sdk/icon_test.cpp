/*
 * Builds icon files in memory, writes each one to a temporary file and checks which ones
 * COImage::fromIconFile loads. A file loads when every length in it is right and it holds a PNG
 * element. A file with a broken length, a wrong magic, only a legacy bitmap or no bytes at all is
 * refused, and so is a path that does not exist. It also loads the shipped icon and checks how
 * COPluginAction equality treats copies, identifiers and actions that have no identifier.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "sdk/sdk.h"

namespace {

// Writes four bytes, most significant first; each cast keeps only the low byte of its shift, so
// 4096 is written as the bytes 00 00 10 00.
std::string bigEndian(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}

// The length counts the element's own 4-byte type and 4-byte length, so the 19-byte kPNG payload
// is written with a length of 27.
std::string element(const std::string& type, const std::string& data) {
  return type + bigEndian(static_cast<std::uint32_t>(data.size() + 8)) + data;
}

std::string iconFile(const std::string& elements) {
  return "icns" + bigEndian(static_cast<std::uint32_t>(elements.size() + 8)) + elements;
}

const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "rest-of-png";

TEST(IconFile, LoadsPNGElementsAndRefusesMalformedFiles) {
  const auto path = std::filesystem::path(testing::TempDir()) / "icon.icns";
  struct Case {
    const char* name;
    std::string bytes;
    bool loads;
  };
  // Each refused case breaks one rule: a length of 4 is below the 8 bytes of an element's header,
  // 9999 reaches past the end of the file, 4096 disagrees with the file's real size, and an
  // element that is not PNG is not enough to load.
  const Case cases[] = {
      {"one PNG element", iconFile(element("ic07", kPNG)), true},
      {"legacy bitmap only", iconFile(element("is32", "rawpixels")), false},
      {"wrong magic", "icnx" + iconFile(element("ic07", kPNG)).substr(4), false},
      {"total length lies", "icns" + bigEndian(4096) + element("ic07", kPNG), false},
      {"element runs past the end", iconFile("ic07" + bigEndian(9999) + kPNG), false},
      {"element length below its header", iconFile("ic07" + bigEndian(4) + kPNG), false},
      {"empty file", "", false},
  };
  for (const auto& c : cases) {
    // Opening with trunc each time keeps a short case from ending in bytes left behind by a longer
    // case before it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
    EXPECT_EQ(COImage::fromIconFile(path.string()) != nullptr, c.loads) << c.name;
  }
  EXPECT_EQ(COImage::fromIconFile((path.parent_path() / "absent.icns").string()), nullptr);
}

TEST(IconFile, TheShippedIconLoads) {
  const auto image = COImage::fromIconFile(std::string(PLINTHMARK_SOURCE_DIR) + "/resources/PlinthmarkCaptureOneIcon.icns");
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->representations().size(), 2u);
}

TEST(PluginAction, EqualByIdentityOrIdentifier) {
  COPluginAction a("A");
  a.setIdentifier("com.example.a");
  COPluginAction copy = a;
  COPluginAction other("A");
  other.setIdentifier("com.example.b");
  // Without identifiers, two actions are equal only when they are the same object, while the copy
  // carries a's identifier and so compares equal.
  COPluginAction anonymous("A"), anonymous2("A");
  EXPECT_TRUE(a.isEqualToPluginAction(copy));
  EXPECT_FALSE(a.isEqualToPluginAction(other));
  EXPECT_TRUE(anonymous.isEqualToPluginAction(anonymous));
  EXPECT_FALSE(anonymous.isEqualToPluginAction(anonymous2));
}

}  // namespace
