// `plinthmark publish`: a batch through the host session, with the terminal's progress block while it
// runs and a result per photo at the end.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "host/cli/console.h"
#include "host/cli/output.h"
#include "host/publishing/name_list.h"
#include "host/session/host_session.h"

namespace host {

struct PublishOptions {
  std::optional<std::string> portfolio;  // for this run only; the stored choice stays
  int jobs = 1;                          // the command line defaults it to the cores the process may use
  bool asIs = false;
  std::optional<RawRendering> raw;         // for this run only; none: the stored choice
  std::optional<MetadataPolicy> metadata;  // for this run only; none: the stored choice
  RetryDefaults retries = kRetryDefaults;
  NameList files;
  // Continue a batch instead of starting one: the given one, or (empty) the newest unfinished.
  std::optional<std::string> resume;
  bool resuming = false;
  bool resendFailed = false;  // with resume: every failed photo goes again, whatever failed it
};

// `stop` turns true when the user asks to stop (Ctrl-C): no new photo is started after that. The
// options are as publishRequest (requests.h) makes them from the command line, their rules met.
int publishPhotos(HostSession& session, Console& console, Output output, PublishOptions options,
                  const std::atomic<bool>& stop);

}  // namespace host
