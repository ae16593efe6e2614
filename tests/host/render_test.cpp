/*
 * Checks the rendering core: how the plug-in's process settings become RenderSettings and which
 * ones are refused, and how renderPhoto turns a photo into a JPEG that is scaled to the long edge,
 * upright, three-band sRGB without metadata, byte for byte the same each time and named after its
 * source. It also covers the one-sentence errors for unreadable input, which leave no file behind
 * and print nothing. Further tests cover thumbnails, telling a whole, cut-short or non-JPEG file
 * by its content, recognising a photo by decoding it, and the private TempFolder. The fixture
 * writes gradient photos into a ScratchDir and gives every render an output folder of its own.
 */
#include "host/render/render.h"
#include "host/core/jpeg_file.h"
#include "host/core/temp_folder.h"
#include "support/stderr_capture.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <vips/vips8>

#include "host/core/host_error.h"
#include "host/run_program.h"

namespace {

using host::RenderSettings;
using testing_host::ScratchDir;
namespace fs = std::filesystem;

// The settings the plug-in hands every host.
COProcessSettings pluginSettings() {
  // JPEG as the only format, long-edge scaling, 2048 pixels.
  return {{COSupportedFileFormatsKey, COValue::array({COFileFormatJPEG})},
          {COProcessFileFormatKey, COFileFormatJPEG},
          {COProcessScaleMethodKey, COScaleMethodLongEdge},
          {COProcessLongEdgeScaleKey,
           COValue{{COProcessScaleLengthKey, std::uint64_t{2048}}, {COProcessScaleUnitKey, COScaleUnitPixels}}}};
}

class RenderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(VIPS_INIT("host_tests"), 0); }

  // A photo with some structure in it (a gradient), so that scaling and rotation are visible.
  fs::path makePhoto(const std::string& name, int width, int height, int bands = 3,
                     std::optional<int> orientation = std::nullopt) {
    // Band 0 of xyz is each pixel's x coordinate; linear maps it onto 0 to 255 across the width,
    // so brightness rises from left to right.
    vips::VImage image = vips::VImage::xyz(width, height)[0].linear(255.0 / width, 0).cast(VIPS_FORMAT_UCHAR);
    // The same plane repeated bands times: 1 gives grey, 4 gives three colour bands plus an alpha
    // band.
    std::vector<vips::VImage> planes(static_cast<std::size_t>(bands), image);
    image = vips::VImage::bandjoin(planes);
    image = image.copy(
        vips::VImage::option()->set("interpretation", bands >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W));
    // Set only when asked for; otherwise the photo carries no orientation.
    if (orientation) image.set(VIPS_META_ORIENTATION, *orientation);
    const fs::path path = dir_.path() / name;
    image.write_to_file(path.c_str());
    return path;
  }

  // Reads the size back from the written file.
  static std::pair<int, int> size(const fs::path& path) {
    const vips::VImage image = vips::VImage::new_from_file(path.c_str());
    return {image.width(), image.height()};
  }

  // A folder per name, so each render writes into a folder of its own, which a failure test can
  // check for emptiness.
  fs::path out(const std::string& name) {
    const fs::path folder = dir_.path() / ("out-" + name);
    fs::create_directories(folder);
    return folder;
  }

  ScratchDir dir_;
  // Taken from pluginSettings before each test.
  RenderSettings spec_ = host::renderSettingsFrom(pluginSettings());
};

TEST_F(RenderTest, ThePluginsSettingsAskForALongEdgeOf2048) {
  ASSERT_TRUE(spec_.longEdge);
  EXPECT_EQ(*spec_.longEdge, 2048);
}

