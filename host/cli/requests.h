// From the flags a command line gave to the request the core takes. Pure: every rule that joins one
// flag to another lives here, is said before anything is loaded, and is tested without a process.
// The parser only checks each value on its own (a range, a choice); presence is what it saw given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "host/cli/publish_command.h"
#include "host/publishing/name_list.h"
#include "host/session/hot_folder.h"
#include "host/session/page_options.h"

namespace host {

// What is wrong with a command line, in the words the program says it with (exit status 2).
struct UsageError {
  std::string message;
  friend bool operator==(const UsageError&, const UsageError&) = default;
};

template <typename Request>
using OrUsageError = std::variant<Request, UsageError>;

// How a run renders its photos, by the names given; none: the stored choice.
struct RenderingFlags {
  std::optional<std::string> raw;
  std::optional<std::string> metadata;
};

// How a watch finds and takes its photos: `watch`'s flags, and `ui`'s with --watch.
struct WatchFlags {
  std::vector<std::string> folders;
  bool recursive = false;
  bool newOnly = false;
  std::optional<std::string> poll;  // given: the seconds between scans as typed, empty for the default
  std::optional<double> settle;
  std::optional<double> retryWait;  // the ceiling of the first wait before a photo goes again
};

struct PublishFlags {
  NameList files;
  std::optional<std::string> portfolio;
  int jobs = 1;
  bool asIs = false;
  RenderingFlags rendering;
  int retries = kDefaultRetries;
  std::optional<double> retryWait;
  std::optional<std::string> resume;  // given: the batch's ID, empty for the newest unfinished
  bool failed = false;
};

struct WatchCommandFlags {
  WatchFlags watch;
  std::optional<std::string> portfolio;
  int jobs = 1;
  bool asIs = false;
  RenderingFlags rendering;
};

struct UIFlags {
  std::vector<std::string> photos;
  int jobs = 1;
  bool noBrowser = false;
  RenderingFlags rendering;
  WatchFlags watch;  // its folders are those of --watch; none: no watch
  std::optional<std::size_t> watchCards;
  int lingerSeconds = 60;
  std::uint64_t maxDropped = kDefaultMaxDropped;
};

// Takes the files over from `flags`: a card of thousands of names is not copied.
OrUsageError<PublishOptions> publishRequest(PublishFlags flags);
OrUsageError<WatchRequest> watchRequest(const WatchCommandFlags& flags);
OrUsageError<UIOptions> uiRequest(const UIFlags& flags);

}  // namespace host
