/*
 * These tests drive a WatchView set up over two folders with a 0.5 s scan interval and check the
 * JSON that toJSON returns: the overall phase and message, each folder's state and line, the
 * left_alone list and the running counts. Folder events, skipped files and the gave-up pause
 * arrive through notice(); photo state changes arrive through photoMoved(from, to); the lifecycle
 * runs through waiting(), stopping() and stopped(). Each test reads toJSON afresh after each step,
 * so every expectation shows the view's state at that moment.
 */
#include "host/page/watch_view.h"

#include <gtest/gtest.h>

namespace {

using host::SkipReason;
using host::WatchEvent;
using host::WatchNotice;
using host::WatchView;
using nlohmann::json;

// The 0.5 interval is the number shown in every "Scanning ... every 0.5 s" line; asIs changes the
// reason given for a notPhoto skip from "not a photo" to "not a JPEG file".
WatchView twoFolders(bool asIs = false) { return WatchView({"/photos/hot", "/mnt/share/in"}, 0.5, asIs); }

// The detail carries the watch method, the file system, the "asked" case or the error text,
// depending on the event; it defaults to empty and the reason to none.
WatchNotice said(WatchEvent event, const std::string& path, std::string detail = "",
                 SkipReason reason = SkipReason::none) {
  // The braces follow WatchNotice's member order: event, path, reason, detail.
  return {event, path, reason, std::move(detail)};
}

// Indexes follow the constructor's order: 0 is /photos/hot and 1 is /mnt/share/in.
json folderState(const WatchView& view, std::size_t index) { return view.toJSON()["folders"][index]; }

TEST(WatchViewTest, EachFolderSaysHowItIsWatchedAndAScannedOneSaysWhy) {
  WatchView view = twoFolders();
  // Before any notice the phase and every folder read "starting".
  EXPECT_EQ(view.toJSON()["phase"], "starting");
  EXPECT_EQ(folderState(view, 0)["state"], "starting");

  view.notice(said(WatchEvent::watching, "/photos/hot", "inotify"));
  view.notice(said(WatchEvent::polling, "/mnt/share/in", "nfs"));
  EXPECT_EQ(view.toJSON()["phase"], "watching");
  EXPECT_EQ(folderState(view, 0)["state"], "watching");
  EXPECT_EQ(folderState(view, 0)["line"], "Watching /photos/hot: new photos are published as they arrive.");
  // A polling notice shows as "scanning", and its detail, the file system name, goes into the
  // line.
  EXPECT_EQ(folderState(view, 1)["state"], "scanning");
  EXPECT_EQ(
      folderState(view, 1)["line"],
      "Scanning /mnt/share/in every 0.5 s: it is on nfs, where changes made on other machines are not announced.");

  // A second notice for a folder already reported replaces its line; the size check shows that it
  // adds no third folder entry.
  view.notice(said(WatchEvent::polling, "/photos/hot", "asked"));
  EXPECT_EQ(folderState(view, 0)["line"], "Scanning /photos/hot every 0.5 s, as asked.");
  EXPECT_EQ(view.toJSON()["folders"].size(), 2u);
}

TEST(WatchViewTest, AFolderGoneAndBackIsToldAndABackWithoutAGoneChangesNothing) {
  WatchView view = twoFolders();
  view.notice(said(WatchEvent::polling, "/mnt/share/in", "nfs"));
  // A folderBack without an earlier folderGone is ignored, so the folder keeps scanning.
  view.notice(said(WatchEvent::folderBack, "/mnt/share/in"));
  EXPECT_EQ(folderState(view, 1)["state"], "scanning");

  view.notice(said(WatchEvent::folderGone, "/mnt/share/in"));
  EXPECT_EQ(folderState(view, 1)["state"], "gone");
  EXPECT_EQ(folderState(view, 1)["line"], "/mnt/share/in is gone; it is watched again once it is back.");
  view.notice(said(WatchEvent::folderBack, "/mnt/share/in"));
  // After a gone, back reports "watching" even though this folder was scanning before it went.
  EXPECT_EQ(folderState(view, 1)["state"], "watching");
  EXPECT_EQ(folderState(view, 1)["line"], "/mnt/share/in is back, and watched again.");
}

TEST(WatchViewTest, FilesLeftAloneAreListedOnceEachWithWhy) {
  struct Case {
    SkipReason reason;
    bool asIs;
    const char* why;
  };
  const Case cases[] = {
      {SkipReason::temporary, false, "a temporary name"},
      {SkipReason::notPhoto, false, "not a photo"},
      {SkipReason::notPhoto, true, "not a JPEG file"},
      {SkipReason::cutShort, false, "cut short: published once it is written to its end"},
  };
  for (const auto& each : cases) {
    WatchView view = twoFolders(each.asIs);
    // The same path is skipped twice, so the checks below show that a repeat neither adds a second
    // entry nor raises the count.
    view.notice(said(WatchEvent::skipped, "/photos/hot/notes.txt", "", each.reason));
    view.notice(said(WatchEvent::skipped, "/photos/hot/notes.txt", "", each.reason));
    const json shown = view.toJSON();
    ASSERT_EQ(shown["left_alone"].size(), 1u) << each.why;
    // The name is the path's last component, and the full path is kept beside it.
    EXPECT_EQ(shown["left_alone"][0]["name"], "notes.txt");
    EXPECT_EQ(shown["left_alone"][0]["path"], "/photos/hot/notes.txt");
    EXPECT_EQ(shown["left_alone"][0]["why"], each.why);
    EXPECT_EQ(shown["count"]["left_alone"], 1);
  }
}

TEST(WatchViewTest, TheListOfFilesLeftAloneIsBoundedButTheyAllCount) {
  WatchView view = twoFolders();
  // Five entries past the bound, so exactly five of them must be dropped from the list.
  const std::size_t many = WatchView::kLeftAloneListed + 5;
  for (std::size_t i = 0; i < many; ++i) {
    view.notice(said(WatchEvent::skipped, "/photos/hot/." + std::to_string(i) + ".part", "", SkipReason::temporary));
  }
  const json shown = view.toJSON();
  EXPECT_EQ(shown["left_alone"].size(), WatchView::kLeftAloneListed);
  // Entries 0 to 4 are the oldest, so they are dropped and ".5.part" is the first one kept.
  EXPECT_EQ(shown["left_alone"][0]["name"], ".5.part");  // the oldest go first
  EXPECT_EQ(shown["count"]["left_alone"], many);
}

TEST(WatchViewTest, AFileCutShortThenTakenIsNoLongerLeftAlone) {
  WatchView view = twoFolders();
  view.notice(said(WatchEvent::skipped, "/photos/hot/a.jpg", "", SkipReason::cutShort));
  // The empty "from" means the photo is seen for the first time; being taken removes the earlier
  // cut-short skip from the list and from its count.
  view.photoMoved("/photos/hot/a.jpg", "", "waiting");
  const json shown = view.toJSON();
  EXPECT_TRUE(shown["left_alone"].empty());
  EXPECT_EQ(shown["count"]["left_alone"], 0);
  EXPECT_EQ(shown["count"]["at_work"], 1);
}

TEST(WatchViewTest, TheRunningCountFollowsEachPhotoFromStateToState) {
  WatchView view = twoFolders();
  // a.jpg is published after a retry, b.jpg fails for good, c.jpg is still at work, d.jpg published
  // and then written again.
  view.photoMoved("/h/a.jpg", "", "waiting");
  view.photoMoved("/h/a.jpg", "waiting", "rendering");
  view.photoMoved("/h/a.jpg", "rendering", "retrying");
  view.photoMoved("/h/a.jpg", "retrying", "published");
  view.photoMoved("/h/b.jpg", "", "waiting");
  view.photoMoved("/h/b.jpg", "waiting", "failed");
  view.photoMoved("/h/c.jpg", "", "publishing");
  view.photoMoved("/h/d.jpg", "", "published");
  view.photoMoved("/h/d.jpg", "published", "waiting");
  view.photoMoved("/h/d.jpg", "waiting", "published");
  // The counts follow each photo's current state, not how many moves it made: a and d end
  // published (2, with d counted once although it was published twice), b failed (1), c is
  // publishing and so at work (1), and none is still not started.
  const json count = view.toJSON()["count"];
  EXPECT_EQ(count["published"], 2);
  EXPECT_EQ(count["failed"], 1);
  EXPECT_EQ(count["at_work"], 1);
  EXPECT_EQ(count["not_started"], 0);
}

TEST(WatchViewTest, WaitingForThePlugInThenWatchingThenStopped) {
  WatchView view = twoFolders();
  view.waiting("No portfolio is chosen. Choose a portfolio in the Destination panel.");
  EXPECT_EQ(view.toJSON()["phase"], "waiting");
  EXPECT_EQ(view.toJSON()["message"], "No portfolio is chosen. Choose a portfolio in the Destination panel.");
  // Totals stay null until stopped() supplies them.
  EXPECT_TRUE(view.toJSON()["totals"].is_null());

  view.notice(said(WatchEvent::watching, "/photos/hot", "inotify"));
  EXPECT_EQ(view.toJSON()["phase"], "watching");
  // The first watching notice clears the waiting message.
  EXPECT_EQ(view.toJSON()["message"], "");

  view.stopping();
  EXPECT_EQ(view.toJSON()["phase"], "stopping");
  view.stopped({3, 1, 2});
  view.stopping();  // a late Stop changes nothing once it has ended
  const json shown = view.toJSON();
  EXPECT_EQ(shown["phase"], "stopped");
  // The three values given to stopped() come out as published, failed and left, in that order.
  EXPECT_EQ(shown["totals"], (json{{"published", 3}, {"failed", 1}, {"left", 2}}));
  // Nothing still says it is watching.
  for (const auto& folder : shown["folders"]) {
    EXPECT_EQ(folder["state"], "stopped");
    EXPECT_TRUE(folder["line"].get<std::string>().starts_with("No longer watching ")) << folder["line"];
  }
}

TEST(WatchViewTest, APauseAfterABatchGaveUpIsSaidUntilPhotosGoThroughAgain) {
  WatchView view = twoFolders();
  view.notice(said(WatchEvent::watching, "/photos/hot", "inotify"));
  WatchNotice gaveUp = said(WatchEvent::gaveUp, "", "HTTP 500");
  // The wait is set after said() because that helper has no parameter for it; the message shows it
  // as "5 s".
  gaveUp.wait = 5;
  view.notice(gaveUp);
  EXPECT_EQ(view.toJSON()["message"], "Publishing paused: HTTP 500 The watch tries again in 5 s; the photos wait.");
  view.notice(said(WatchEvent::publishingAgain, ""));
  EXPECT_EQ(view.toJSON()["message"], "");
}

TEST(WatchViewTest, AWatchThatCannotBeginSaysWhy) {
  WatchView view = twoFolders();
  // stopped() can be called without a start: empty totals, and the second argument becomes the
  // message.
  view.stopped({}, "No such folder: /photos/hot");
  EXPECT_EQ(view.toJSON()["phase"], "stopped");
  EXPECT_EQ(view.toJSON()["message"], "No such folder: /photos/hot");
}

}  // namespace
