// Watching real folders with the real inotify (or by scanning): what the watcher tells of files
// written, moved, removed, of folders made, removed and made again, and of the kernel's queue
// overflowing. Each test waits for what it expects by pumping the watcher, never on the clock.
#include "host/watch/folder_watch.h"

#include <sys/inotify.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <mutex>

#include "host/run_program.h"

namespace {

namespace fs = std::filesystem;
using host::FileVersion;
using host::FolderWatch;
using host::Scan;
using host::WatchEvent;
using host::WatchNotice;
using testing_host::ScratchDir;

// One callback as recorded; scan is only set for found.
struct Told {
  std::string what;  // written, closed, movedIn, found, gone
  fs::path path;
  Scan scan = Scan::again;
};

// Records both the events and the notices of a watch in the order they arrive; the callbacks' time
// values are ignored.
class Recorder final : public host::FolderEvents, public host::WatchNotices {
 public:
  void written(const fs::path& file, double) override { told.push_back({"written", file}); }
  void closed(const fs::path& file, double) override { told.push_back({"closed", file}); }
  void movedIn(const fs::path& file, double) override { told.push_back({"movedIn", file}); }
  void found(const fs::path& file, FileVersion, double, Scan scan) override { told.push_back({"found", file, scan}); }
  void gone(const fs::path& path) override { told.push_back({"gone", path}); }
  void notice(const WatchNotice& notice) override { notices.push_back(notice); }

  // True if any record has this kind and path, wherever it came in the order.
  bool was(const std::string& what, const fs::path& path) const {
    return std::any_of(told.begin(), told.end(), [&](const Told& t) { return t.what == what && t.path == path; });
  }
  bool noticed(WatchEvent event) const {
    return std::any_of(notices.begin(), notices.end(), [&](const WatchNotice& n) { return n.event == event; });
  }
  std::vector<Told> told;
  std::vector<WatchNotice> notices;
};

class FolderWatchTest : public ::testing::Test {
 protected:
  // The watched folder is a subfolder of the scratch folder, so tests can move files in from its
  // parent and out to it.
  FolderWatchTest() : folder_(scratch_.path() / "hot") { fs::create_directories(folder_); }

  std::unique_ptr<FolderWatch> watch(host::Depth depth = host::Depth::folder,
                                     host::Watching watching = host::Watching::automatic) {
    // A scan every 0.05 s keeps the scanning tests quick. Files already in the folder are told
    // during start, as the first test reads them right after watch returns.
    auto made = std::make_unique<FolderWatch>(
        host::WatchPlan{.folders = {folder_}, .depth = depth, .watching = watching, .scanInterval = 0.05}, recorder_,
        recorder_, common::Clock::system());
    made->start(common::Clock::system().steadySeconds());
    return made;
  }
  // Pumps the watcher until `done` holds; false after ten seconds without it.
  bool pumpUntil(FolderWatch& watch, const std::function<bool()>& done) {
    // Ten seconds only bounds a failing test; a passing one stops as soon as done holds.
    const double deadline = common::Clock::system().steadySeconds() + 10;
    while (!done()) {
      if (common::Clock::system().steadySeconds() > deadline) return false;
      watch.pump(0.05, common::Clock::system().steadySeconds());
    }
    return true;
  }

