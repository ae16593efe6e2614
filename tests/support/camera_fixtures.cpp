/*
 * Builds camera-style test files in memory and writes them to disk: TIFF-based raw files, with or
 * without DNG tags, assembled byte by byte, and a JPEG carrying EXIF, IPTC and XMP fields. The
 * Entry helpers encode tag values little-endian, and TiffFile keeps directories at the front of
 * the file and image data after a reserved space. writeDNG renders scene() through the orientation
 * mapping shown() into a mosaic, an optional JPEG preview and a thumbnail. Each directory that
 * another points to is laid out first, so its offset is known, and the first directory is laid out
 * last and patched into the header.
 */
#include "support/camera_fixtures.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include <exiv2/exiv2.hpp>
#include <vips/vips8>

namespace fs = std::filesystem;

namespace camera_fixtures {
namespace {

// The camera's response to a neutral grey, relative to green: what its white balance undoes.
constexpr double kNeutral[3] = {0.55, 1.0, 0.75};
// The largest 12-bit sample, 2^12 - 1; mosaic values are scaled to it, so a linear 1.0 in a
// channel is stored as 4095 in 16 bits.
constexpr int kWhiteLevel = 4095;

// TIFF field types.
enum Type : std::uint16_t { BYTE = 1, ASCII = 2, SHORT = 3, LONG = 4, RATIONAL = 5, UNDEFINED = 7, SRATIONAL = 10 };

// One directory entry before layout: `count` is the number of values of `type`, not of bytes (an
// ASCII entry counts its terminating NUL), and `bytes` already holds them encoded;
// TiffFile::directory decides whether they sit inline or out of line.
struct Entry {
  std::uint16_t tag;
  Type type;
  std::uint32_t count;
  std::string bytes;  // the value, little-endian
};

// Writes the low 16 bits of `value`, low byte first; higher bits are dropped, so callers pass
// values that fit.
void put16(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
}
void put32(std::string& out, std::uint32_t value) {
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}

Entry shorts(std::uint16_t tag, std::initializer_list<std::uint32_t> values) {
  Entry entry{tag, SHORT, static_cast<std::uint32_t>(values.size()), {}};
  for (auto v : values) put16(entry.bytes, v);
  return entry;
}
Entry longs(std::uint16_t tag, std::initializer_list<std::uint32_t> values) {
  Entry entry{tag, LONG, static_cast<std::uint32_t>(values.size()), {}};
  for (auto v : values) put32(entry.bytes, v);
  return entry;
}
Entry ascii(std::uint16_t tag, const std::string& text) {
  // The count includes the appended NUL: "N" gives count 2 and two bytes, which stay inline.
  return Entry{tag, ASCII, static_cast<std::uint32_t>(text.size() + 1), text + '\0'};
}
Entry bytes(std::uint16_t tag, Type type, std::initializer_list<std::uint8_t> values) {
  Entry entry{tag, type, static_cast<std::uint32_t>(values.size()), {}};
  for (auto v : values) entry.bytes.push_back(static_cast<char>(v));
  return entry;
}
// Each value becomes a rounded numerator over `denominator`: 12.34 at 100 gives 1234/100. Passing
// through int32 first stores a negative value, needed for SRATIONAL, as its two's-complement bit
// pattern; -1.5371385 at 10000 gives -15371. Each value takes 8 bytes, so every rationals entry
// goes out of line.
Entry rationals(std::uint16_t tag, Type type, std::initializer_list<double> values, int denominator = 10000) {
  Entry entry{tag, type, static_cast<std::uint32_t>(values.size()), {}};
  for (double v : values) {
    put32(entry.bytes, static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(v * denominator))));
    put32(entry.bytes, static_cast<std::uint32_t>(denominator));
  }
  return entry;
}

// A little-endian TIFF. As cameras write them, its directories come first and the images after
// them, so that a file cut short keeps its header: the directories go into a fixed space at the front.
class TiffFile {
 public:
  // Bytes reserved for the header and directories; the first image therefore starts at offset
  // 16384, and append throws if the directories and their out-of-line values need more.
  static constexpr std::size_t kFront = 16384;

  // The header literal has an explicit length of 8 because it contains NULs; bytes 4 to 7 hold the
  // first directory's offset, zero until first() patches them. images_ starts as kFront - 8 zeros,
  // the room that bytes() fills with the directories.
  TiffFile() : out_("II*\0\0\0\0\0", 8), images_(kFront - 8, '\0') {}

