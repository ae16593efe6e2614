// The renderer is a library of its own, loaded the first time anything of render.h is called:
// libvips brings a hundred libraries, and a command that renders nothing should not wait for the
// dynamic loader to map them all. Its functions are every function the library defines in namespace
// host, listed from the built library, so whatever render.h declares is bound the same way without
// a line written for it.
#include <string>

#include "host/core/host_error.h"

namespace {

constexpr const char* kLibrary = "libplinthmark_render.so";
std::string loadFailure;

[[noreturn]] void unavailable() {
  throw host::HostError("The renderer could not be loaded (" + loadFailure + "); " + kLibrary +
                        " belongs in the folder that holds Plinthmark.plugin.");
}

}  // namespace

#define ON_DEMAND_TAG render
#define ON_DEMAND_SYMBOLS "render_symbols.inc"
#include "host/core/on_demand_stubs.inc"
