// The command line's flags turned into what the core takes: each case is flags in, and the request
// or the usage error out. `watch` and `ui --watch` go through one translation of the watch's flags.
#include "host/cli/requests.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace host {
namespace {

template <typename Request>
std::string errorOf(const OrUsageError<Request>& outcome) {
  // An empty string stands for success, so a case's expected error of "" and a real request
  // compare the same way.
  const auto* error = std::get_if<UsageError>(&outcome);
  return error != nullptr ? error->message : "";
}

// These exact texts are shared by several cases, and each case compares against them in full.
constexpr const char* kPollRange = "--poll takes the seconds between scans, from 0.05 to 3600.";
constexpr const char* kAsIsRendered =
    "--as-is hands JPEG files over unchanged; --raw and --metadata are for photos that are rendered.";
constexpr const char* kOnlyWithWatch = "--recursive, --new-only, --poll and --settle go with --watch FOLDER.";

// The same watch's flags given to both commands come out as the same watch.
struct WatchCase {
  const char* name;
  // `give` sets the flags for one case on the shared watch flags.
  std::function<void(WatchFlags&)> give;
  std::string error;  // empty: a request, which `check` looks at
  // The default does nothing, so error cases need not supply a check.
  std::function<void(const WatchRequest&)> check = [](const WatchRequest&) {};
};

TEST(CommandLineRequests, TheWatchsFlagsMeanTheSameToWatchAndToTheUIsWatch) {
  const std::vector<WatchCase> cases = {
      {"none: every photo of the folder, told by the system, the default settling", [](WatchFlags&) {}, "",
       [](const WatchRequest& r) {
         EXPECT_EQ(r.depth, Depth::folder);
         EXPECT_EQ(r.existing, Existing::publish);
         EXPECT_EQ(r.watching, Watching::automatic);
         // With no settling given, the request carries kDefaultSettleSeconds.
         EXPECT_EQ(r.settle, kDefaultSettleSeconds);
         EXPECT_EQ(r.retries.firstWait, kRetryDefaults.firstWait);
       }},
      {"--recursive and --new-only", [](WatchFlags& f) { f.recursive = f.newOnly = true; }, "",
       [](const WatchRequest& r) {
         EXPECT_EQ(r.depth, Depth::recursive);
         EXPECT_EQ(r.existing, Existing::leave);
       }},
      {"--poll without seconds scans at the default pace", [](WatchFlags& f) { f.poll = ""; }, "",
       [](const WatchRequest& r) {
         EXPECT_EQ(r.watching, Watching::scanning);
         EXPECT_EQ(r.scanInterval, kDefaultScanSeconds);
       }},
      {"--poll 0.05, the least", [](WatchFlags& f) { f.poll = "0.05"; }, "",
       [](const WatchRequest& r) { EXPECT_EQ(r.scanInterval, 0.05); }},
      {"--poll 3600, the most", [](WatchFlags& f) { f.poll = "3600"; }, "",
       [](const WatchRequest& r) { EXPECT_EQ(r.scanInterval, 3600); }},
      {"--poll too often", [](WatchFlags& f) { f.poll = "0.01"; }, kPollRange},
      {"--poll too seldom", [](WatchFlags& f) { f.poll = "3601"; }, kPollRange},
      {"--poll not a number", [](WatchFlags& f) { f.poll = "2s"; }, kPollRange},
      {"--poll not a number at all", [](WatchFlags& f) { f.poll = "nan"; }, kPollRange},
      {"--settle and --retry-wait",
       [](WatchFlags& f) {
         f.settle = 0.25;
         // A retry wait of 0 is accepted and arrives as retries.firstWait.
         f.retryWait = 0;
       },
       "",
       [](const WatchRequest& r) {
         EXPECT_EQ(r.settle, 0.25);
         EXPECT_EQ(r.retries.firstWait, 0);
       }},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE attaches the case name to every failure inside the loop.
    SCOPED_TRACE(c.name);
    WatchCommandFlags watch;
    watch.watch.folders = {"/photos/in", "/photos/card"};
    c.give(watch.watch);
    UIFlags ui;
    // The UI receives the very same flags, so any difference between the two requests comes from
    // the translation.
    ui.watch = watch.watch;
    const auto fromWatch = watchRequest(watch);
    const auto fromUI = uiRequest(ui);
    EXPECT_EQ(errorOf(fromWatch), c.error);
    EXPECT_EQ(errorOf(fromUI), c.error);
    // An error case has no request to inspect.
    if (!c.error.empty()) continue;
    // Both requests must name the two folders in order and pass the same check.
    for (const WatchRequest& request : {std::get<WatchRequest>(fromWatch), std::get<UIOptions>(fromUI).watch}) {
      EXPECT_EQ(request.folders, (std::vector<std::filesystem::path>{"/photos/in", "/photos/card"}));
      c.check(request);
    }
  }
}

TEST(CommandLineRequests, WatchCarriesItsRunsChoicesAndRefusesRenderingWhatGoesAsItIs) {
  WatchCommandFlags flags;
  flags.watch.folders = {"in"};
  flags.portfolio = "pf_1";
  flags.jobs = 3;
  // The brace list fills raw and then metadata, as the two expectations below show.
  flags.rendering = {"develop", "none"};
  const WatchRequest request = std::get<WatchRequest>(watchRequest(flags));
  EXPECT_EQ(request.portfolio, "pf_1");
  EXPECT_EQ(request.jobs, 3);
  EXPECT_EQ(request.raw, RawRendering::develop);
  EXPECT_EQ(request.metadata, MetadataPolicy::none);
  EXPECT_FALSE(request.asIs);

  flags.asIs = true;
  EXPECT_EQ(errorOf(watchRequest(flags)), kAsIsRendered);
  // With no rendering choices left, --as-is is accepted.
  flags.rendering = {};
  EXPECT_TRUE(std::get<WatchRequest>(watchRequest(flags)).asIs);
  // The parser lets no other name through; were one to pass, it is refused, not taken for a default.
  flags.asIs = false;
  // "developed" is not a rendering name. Only some non-empty error is required for it.
  flags.rendering.raw = "developed";
  EXPECT_NE(errorOf(watchRequest(flags)), "");
}

TEST(CommandLineRequests, TheUIsWatchFlagsNeedAFolderToWatch) {
  const std::vector<std::pair<const char*, std::function<void(UIFlags&)>>> alone = {
      {"--recursive", [](UIFlags& f) { f.watch.recursive = true; }},
      {"--new-only", [](UIFlags& f) { f.watch.newOnly = true; }},
      {"--poll", [](UIFlags& f) { f.watch.poll = ""; }},
      {"--settle", [](UIFlags& f) { f.watch.settle = 1.0; }},
      {"--retry-wait", [](UIFlags& f) { f.watch.retryWait = 0.0; }},
      {"--watch-cards", [](UIFlags& f) { f.watchCards = 10; }},
  };
  // Each flag alone is refused with the same message. Adding one folder makes the same flags
  // valid.
  for (const auto& [name, give] : alone) {
    UIFlags flags;
    give(flags);
    EXPECT_EQ(errorOf(uiRequest(flags)), kOnlyWithWatch) << name;
    flags.watch.folders = {"in"};
    EXPECT_EQ(errorOf(uiRequest(flags)), "") << name;
  }
  // Without --watch: no watch, and the page's own choices.
  UIFlags flags;
  flags.photos = {"a.jpg", "more"};
  flags.jobs = 2;
  flags.noBrowser = true;
  flags.lingerSeconds = 0;
  // A value this large must arrive unchanged in maxDropped.
  flags.maxDropped = 500'000'000;
  flags.rendering.metadata = "all";
  const UIOptions options = std::get<UIOptions>(uiRequest(flags));
  EXPECT_TRUE(options.watch.folders.empty());
  EXPECT_EQ(options.inputs, flags.photos);
  EXPECT_EQ(options.jobs, 2);
  EXPECT_FALSE(options.openBrowser);
  // A linger of 0 becomes zero seconds, not a default.
  EXPECT_EQ(options.linger, std::chrono::seconds(0));
  EXPECT_EQ(options.maxDropped, 500'000'000u);
  EXPECT_EQ(options.metadata, MetadataPolicy::all);
  // When --watch-cards is not given, the default of a plain UIOptions is kept.
  EXPECT_EQ(options.watchedCardsKept, UIOptions{}.watchedCardsKept);
}

TEST(CommandLineRequests, TheUIsWatchRendersAsThePageDoesAndKeepsTheCardsAsked) {
  UIFlags flags;
  flags.watch.folders = {"in"};
  // The UI's rendering choices reach the watch's request as well.
  flags.rendering = {"develop", "authorship"};
  flags.watchCards = 20;
  const UIOptions options = std::get<UIOptions>(uiRequest(flags));
  EXPECT_EQ(options.watch.raw, RawRendering::develop);
  EXPECT_EQ(options.watch.metadata, MetadataPolicy::authorship);
  EXPECT_EQ(options.watchedCardsKept, 20u);
}

struct PublishCase {
  const char* name;
  std::function<void(PublishFlags&)> give;
  std::string error;
};

TEST(CommandLineRequests, PublishNamesPhotosOrResumesABatchButNotBoth) {
  const std::vector<PublishCase> cases = {
      {"photos", [](PublishFlags& f) { f.files = {"a.jpg"}; }, ""},
      {"nothing", [](PublishFlags&) {}, "Name at least one photo to publish."},
      {"the newest unfinished batch", [](PublishFlags& f) { f.resume = ""; }, ""},
      {"a batch by its ID, its failures too",
       [](PublishFlags& f) {
         f.resume = "20261213-033012-a1b2";
         f.failed = true;
       },
       ""},
      {"a batch and photos",
       [](PublishFlags& f) {
         // An empty resume means --resume without an ID, which picks the newest unfinished batch.
         // It cannot be combined with named files.
         f.resume = "";
         f.files = {"a.jpg"};
       },
       "--resume continues a batch with its own photos; name no files with it."},
      {"a batch ID that is a path", [](PublishFlags& f) { f.resume = "../x"; },
       "There is no batch ../x; plinthmark batches lists them."},
      {"--failed without --resume",
       [](PublishFlags& f) {
         f.files = {"a.jpg"};
         f.failed = true;
       },
       "--failed sends the failed photos of a batch again; give it with --resume."},
      {"--as-is, rendered",
       [](PublishFlags& f) {
         f.files = {"a.jpg"};
         f.asIs = true;
         f.rendering.metadata = "none";
       },
       kAsIsRendered},
  };
  const std::string resumedAsPublished =
      "--resume continues a batch where and as it was published; leave out --portfolio, --as-is, --raw and "
      "--metadata.";
  // Each of the four flags, given alone with --resume, gets the one shared refusal.
  for (const auto& [name, give] : std::vector<std::pair<const char*, std::function<void(PublishFlags&)>>>{
           {"--portfolio", [](PublishFlags& f) { f.portfolio = "pf_1"; }},
           {"--as-is", [](PublishFlags& f) { f.asIs = true; }},
           {"--raw", [](PublishFlags& f) { f.rendering.raw = "preview"; }},
           {"--metadata", [](PublishFlags& f) { f.rendering.metadata = "all"; }}}) {
    PublishFlags flags;
    // The empty ID still counts as resuming, so it triggers the refusal.
    flags.resume = "";
    give(flags);
    EXPECT_EQ(errorOf(publishRequest(flags)), resumedAsPublished) << name;
  }
  for (const auto& c : cases) {
    PublishFlags flags;
    c.give(flags);
    EXPECT_EQ(errorOf(publishRequest(flags)), c.error) << c.name;
  }

  // A full resume: --retries and --retry-wait go into the options' retries, and --failed becomes
  // resendFailed.
  PublishFlags flags;
  flags.resume = "20261213-033012-a1b2";
  flags.failed = true;
  flags.retries = 0;
  flags.retryWait = 0.5;
  flags.jobs = 5;
  const PublishOptions options = std::get<PublishOptions>(publishRequest(flags));
  EXPECT_TRUE(options.resuming);
  EXPECT_EQ(options.resume, "20261213-033012-a1b2");
  EXPECT_TRUE(options.resendFailed);
  EXPECT_EQ(options.retries.retries, 0);
  EXPECT_EQ(options.retries.firstWait, 0.5);
  EXPECT_EQ(options.jobs, 5);
}

}  // namespace
}  // namespace host