  ScratchDir scratch_;
  fs::path folder_;
  Recorder recorder_;
};

TEST_F(FolderWatchTest, FilesThereAtTheStartThenWrittenMovedInAndRemovedAreToldAsTheyHappen) {
  testing_host::writeFile(folder_ / "there.jpg", "x");
  auto watching = watch();
  // Only there.jpg was in the folder, so start told exactly one thing, found with Scan::start, and
  // the first notice names inotify as the way of watching.
  ASSERT_EQ(recorder_.told.size(), 1u);
  EXPECT_EQ(recorder_.told[0].what, "found");
  EXPECT_EQ(recorder_.told[0].scan, Scan::start);
  ASSERT_TRUE(recorder_.noticed(WatchEvent::watching));
  EXPECT_EQ(recorder_.notices[0].detail, "inotify");

  {
    std::ofstream writer(folder_ / "new.jpg", std::ios::binary);
    writer << "some bytes" << std::flush;
    // The writer is still open here, so the write must be told before any closed.
    ASSERT_TRUE(pumpUntil(*watching, [&] { return recorder_.was("written", folder_ / "new.jpg"); }));
    EXPECT_FALSE(recorder_.was("closed", folder_ / "new.jpg"));
  }
  // Leaving the block closed the writer, which is what brings closed.
  ASSERT_TRUE(pumpUntil(*watching, [&] { return recorder_.was("closed", folder_ / "new.jpg"); }));

  testing_host::writeFile(scratch_.path() / "elsewhere.jpg", "y");
  // Written outside and renamed in, the file comes as movedIn, not as a write.
  fs::rename(scratch_.path() / "elsewhere.jpg", folder_ / "moved.jpg");
  ASSERT_TRUE(pumpUntil(*watching, [&] { return recorder_.was("movedIn", folder_ / "moved.jpg"); }));
  // A file moved out and one deleted are both told as gone.
  fs::rename(folder_ / "moved.jpg", scratch_.path() / "away.jpg");
  fs::remove(folder_ / "there.jpg");
  ASSERT_TRUE(pumpUntil(*watching, [&] {
    return recorder_.was("gone", folder_ / "moved.jpg") && recorder_.was("gone", folder_ / "there.jpg");
  }));
}

TEST_F(FolderWatchTest, WithSubfoldersNewFoldersAreWatchedAndWhatIsAlreadyInThemIsFound) {
  fs::create_directories(folder_ / "day1");
  fs::create_directories(folder_ / ".cache");
  testing_host::writeFile(folder_ / "day1" / "a.jpg", "x");
  testing_host::writeFile(folder_ / ".cache" / "thumb.jpg", "x");
  auto watching = watch(host::Depth::recursive);
  EXPECT_TRUE(recorder_.was("found", folder_ / "day1" / "a.jpg"));
  EXPECT_FALSE(recorder_.was("found", folder_ / ".cache" / "thumb.jpg")) << "hidden folders are not entered";

  // A folder moved in whole, with photos in it, and one made and written to at once.
  fs::create_directories(scratch_.path() / "card" / "DCIM");
  testing_host::writeFile(scratch_.path() / "card" / "DCIM" / "b.jpg", "x");
  // A folder renamed in brings no event for what is inside it, so b.jpg can only be found by
  // scanning it. c.jpg may be written before day2 is watched, when a scan finds it, or after, when
  // its close is told; either passes.
  fs::rename(scratch_.path() / "card", folder_ / "card");
  fs::create_directories(folder_ / "day2");
  testing_host::writeFile(folder_ / "day2" / "c.jpg", "x");
  ASSERT_TRUE(pumpUntil(*watching, [&] {
    return recorder_.was("found", folder_ / "card" / "DCIM" / "b.jpg") &&
           (recorder_.was("found", folder_ / "day2" / "c.jpg") || recorder_.was("closed", folder_ / "day2" / "c.jpg"));
  }));
  // A close in card/DCIM shows the folders moved in are now watched, not only scanned.
  testing_host::writeFile(folder_ / "card" / "DCIM" / "d.jpg", "x");
  ASSERT_TRUE(pumpUntil(*watching, [&] { return recorder_.was("closed", folder_ / "card" / "DCIM" / "d.jpg"); }));

  // Moved away, a folder's files are gone, and what is written there afterwards is not ours.
  fs::rename(folder_ / "card", scratch_.path() / "card-away");
  // Moving the folder out is told as gone for the folder's own path.
  ASSERT_TRUE(pumpUntil(*watching, [&] { return recorder_.was("gone", folder_ / "card"); }));
  testing_host::writeFile(scratch_.path() / "card-away" / "e.jpg", "x");
  testing_host::writeFile(folder_ / "marker.jpg", "x");
  // The marker's close shows the watcher has read past the e.jpg write, so the checks below would
  // have seen any event for it.
  ASSERT_TRUE(pumpUntil(*watching, [&] { return recorder_.was("closed", folder_ / "marker.jpg"); }));
  EXPECT_FALSE(recorder_.was("closed", folder_ / "card" / "DCIM" / "e.jpg"));
  for (const auto& told : recorder_.told) EXPECT_NE(told.path.filename(), "e.jpg");
}

TEST_F(FolderWatchTest, WithoutSubfoldersOnlyTheFolderItselfIsWatched) {
  fs::create_directories(folder_ / "sub");
  testing_host::writeFile(folder_ / "sub" / "a.jpg", "x");
  auto watching = watch();
  // sub/b.jpg is written before c.jpg, so waiting for c.jpg gives any event about it time to
  // arrive; none may name a file outside the folder itself.
  testing_host::writeFile(folder_ / "sub" / "b.jpg", "x");
  testing_host::writeFile(folder_ / "c.jpg", "x");
  ASSERT_TRUE(pumpUntil(*watching, [&] { return recorder_.was("closed", folder_ / "c.jpg"); }));
  for (const auto& told : recorder_.told) EXPECT_EQ(told.path.parent_path(), folder_) << told.path;
}

TEST_F(FolderWatchTest, AWatchedFolderRemovedAndMadeAgainIsWatchedAgainAndScanned) {
  auto watching = watch();
  fs::remove_all(folder_);
  ASSERT_TRUE(pumpUntil(*watching, [&] { return recorder_.noticed(WatchEvent::folderGone); }));
  EXPECT_TRUE(recorder_.was("gone", folder_));
  fs::create_directories(folder_);
  // early.jpg is written right after the folder is made again, possibly before the watch is back,
  // so either a scan finds it or its close is told.
  testing_host::writeFile(folder_ / "early.jpg", "written before the watch was back");
  ASSERT_TRUE(pumpUntil(*watching, [&] { return recorder_.noticed(WatchEvent::folderBack); }));
  ASSERT_TRUE(pumpUntil(*watching, [&] {
    return recorder_.was("found", folder_ / "early.jpg") || recorder_.was("closed", folder_ / "early.jpg");
  }));
  // A file written after folderBack proves the folder is watched again, not only scanned once.
  testing_host::writeFile(folder_ / "late.jpg", "x");
  ASSERT_TRUE(pumpUntil(*watching, [&] { return recorder_.was("closed", folder_ / "late.jpg"); }));
}

TEST_F(FolderWatchTest, WhenTheKernelsQueueOverflowsEverythingIsScannedAgain) {
  // The kernel's per-instance queue limit decides how many files to make; an unreadable file
  // leaves 0 and skips the test.
  std::ifstream limit("/proc/sys/fs/inotify/max_queued_events");
  long queued = 0;
  limit >> queued;
  if (queued <= 0 || queued > 100000) GTEST_SKIP() << "max_queued_events is " << queued << ": too many files to make";
  auto watching = watch();
  // More events than the kernel keeps, while nobody reads them.
  const int files = static_cast<int>(queued + 100);
  for (int i = 0; i < files; ++i) testing_host::writeFile(folder_ / ("p" + std::to_string(i) + ".jpg"), "");
  ASSERT_TRUE(pumpUntil(*watching, [&] { return recorder_.noticed(WatchEvent::rescanned); }));
  std::size_t found = 0;
  for (const auto& told : recorder_.told) found += told.what == "found" && told.scan == Scan::again;
  // Counting only Scan::again records leaves out the start scan, which found nothing in the empty
  // folder.
  EXPECT_EQ(found, static_cast<std::size_t>(files)) << "the rescan found every file";
}

TEST_F(FolderWatchTest, WhereInotifyIsNotUsedTheFolderIsScannedAndItSaysSo) {
  // Watching::scanning makes the watch poll even where inotify would work; its first notice says
  // polling with detail "asked".
  auto watching = watch(host::Depth::folder, host::Watching::scanning);
  ASSERT_TRUE(recorder_.noticed(WatchEvent::polling));
  EXPECT_EQ(recorder_.notices[0].detail, "asked");
  testing_host::writeFile(folder_ / "a.jpg", "x");
  // With scanning a new file comes as found rather than written or closed, and the folder's
  // removal and return are told by scans too.
  ASSERT_TRUE(pumpUntil(*watching, [&] { return recorder_.was("found", folder_ / "a.jpg"); }));
  fs::remove(folder_ / "a.jpg");
  ASSERT_TRUE(pumpUntil(*watching, [&] { return recorder_.was("gone", folder_ / "a.jpg"); }));
  fs::remove_all(folder_);
  ASSERT_TRUE(pumpUntil(*watching, [&] { return recorder_.noticed(WatchEvent::folderGone); }));
  fs::create_directories(folder_);
  testing_host::writeFile(folder_ / "b.jpg", "x");
  ASSERT_TRUE(pumpUntil(*watching, [&] { return recorder_.was("found", folder_ / "b.jpg"); }));
  EXPECT_TRUE(recorder_.noticed(WatchEvent::folderBack));
}

TEST_F(FolderWatchTest, AMissingFolderOrAFileIsRefusedAtTheStart) {
  // Construction does not check the folder; start throws WatchError for a path that does not exist
  // and for one that is a regular file.
  FolderWatch missing({.folders = {scratch_.path() / "nowhere"}}, recorder_, recorder_, common::Clock::system());
  EXPECT_THROW(missing.start(0), host::WatchError);
  testing_host::writeFile(scratch_.path() / "file.jpg", "x");
  FolderWatch file({.folders = {scratch_.path() / "file.jpg"}}, recorder_, recorder_, common::Clock::system());
  EXPECT_THROW(file.start(0), host::WatchError);
}

TEST(RemoteFileSystem, NetworkAndSharedFileSystemsAreScannedAndLocalOnesWatched) {
  struct Case {
    unsigned long type;
    std::optional<std::string> name;
  } cases[] = {
      {0x6969, "nfs"},       {0xFF534D42, "cifs"}, {0xFE534D42, "smb2"}, {0x65735546, "fuse"}, {0x01021997, "9p"},
      {0x00C36400, "ceph"},  {0x786F4256, "vboxsf"},
      {0xEF53, std::nullopt} /* ext4 */, {0x58465342, std::nullopt} /* xfs */, {0x01021994, std::nullopt} /* tmpfs */,
      {0x9123683E, std::nullopt} /* btrfs */,
  };
  // Each case pairs a file system type number with the name remoteFileSystem must give, or nullopt
  // for a local one that is watched. Types are held unsigned and cast to the long the function
  // takes; a failure prints the type in hex.
  for (const auto& c : cases) EXPECT_EQ(host::remoteFileSystem(static_cast<long>(c.type)), c.name) << std::hex << c.type;
}

}  // namespace
