// Rendering photos for the plug-in: what its processing settings ask for, as JPEG files in a
// private temporary folder.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "host/core/render_options.h"
#include "sdk/sdk.h"

namespace host {

struct RenderSettings {
  std::optional<int> longEdge;  // pixels; none keeps the photo's own size
  int quality = 90;
  RawRendering raw = kDefaultRawRendering;
  MetadataPolicy metadata = kDefaultMetadataPolicy;
};

// The rendering the plug-in's processing settings ask for; HostError when they ask for something
// this host cannot make (a format other than JPEG, another scale method or unit).
RenderSettings renderSettingsFrom(const COProcessSettings& settings);

// A photo that could not be rendered; the message says why, as a sentence.
class RenderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Renders `input` to `outputFolder/<input's base name>.jpg`: orientation applied, colour converted to
// sRGB, scaled down (never up) to the long edge, the metadata the policy keeps (and with any, the sRGB
// profile tagged). A raw file gives its camera's preview or is developed, as `rendering.raw` says. The
// same photo and rendering always give the same bytes. Throws RenderError.
std::filesystem::path renderPhoto(const std::filesystem::path& input, const std::filesystem::path& outputFolder,
                                  const RenderSettings& rendering);

// A small JPEG of the photo for a screen, in memory: orientation applied, sRGB, the long edge at most
// `longEdge` pixels (never enlarged); a raw file's from its camera's preview when it has one large
// enough. Throws RenderError.
std::string renderThumbnail(const std::filesystem::path& input, int longEdge);

// The file name a rendered photo gets: the input's base name with ".jpg".
std::string renderedName(const std::filesystem::path& input);

enum class PhotoFile {
  photo,
  notPhoto,
  cutShort,  // a raw file whose data stops before its header says it ends: still being copied, or broken off
};

// Whether the file's content decodes as a photo the renderer reads (its header, whatever its name
// says): not for text, for a file cut short before its header ends, for an empty file, nor for a
// sidecar or a camera's thumbnail beside a photo. A raw file is told by its name, then read.
PhotoFile checkPhotoFile(const std::filesystem::path& path);
bool isReadablePhoto(const std::filesystem::path& path);

}  // namespace host
