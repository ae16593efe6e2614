// What a file's name says it is, before anything reads it: a camera's raw file, or a file that goes
// with a photo (a sidecar, a camera's thumbnail) and is never one itself. Header only, so that
// listing a folder loads no image library.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>

namespace host {

inline std::string lowerExtension(const std::filesystem::path& path) {
  std::string extension = path.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension;
}

// The raw formats of the cameras LibRaw reads; a raw file is told by its name, as cameras and
// tethering programs name them, since many are TIFF inside and would be read as a plain TIFF.
inline bool isRawName(const std::filesystem::path& path) {
  static constexpr std::string_view kExtensions[] = {
      ".3fr", ".ari", ".arw", ".bay", ".cap", ".cr2", ".cr3", ".crw", ".dcr", ".dcs", ".dng", ".drf", ".eip",
      ".erf", ".fff", ".iiq", ".k25", ".kdc", ".mdc", ".mef", ".mos", ".mrw", ".nef", ".nrw", ".orf", ".pef",
      ".ptx", ".pxn", ".r3d", ".raf", ".raw", ".rw2", ".rwl", ".rwz", ".sr2", ".srf", ".srw", ".x3f"};
  const std::string extension = lowerExtension(path);
  return std::find(std::begin(kExtensions), std::end(kExtensions), extension) != std::end(kExtensions);
}

// A file written beside a photo about it: an XMP sidecar, or the small JPEG some cameras write
// beside each raw file or video (.THM). Published, it would be a second, wrong photo.
inline bool isCompanionName(const std::filesystem::path& path) {
  const std::string extension = lowerExtension(path);
  return extension == ".xmp" || extension == ".thm";
}

}  // namespace host
