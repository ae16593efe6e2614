// `plinthmark ui`: the host's face as a page in the user's own browser. The plug-in's two panels,
// thumbnails of the photos, publishing with live progress and the plug-in's alerts as dialogs, all
// through the same SDK calls and the same publishing core as the command line.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "host/core/alerts.h"
#include "host/core/main_loop.h"
#include "host/session/host_session.h"
#include "host/session/page_options.h"

namespace host {

// The photos named on the command line: a file as it is, a folder as the photos in it (by name).
// Throws HostError (usage) for a name that is neither.
std::vector<std::filesystem::path> photosNamed(const std::vector<std::string>& inputs);

// Serves the page until it has been closed for `linger` with nothing in progress, or `stop` turns
// true; alerts go to the page while it is open, to `terminal` otherwise. Runs on a worker thread of
// `loop`, which serves the alerts. Fails when the page was never seen, or as the watch's end says
// (exitStatus, hot_folder.h), however the program was stopped.
int runUI(HostSession& session, MainLoop& loop, AlertPresenter& terminal, const UIOptions& options,
          const std::atomic<bool>& stop);

}  // namespace host
