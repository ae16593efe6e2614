// Raw files and metadata, rendered from files made here as cameras write them.
#include <gtest/gtest.h>
#include <exiv2/exiv2.hpp>
#include <vips/vips8>

#include "host/render/render.h"
#include "host/run_program.h"
#include "support/camera_fixtures.h"
#include "support/stderr_capture.h"

namespace {

namespace fs = std::filesystem;
using camera_fixtures::DNG;
using camera_fixtures::Tagged;
using host::MetadataPolicy;
using host::RawRendering;
using host::RenderSettings;

struct RGB {
  double r, g, b;
};

class CameraRenderTest : public ::testing::Test {
 protected:
  // Runs once before any test of the suite. libvips must be started before any VImage is made, and
  // Exiv2's XMP parser must be set up before the XMP in the rendered files is read back.
  static void SetUpTestSuite() {
    ASSERT_EQ(VIPS_INIT("host_tests"), 0);
    Exiv2::XmpParser::initialize();
  }

  // Writes the fixture under the test's own scratch folder. Reusing a name, as the loops do with
  // "photo.dng", replaces the earlier file, so each case renders only its own options.
  fs::path dng(const std::string& name, const DNG& options) {
    const fs::path path = dir_.path() / name;
    camera_fixtures::writeDNG(path, options);
    return path;
  }

  // Every output goes to a fresh folder: out-1, out-2 and so on. Two renders of one input,
  // compared byte for byte further on, would otherwise land on the same file, and each output
  // keeps its plain name, such as "photo.jpg".
  fs::path render(const fs::path& input, RawRendering raw = RawRendering::preview,
                  MetadataPolicy metadata = MetadataPolicy::authorship) {
    RenderSettings settings{.longEdge = 2048};
    settings.raw = raw;
    settings.metadata = metadata;
    const fs::path folder = dir_.path() / ("out-" + std::to_string(++rendered_));
    fs::create_directories(folder);
    return host::renderPhoto(input, folder, settings);
  }

  // Reads only the finished JPEG's width and height, as {width, height}, so it compares directly
  // with the cases' expected pairs.
  static std::pair<int, int> size(const fs::path& jpeg) {
    const vips::VImage image = vips::VImage::new_from_file(jpeg.c_str());
    return {image.width(), image.height()};
  }

  // The average colour of a small patch around a point given as fractions of the width and height.
  static RGB colourAt(const fs::path& jpeg, double x, double y) {
    const vips::VImage image = vips::VImage::new_from_file(jpeg.c_str());
    // The square patch is a twentieth of the width on a side, but at least 2 pixels. At 2048 wide
    // it is 102; at 600 wide it is 30.
    const int side = std::max(2, image.width() / 20);
    // The clamp keeps the whole patch inside the picture near an edge. For example, x = 0.15 at
    // 2048 wide gives 307 - 51 = 256.
    const int left = std::clamp(static_cast<int>(x * image.width()) - side / 2, 0, image.width() - side);
    const int top = std::clamp(static_cast<int>(y * image.height()) - side / 2, 0, image.height() - side);
    const vips::VImage patch = image.extract_area(left, top, side, side);
    // Bands 0, 1 and 2 are red, green and blue. Each average is in the JPEG's 0–255 scale.
    return {patch[0].avg(), patch[1].avg(), patch[2].avg()};
  }

  // Red must beat both other channels by more than 60. This margin leaves room for JPEG and
  // development shifts while a grey or blue patch still fails.
  static bool isRed(const RGB& c) { return c.r > c.g + 60 && c.r > c.b + 60; }

