// Writes a fixture file for the demo and the benchmarks:
//   plinthmark-fixture dng PATH [WIDTH HEIGHT [PREVIEW_LONG_EDGE [ORIENTATION]]]
//   plinthmark-fixture maker-raw PATH      (a raw file of a camera newer than any raw developer here)
//   plinthmark-fixture tagged-jpeg PATH [WIDTH HEIGHT]
#include <cstdio>
#include <exception>
#include <string>

#include "support/camera_fixtures.h"

int main(int argc, char** argv) {
  const std::string usage =
      "usage: plinthmark-fixture dng PATH [WIDTH HEIGHT [PREVIEW_LONG_EDGE [ORIENTATION]]]\n"
      "       plinthmark-fixture tagged-jpeg PATH [WIDTH HEIGHT]\n";
  if (argc < 3) {
    std::fputs(usage.c_str(), stderr);
    return 2;
  }
  try {
    const std::string kind = argv[1];
    const auto number = [&](int index, int fallback) { return argc > index ? std::stoi(argv[index]) : fallback; };
    if (kind == "dng") {
      camera_fixtures::DNG dng;
      dng.width = number(3, dng.width);
      dng.height = number(4, dng.height);
      if (argc > 5 && std::stoi(argv[5]) > 0) dng.previewLongEdge = std::stoi(argv[5]);
      dng.orientation = number(6, dng.orientation);
      camera_fixtures::writeDNG(argv[2], dng);
    } else if (kind == "maker-raw") {
      camera_fixtures::DNG raw;
      raw.make = "Plinthcam";
      raw.model = "Z 99";
      raw.dngTags = false;
      raw.newerCompression = true;
      camera_fixtures::writeDNG(argv[2], raw);
    } else if (kind == "tagged-jpeg") {
      camera_fixtures::writeTaggedJPEG(argv[2], number(3, 640), number(4, 480));
    } else {
      std::fputs(usage.c_str(), stderr);
      return 2;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "plinthmark-fixture: %s\n", e.what());
    return 1;
  }
  return 0;
}
