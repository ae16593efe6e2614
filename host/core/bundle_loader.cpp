/*
 * Finds and loads the plug-in bundle and makes the one principal object that both of its
 * interfaces come from. Loading checks the bundle's shape, opens its shared library, finds the
 * factory symbol, and requires that the object it makes is both a publishing plug-in and a
 * settings provider. The bundle owns the principal object; the publishing and settings pointers
 * point into that same object.
 */
#include "host/core/bundle_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <system_error>

#include "host/core/host_error.h"

namespace fs = std::filesystem;

namespace host {

fs::path PluginBundle::besideProgram() {
  std::error_code error;
  const fs::path program = fs::read_symlink("/proc/self/exe", error);
  // When the program's path cannot be read, a bundle of that name in the working folder is tried.
  if (error) return fs::path("Plinthmark.plugin");
  return shippedBundle(program.parent_path());
}

fs::path PluginBundle::shippedBundle(const fs::path& programFolder) {
  std::error_code error;
  fs::path beside = programFolder / "Plinthmark.plugin";
  if (fs::is_directory(beside, error)) return beside;
  // For a program in /usr/bin this gives /usr/lib/plinthmark/Plinthmark.plugin, named even when it
  // does not exist so load can report it.
  return programFolder.parent_path() / "lib" / "plinthmark" / "Plinthmark.plugin";
}

std::unique_ptr<PluginBundle> PluginBundle::load(const fs::path& bundleDir) {
  std::error_code error;
  if (!fs::is_directory(bundleDir, error)) {
    throw HostError("No plug-in bundle at " + bundleDir.string() + ".");
  }
  // The library inside a bundle is named after the bundle: Name.plugin/Name.so.
  const fs::path library = bundleDir / (bundleDir.stem().string() + ".so");
  if (bundleDir.extension() != ".plugin" || !fs::is_regular_file(library, error)) {
    throw HostError(bundleDir.string() + " is not a plug-in bundle: " + library.filename().string() + " is missing.");
  }
  // Kept loaded for the life of the process: the plug-in's process-wide objects outlive any call.
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    throw HostError("The plug-in " + library.string() + " could not be loaded: " + (why ? why : "unknown error") + ".");
  }
  // Clears any pending error so that one left by dlopen is not read as the result of dlsym.
  dlerror();
  auto factory = reinterpret_cast<COCreatePrincipalObjectFunction>(dlsym(handle, COCreatePrincipalObjectSymbol));
  if (factory == nullptr) {
    throw HostError("The plug-in " + library.string() + " does not export " + COCreatePrincipalObjectSymbol + ".");
  }
  std::unique_ptr<PluginBundle> bundle(new PluginBundle());
  bundle->principal_.reset(factory());
  if (!bundle->principal_) throw HostError("The plug-in " + library.string() + " made no principal object.");
  bundle->publishing_ = dynamic_cast<COPublishingPlugin*>(bundle->principal_.get());
  bundle->settings_ = dynamic_cast<COSettings*>(bundle->principal_.get());
  // Both casts must succeed on the same object; a plug-in offering only one interface is refused.
  if (bundle->publishing_ == nullptr || bundle->settings_ == nullptr) {
    throw HostError("The plug-in " + bundle->principal_->className() + " is not a publishing plug-in with settings.");
  }
  return bundle;
}

PluginBundle::~PluginBundle() = default;

}  // namespace host