  // An image's data, after the front.
  std::uint32_t image(const std::string& data) {
    // Offsets are kept even so that values start on a word boundary; the returned offset adds the
    // 8 header bytes that images_ does not hold.
    if (images_.size() % 2) images_.push_back('\0');
    const auto offset = static_cast<std::uint32_t>(8 + images_.size());
    images_ += data;
    return offset;
  }

  // Places data in the directory area and returns its file offset, padding to an even offset
  // first. The size check comes after the data is added, so out_ has already grown past kFront
  // when it throws.
  std::uint32_t append(const std::string& data) {
    if (out_.size() % 2) out_.push_back('\0');
    const auto offset = static_cast<std::uint32_t>(out_.size());
    out_ += data;
    if (out_.size() > kFront) throw std::runtime_error("the directories outgrew their space");
    return offset;
  }

  // Entries are sorted by tag, so callers may list them in any order. A value longer than 4 bytes
  // is appended ahead of the directory and replaced by its offset; shorter ones are zero-padded to
  // 4 inline. A directory is a 2-byte count, 12 bytes per entry and a zero next-directory offset:
  // 15 entries take 186 bytes.
  std::uint32_t directory(std::vector<Entry> entries) {
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    std::vector<std::string> values;
    for (auto& entry : entries) {
      std::string value = entry.bytes;
      if (value.size() > 4) {
        std::string offset;
        put32(offset, append(value));
        value = offset;
      }
      value.resize(4, '\0');
      values.push_back(value);
    }
    std::string ifd;
    put16(ifd, static_cast<std::uint32_t>(entries.size()));
    for (std::size_t i = 0; i < entries.size(); ++i) {
      put16(ifd, entries[i].tag);
      put16(ifd, entries[i].type);
      put32(ifd, entries[i].count);
      ifd += values[i];
    }
    put32(ifd, 0);
    return append(ifd);
  }

  // Writes the first directory's offset into the header; call it once that directory is laid out.
  void first(std::uint32_t ifd) {
    std::string offset;
    put32(offset, ifd);
    out_.replace(4, 4, offset);
  }

  // The header comes first, then images_, whose leading zeros are overwritten in place by the
  // directories. The file's length is therefore 8 + images_.size(), and each offset handed out by
  // image() and append() points to its data.
  std::string bytes() const {
    std::string file = out_;
    file.resize(8, '\0');
    file += images_;
    file.replace(8, out_.size() - 8, out_.substr(8));
    return file;
  }

 private:
  std::string out_;     // the header and the directories
  std::string images_;  // from offset 8: room for the directories, then the images
};

// The upright scene's point that a stored pixel shows, for a TIFF orientation.
std::pair<int, int> shown(int orientation, int column, int row, int width, int height) {
  // For orientation 6 on a 600 by 400 sensor, the stored pixel at column 0, row 0 shows the
  // upright point (399, 0), the top right of the 400-wide upright scene. Cases 5 to 8 swap the
  // axes; any value outside 2 to 8 is treated as 1.
  switch (orientation) {
    case 2:
      return {width - 1 - column, row};
    case 3:
      return {width - 1 - column, height - 1 - row};
    case 4:
      return {column, height - 1 - row};
    case 5:
      return {row, column};
    case 6:
      return {height - 1 - row, column};
    case 7:
      return {height - 1 - row, width - 1 - column};
    case 8:
      return {row, width - 1 - column};
    default:
      return {column, row};
  }
}

// The sRGB transfer curve, applied after clamping to 0 to 1 and rounded to 8 bits: the scene's
// grey 0.2 encodes to 0.4845 and so to 124.
std::uint8_t encodeSRGB(double linear) {
  linear = std::clamp(linear, 0.0, 1.0);
  const double v = linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
  return static_cast<std::uint8_t>(std::lround(v * 255));
}

