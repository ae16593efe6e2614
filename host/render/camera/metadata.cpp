#include <exiv2/exiv2.hpp>

#include <algorithm>
#include <mutex>
#include <string_view>

#include "host/render/camera/camera.h"

namespace camera {
namespace {

using host::MetadataPolicy;

// exiv2 and the XMP toolkit under it keep state of their own between calls: one thread at a time.
std::mutex& exiv2Mutex() {
  static std::mutex mutex;
  return mutex;
}

void startExiv2() {
  static std::once_flag once;
  std::call_once(once, [] {
    Exiv2::XmpParser::initialize();
    // Its warnings about a file's odd tags are no words for the user.
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
  });
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// A key, or a field of a structure or an item of an array under it.
bool underKey(std::string_view key, std::string_view wanted) {
  return key == wanted || (startsWith(key, wanted) && (key[wanted.size()] == '/' || key[wanted.size()] == '['));
}

bool listed(std::string_view key, std::initializer_list<std::string_view> keys) {
  return std::any_of(keys.begin(), keys.end(), [&](std::string_view wanted) { return underKey(key, wanted); });
}

// Who made the photo, its rights, what it shows and when it was taken: what a published photo
// carries to claim its authorship. Nothing that says where, or with which camera body.
bool authorshipExif(std::string_view key) {
  return listed(key, {"Exif.Image.Artist", "Exif.Image.Copyright", "Exif.Image.ImageDescription", "Exif.Image.XPTitle",
                      "Exif.Image.XPAuthor", "Exif.Image.XPSubject", "Exif.Image.XPKeywords", "Exif.Image.XPComment",
                      "Exif.Image.DateTimeOriginal", "Exif.Photo.DateTimeOriginal", "Exif.Photo.DateTimeDigitized",
                      "Exif.Photo.SubSecTimeOriginal", "Exif.Photo.SubSecTimeDigitized",
                      "Exif.Photo.OffsetTimeOriginal", "Exif.Photo.OffsetTimeDigitized", "Exif.Photo.UserComment"});
}

bool authorshipIptc(std::string_view key) {
  return listed(key, {"Iptc.Envelope.CharacterSet", "Iptc.Application2.RecordVersion", "Iptc.Application2.ObjectName",
                      "Iptc.Application2.Keywords", "Iptc.Application2.DateCreated", "Iptc.Application2.TimeCreated",
                      "Iptc.Application2.Byline", "Iptc.Application2.BylineTitle", "Iptc.Application2.Credit",
                      "Iptc.Application2.Source", "Iptc.Application2.Copyright", "Iptc.Application2.Caption",
                      "Iptc.Application2.Writer", "Iptc.Application2.Headline"});
}

bool authorshipXmp(std::string_view key) {
  return listed(key, {"Xmp.dc.creator", "Xmp.dc.rights", "Xmp.dc.description", "Xmp.dc.title", "Xmp.dc.subject",
                      "Xmp.photoshop.Credit", "Xmp.photoshop.Source", "Xmp.photoshop.Headline",
                      "Xmp.photoshop.CaptionWriter", "Xmp.photoshop.AuthorsPosition", "Xmp.photoshop.DateCreated",
                      "Xmp.xmpRights.Marked", "Xmp.xmpRights.WebStatement", "Xmp.xmpRights.UsageTerms",
                      "Xmp.xmpRights.Owner", "Xmp.exif.DateTimeOriginal", "Xmp.xmp.CreateDate"});
}

// What describes the source file's own pixels and layout, not the photo: wrong for the rendering,
// which is upright, of another size, and sRGB. The orientation above all: kept, the photo would
// be turned a second time.
bool describesTheFile(const Exiv2::Exifdatum& datum) {
  const std::string group = datum.groupName();
  if (group == "Thumbnail" || startsWith(group, "SubImage") || startsWith(group, "SubThumb") ||
      (startsWith(group, "Image") && group != "Image") || group == "Iop" || group == "MakerNote" ||
      Exiv2::ExifTags::isMakerGroup(group)) {
    return true;
  }
  if (datum.key() == "Exif.Photo.MakerNote" || datum.key() == "Exif.Photo.PixelXDimension" ||
      datum.key() == "Exif.Photo.PixelYDimension" || datum.key() == "Exif.Photo.ColorSpace" ||
      datum.key() == "Exif.Photo.InteroperabilityTag") {
    return true;
  }
  if (group != "Image") return false;
  switch (datum.tag()) {
    case 0x00fe:
    case 0x00ff:
    case 0x0100:
    case 0x0101:
    case 0x0102:
    case 0x0103:
    case 0x0106:
    case 0x0111:
    case 0x0112:
    case 0x0115:
    case 0x0116:
    case 0x0117:
    case 0x011a:
    case 0x011b:
    case 0x011c:
    case 0x0128:
    case 0x0142:
    case 0x0143:
    case 0x0144:
    case 0x0145:
    case 0x014a:
    case 0x015b:
    case 0x0211:
    case 0x0212:
    case 0x0213:
    case 0x0214:
    case 0x02bc:
    case 0x828d:
    case 0x828e:
    case 0x83bb:
    case 0x8649:
    case 0x8769:
    case 0x8773:
    case 0x8825:
      return true;
    default:
      // The tags of DNG and those after it describe the sensor and its processing.
      return datum.tag() >= 0xc612;
  }
}

bool describesTheFile(std::string_view xmpKey) {
  return listed(xmpKey,
                {"Xmp.tiff.Orientation", "Xmp.tiff.ImageWidth", "Xmp.tiff.ImageLength", "Xmp.tiff.BitsPerSample",
                 "Xmp.tiff.Compression", "Xmp.tiff.PhotometricInterpretation", "Xmp.tiff.SamplesPerPixel",
                 "Xmp.tiff.PlanarConfiguration", "Xmp.exif.PixelXDimension", "Xmp.exif.PixelYDimension",
                 "Xmp.exif.ColorSpace", "Xmp.xmp.Thumbnails", "Xmp.xmpGImg", "Xmp.photoshop.ICCProfile"});
}

struct Kept {
  Exiv2::ExifData exif;
  Exiv2::IptcData iptc;
  Exiv2::XmpData xmp;
};

Kept keep(Exiv2::Image& source, MetadataPolicy policy) {
  Kept kept;
  const bool authorship = policy == MetadataPolicy::authorship;
  for (const auto& datum : source.exifData()) {
    if (describesTheFile(datum)) continue;
    if (authorship ? authorshipExif(datum.key()) : true) kept.exif.add(datum);
  }
  for (const auto& datum : source.iptcData()) {
    if (authorship ? authorshipIptc(datum.key()) : true) kept.iptc.add(datum);
  }
  for (const auto& datum : source.xmpData()) {
    if (describesTheFile(datum.key())) continue;
    if (authorship ? authorshipXmp(datum.key()) : true) kept.xmp.add(datum);
  }
  return kept;
}

}  // namespace

std::optional<std::string> withMetadata(const std::string& jpeg, const std::string& source, MetadataPolicy policy,
                                        const std::string& profile) {
  if (policy == MetadataPolicy::none) return jpeg;
  std::lock_guard lock(exiv2Mutex());
  startExiv2();
  Kept kept;
  try {
    auto image = Exiv2::ImageFactory::open(source);
    image->readMetadata();
    kept = keep(*image, policy);
  } catch (const Exiv2::AnyError&) {
    // A format exiv2 does not read, or metadata it cannot parse: the photo goes without.
  }
  try {
    auto rendered =
        Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(jpeg.data()), static_cast<long>(jpeg.size()));
    Exiv2::DataBuf icc(reinterpret_cast<const Exiv2::byte*>(profile.data()), static_cast<long>(profile.size()));
    rendered->setIccProfile(icc);
    rendered->setExifData(kept.exif);
    rendered->setIptcData(kept.iptc);
    rendered->setXmpData(kept.xmp);
    rendered->writeMetadata();
    Exiv2::BasicIo& io = rendered->io();
    io.seek(0, Exiv2::BasicIo::beg);
    const Exiv2::DataBuf written = io.read(static_cast<long>(io.size()));
    return std::string(reinterpret_cast<const char*>(written.pData_), static_cast<std::size_t>(written.size_));
  } catch (const Exiv2::AnyError&) {
    return std::nullopt;
  }
}

}  // namespace camera