  // Google Test builds a new fixture for each test, so every test starts with an empty folder and
  // a counter of 0.
  testing_host::ScratchDir dir_;
  int rendered_ = 0;
};

TEST_F(CameraRenderTest, TheCamerasPreviewIsTakenWhenLargeEnoughElseTheRawIsDeveloped) {
  struct Case {
    const char* what;
    std::optional<int> preview;
    RawRendering raw;
    // A 2048-wide output in 3:2 is 1365 high (2048 × 2 / 3 = 1365.33, rounded down). A developed
    // raw stays at its 600 × 400 sensor size and is never enlarged.
    std::pair<int, int> expected;  // 2048 wide: the preview; 600: the sensor's own size, developed
  } cases[] = {
      {"a preview of the rendering's size", 2048, RawRendering::preview, {2048, 1365}},
      {"a larger preview, scaled", 3000, RawRendering::preview, {2048, 1365}},
      {"a preview too small", 512, RawRendering::preview, {600, 400}},
      {"only the thumbnail", std::nullopt, RawRendering::preview, {600, 400}},
      {"developing asked for", 2048, RawRendering::develop, {600, 400}},
  };
  for (const auto& c : cases) {
    const fs::path rendered = render(dng("photo.dng", DNG{.previewLongEdge = c.preview}), c.raw);
    EXPECT_EQ(size(rendered), c.expected) << c.what;
    // The output takes the input's stem with ".jpg", whichever path produced it.
    EXPECT_EQ(rendered.filename(), "photo.jpg");
    // Either way, the scene: the red block at the top left, grey in the middle.
    EXPECT_TRUE(isRed(colourAt(rendered, 0.15, 0.25))) << c.what;
    const RGB grey = colourAt(rendered, 0.5, 0.5);
    // Only red against green is checked here. A difference under 8 means the preview and the
    // developed picture show no colour cast.
    EXPECT_LT(std::abs(grey.r - grey.g), 8) << c.what;
  }
  // A sensor smaller than the rendering: a preview as large as the sensor is as good as developing.
  const fs::path small = render(dng("small.dng", DNG{.width = 800, .height = 600, .previewLongEdge = 800}));
  // An 800 × 600 sensor with an 800 preview stays 800 × 600. It is not enlarged to the 2048 asked
  // for.
  EXPECT_EQ(size(small), std::make_pair(800, 600));
}

TEST_F(CameraRenderTest, EachOrientationIsAppliedToThePreviewAndToTheDevelopedPicture) {
  // Where the red block (top left of the upright scene) was stored, and whether the file turns it.
  for (int orientation = 1; orientation <= 8; ++orientation) {
    // Values 5 to 8 are the EXIF orientations that swap width and height. So their outputs are
    // tall: 1365 × 2048 from the preview, 400 × 600 developed.
    const bool turned = orientation >= 5;
    for (const auto raw : {RawRendering::preview, RawRendering::develop}) {
      const std::string what =
          "orientation " + std::to_string(orientation) + (raw == RawRendering::preview ? ", preview" : ", developed");
      const fs::path rendered =
          render(dng("turned.dng", DNG{.previewLongEdge = 2048, .orientation = orientation}), raw);
      const auto [width, height] = size(rendered);
      if (raw == RawRendering::preview) {
        EXPECT_EQ(std::make_pair(width, height), turned ? std::make_pair(1365, 2048) : std::make_pair(2048, 1365))
            << what;
      } else {
        EXPECT_EQ(std::make_pair(width, height), turned ? std::make_pair(400, 600) : std::make_pair(600, 400)) << what;
      }
      // Checking red at the top left, and not at the top right or bottom left, catches a mirror as
      // well as a wrong rotation.
      EXPECT_TRUE(isRed(colourAt(rendered, 0.15, 0.25))) << what;
      EXPECT_FALSE(isRed(colourAt(rendered, 0.85, 0.25))) << what;
      EXPECT_FALSE(isRed(colourAt(rendered, 0.15, 0.75))) << what;
      // Nothing left that would turn it a second time.
      EXPECT_EQ(vips::VImage::new_from_file(rendered.c_str()).get_typeof(VIPS_META_ORIENTATION), 0u) << what;
    }
  }
}

TEST_F(CameraRenderTest, DevelopingKeepsGreyGreyAndColoursTheirHue) {
  // There is no preview, so developing is the only way to a picture. The 900 × 600 sensor keeps
  // the output below the 2048 limit.
  const fs::path rendered =
      render(dng("develop.dng", DNG{.width = 900, .height = 600, .previewLongEdge = {}}), RawRendering::develop);
  const RGB grey = colourAt(rendered, 0.5, 0.5);
  EXPECT_NEAR(grey.r, grey.g, 4);
  EXPECT_NEAR(grey.b, grey.g, 4);
  // Grey must sit between 60 and 230 out of 255: neutral, but neither crushed towards black nor
  // blown towards white.
  EXPECT_GT(grey.g, 60);
  EXPECT_LT(grey.g, 230);
  const RGB red = colourAt(rendered, 0.15, 0.25);
  EXPECT_TRUE(isRed(red)) << red.r << " " << red.g << " " << red.b;
  // The fixture's blue block is at the bottom right, the corner opposite the red.
  const RGB blue = colourAt(rendered, 0.85, 0.75);
  EXPECT_GT(blue.b, blue.r + 60);
  EXPECT_GT(blue.b, blue.g + 60);
}

TEST_F(CameraRenderTest, ARawFileCutShortIsRefusedAndToldFromOneBeingWritten) {
  // Both fixtures are read whole so that each case can keep just a prefix: 60% of the file with a
  // preview, half of the one without, or its first 6 bytes.
  const std::string whole = testing_host::readFile(dng("whole.dng", DNG{.previewLongEdge = 2048}));
  const std::string develop = testing_host::readFile(dng("no-preview.dng", DNG{}));
  struct Case {
    const char* name;
    std::string bytes;
    host::PhotoFile expected;
  } cases[] = {
      {"Cut.dng", whole.substr(0, whole.size() * 6 / 10), host::PhotoFile::cutShort},
      {"Mosaic-cut.dng", develop.substr(0, develop.size() / 2), host::PhotoFile::cutShort},
      {"Header.dng", whole.substr(0, 6), host::PhotoFile::notPhoto},
  };
  for (const auto& c : cases) {
    const fs::path file = dir_.path() / c.name;
    testing_host::writeFile(file, c.bytes);
    // The file is classified without rendering it. A truncated raw is "cutShort", while a header
    // alone is "notPhoto".
    EXPECT_EQ(host::checkPhotoFile(file), c.expected) << c.name;
    for (const auto raw : {RawRendering::preview, RawRendering::develop}) {
      // Both rendering modes must refuse each file without the decoding libraries printing
      // anything to standard error.
      testing_stderr::StderrCapture printed;
      try {
        render(file, raw);
        ADD_FAILURE() << c.name << " rendered";
      } catch (const host::RenderError& e) {
        // The message names the file in curly quotes, followed by "cannot be read".
        EXPECT_NE(std::string(e.what()).find(std::string("\u201C") + c.name + "\u201D cannot be read"),
                  std::string::npos)
            << e.what();
      }
      EXPECT_EQ(printed.text(), "") << c.name;
    }
  }
}

TEST_F(CameraRenderTest, ARawFileOfACameraTheLibraryDoesNotKnowNamesItAndSaysWhatToDo) {
  // Without DNG tags and with the newer compression, the file counts as a maker's raw. The .NEF
  // name and the make and model must all reach the message.
  DNG maker;
  maker.make = "Plinthcam";
  maker.model = "Z 99";
  maker.dngTags = false;
  maker.newerCompression = true;
  const fs::path file = dng("IMG_0001.NEF", maker);
  try {
    render(file);
    ADD_FAILURE() << "rendered";
  } catch (const host::RenderError& e) {
    EXPECT_EQ(std::string(e.what()),
              "\u201CIMG_0001.NEF\u201D cannot be read: it is a raw file of a Plinthcam Z 99, a camera this host does "
              "not read yet. Export a JPEG or DNG of it from the camera's software and publish that.");
  }
}

TEST_F(CameraRenderTest, SidecarsAndCameraThumbnailsAreNoPhotosRawFilesAre) {
  const fs::path jpeg = dir_.path() / "IMG_0001.JPG";
  camera_fixtures::writeTaggedJPEG(jpeg, 160, 120);
  const fs::path thm = dir_.path() / "IMG_0001.THM";
  // The .THM is byte for byte the tagged JPEG. Only its name makes it a companion file rather than
  // a photo.
  fs::copy_file(jpeg, thm);
  const fs::path xmp = dir_.path() / "IMG_0001.CR3.xmp";
  // This is the smallest XMP packet, enough for a sidecar that holds nothing.
  testing_host::writeFile(xmp, "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"></x:xmpmeta>\n");
  const fs::path renamedRaw = dir_.path() / "raw-named.jpg";
  fs::copy_file(dng("a.dng", DNG{}), renamedRaw);
  struct Case {
    fs::path file;
    host::PhotoFile expected;
  } cases[] = {
      {jpeg, host::PhotoFile::photo},
      {thm, host::PhotoFile::notPhoto},
      {xmp, host::PhotoFile::notPhoto},
      {dir_.path() / "a.dng", host::PhotoFile::photo},
      {dng("UPPER.DNG", DNG{}), host::PhotoFile::photo},
      {dng("b.dng", DNG{.previewLongEdge = 1024, .orientation = 6}), host::PhotoFile::photo},
      // A plain TIFF reading of a DNG is its thumbnail: told by its name, a raw file is read as one.
      {renamedRaw, host::PhotoFile::photo},
  };
  // The filename is printed with any failure, so a wrong classification shows which file it was.
  for (const auto& c : cases) EXPECT_EQ(host::checkPhotoFile(c.file), c.expected) << c.file.filename();
  // Named on their own, they are refused with a word on what they are.
  for (const fs::path& companion : {thm, xmp}) {
    try {
      render(companion);
      ADD_FAILURE() << companion << " rendered";
    } catch (const host::RenderError& e) {
      EXPECT_NE(std::string(e.what()).find("publish the photo itself"), std::string::npos) << e.what();
    }
    // Asking for a thumbnail of a companion file throws as well, rather than returning an image.
    EXPECT_THROW(host::renderThumbnail(companion, 360), host::RenderError);
  }
}

TEST_F(CameraRenderTest, ARawFilesThumbnailComesFromItsPreviewOrAQuickDevelopment) {
  // The first pass has a 1024 preview and the second has none, so both thumbnail paths are
  // checked.
  for (const auto& preview : {std::optional<int>(1024), std::optional<int>()}) {
    const std::string bytes =
        host::renderThumbnail(dng("thumb.dng", DNG{.width = 900, .height = 600, .previewLongEdge = preview}), 360);
    const vips::VImage image = vips::VImage::new_from_buffer(bytes, "");
    // 900 × 600 scaled to a 360 long edge gives 600 × 360 / 900 = 240 high.
    EXPECT_EQ(std::make_pair(image.width(), image.height()), std::make_pair(360, 240));
  }
}

// What a JPEG carries, read back from its bytes.
struct Carried {
  Exiv2::ExifData exif;
  Exiv2::IptcData iptc;
  Exiv2::XmpData xmp;
  bool profile = false;
  std::string bytes;

  // The raw bytes are kept so that `holds` can find values outside the parsed metadata blocks.
  explicit Carried(const fs::path& jpeg) : bytes(testing_host::readFile(jpeg)) {
    auto image = Exiv2::ImageFactory::open(jpeg.string());
    // The exifData, iptcData and xmpData copies below are filled only after readMetadata.
    image->readMetadata();
    exif = image->exifData();
    iptc = image->iptcData();
    xmp = image->xmpData();
    profile = image->iccProfileDefined();
  }

  // The key's prefix picks the family: rfind(prefix, 0) == 0 tests "starts with". Any key that
  // starts with neither "Exif." nor "Iptc." is looked up as XMP.
  bool has(const std::string& key) const {
    if (key.rfind("Exif.", 0) == 0) return exif.findKey(Exiv2::ExifKey(key)) != exif.end();
    if (key.rfind("Iptc.", 0) == 0) return iptc.findKey(Exiv2::IptcKey(key)) != iptc.end();
    return xmp.findKey(Exiv2::XmpKey(key)) != xmp.end();
  }
  // Searches the whole file, so a value copied into a thumbnail, a comment or a block that Exiv2
  // does not parse is still found.
  bool holds(const std::string& text) const { return bytes.find(text) != std::string::npos; }
};

TEST_F(CameraRenderTest, EachMetadataPolicyKeepsWhatItSaysAndNothingElse) {
  const fs::path photo = dir_.path() / "tagged.jpg";
  camera_fixtures::writeTaggedJPEG(photo);
  const std::vector<std::string> authorship = {"Exif.Image.Artist",
                                               "Exif.Image.Copyright",
                                               "Exif.Image.ImageDescription",
                                               "Exif.Photo.DateTimeOriginal",
                                               "Iptc.Application2.Byline",
                                               "Iptc.Application2.Copyright",
                                               "Iptc.Application2.Caption",
                                               "Iptc.Application2.ObjectName",
                                               "Iptc.Application2.Keywords",
                                               "Iptc.Application2.Credit",
                                               "Xmp.dc.creator",
                                               "Xmp.dc.rights",
                                               "Xmp.dc.description",
                                               "Xmp.dc.title",
                                               "Xmp.dc.subject",
                                               "Xmp.photoshop.Credit"};
  const std::vector<std::string> place = {"Exif.GPSInfo.GPSLatitude", "Exif.GPSInfo.GPSLongitude",
                                          "Iptc.Application2.City", "Xmp.exif.GPSLatitude", "Xmp.photoshop.City"};
  const std::vector<std::string> camera = {"Exif.Photo.BodySerialNumber", "Xmp.aux.SerialNumber", "Exif.Image.Make"};
  // These must be absent under every policy, "all" included.
  const std::vector<std::string> never = {"Exif.Photo.MakerNote", "Exif.Thumbnail.JPEGInterchangeFormat",
                                          "Exif.Image.Orientation"};
  struct Case {
    MetadataPolicy policy;
    bool authorship, place, camera;
  } cases[] = {
      {MetadataPolicy::authorship, true, false, false},
      {MetadataPolicy::all, true, true, true},
      {MetadataPolicy::none, false, false, false},
  };
  for (const auto& c : cases) {
    const std::string what(host::nameOf(c.policy));
    const Carried carried(render(photo, RawRendering::preview, c.policy));
    for (const auto& key : authorship) EXPECT_EQ(carried.has(key), c.authorship) << what << ": " << key;
    for (const auto& key : place) EXPECT_EQ(carried.has(key), c.place) << what << ": " << key;
    for (const auto& key : camera) EXPECT_EQ(carried.has(key), c.camera) << what << ": " << key;
    for (const auto& key : never) EXPECT_FALSE(carried.has(key)) << what << ": " << key;
    // At the byte level: the values themselves, wherever they might hide.
    EXPECT_EQ(carried.holds(Tagged::creator), c.authorship) << what;
    EXPECT_EQ(carried.holds(Tagged::caption), c.authorship) << what;
    EXPECT_EQ(carried.holds(Tagged::city), c.place) << what;
    // The coordinate text is searched for in the bytes, because it must vanish along with the
    // place keys.
    EXPECT_EQ(carried.holds("50,35.2057N"), c.place) << what;
    EXPECT_EQ(carried.holds(Tagged::serialNumber), c.camera) << what;
    // The fixture's note text must never appear in the output, whatever the policy.
    EXPECT_FALSE(carried.holds("PLINTHMARK note")) << what;
    // One image in the file: the embedded thumbnail is gone.
    std::size_t images = 0;
    // Counts the JPEG start-of-image markers. The search resumes one byte past each hit, so every
    // marker is counted once, and a second one would be an embedded thumbnail.
    for (std::size_t at = carried.bytes.find("\xFF\xD8\xFF"); at != std::string::npos;
         at = carried.bytes.find("\xFF\xD8\xFF", at + 1))
      ++images;
    EXPECT_EQ(images, 1u) << what;
    // With metadata, the colours are said to be sRGB; without, as before, nothing at all.
    EXPECT_EQ(carried.profile, c.policy != MetadataPolicy::none) << what;
  }
}

TEST_F(CameraRenderTest, ARawFilesAuthorshipIsKeptItsPlaceAndSerialNumberAreNot) {
  for (const auto raw : {RawRendering::preview, RawRendering::develop}) {
    // Orientation 6 is included so that the dropped orientation tag is tested after the picture
    // has actually been turned.
    const Carried carried(render(dng("owned.dng", DNG{.previewLongEdge = 2048, .orientation = 6}), raw));
    EXPECT_TRUE(carried.has("Exif.Image.Artist"));
    EXPECT_TRUE(carried.has("Exif.Image.Copyright"));
    EXPECT_TRUE(carried.has("Exif.Photo.DateTimeOriginal"));
    EXPECT_FALSE(carried.has("Exif.GPSInfo.GPSLatitude"));
    EXPECT_FALSE(carried.has("Exif.Photo.BodySerialNumber"));
    // This text from the fixture must not appear anywhere in the output bytes, even outside the
    // parsed metadata.
    EXPECT_FALSE(carried.holds("PM-0042"));
    // The raw file's own structure stays behind: its orientation above all, already applied.
    EXPECT_FALSE(carried.has("Exif.Image.Orientation"));
    // DNG structure tags are dropped along with the orientation.
    EXPECT_FALSE(carried.has("Exif.Image.DNGVersion"));
    EXPECT_TRUE(carried.profile);
  }
}

TEST_F(CameraRenderTest, TheSameRawFileAndChoicesGiveTheSameBytesAndAnotherPolicyOthers) {
  const fs::path photo = dng("same.dng", DNG{.previewLongEdge = 2048});
  for (const auto raw : {RawRendering::preview, RawRendering::develop}) {
    // Each render writes to its own folder, so the two files are read separately. They must match
    // byte for byte.
    EXPECT_EQ(testing_host::readFile(render(photo, raw)), testing_host::readFile(render(photo, raw)));
    EXPECT_NE(testing_host::readFile(render(photo, raw, MetadataPolicy::authorship)),
              testing_host::readFile(render(photo, raw, MetadataPolicy::all)));
  }
}

}  // namespace
