// LibRaw and exiv2 are loaded the first time the renderer meets a raw file or keeps a photo's
// metadata: an ordinary photo published without metadata maps neither.
#include <string>

#include "host/render/render.h"

namespace {

constexpr const char* kLibrary = "libplinthmark_camera.so";
std::string loadFailure;

[[noreturn]] void unavailable() {
  throw host::RenderError("The library that reads raw files and metadata could not be loaded (" + loadFailure + "); " +
                          kLibrary + " belongs in the folder that holds libplinthmark_render.so.");
}

}  // namespace

#define ON_DEMAND_TAG camera
#define ON_DEMAND_SYMBOLS "camera_symbols.inc"
#include "host/core/on_demand_stubs.inc"