TEST_F(RenderTest, SettingsThisHostCannotRenderAreRefused) {
  struct Case {
    const char* what;
    COProcessSettings settings;
  } cases[] = {
      {"TIFF", {{COProcessFileFormatKey, std::uint64_t{2}}}},
      {"another scale method", {{COProcessScaleMethodKey, std::uint64_t{1}}}},
      {"centimetres",
       {{COProcessScaleMethodKey, COScaleMethodLongEdge},
        {COProcessLongEdgeScaleKey, COValue{{COProcessScaleLengthKey, 20u}, {COProcessScaleUnitKey, 2u}}}}},
      {"no length", {{COProcessScaleMethodKey, COScaleMethodLongEdge}, {COProcessLongEdgeScaleKey, COValue::object()}}},
      {"zero length",
       {{COProcessScaleMethodKey, COScaleMethodLongEdge},
        {COProcessLongEdgeScaleKey, COValue{{COProcessScaleLengthKey, 0u}}}}},
  };
  // Each case leaves out or changes one thing this host needs (format, scale method, unit, length,
  // or gives a zero length), and every one throws HostError.
  for (const auto& c : cases) {
    EXPECT_THROW(host::renderSettingsFrom(c.settings), host::HostError) << c.what;
  }
}

TEST_F(RenderTest, ScalesTheLongEdgeTo2048AndNeverUp) {
  struct Case {
    const char* name;
    int width, height;
    std::pair<int, int> expected;
  } cases[] = {
      {"landscape.png", 3000, 2000, {2048, 1365}},
      {"portrait.jpg", 1500, 4000, {768, 2048}},
      {"exact.tif", 2048, 1024, {2048, 1024}},
      {"small.webp", 640, 480, {640, 480}},
  };
  // Only the long edge is set to 2048: 3000 by 2000 scales by 2048/3000, giving 1365.33, rounded
  // to 1365; 1500 by 4000 gives 768; 640 by 480 stays, as nothing is scaled up.
  for (const auto& c : cases) {
    const fs::path rendered = host::renderPhoto(makePhoto(c.name, c.width, c.height), out(c.name), spec_);
    EXPECT_EQ(size(rendered), c.expected) << c.name;
    // Each output is also checked to be a whole JPEG.
    EXPECT_EQ(host::checkJPEGFile(rendered), host::JPEGFile::whole) << c.name;
  }
}

TEST_F(RenderTest, AppliesTheOrientationTag) {
  // Stored 3000 wide and 1000 high, but tagged "rotate 90": it is shown, and rendered, upright.
  const fs::path photo = makePhoto("rotated.jpg", 3000, 1000, 3, 6);
  ASSERT_EQ(vips::VImage::new_from_file(photo.c_str()).get_int(VIPS_META_ORIENTATION), 6);
  const fs::path rendered = host::renderPhoto(photo, out("rotated"), spec_);
  EXPECT_EQ(size(rendered), std::make_pair(683, 2048));
  const vips::VImage image = vips::VImage::new_from_file(rendered.c_str());
  // Nothing left to rotate it a second time.
  EXPECT_EQ(image.get_typeof(VIPS_META_ORIENTATION), 0u);
}

TEST_F(RenderTest, GivesThreeBandSRGBWithoutMetadataOrTransparency) {
  // One-band grey and four-band input both come out as three bands of sRGB with no EXIF.
  for (const auto& [name, bands] : {std::pair{"grey.png", 1}, std::pair{"alpha.png", 4}}) {
    const fs::path rendered = host::renderPhoto(makePhoto(name, 300, 200, bands), out(name), spec_);
    const vips::VImage image = vips::VImage::new_from_file(rendered.c_str());
    EXPECT_EQ(image.bands(), 3) << name;
    EXPECT_EQ(image.interpretation(), VIPS_INTERPRETATION_sRGB) << name;
    EXPECT_EQ(image.get_typeof(VIPS_META_EXIF_NAME), 0u) << name;
  }
}

// Two renders of one photo into separate folders.
TEST_F(RenderTest, TheSamePhotoRendersToTheSameBytes) {
  const fs::path photo = makePhoto("same.png", 2500, 1800);
  const fs::path first = host::renderPhoto(photo, out("first"), spec_);
  const fs::path second = host::renderPhoto(photo, out("second"), spec_);
  EXPECT_EQ(testing_host::readFile(first), testing_host::readFile(second));
}

