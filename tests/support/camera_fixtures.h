// Files as cameras write them, made here: no raw file of a real camera is copied into the tests.
//
// A DNG holds a Bayer mosaic (RGGB, 12 bits in 16) of a known scene, the colour tags a raw
// developer needs, a small thumbnail in its first directory as cameras write it, and optionally a
// full-size JPEG preview. The scene is a mid grey with a red block at the top left and a blue block
// at the bottom right, so that orientation and colour can be read back from what was rendered.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace camera_fixtures {

struct DNG {
  int width = 600;
  int height = 400;
  // The long edge of the embedded full-size preview (its shape the sensor's); none: only the thumbnail.
  std::optional<int> previewLongEdge;
  int orientation = 1;  // as the camera recorded it, 1 to 8
  std::string make = "Plinthmark";
  std::string model = "Fixture One";
  // Authorship and place, as a camera set up by its owner records them.
  std::string artist = "Ada Lovelace";
  std::string copyright = "(c) 2026 Ada Lovelace";
  bool gps = true;
  std::string serialNumber = "PM-0042";
  // Without the DNG tags, it is a maker's own raw format, TIFF inside, as many are.
  bool dngTags = true;
  // The mosaic said to be compressed as only newer cameras do (JPEG XL), which no raw developer of
  // before their time reads; its data is the same.
  bool newerCompression = false;
};

// Writes the DNG; throws std::runtime_error when the file cannot be written.
void writeDNG(const std::filesystem::path& path, const DNG& dng);

// The scene's colour at a point, in linear light (0 to 1); what a rendering should show there.
struct Linear {
  double r, g, b;
};
Linear scene(double x, double y);  // x and y from 0 to 1 across and down the upright scene

// Values written into the tagged JPEG, and the tags they go under.
struct Tagged {
  static constexpr const char* creator = "Ada Lovelace";
  static constexpr const char* copyright = "(c) 2026 Ada Lovelace, all rights reserved";
  static constexpr const char* caption = "Low tide at the harbour wall";
  static constexpr const char* title = "Harbour";
  static constexpr const char* keyword = "seascape";
  static constexpr const char* credit = "Plinthmark Studio";
  static constexpr const char* captureDate = "2026:05:01 06:12:00";
  static constexpr const char* serialNumber = "SN-778899";
  static constexpr const char* city = "Port Isaac";
  static constexpr const char* latitude = "50/1 35/1 1234/100";  // degrees, minutes, seconds
};

// A JPEG (sRGB, the scene) with EXIF, IPTC and XMP authorship fields, a capture date, a camera serial
// number, a maker note, an EXIF thumbnail and a GPS position (EXIF and XMP), and the city in IPTC.
void writeTaggedJPEG(const std::filesystem::path& path, int width = 640, int height = 480);

}  // namespace camera_fixtures