// The upright scene in 8-bit sRGB, `width` by `height`, as a JPEG.
std::string sceneJPEG(int width, int height, int quality = 90) {
  // Each pixel is sampled at its centre, (x + 0.5) / width, so a 3-pixel row reads the scene at
  // 1/6, 1/2 and 5/6.
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const Linear c = scene((x + 0.5) / width, (y + 0.5) / height);
      std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 3];
      p[0] = encodeSRGB(c.r);
      p[1] = encodeSRGB(c.g);
      p[2] = encodeSRGB(c.b);
    }
  }
  const vips::VImage image =
      vips::VImage::new_from_memory(pixels.data(), pixels.size(), width, height, 3, VIPS_FORMAT_UCHAR)
          .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  // Metadata is stripped so the JPEG carries no tags of its own; writeTaggedJPEG adds all of its
  // tags afterwards.
  VipsBlob* blob = image.jpegsave_buffer(vips::VImage::option()->set("Q", quality)->set("strip", true));
  std::size_t size = 0;
  const void* data = vips_blob_get(blob, &size);
  std::string jpeg(static_cast<const char*>(data), size);
  vips_area_unref(VIPS_AREA(blob));
  return jpeg;
}

void writeBytes(const fs::path& path, const std::string& bytes) {
  // Truncates any existing file; a failed open or write shows up only at the flush check below.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

void startLibraries() {
  // The static is initialised on the first call only, even across threads; if VIPS_INIT fails, the
  // exception leaves it uninitialised, so a later call tries again.
  static const bool started = [] {
    if (VIPS_INIT("camera_fixtures") != 0) throw std::runtime_error("libvips did not start");
    Exiv2::XmpParser::initialize();
    return true;
  }();
  (void)started;
}

}  // namespace

// The conditions are tested in order: the red block covers the left third of the top half, the
// blue block the right third of the bottom half, and everything else is grey. (0.1, 0.2) is red,
// (0.9, 0.8) is blue, and the boundaries themselves, such as y = 0.5, fall to grey.
Linear scene(double x, double y) {
  if (x < 1.0 / 3 && y < 0.5) return {0.5, 0.04, 0.04};
  if (x > 2.0 / 3 && y > 0.5) return {0.04, 0.04, 0.5};
  return {0.2, 0.2, 0.2};
}

