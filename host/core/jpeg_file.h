// Telling a whole JPEG file from anything else by its bytes alone, without decoding the image: what
// `--as-is` hands over must be a photo the service can show, and loading the renderer (libvips and its
// hundred libraries) to look at a few markers would cost more than the check.
#pragma once

#include <filesystem>

namespace host {

enum class JPEGFile {
  whole,     // its header decodes and its image data ends with the end-of-image marker
  notJPEG,   // no start marker, or a header that does not decode to a frame
  cutShort,  // a JPEG whose image data stops before its end (an interrupted copy or download)
};

// Reads the header (at most a megabyte, for the metadata cameras put before the frame) and the end
// of the file; only a file that is cut short is read further back, to its first scan.
JPEGFile checkJPEGFile(const std::filesystem::path& path);

}  // namespace host
