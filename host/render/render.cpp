#include "host/render/render.h"

#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vips/vips8>

#include "host/core/host_error.h"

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

// The photo in 8-bit sRGB, upright, within a `box` pixels square, on white where it was transparent.
vips::VImage loadForJPEG(const fs::path& input, int box) {
  // thumbnail applies the orientation tag and decodes at a reduced size where the format allows it.
  vips::VImage image = vips::VImage::thumbnail(input.c_str(), box,
                                               vips::VImage::option()
                                                   ->set("height", box)
                                                   ->set("size", VIPS_SIZE_DOWN)
                                                   ->set("export_profile", "srgb")
                                                   ->set("fail_on", VIPS_FAIL_ON_ERROR));
  if (image.interpretation() != VIPS_INTERPRETATION_sRGB || image.format() != VIPS_FORMAT_UCHAR) {
    image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
  }
  // JPEG has no transparency: transparent parts show white, as on a page.
  if (image.has_alpha())
    image = image.flatten(vips::VImage::option()->set("background", std::vector<double>{255, 255, 255}));
  return image;
}

// One sentence that names the photo; the library's own words (its loaders, its paths) stay out.
RenderError renderFailure(const fs::path& input) {
  vips_error_clear();
  const std::string name = "\u201C" + input.filename().string() + "\u201D";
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

fs::path renderPhoto(const fs::path& input, const fs::path& outputFolder, const RenderSettings& rendering) {
  requireReadable(input);
  const fs::path output = outputFolder / renderedName(input);
  std::error_code error;
  try {
    vips::VImage image = loadForJPEG(input, rendering.longEdge.value_or(VIPS_MAX_COORD));
    // No metadata, fixed settings: the same photo always gives the same bytes, so publishing it again
    // carries the same idempotency key.
    image.jpegsave(output.c_str(), vips::VImage::option()
                                       ->set("Q", rendering.quality)
                                       ->set("strip", true)
                                       ->set("optimize_coding", true)
                                       ->set("interlace", false));
  } catch (const vips::VError&) {
    fs::remove(output, error);
    throw renderFailure(input);
  }
  return output;
}

std::string renderThumbnail(const fs::path& input, int longEdge) {
  requireReadable(input);
  try {
    const vips::VImage image = loadForJPEG(input, longEdge);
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

bool isReadablePhoto(const fs::path& path) {
  try {
    requireReadable(path);
  } catch (const RenderError&) {
    return false;
  }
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

}  // namespace host