TEST_F(RenderTest, KeepsTheBaseNameWithTheJPEGExtension) {
  EXPECT_EQ(host::renderedName("/photos/IMG_0001.PNG"), "IMG_0001.jpg");
  // Only the last extension is replaced and the folder dropped, so ".2024" stays.
  EXPECT_EQ(host::renderedName("holiday.2024.tiff"), "holiday.2024.jpg");
  EXPECT_EQ(host::renderedName("no-extension"), "no-extension.jpg");
  // A name made on another system, not UTF-8: its stray bytes become U+FFFD, the rest stays.
  EXPECT_EQ(host::renderedName("/photos/Caf\xe9 \xff.tif"), "Caf\uFFFD \uFFFD.jpg");
  EXPECT_EQ(host::renderedName("/photos/Caf\u00e9.tif"), "Caf\u00e9.jpg");
  const fs::path rendered = host::renderPhoto(makePhoto("Sunset.png", 100, 80), out("named"), spec_);
  EXPECT_EQ(rendered.filename(), "Sunset.jpg");
}

TEST_F(RenderTest, UnreadableInputsFailWithAReasonAndLeaveNothingBehind) {
  // Four inputs that cannot render: text, the first 200 bytes of a JPEG, a folder, and a path to
  // nothing.
  const fs::path garbage = dir_.path() / "garbage.jpg";
  testing_host::writeFile(garbage, "this is not an image at all");
  const fs::path truncated = dir_.path() / "truncated.jpg";
  testing_host::writeFile(truncated, testing_host::readFile(makePhoto("whole.jpg", 400, 300)).substr(0, 200));
  const fs::path folder = dir_.path() / "a-folder.png";
  fs::create_directories(folder);
  for (const fs::path& input : {garbage, truncated, folder, dir_.path() / "missing.png"}) {
    // An empty target per input, which must still be empty after the failure.
    const fs::path target = out("failed-" + input.filename().string());
    try {
      host::renderPhoto(input, target, spec_);
      // Reached only if renderPhoto returned instead of throwing.
      ADD_FAILURE() << input << " rendered";
    } catch (const host::RenderError& e) {
      EXPECT_FALSE(std::string(e.what()).empty());
      // One sentence of ours: never the library's own words.
      EXPECT_EQ(std::string(e.what()).find("Vips"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(fs::is_empty(target)) << input;
  }
}

TEST_F(RenderTest, APhotoThatCannotBeReadGetsOneSentenceThatNamesIt) {
  const fs::path garbage = dir_.path() / "Notes.jpg";
  testing_host::writeFile(garbage, "this is not an image at all");
  const fs::path truncated = dir_.path() / "Harbour.jpg";
  testing_host::writeFile(truncated, testing_host::readFile(makePhoto("whole.jpg", 400, 300)).substr(0, 200));
  // The exact sentence depends on the cause: a file that is no photo, or one cut off.
  const std::pair<fs::path, std::string> cases[] = {
      {garbage, "\u201CNotes.jpg\u201D cannot be read: it is not a photo in a format this host reads."},
      {truncated, "\u201CHarbour.jpg\u201D cannot be read: the photo is damaged or incomplete."},
  };
  for (const auto& [input, sentence] : cases) {
    // Collects whatever is written to standard error while it lives; it must stay empty.
    testing_stderr::StderrCapture printed;
    try {
      host::renderPhoto(input, out("why-" + input.filename().string()), spec_);
      ADD_FAILURE() << input << " rendered";
    } catch (const host::RenderError& e) {
      EXPECT_EQ(e.what(), sentence);
    }
    // Nor did the library talk on the terminal.
    EXPECT_EQ(printed.text(), "") << input;
  }
  // A photo cut short after its header: the library warns as it reads what is there, quietly.
  const std::string whole = testing_host::readFile(makePhoto("long.jpg", 800, 600));
  const fs::path partial = dir_.path() / "Partial.jpg";
  // Six tenths of an 800 by 600 JPEG: the header survives, and the image data is cut.
  testing_host::writeFile(partial, whole.substr(0, whole.size() * 6 / 10));
  testing_stderr::StderrCapture printed;
  try {
    // Whether this throws or renders, only the silence on standard error is checked.
    host::renderPhoto(partial, out("partial"), spec_);
  } catch (const host::RenderError&) {
  }
  EXPECT_EQ(printed.text(), "");
}

TEST_F(RenderTest, ThumbnailsAreSmallUprightJPEGsThatKeepTheAspect) {
  struct Case {
    const char* name;
    int width, height, bands;
    std::optional<int> orientation;
    int thumbWidth, thumbHeight;
  };
  // Bounded by 360 on the long edge: 3000 by 1000 gives 360 by 120, the same tagged 6 gives 120 by
  // 360, 400 by 800 gives 180 by 360, and 50 by 40 is not enlarged.
  for (const Case& c : {Case{"wide.png", 3000, 1000, 3, {}, 360, 120}, Case{"rotated.jpg", 3000, 1000, 3, 6, 120, 360},
                        Case{"alpha.png", 400, 800, 4, {}, 180, 360}, Case{"tiny.png", 50, 40, 1, {}, 50, 40}}) {
    const std::string bytes = host::renderThumbnail(makePhoto(c.name, c.width, c.height, c.bands, c.orientation), 360);
    ASSERT_EQ(bytes.substr(0, 3), "\xFF\xD8\xFF") << c.name;
    // Decoded back from memory to check its size and bands.
    const vips::VImage image = vips::VImage::new_from_buffer(bytes, "");
    EXPECT_EQ(std::make_pair(image.width(), image.height()), std::make_pair(c.thumbWidth, c.thumbHeight)) << c.name;
    EXPECT_EQ(image.bands(), 3) << c.name;
  }
  // A missing file and a non-image both throw RenderError, as renderPhoto does.
  EXPECT_THROW(host::renderThumbnail(dir_.path() / "missing.png", 360), host::RenderError);
  const fs::path garbage = dir_.path() / "garbage.png";
  testing_host::writeFile(garbage, "not an image");
  EXPECT_THROW(host::renderThumbnail(garbage, 360), host::RenderError);
}

TEST_F(RenderTest, RecognisesAWholeJPEGByContentNotName) {
  // checkJPEGFile sorts a file into whole, cutShort or notJPEG by its bytes alone, never by its
  // name.
  const fs::path jpeg = makePhoto("real.jpg", 600, 400);
  const std::string real = testing_host::readFile(jpeg);
  const std::string png = testing_host::readFile(makePhoto("really-a-png.png", 20, 20));
  // Smaller than the first look: all of it is read at once.
  const std::string small = testing_host::readFile(makePhoto("small-source.jpg", 24, 16));
  const std::string comment(60000, 'c');
  // A 60000-byte comment segment placed right after the file's first two bytes.
  const std::string withComment = real.substr(0, 2) + "\xFF\xFE" + std::string(1, char(0xEA)) +
                                  std::string(1, char(0x62)) + comment + real.substr(2);
  // A large segment after the frame header, holding what looks like an end-of-image marker: the
  // scan starts past the first pages read.
  const std::size_t scan = real.find("\xFF\xDA");
  const std::string withLateScan = real.substr(0, scan) + "\xFF\xFE" + std::string(1, char(0xEA)) +
                                   std::string(1, char(0x62)) + std::string(29999, 'c') + "\xFF\xD9" +
                                   std::string(29999, 'c') + real.substr(scan);
  struct Case {
    const char* name;
    std::string bytes;
    host::JPEGFile expected;
  };
  // Cutting 1000 bytes off the late-scan file must give cutShort, so the marker inside the segment
  // is not taken for the image's end.
  const Case cases[] = {
      {"late-scan.jpg", withLateScan, host::JPEGFile::whole},
      {"late-scan-cut.jpg", withLateScan.substr(0, withLateScan.size() - 1000), host::JPEGFile::cutShort},
      {"renamed.png", real, host::JPEGFile::whole},
      {"disguised.jpg", png, host::JPEGFile::notJPEG},
      {"empty.jpg", "", host::JPEGFile::notJPEG},
      // Its header must decode: the first magic bytes, or a cut-off header, are not enough.
      {"magic.jpg", std::string("\xFF\xD8\xFF\xE0\x00\x10JF", 8), host::JPEGFile::notJPEG},
      {"header-cut.jpg", real.substr(0, 12), host::JPEGFile::notJPEG},
      // A real one with a large metadata segment before its frame header is still one.
      {"comment.jpg", withComment, host::JPEGFile::whole},
      // Its header decodes, but the image stops part way: an interrupted copy.
      {"a-third.jpg", real.substr(0, real.size() / 3), host::JPEGFile::cutShort},
      {"all-but-the-end.jpg", real.substr(0, real.size() - 2), host::JPEGFile::cutShort},
      // What some cameras append after the image (a motion photo's video, padding) leaves it whole.
      {"motion.jpg", real + std::string(200000, '\x42'), host::JPEGFile::whole},
      {"padded.jpg", real + std::string(4096, '\0'), host::JPEGFile::whole},
      {"small.jpg", small, host::JPEGFile::whole},
      {"small-padded.jpg", small + std::string(100, '\0'), host::JPEGFile::whole},
      {"small-cut.jpg", small.substr(0, small.size() - 2), host::JPEGFile::cutShort},
  };
  // Keeps the small cases below 16 KiB.
  ASSERT_LT(small.size(), 16u * 1024);
  for (const auto& c : cases) {
    const fs::path file = dir_.path() / c.name;
    testing_host::writeFile(file, c.bytes);
    EXPECT_EQ(host::checkJPEGFile(file), c.expected) << c.name;
  }
  EXPECT_EQ(host::checkJPEGFile(jpeg), host::JPEGFile::whole);
  // A missing file or a folder gives notJPEG rather than an exception.
  EXPECT_EQ(host::checkJPEGFile(dir_.path() / "missing.jpg"), host::JPEGFile::notJPEG);
  EXPECT_EQ(host::checkJPEGFile(dir_.path()), host::JPEGFile::notJPEG);
}

TEST_F(RenderTest, APhotoIsWhatDecodesAsOneWhateverItsName) {
  struct Case {
    std::string name;
    fs::path file;
    bool photo;
  };
  const fs::path png = makePhoto("a.png", 20, 10);
  const fs::path pngNamedJPEG = dir_.path() / "png.jpg";
  fs::copy_file(png, pngNamedJPEG);
  const fs::path text = dir_.path() / "notes.jpg";
  testing_host::writeFile(text, "Shot list: the bride, the cake, the car.\n");
  const fs::path table = dir_.path() / "numbers.csv";
  testing_host::writeFile(table, "1,2,3\n4,5,6\n");
  const fs::path empty = dir_.path() / "empty.tif";
  testing_host::writeFile(empty, "");
  const fs::path cut = dir_.path() / "cut.webp";
  // Only the first 10 bytes of a WebP.
  testing_host::writeFile(cut, testing_host::readFile(makePhoto("whole.webp", 20, 10)).substr(0, 10));
  fs::create_directory(dir_.path() / "folder.jpg");
  const fs::path drawing = dir_.path() / "drawing.jpg";
  testing_host::writeFile(drawing,
                          "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"40\" height=\"30\">"
                          "<rect width=\"40\" height=\"30\" fill=\"teal\"/></svg>\n");
  const std::vector<Case> cases = {
      {"a PNG", png, true},
      {"a PNG named .jpg", pngNamedJPEG, true},
      {"a JPEG", makePhoto("b.jpg", 20, 10), true},
      {"a TIFF", makePhoto("c.tif", 20, 10), true},
      {"a WebP", makePhoto("d.webp", 20, 10), true},
      {"a grey PPM", makePhoto("e.pgm", 20, 10, 1), true},
      {"text named .jpg", text, false},
      {"a table of numbers", table, false},
      {"an SVG drawing named .jpg", drawing, false},
      {"an empty file", empty, false},
      {"a WebP cut inside its header", cut, false},
      {"a folder", dir_.path() / "folder.jpg", false},
      {"nothing", dir_.path() / "missing.png", false},
  };
  for (const auto& c : cases) EXPECT_EQ(host::isReadablePhoto(c.file), c.photo) << c.name;
}

// Created with mode 0700, and removed along with everything inside when it leaves scope.
TEST(TempFolderTest, IsPrivateAndRemovedWithItsContents) {
  fs::path kept;
  {
    host::TempFolder temp;
    kept = temp.path();
    struct stat info {};
    ASSERT_EQ(::stat(kept.c_str(), &info), 0);
    // Only the permission bits are compared: the owner may read, write and enter, and nobody else
    // may.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    fs::create_directories(kept / "0");
    testing_host::writeFile(kept / "0" / "photo.jpg", "x");
  }
  EXPECT_FALSE(fs::exists(kept));
}

}  // namespace
