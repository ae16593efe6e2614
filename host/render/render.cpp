#include "host/render/render.h"

#include <climits>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <system_error>
#include <vips/vips8>

#include "host/core/host_error.h"
#include "host/render/camera/camera.h"
#include "host/render/photo_names.h"

namespace fs = std::filesystem;

namespace host {
namespace {

std::uint64_t unsignedAt(const COValue& object, const std::string& key, const char* what) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) {
    throw HostError(std::string("The plug-in's processing settings give no ") + what + ".");
  }
  return it->get<std::uint64_t>();
}

void startVips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("plinthmark") != 0) throw HostError("The image library could not start.");
    // The library's warnings ("VIPS-WARNING ...") are its own diagnostics, not words for the user: a
    // photo it cannot read fails with a sentence of ours instead.
    g_log_set_handler(
        "VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE),
        [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
    // Operations are cached by file name: a photo changed on disk between two renders must be read again.
    vips_cache_set_max(0);
  });
}

void requireReadable(const fs::path& input) {
  startVips();
  std::error_code error;
  const auto status = fs::status(input, error);
  if (error || !fs::exists(status)) throw RenderError("No such file.");
  // A pipe or a device would be read forever or not at all.
  if (!fs::is_regular_file(status)) throw RenderError("Not a regular file.");
  if (::access(input.c_str(), R_OK) != 0) throw RenderError("Cannot be read (permission denied).");
}

// 8-bit sRGB, on white where it was transparent: what a JPEG holds.
vips::VImage forJPEG(vips::VImage image) {
  if (image.interpretation() != VIPS_INTERPRETATION_sRGB || image.format() != VIPS_FORMAT_UCHAR) {
    image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
  }
  // JPEG has no transparency: transparent parts show white, as on a page.
  if (image.has_alpha())
    image = image.flatten(vips::VImage::option()->set("background", std::vector<double>{255, 255, 255}));
  return image;
}

vips::VOption* within(int box) {
  return vips::VImage::option()->set("height", box)->set("size", VIPS_SIZE_DOWN)->set("fail_on", VIPS_FAIL_ON_ERROR);
}

// The photo in 8-bit sRGB, upright, within a `box` pixels square, on white where it was transparent.
vips::VImage loadForJPEG(const fs::path& input, int box) {
  // thumbnail applies the orientation tag and decodes at a reduced size where the format allows it.
  return forJPEG(vips::VImage::thumbnail(input.c_str(), box, within(box)->set("export_profile", "srgb")));
}

// One sentence that names the photo.
std::string quoted(const fs::path& input) { return "\u201C" + input.filename().string() + "\u201D"; }

// A raw file, upright, in 8-bit sRGB within a `box` pixels square: its camera's preview when
// `previewAtLeast` allows and it has one that large, else developed. `jpeg` holds the preview's
// bytes for as long as the image reads them.
vips::VImage loadRaw(const fs::path& input, int box, int previewAtLeast, bool quick, std::string& jpeg) {
  camera::RawPicture picture = camera::readRaw(input.string(), previewAtLeast, quick);
  switch (picture.problem) {
    case camera::Problem::none:
      break;
    case camera::Problem::unsupportedCamera:
      throw RenderError(quoted(input) + " cannot be read: it is a raw file of a " + picture.camera +
                        ", a camera this host does not read yet. Export a JPEG or DNG of it from the camera's "
                        "software and publish that.");
    case camera::Problem::notRaw:
      throw RenderError(quoted(input) + " cannot be read: it is not a photo in a format this host reads.");
    case camera::Problem::damaged:
      throw RenderError(quoted(input) + " cannot be read: the photo is damaged or incomplete.");
  }
  if (!picture.jpeg.empty()) {
    jpeg = std::move(picture.jpeg);
    // The camera's own rotation is the raw file's; whatever its preview says of itself is ignored.
    VipsBlob* preview = vips_blob_new(nullptr, jpeg.data(), jpeg.size());
    vips::VImage image = vips::VImage::thumbnail_buffer(
        preview, box, within(box)->set("no_rotate", true)->set("export_profile", "srgb"));
    // The operation keeps its own reference for as long as the image reads the bytes.
    vips_area_unref(VIPS_AREA(preview));
    if (picture.orientation == 1) return forJPEG(image);
    // Turning reads the image out of order; the preview is decoded at its final size, so it is
    // held whole.
    image = image.copy_memory();
    image.set(VIPS_META_ORIENTATION, picture.orientation);
    return forJPEG(image.autorot());
  }
  const std::size_t bytes = picture.pixels.size() * sizeof(std::uint16_t);
  vips::VImage developed =
      vips::VImage::new_from_memory(picture.pixels.data(), bytes, picture.width, picture.height, 3, VIPS_FORMAT_USHORT)
          .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16))
          .copy_memory();
  return forJPEG(developed.thumbnail_image(box, within(box)));
}

