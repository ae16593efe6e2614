// Loads a plug-in bundle ("<Name>.plugin/<Name>.so") and makes its principal object.
#pragma once

#include <filesystem>
#include <memory>

#include "sdk/sdk.h"

namespace host {

class PluginBundle {
 public:
  // Throws HostError with a sentence for the user when the bundle is missing, does not load, or
  // does not make a publishing plug-in with settings.
  static std::unique_ptr<PluginBundle> load(const std::filesystem::path& bundleDir);
  // The bundle the host is shipped with: shippedBundle() of the running program's folder.
  static std::filesystem::path besideProgram();
  // Plinthmark.plugin beside the program, as the build leaves it; else in lib/plinthmark/ of the
  // tree the program is installed in (bin/../lib/plinthmark/), which is then the one named when
  // neither is there.
  static std::filesystem::path shippedBundle(const std::filesystem::path& programFolder);

  ~PluginBundle();
  PluginBundle(const PluginBundle&) = delete;
  PluginBundle& operator=(const PluginBundle&) = delete;

  COPluginBase& principal() { return *principal_; }
  COPublishingPlugin& publishing() { return *publishing_; }
  COSettings& settings() { return *settings_; }

 private:
  PluginBundle() = default;
  std::unique_ptr<COPluginBase> principal_;
  COPublishingPlugin* publishing_ = nullptr;
  COSettings* settings_ = nullptr;
};

}  // namespace host