void writeDNG(const fs::path& path, const DNG& dng) {
  startLibraries();
  // Orientations 5 to 8 turn the image a quarter, so the upright scene is height by width: 600 by
  // 400 at orientation 6 shows 400 wide and 600 tall.
  const bool turned = dng.orientation >= 5 && dng.orientation <= 8;
  const int uprightWidth = turned ? dng.height : dng.width;
  const int uprightHeight = turned ? dng.width : dng.height;

  // The mosaic: red, green / green, blue.
  std::string mosaic;
  mosaic.reserve(static_cast<std::size_t>(dng.width) * dng.height * 2);
  for (int row = 0; row < dng.height; ++row) {
    for (int column = 0; column < dng.width; ++column) {
      const auto [x, y] = shown(dng.orientation, column, row, dng.width, dng.height);
      const Linear c = scene((x + 0.5) / uprightWidth, (y + 0.5) / uprightHeight);
      // row % 2 + column % 2 gives 0 at even row and even column, 1 at the two mixed cells and 2
      // at odd row and odd column, matching the 0, 1, 1, 2 pattern written in the mosaic's
      // directory.
      const int channel = (row % 2) + (column % 2);  // 0 red, 1 green, 2 blue
      // Each sample is scaled by the camera's response before quantising: the grey 0.2 stores 450
      // on red, 819 on green and 614 on blue.
      const double value = (channel == 0 ? c.r : channel == 1 ? c.g : c.b) * kNeutral[channel];
      put16(mosaic, static_cast<std::uint32_t>(std::lround(std::clamp(value, 0.0, 1.0) * kWhiteLevel)));
    }
  }

  TiffFile tiff;
  std::vector<std::uint32_t> subIFDs;
  // The mosaic is placed first so its offset can go into its directory; it is one strip of
  // `height` rows, width * height * 2 bytes.
  const std::uint32_t mosaicAt = tiff.image(mosaic);
  // Only the compression value depends on newerCompression; the strip holds the same uncompressed
  // samples either way.
  subIFDs.push_back(tiff.directory({
      longs(254, {0}),
      longs(256, {static_cast<std::uint32_t>(dng.width)}),
      longs(257, {static_cast<std::uint32_t>(dng.height)}),
      shorts(258, {16}),
      shorts(259, {dng.newerCompression ? 52546u : 1u}),
      shorts(262, {32803}),
      longs(273, {mosaicAt}),
      shorts(277, {1}),
      longs(278, {static_cast<std::uint32_t>(dng.height)}),
      longs(279, {static_cast<std::uint32_t>(mosaic.size())}),
      shorts(284, {1}),
      shorts(33421, {2, 2}),
      bytes(33422, BYTE, {0, 1, 1, 2}),
      shorts(50714, {0}),
      shorts(50717, {kWhiteLevel}),
  }));
  if (dng.previewLongEdge) {
    // The preview is stored as the camera saw the scene, unturned, like the mosaic; the file's
    // orientation applies to both.
    const double scale = double(*dng.previewLongEdge) / std::max(dng.width, dng.height);
    // The preview keeps the sensor's proportions: a 600 by 400 sensor with a long edge of 300
    // gives scale 0.5 and a 300 by 200 preview, each side at least 1.
    const int width = std::max(1, static_cast<int>(std::lround(dng.width * scale)));
    const int height = std::max(1, static_cast<int>(std::lround(dng.height * scale)));
    // For orientations 5 to 8 the scene is rendered with its sides swapped; the quarter turn below
    // swaps them back to the sensor's shape, which is why the directory reads upright.width() and
    // upright.height().
    const std::string scene = sceneJPEG(turned ? height : width, turned ? width : height);
    vips::VImage upright = vips::VImage::new_from_buffer(scene, "");
    // Undo the orientation, so that applying it shows the upright scene.
    switch (dng.orientation) {
      case 2:
        upright = upright.fliphor();
        break;
      case 3:
        upright = upright.rot180();
        break;
      case 4:
        upright = upright.flipver();
        break;
      case 5:
        upright = upright.rot90().fliphor();
        break;
      case 6:
        upright = upright.rot270();
        break;
      case 7:
        upright = upright.rot270().fliphor();
        break;
      case 8:
        upright = upright.rot90();
        break;
      default:
        break;
    }
    VipsBlob* blob = upright.jpegsave_buffer(vips::VImage::option()->set("Q", 90)->set("strip", true));
    std::size_t size = 0;
    const void* data = vips_blob_get(blob, &size);
    const std::string jpeg(static_cast<const char*>(data), size);
    vips_area_unref(VIPS_AREA(blob));
    const std::uint32_t jpegAt = tiff.image(jpeg);
    subIFDs.push_back(tiff.directory({
        longs(254, {1}),
        longs(256, {static_cast<std::uint32_t>(upright.width())}),
        longs(257, {static_cast<std::uint32_t>(upright.height())}),
        shorts(258, {8, 8, 8}),
        shorts(259, {7}),
        shorts(262, {6}),
        longs(273, {jpegAt}),
        shorts(277, {3}),
        longs(278, {static_cast<std::uint32_t>(upright.height())}),
        longs(279, {static_cast<std::uint32_t>(jpeg.size())}),
    }));
  }

  // The small thumbnail in the first directory, uncompressed, as every DNG has.
  const double thumbScale = 256.0 / std::max(dng.width, dng.height);
  // A 600 by 400 sensor gives 256 by 171 (400 * 0.4267 = 170.7, rounded), three bytes per pixel,
  // 131,328 bytes in all.
  const int thumbWidth = std::max(1, static_cast<int>(std::lround(dng.width * thumbScale)));
  const int thumbHeight = std::max(1, static_cast<int>(std::lround(dng.height * thumbScale)));
  std::string thumb;
  for (int row = 0; row < thumbHeight; ++row) {
    for (int column = 0; column < thumbWidth; ++column) {
      // The nearest sample is found by integer division: thumbnail column 100 reads sensor column
      // 100 * 600 / 256 = 234. The thumbnail is therefore laid out like the mosaic, in the
      // sensor's orientation.
      const int sensorColumn = column * dng.width / thumbWidth, sensorRow = row * dng.height / thumbHeight;
      const auto [x, y] = shown(dng.orientation, sensorColumn, sensorRow, dng.width, dng.height);
      const Linear c = scene((x + 0.5) / uprightWidth, (y + 0.5) / uprightHeight);
      thumb += static_cast<char>(encodeSRGB(c.r));
      thumb += static_cast<char>(encodeSRGB(c.g));
      thumb += static_cast<char>(encodeSRGB(c.b));
    }
  }
  const std::uint32_t thumbAt = tiff.image(thumb);

  // The EXIF directory is laid out before the first directory so its offset can be listed there;
  // the serial number entry is left out when the serial number is empty.
  std::vector<Entry> exif{ascii(36867, "2026:05:01 06:12:00")};
  if (!dng.serialNumber.empty()) exif.push_back(ascii(42033, dng.serialNumber));
  const std::uint32_t exifAt = tiff.directory(exif);

  // The order of this list does not matter, since directory() sorts the entries; entries pushed
  // below also end up in tag order.
  std::vector<Entry> first{
      longs(254, {1}),
      longs(256, {static_cast<std::uint32_t>(thumbWidth)}),
      longs(257, {static_cast<std::uint32_t>(thumbHeight)}),
      shorts(258, {8, 8, 8}),
      shorts(259, {1}),
      shorts(262, {2}),
      ascii(271, dng.make),
      ascii(272, dng.model),
      longs(273, {thumbAt}),
      shorts(274, {static_cast<std::uint32_t>(dng.orientation)}),
      shorts(277, {3}),
      longs(278, {static_cast<std::uint32_t>(thumbHeight)}),
      longs(279, {static_cast<std::uint32_t>(thumb.size())}),
      shorts(284, {1}),
      ascii(306, "2026:05:01 06:12:00"),
      longs(34665, {exifAt}),
      bytes(50706, BYTE, {1, 4, 0, 0}),
      bytes(50707, BYTE, {1, 1, 0, 0}),
      ascii(50708, dng.make + " " + dng.model),
      // XYZ (D65) to the camera's own primaries: those of sRGB, each scaled by its response.
      rationals(50721, SRATIONAL,
                {3.2404542 * kNeutral[0], -1.5371385 * kNeutral[0], -0.4985314 * kNeutral[0], -0.9692660 * kNeutral[1],
                 1.8760108 * kNeutral[1], 0.0415560 * kNeutral[1], 0.0556434 * kNeutral[2], -0.2040259 * kNeutral[2],
                 1.0572252 * kNeutral[2]}),
      shorts(50778, {21}),
      rationals(50728, RATIONAL, {kNeutral[0], kNeutral[1], kNeutral[2]}),
  };
  // Removes the entries numbered 50706 and up, the colour matrix and neutral among them, while the
  // thumbnail, the sub-directories and the mosaic stay as they are.
  if (!dng.dngTags) std::erase_if(first, [](const Entry& entry) { return entry.tag >= 50706; });
  if (!dng.artist.empty()) first.push_back(ascii(315, dng.artist));
  if (!dng.copyright.empty()) first.push_back(ascii(33432, dng.copyright));
  // The GPS directory is laid out inside this push_back, before the first directory; its seconds
  // are stored as 1234/100 and 3050/100.
  if (dng.gps) {
    first.push_back(longs(34853, {tiff.directory({
                                     bytes(0, BYTE, {2, 3, 0, 0}),
                                     ascii(1, "N"),
                                     rationals(2, RATIONAL, {50, 35, 12.34}, 100),
                                     ascii(3, "W"),
                                     rationals(4, RATIONAL, {4, 49, 30.5}, 100),
                                 })}));
  }
  // Built by hand because there are one or two offsets: one fits inline, while two take 8 bytes
  // and go out of line.
  Entry subs{330, LONG, static_cast<std::uint32_t>(subIFDs.size()), {}};
  for (auto offset : subIFDs) put32(subs.bytes, offset);
  first.push_back(subs);
  // Laid out last, after every directory and value it points to; its offset is then written into
  // the header.
  tiff.first(tiff.directory(first));
  writeBytes(path, tiff.bytes());
}

