// `plinthmark watch`: folders published as photos arrive, through the host session's hot folder,
// with a line per photo and a running count on a terminal, or one JSON line per event.
#pragma once

#include <atomic>

#include "host/cli/console.h"
#include "host/cli/output.h"
#include "host/session/hot_folder.h"

namespace host {

// Watches until `stop` turns true (Ctrl-C, SIGTERM) or the watch cannot go on, and gives what its
// end means (exitStatus, hot_folder.h). The request is as watchRequest (requests.h) makes it from the
// command line.
int watchFolders(HostSession& session, Console& console, Output output, WatchRequest request,
                 const std::atomic<bool>& stop);

}  // namespace host
