// `plinthmark ui`: the host's face as a page in the user's own browser. The plug-in's two panels,
// thumbnails of the photos, publishing with live progress and the plug-in's alerts as dialogs, all
// through the same SDK calls and the same publishing core as the command line.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "host/action_store.h"
#include "host/alerts.h"
#include "host/bundle_loader.h"
#include "host/main_loop.h"

namespace host {

struct UIOptions {
  std::vector<std::string> inputs;  // photos and folders of photos
  int jobs = 4;                     // photos published at a time
  bool openBrowser = true;
  std::chrono::seconds linger{60};  // how long to wait for the page to come back once it is closed
};

// The photos named on the command line: a file as it is, a folder as the photos in it (by name).
// Throws HostError (usage) for a name that is neither.
std::vector<std::filesystem::path> photosNamed(const std::vector<std::string>& inputs);

// Serves the page until it has been closed for `linger` with nothing in progress, or `stop` turns
// true; alerts go to the page while it is open, to `terminal` otherwise. Runs on a worker thread of
// `loop`, which serves the alerts.
int runUI(PluginBundle& bundle, ActionStore& store, MainLoop& loop, AlertPresenter& terminal, const UIOptions& options,
          const std::atomic<bool>& stop);

}  // namespace host
