// `plinthmark watch`: folders published as photos arrive, through the host session's hot folder,
// with a line per photo and a running count on a terminal, or one JSON line per event.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "host/cli/console.h"
#include "host/cli/output.h"
#include "host/session/hot_folder.h"
#include "host/watch/watch_policy.h"

namespace host {

struct WatchOptions {
  std::vector<std::string> folders;
  std::optional<std::string> portfolio;
  bool asIs = false;
  std::optional<RawRendering> raw;         // for this watch only; none: the stored choice
  std::optional<MetadataPolicy> metadata;  // for this watch only; none: the stored choice
  bool recursive = false;
  bool newOnly = false;
  std::optional<double> poll;  // scan every so many seconds instead of using inotify
  double settle = kDefaultSettleSeconds;
  int jobs = 1;
  RetryDefaults retries = kRetryDefaults;
};

// Watches until `stop` turns true (Ctrl-C, SIGTERM); 1 when a photo failed for good, else 0.
int watchFolders(HostSession& session, Console& console, Output output, const WatchOptions& options,
                 const std::atomic<bool>& stop);

}  // namespace host