// The sRGB profile every rendering is in, to tag it with.
const std::string& sRGBProfile() {
  static const std::string profile = [] {
    VipsBlob* blob = vips::VImage::profile_load("srgb");
    std::size_t length = 0;
    const void* data = vips_blob_get(blob, &length);
    std::string bytes(static_cast<const char*>(data), length);
    vips_area_unref(VIPS_AREA(blob));
    return bytes;
  }();
  return profile;
}

// One sentence that names the photo; the library's own words (its loaders, its paths) stay out.
RenderError renderFailure(const fs::path& input) {
  vips_error_clear();
  const std::string name = quoted(input);
  if (vips_foreign_find_load(input.c_str()) == nullptr) {
    vips_error_clear();
    return RenderError(name + " cannot be read: it is not a photo in a format this host reads.");
  }
  return RenderError(name + " cannot be read: the photo is damaged or incomplete.");
}

}  // namespace

RenderSettings renderSettingsFrom(const COProcessSettings& settings) {
  const COValue all(settings);
  RenderSettings rendering;
  if (all.contains(COProcessFileFormatKey) &&
      unsignedAt(all, COProcessFileFormatKey, "file format") != COFileFormatJPEG) {
    throw HostError("The plug-in asks for a file format this host cannot render; it renders JPEG only.");
  }
  if (!all.contains(COProcessScaleMethodKey)) return rendering;
  if (unsignedAt(all, COProcessScaleMethodKey, "scale method") != COScaleMethodLongEdge) {
    throw HostError("The plug-in asks for a scale method this host cannot render; it scales by the long edge only.");
  }
  const auto longEdge = all.find(COProcessLongEdgeScaleKey);
  if (longEdge == all.end() || !longEdge->is_object()) {
    throw HostError("The plug-in's processing settings give no long edge.");
  }
  if (longEdge->contains(COProcessScaleUnitKey) &&
      unsignedAt(*longEdge, COProcessScaleUnitKey, "scale unit") != COScaleUnitPixels) {
    throw HostError("The plug-in asks for a scale unit this host cannot render; it scales in pixels only.");
  }
  const auto length = unsignedAt(*longEdge, COProcessScaleLengthKey, "long edge");
  if (length == 0 || length > VIPS_MAX_COORD) throw HostError("The plug-in asks for a long edge of no sensible size.");
  rendering.longEdge = static_cast<int>(length);
  return rendering;
}

std::string renderedName(const fs::path& input) {
  std::string stem = input.filename().stem().string();
  if (stem.empty()) stem = input.filename().string();
  // A name that is not UTF-8 (made on another system) would be refused downstream for ever: its
  // stray bytes become U+FFFD, the rest of the name stays.
  gchar* valid = g_utf8_make_valid(stem.data(), static_cast<gssize>(stem.size()));
  stem = valid;
  g_free(valid);
  return stem + ".jpg";
}