void writeTaggedJPEG(const fs::path& path, int width, int height) {
  startLibraries();
  writeBytes(path, sceneJPEG(width, height));
  // The file written just above is reopened so Exiv2 can add metadata to it; readMetadata comes
  // before the edits, and nothing reaches the file until writeMetadata.
  auto image = Exiv2::ImageFactory::open(path.string());
  image->readMetadata();
  Exiv2::ExifData& exif = image->exifData();
  exif["Exif.Image.Make"] = "Plinthmark";
  exif["Exif.Image.Model"] = "Fixture One";
  exif["Exif.Image.Artist"] = Tagged::creator;
  exif["Exif.Image.Copyright"] = Tagged::copyright;
  exif["Exif.Image.ImageDescription"] = Tagged::caption;
  exif["Exif.Photo.DateTimeOriginal"] = Tagged::captureDate;
  exif["Exif.Photo.BodySerialNumber"] = Tagged::serialNumber;
  // The maker note is given as a list of decimal byte values, which DataValue::read parses into a
  // value of undefined type.
  Exiv2::DataValue makerNote(Exiv2::undefined);
  makerNote.read("80 76 78 84 72 77 65 82 75 32 110 111 116 101");
  exif.add(Exiv2::ExifKey("Exif.Photo.MakerNote"), &makerNote);
  exif["Exif.GPSInfo.GPSVersionID"] = "2 3 0 0";
  exif["Exif.GPSInfo.GPSLatitudeRef"] = "N";
  // Assigning an empty URationalValue first sets the type, so setValue then parses the three n/d
  // pairs as degrees, minutes and seconds.
  exif["Exif.GPSInfo.GPSLatitude"] = Exiv2::URationalValue();
  exif["Exif.GPSInfo.GPSLatitude"].setValue(Tagged::latitude);
  exif["Exif.GPSInfo.GPSLongitudeRef"] = "W";
  exif["Exif.GPSInfo.GPSLongitude"] = Exiv2::URationalValue();
  exif["Exif.GPSInfo.GPSLongitude"].setValue("4/1 49/1 3050/100");
  // A smaller, lower-quality render of the same scene becomes the EXIF thumbnail.
  const std::string thumbnail = sceneJPEG(160, 120, 70);
  Exiv2::ExifThumb(exif).setJpegThumbnail(reinterpret_cast<const Exiv2::byte*>(thumbnail.data()),
                                          static_cast<long>(thumbnail.size()));

  Exiv2::IptcData& iptc = image->iptcData();
  iptc["Iptc.Envelope.CharacterSet"] = "\x1b%G";
  iptc["Iptc.Application2.Byline"] = Tagged::creator;
  iptc["Iptc.Application2.Copyright"] = Tagged::copyright;
  iptc["Iptc.Application2.Caption"] = Tagged::caption;
  iptc["Iptc.Application2.ObjectName"] = Tagged::title;
  iptc["Iptc.Application2.Credit"] = Tagged::credit;
  iptc["Iptc.Application2.Keywords"] = Tagged::keyword;
  iptc["Iptc.Application2.City"] = Tagged::city;

  Exiv2::XmpData& xmp = image->xmpData();
  // dc.creator is an ordered array and dc.subject a bag; each is read from a single string and so
  // holds one item.
  Exiv2::XmpArrayValue creator(Exiv2::xmpSeq);
  creator.read(Tagged::creator);
  xmp.add(Exiv2::XmpKey("Xmp.dc.creator"), &creator);
  // The lang=x-default prefix is read as the language qualifier, and the rest is the text.
  xmp["Xmp.dc.rights"] = Exiv2::LangAltValue(std::string("lang=x-default ") + Tagged::copyright);
  xmp["Xmp.dc.description"] = Exiv2::LangAltValue(std::string("lang=x-default ") + Tagged::caption);
  xmp["Xmp.dc.title"] = Exiv2::LangAltValue(std::string("lang=x-default ") + Tagged::title);
  Exiv2::XmpArrayValue subject(Exiv2::xmpBag);
  subject.read(Tagged::keyword);
  xmp.add(Exiv2::XmpKey("Xmp.dc.subject"), &subject);
  xmp["Xmp.photoshop.Credit"] = Tagged::credit;
  xmp["Xmp.photoshop.City"] = Tagged::city;
  // Degrees and decimal minutes: 35 + 12.34 / 60 = 35.2057 and 49 + 30.5 / 60 = 49.5083, the same
  // position as the EXIF seconds.
  xmp["Xmp.exif.GPSLatitude"] = "50,35.2057N";
  xmp["Xmp.exif.GPSLongitude"] = "4,49.5083W";
  xmp["Xmp.aux.SerialNumber"] = Tagged::serialNumber;
  // Writes the EXIF, IPTC and XMP blocks into the file.
  image->writeMetadata();
}

}  // namespace camera_fixtures
