/*
 * Turns the flags a command line gave into the request that publish, watch and ui each hand to the
 * core. The request functions fill their request field by field and then check the rules that join
 * one flag to another, in a fixed order. The first rule broken is returned as a usage error.
 * readRendering translates --raw and --metadata, and readWatch translates a watch's flags;
 * watchRequest and uiRequest both call readWatch, so the two commands cannot disagree.
 */
#include "host/cli/requests.h"

#include <cstdlib>

#include "host/core/render_options.h"
#include "host/journal/batch_journal.h"
#include "host/watch/watch_policy.h"

namespace host {
namespace {

constexpr const char* kAsIsIsNotRendered =
    "--as-is hands JPEG files over unchanged; --raw and --metadata are for photos that are rendered.";

// The seconds between scans that --poll gives (none given: the default); none when they are not a
// number in range.
std::optional<double> pollInterval(const std::string& given) {
  char* end = nullptr;
  // An empty value means --poll was given bare, so strtod is skipped and `end` stays null, which
  // skips the trailing-text test below.
  const double every = given.empty() ? kDefaultScanSeconds : std::strtod(given.c_str(), &end);
  // Text left after the number is rejected, and so is a value out of range; "2s" stops strtod at
  // 's', and "0.01" is below 0.05. The test is written negated so that a NaN, which fails every
  // comparison, is rejected too.
  if ((end != nullptr && *end != '\0') || !(every >= 0.05 && every <= 3600)) return std::nullopt;
  return every;
}

// The parser lets only the names through; a name it does not know is a usage error all the same.
std::optional<UsageError> readRendering(const RenderingFlags& flags, std::optional<RawRendering>& raw,
                                        std::optional<MetadataPolicy>& metadata) {
  // Raw is checked before metadata, so when both names are unknown only the --raw message is
  // given.
  if (flags.raw) {
    raw = rawRenderingNamed(*flags.raw);
    if (!raw) return UsageError{"--raw takes preview or develop."};
  }
  if (flags.metadata) {
    metadata = metadataPolicyNamed(*flags.metadata);
    if (!metadata) return UsageError{"--metadata takes authorship, all or none."};
  }
  return std::nullopt;
}

// The one translation of a watch's flags, whichever command gave them.
std::optional<UsageError> readWatch(const WatchFlags& flags, WatchRequest& request) {
  for (const auto& folder : flags.folders) request.folders.emplace_back(folder);
  request.depth = flags.recursive ? Depth::recursive : Depth::folder;
  request.existing = flags.newOnly ? Existing::leave : Existing::publish;
  // Only what was given overrides; otherwise the request keeps its own defaults for settling and
  // the first retry wait.
  if (flags.settle) request.settle = *flags.settle;
  if (flags.retryWait) request.retries.firstWait = *flags.retryWait;
  // --poll given at all, even bare, switches to scanning; without it, `watching` keeps the
  // request's default.
  if (flags.poll) {
    const std::optional<double> every = pollInterval(*flags.poll);
    if (!every) return UsageError{"--poll takes the seconds between scans, from 0.05 to 3600."};
    request.watching = Watching::scanning;
    request.scanInterval = *every;
  }
  return std::nullopt;
}

}  // namespace

OrUsageError<PublishOptions> publishRequest(PublishFlags flags) {
  PublishOptions options;
  options.files = std::move(flags.files);
  options.portfolio = flags.portfolio;
  options.jobs = flags.jobs;
  options.asIs = flags.asIs;
  if (auto error = readRendering(flags.rendering, options.raw, options.metadata)) return *error;
  // The retry count is always taken, because the parser has its own default; the first wait is
  // taken only when --retry-wait was given.
  options.retries.retries = flags.retries;
  if (flags.retryWait) options.retries.firstWait = *flags.retryWait;
  // Resuming is decided by presence: `--resume` with an empty ID still resumes, with the newest
  // unfinished batch.
  options.resuming = flags.resume.has_value();
  options.resume = flags.resume;
  options.resendFailed = flags.failed;

  if (options.resuming && !options.files.empty()) {
    return UsageError{"--resume continues a batch with its own photos; name no files with it."};
  }
  // A resumed batch keeps its own portfolio and rendering, so any of these four flags is refused.
  // For example, `--resume --as-is` stops here.
  if (options.resuming && (options.portfolio || options.asIs || options.raw || options.metadata)) {
    return UsageError{
        "--resume continues a batch where and as it was published; leave out --portfolio, --as-is, --raw and "
        "--metadata."};
  }
  if (options.asIs && (options.raw || options.metadata)) return UsageError{kAsIsIsNotRendered};
  if (!options.resuming && options.files.empty()) return UsageError{"Name at least one photo to publish."};
  if (!options.resuming && options.resendFailed) {
    return UsageError{"--failed sends the failed photos of a batch again; give it with --resume."};
  }
  // The empty ID skips this check because it names no batch; only an ID that was typed has to be
  // well formed.
  if (options.resume && !options.resume->empty() && !BatchJournal::validID(*options.resume)) {
    return UsageError{"There is no batch " + *options.resume + "; plinthmark batches lists them."};
  }
  return options;
}

OrUsageError<WatchRequest> watchRequest(const WatchCommandFlags& flags) {
  WatchRequest request;
  // The watch's flags are read first, so a bad --poll is reported before a bad --raw.
  if (auto error = readWatch(flags.watch, request)) return *error;
  request.portfolio = flags.portfolio;
  request.jobs = flags.jobs;
  request.asIs = flags.asIs;
  if (auto error = readRendering(flags.rendering, request.raw, request.metadata)) return *error;
  if (request.asIs && (request.raw || request.metadata)) return UsageError{kAsIsIsNotRendered};
  return request;
}

OrUsageError<UIOptions> uiRequest(const UIFlags& flags) {
  UIOptions options;
  options.inputs = flags.photos;
  options.jobs = flags.jobs;
  options.openBrowser = !flags.noBrowser;
  options.linger = std::chrono::seconds(flags.lingerSeconds);
  options.maxDropped = flags.maxDropped;
  if (auto error = readRendering(flags.rendering, options.raw, options.metadata)) return *error;
  const WatchFlags& watch = flags.watch;
  // The watch-only flags mean nothing without a folder to watch. This test runs before readWatch
  // so that they are refused rather than silently filled in.
  if (watch.folders.empty() &&
      (watch.recursive || watch.newOnly || watch.poll || watch.settle || watch.retryWait || flags.watchCards)) {
    return UsageError{"--recursive, --new-only, --poll and --settle go with --watch FOLDER."};
  }
  // This runs even when no folders are given, so options.watch still gets its depth,
  // existing-photo and retry defaults.
  if (auto error = readWatch(watch, options.watch)) return *error;
  // The page's watch renders and publishes as the page does.
  options.watch.jobs = options.jobs;
  options.watch.raw = options.raw;
  options.watch.metadata = options.metadata;
  // Only a given --watch-cards overrides the page's default.
  if (flags.watchCards) options.watchedCardsKept = *flags.watchCards;
  return options;
}

}  // namespace host
