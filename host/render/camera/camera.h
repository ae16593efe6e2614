// What only cameras' files need: raw files through LibRaw, and metadata through exiv2. A library of
// its own, loaded by the renderer the first time a raw file or a metadata policy calls for it, so
// that rendering an ordinary photo without metadata maps neither.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/core/render_options.h"

namespace camera {

// Why a raw file gave no picture.
enum class Problem {
  none,
  notRaw,             // not a file of a camera LibRaw knows
  damaged,            // its data stops short of what its header describes, or does not decode
  unsupportedCamera,  // a raw file of a camera newer than the library
};

struct RawPicture {
  Problem problem = Problem::none;
  std::string camera;  // unsupportedCamera: make and model as the file names them; empty if it names none
  // The camera's own JPEG, when it was taken, and the file's orientation to apply to it (1 to 8).
  std::string jpeg;
  int orientation = 1;
  // Otherwise the developed picture: 16-bit RGB, upright, with sRGB's tone curve.
  std::vector<std::uint16_t> pixels;
  int width = 0, height = 0;
};

// Reads a raw file. Its embedded JPEG is taken when its long edge is at least `minimumPreview`, or
// at least the sensor's when that is smaller; 0 never takes it. `quick` develops at half size.
RawPicture readRaw(const std::string& path, int minimumPreview, bool quick);

enum class RawFile { whole, cutShort, notRaw };

// Whether a raw file holds all the data its header points at: a copy still being written, or one
// broken off, does not. Reads only the header.
RawFile checkRaw(const std::string& path);

// `jpeg` (a rendering of `source`, upright, in sRGB, with no metadata) tagged with `profile` and given
// the metadata of `source` that `policy` keeps. A source whose metadata cannot be read gives none;
// none when what is kept cannot be written into a JPEG (more than its segments hold).
std::optional<std::string> withMetadata(const std::string& jpeg, const std::string& source, host::MetadataPolicy policy,
                                        const std::string& profile);

}  // namespace camera
