// Raw files and metadata, end to end: what the service received, read back from its own store.
#include <exiv2/exiv2.hpp>

#include "e2e/sandbox_fixture.h"
#include "support/camera_fixtures.h"

namespace e2e {
namespace {

using camera_fixtures::Tagged;

// What the service stored of one upload, read back byte for byte.
struct Stored {
  std::string bytes;
  Exiv2::ExifData exif;
  Exiv2::XmpData xmp;
  Exiv2::IptcData iptc;
  bool profile = false;
  int width = 0, height = 0;

  explicit Stored(const fs::path& file) : bytes(testing_host::readFile(file)) {
    auto image =
        Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(bytes.data()), static_cast<long>(bytes.size()));
    image->readMetadata();
    exif = image->exifData();
    xmp = image->xmpData();
    iptc = image->iptcData();
    profile = image->iccProfileDefined();
    const vips::VImage decoded = vips::VImage::new_from_buffer(bytes, "");
    width = decoded.width();
    height = decoded.height();
  }
  bool holds(const std::string& text) const { return bytes.find(text) != std::string::npos; }
  bool has(const char* key) const { return exif.findKey(Exiv2::ExifKey(key)) != exif.end(); }
};

class CameraEndToEnd : public EndToEnd {
 protected:
  static void SetUpTestSuite() {
    EndToEnd::SetUpTestSuite();
    Exiv2::XmpParser::initialize();
  }

  // Publishes and returns the stored upload of the one photo; a repeat of the same bytes is the item
  // the service already had.
  Stored publish(const std::vector<std::string>& options, const fs::path& photo) {
    std::vector<std::string> args{"publish", "--json"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(photo.string());
    const Outcome outcome = plinthmark(args);
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.out << outcome.err;
    const json media = sandbox_.media();
    EXPECT_FALSE(media.empty());
    const json& last = media.back();
    const fs::path file = sandbox_.dataDir() / "media" / (last["id"].get<std::string>() + ".jpg");
    Stored stored(file);
    // The key was taken from the bytes that were sent, as the service's own digest of them shows.
    EXPECT_EQ(last["size"].get<std::size_t>(), stored.bytes.size());
    return stored;
  }
};

TEST_F(CameraEndToEnd, EachMetadataPolicyReachesTheServiceAsChosenAndAChangeIsANewPhoto) {
  signInWithToken();
  ASSERT_EQ(plinthmark({"use", "pf_9f3c2a71d4e8"}).exitStatus, 0);
  const fs::path photo = home_.path() / "photos" / "harbour.jpg";
  fs::create_directories(photo.parent_path());
  camera_fixtures::writeTaggedJPEG(photo, 1200, 800);
  struct Case {
    const char* policy;
    bool authorship, place, serial;
  } cases[] = {{"authorship", true, false, false}, {"all", true, true, true}, {"none", false, false, false}};
  std::size_t items = 0;
  for (const auto& c : cases) {
    const Stored stored = publish({"--metadata", c.policy}, photo);
    EXPECT_EQ(sandbox_.media().size(), ++items) << c.policy << ": another policy, other bytes, a new photo";
    EXPECT_EQ(stored.holds(Tagged::creator), c.authorship) << c.policy;
    EXPECT_EQ(stored.holds(Tagged::copyright), c.authorship) << c.policy;
    EXPECT_EQ(stored.holds(Tagged::keyword), c.authorship) << c.policy;
    EXPECT_EQ(stored.has("Exif.GPSInfo.GPSLatitude"), c.place) << c.policy;
    EXPECT_EQ(stored.holds("50,35.2057N"), c.place) << c.policy;
    EXPECT_EQ(stored.holds(Tagged::city), c.place) << c.policy;
    EXPECT_EQ(stored.holds(Tagged::serialNumber), c.serial) << c.policy;
    EXPECT_FALSE(stored.has("Exif.Photo.MakerNote")) << c.policy;
    EXPECT_FALSE(stored.has("Exif.Thumbnail.JPEGInterchangeFormat")) << c.policy;
    EXPECT_EQ(stored.profile, std::string(c.policy) != "none") << c.policy;
  }
  // The same photo and policy again: the same bytes, the same key, nothing new on the service.
  publish({"--metadata", "authorship"}, photo);
  EXPECT_EQ(sandbox_.media().size(), items);
  // A remembered choice is what the next run goes by, as a run's own option is.
  ASSERT_EQ(plinthmark({"set", "metadata", "all"}).exitStatus, 0);
  publish({}, photo);
  EXPECT_EQ(sandbox_.media().size(), items);
}

TEST_F(CameraEndToEnd, ARawFileIsPublishedFromItsPreviewOrDevelopedWithItsAuthorship) {
  signInWithToken();
  ASSERT_EQ(plinthmark({"use", "pf_9f3c2a71d4e8"}).exitStatus, 0);
  const fs::path raw = home_.path() / "photos" / "IMG_0001.DNG";
  fs::create_directories(raw.parent_path());
  camera_fixtures::writeDNG(raw, {.width = 900, .height = 600, .previewLongEdge = 3000, .orientation = 8});
  const Stored preview = publish({}, raw);
  EXPECT_EQ(std::make_pair(preview.width, preview.height), std::make_pair(1365, 2048));
  const Stored developed = publish({"--raw", "develop"}, raw);
  EXPECT_EQ(std::make_pair(developed.width, developed.height), std::make_pair(600, 900));
  for (const Stored* stored : {&preview, &developed}) {
    EXPECT_TRUE(stored->holds("Ada Lovelace"));
    EXPECT_FALSE(stored->has("Exif.GPSInfo.GPSLatitude"));
    EXPECT_FALSE(stored->holds("PM-0042"));
    EXPECT_FALSE(stored->has("Exif.Image.Orientation"));
  }
  EXPECT_EQ(sandbox_.media().size(), 2u);
  const json media = sandbox_.media();
  EXPECT_EQ(media[0]["filename"], "IMG_0001.jpg");
}

}  // namespace
}  // namespace e2e
