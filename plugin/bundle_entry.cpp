// The bundle's one exported symbol.
#include "plugin/plugin.h"

extern "C" __attribute__((visibility("default"))) COPluginBase* COCreatePrincipalObject() noexcept {
  try {
    return new PlinthmarkCaptureOnePlugin();
  } catch (...) {
    return nullptr;  // an exception must never cross into the host
  }
}