namespace {

// The JPEG's bytes: with no metadata, only the pixels; otherwise the sRGB profile is tagged and the
// metadata the policy keeps is written beside it. Fixed settings, so that the same photo always gives
// the same bytes, and publishing it again carries the same idempotency key.
std::optional<std::string> encode(const vips::VImage& image, const fs::path& input, int quality,
                                  MetadataPolicy metadata) {
  // What the loader read of the file's own metadata never goes as it is: the policy decides.
  VipsBlob* blob = image.jpegsave_buffer(vips::VImage::option()
                                             ->set("Q", quality)
                                             ->set("strip", true)
                                             ->set("optimize_coding", true)
                                             ->set("interlace", false));
  std::size_t size = 0;
  const void* data = vips_blob_get(blob, &size);
  std::string bytes(static_cast<const char*>(data), size);
  vips_area_unref(VIPS_AREA(blob));
  if (metadata == MetadataPolicy::none) return bytes;
  return camera::withMetadata(bytes, input.string(), metadata, sRGBProfile());
}

bool isReadableImage(const fs::path& path);

vips::VImage load(const fs::path& input, int box, int previewAtLeast, bool quick, std::string& held) {
  if (isCompanionName(input)) {
    throw RenderError(quoted(input) +
                      " is not published: it goes with a photo (a sidecar, or the camera's thumbnail of "
                      "it); publish the photo itself.");
  }
  if (isRawName(input)) return loadRaw(input, box, previewAtLeast, quick, held);
  return loadForJPEG(input, box);
}

}  // namespace

fs::path renderPhoto(const fs::path& input, const fs::path& outputFolder, const RenderSettings& rendering) {
  requireReadable(input);
  const fs::path output = outputFolder / renderedName(input);
  const int box = rendering.longEdge.value_or(VIPS_MAX_COORD);
  std::optional<std::string> encoded;
  try {
    std::string held;
    const vips::VImage image =
        load(input, box, rendering.raw == RawRendering::preview ? box : 0, /*quick=*/false, held);
    encoded = encode(image, input, rendering.quality, rendering.metadata);
  } catch (const vips::VError&) {
    throw renderFailure(input);
  }
  if (!encoded) {
    throw RenderError(quoted(input) +
                      " cannot be published with its metadata: they do not fit in a JPEG. Publish it "
                      "with less of them kept (--metadata).");
  }
  const std::string& bytes = *encoded;
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) {
    out.close();
    std::error_code error;
    fs::remove(output, error);
    throw RenderError(quoted(input) + " could not be rendered: its JPEG could not be written to " +
                      outputFolder.string() + ".");
  }
  return output;
}

std::string renderThumbnail(const fs::path& input, int longEdge) {
  requireReadable(input);
  try {
    std::string held;
    const vips::VImage image = load(input, longEdge, longEdge, /*quick=*/true, held);
    VipsBlob* blob = image.jpegsave_buffer(vips::VImage::option()->set("Q", 82)->set("strip", true));
    std::size_t size = 0;
    const void* data = vips_blob_get(blob, &size);
    std::string bytes(static_cast<const char*>(data), size);
    vips_area_unref(VIPS_AREA(blob));
    return bytes;
  } catch (const vips::VError&) {
    throw renderFailure(input);
  }
}

PhotoFile checkPhotoFile(const fs::path& path) {
  if (isCompanionName(path)) return PhotoFile::notPhoto;
  try {
    requireReadable(path);
  } catch (const RenderError&) {
    return PhotoFile::notPhoto;
  }
  if (isRawName(path)) {
    switch (camera::checkRaw(path.string())) {
      case camera::RawFile::whole:
        return PhotoFile::photo;
      case camera::RawFile::cutShort:
        return PhotoFile::cutShort;
      case camera::RawFile::notRaw:
        return PhotoFile::notPhoto;
    }
  }
  return isReadableImage(path) ? PhotoFile::photo : PhotoFile::notPhoto;
}

bool isReadablePhoto(const fs::path& path) { return checkPhotoFile(path) == PhotoFile::photo; }

namespace {

bool isReadableImage(const fs::path& path) {
  // The loaders recognise their formats by content; a few read text, drawings or documents, which
  // the library turns into pixels but which are no photo.
  const char* loader = vips_foreign_find_load(path.c_str());
  if (loader == nullptr) {
    vips_error_clear();
    return false;
  }
  const std::string_view name(loader);
  for (const std::string_view notPhoto : {"VipsForeignLoadCsv", "VipsForeignLoadMatrix", "VipsForeignLoadSvg",
                                          "VipsForeignLoadPdf", "VipsForeignLoadMat"}) {
    if (name.starts_with(notPhoto)) return false;
  }
  VipsImage* image = vips_image_new_from_file(path.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
  if (image == nullptr) {
    vips_error_clear();
    return false;
  }
  const bool sized = vips_image_get_width(image) > 0 && vips_image_get_height(image) > 0;
  g_object_unref(image);
  return sized;
}

}  // namespace

}  // namespace host
