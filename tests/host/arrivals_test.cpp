// When an arriving file is taken, on real files with times the test chooses: whole (closed and
// unchanged for the settle time), once, and never a temporary name or a file that is no photo.
#include "host/watch/arrivals.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>

#include "host/run_program.h"

namespace {

namespace fs = std::filesystem;
using host::Arrivals;
using host::ArrivalRules;
using host::FileVersion;
using host::Scan;
using host::SkipReason;
using host::WatchEvent;
using host::WatchNotice;
using testing_host::ScratchDir;

// Records every notice in the order it is sent, so tests can count notices of one event and check
// their order.
class Notices final : public host::WatchNotices {
 public:
  void notice(const WatchNotice& notice) override { seen.push_back(notice); }
  // Filters `seen` by event and keeps the send order, so the tests can index skipped[0] and
  // skipped[1].
  std::vector<WatchNotice> of(WatchEvent event) const {
    std::vector<WatchNotice> found;
    for (const auto& notice : seen)
      if (notice.event == event) found.push_back(notice);
    return found;
  }
  std::vector<WatchNotice> seen;
};

// A photo, for these tests, is a file that starts with "PHOTO", and one cut short starts with "PHO".
host::PhotoVerdict startsWithPhoto(const fs::path& file) {
  // Reads at most five bytes. gcount limits the string to what was actually read, so a file
  // holding "PHO" gives "PHO" and cutShort. An empty or unopenable file gives an empty string and
  // notPhoto.
  std::ifstream in(file, std::ios::binary);
  char head[5] = {};
  in.read(head, sizeof head);
  const std::string start(head, static_cast<std::size_t>(in.gcount()));
  if (start == "PHOTO") return host::PhotoVerdict::photo;
  return start.starts_with("PHO") ? host::PhotoVerdict::cutShort : host::PhotoVerdict::notPhoto;
}

class ArrivalsTest : public ::testing::Test {
 protected:
  // scratch_ and notices_ are declared before arrivals_, so both exist before arrivals_ is built
  // with a reference to notices_. Derived fixtures pass their own rules here.
  explicit ArrivalsTest(ArrivalRules rules = {}) : arrivals_(rules, startsWithPhoto, notices_) {}

  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path path = scratch_.path() / name;
    testing_host::writeFile(path, bytes);
    return path;
  }
  // Drains the queue in the order take yields files, stopping at the first empty result.
  std::vector<fs::path> takeAll() {
    std::vector<fs::path> taken;
    while (auto file = arrivals_.take()) taken.push_back(*file);
    return taken;
  }

  ScratchDir scratch_;
  Notices notices_;
  Arrivals arrivals_;
};

// The first write announces the file once. While its writer still holds it open, no amount of time
// makes it whole, so nothing is timed and nothing is queued. After the close at 1001, with no
// earlier close or reopen to distrust, nextSettle equals the close time itself, and settle(1001)
// takes it.
TEST_F(ArrivalsTest, AFileWrittenInPiecesIsTakenOnceItsWriterClosedItWhole) {
  const fs::path file = scratch_.path() / "IMG_0001.jpg";
  std::ofstream writer(file, std::ios::binary);
  writer << "PHOTO first half" << std::flush;
  // This is the only arriving notice for this file: the later write, the close, the repeated close
  // and the rescan add none, as the check at the end shows.
  arrivals_.written(file, 0);
  EXPECT_EQ(notices_.of(WatchEvent::arriving).size(), 1u);
  // However long its writer pauses, a file still open is not whole.
  arrivals_.settle(1000);
  EXPECT_EQ(arrivals_.nextSettle(), std::nullopt);
  EXPECT_TRUE(takeAll().empty());

  writer << ", second half" << std::flush;
  arrivals_.written(file, 1000);
  writer.close();
  arrivals_.closed(file, 1001);
  EXPECT_EQ(arrivals_.nextSettle(), 1001.0) << "closed whole: no settle time to wait";
  arrivals_.settle(1001);
  EXPECT_EQ(takeAll(), std::vector<fs::path>{file});

  // The same close told twice, or a rescan of the same version, takes nothing more.
  arrivals_.closed(file, 1003);
  // The version given here is the one already taken, so the rescan finds nothing new to take.
  arrivals_.found(file, *host::fileVersion(file), 1003, Scan::again);
  arrivals_.settle(1010);
  EXPECT_TRUE(takeAll().empty());
  EXPECT_EQ(notices_.of(WatchEvent::arriving).size(), 1u);
}

// A file found by a scan has no close to vouch for it, so it must hold unchanged for the settle
// time. The tests rely on a settle time of one second under the default rules. Found at 0 and
// appended to before settle(1), it has changed, so its wait starts again: 1 + 1 = 2.
TEST_F(ArrivalsTest, AFileThatChangesWhileItSettlesWaitsAnotherSettleTime) {
  const fs::path file = write("a.jpg", "PHOTO 1");
  arrivals_.found(file, *host::fileVersion(file), 0, Scan::again);  // no close seen: it settles
  std::ofstream(file, std::ios::app) << " and more";  // another writer, closing without a word
  arrivals_.settle(1);
  EXPECT_TRUE(takeAll().empty());
  // The change is only noticed when settle(1) looks at the file, so the new deadline is counted
  // from then.
  EXPECT_EQ(arrivals_.nextSettle(), 2.0);
  arrivals_.settle(2);
  EXPECT_EQ(takeAll(), std::vector<fs::path>{file});

  // Rewritten later (the same bytes or not), it is a new version and is taken again, once it held
  // for the settle time: its writer is one that comes back.
  testing_host::writeFile(file, "PHOTO 2");
  // The file was taken before, so this writer is treated as one that comes back. Even with a close
  // reported, it waits the full settle time from 10: at 10.5 nothing is taken, at 11 it is.
  arrivals_.written(file, 10);
  arrivals_.closed(file, 10);
  arrivals_.settle(10.5);
  EXPECT_TRUE(takeAll().empty());
  arrivals_.settle(11);
  EXPECT_EQ(takeAll(), std::vector<fs::path>{file});
}

TEST_F(ArrivalsTest, TemporaryNamesAndFilesThatAreNoPhotoAreLeftAloneWithOneNoticeEach) {
  // The .part name is judged temporary as soon as it is reported. Its second close and the later
  // rescan must not add a second skipped notice.
  const fs::path part = write("IMG_0002.jpg.part", "PHOTO");
  arrivals_.written(part, 0);
  arrivals_.closed(part, 0);
  arrivals_.closed(part, 0.5);
  // No writer is reported for notes.jpg, only a close, so it is judged by its content: it does not
  // start with PHO, so it is notPhoto.
  const fs::path notes = write("notes.jpg", "not a photo at all");
  arrivals_.closed(notes, 0);
  arrivals_.settle(5);
  arrivals_.found(notes, *host::fileVersion(notes), 6, Scan::again);
  arrivals_.found(part, *host::fileVersion(part), 6, Scan::again);
  arrivals_.settle(10);
  EXPECT_TRUE(takeAll().empty());
  EXPECT_TRUE(notices_.of(WatchEvent::arriving).empty()) << "a temporary name is not announced";
  const auto skipped = notices_.of(WatchEvent::skipped);
  // Exactly two notices, one per file, in the order the files were judged. This holds even though
  // each file was reported again by close and by rescan.
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_EQ(skipped[0].path, part);
  EXPECT_EQ(skipped[0].reason, SkipReason::temporary);
  EXPECT_EQ(skipped[1].path, notes);
  EXPECT_EQ(skipped[1].reason, SkipReason::notPhoto);

  // Renamed to its real name, the download is taken, once.
  const fs::path photo = scratch_.path() / "IMG_0002.jpg";
  // The rename is reported as the old name gone and the new name moved in. The whole photo under
  // its real name is taken, and the skip of its temporary name does not carry over.
  fs::rename(part, photo);
  arrivals_.gone(part);
  arrivals_.movedIn(photo, 20);
  arrivals_.settle(21);
  EXPECT_EQ(takeAll(), std::vector<fs::path>{photo});
  // Taking the renamed file adds no further skipped notice.
  EXPECT_EQ(notices_.of(WatchEvent::skipped).size(), 2u);
}

TEST_F(ArrivalsTest, APhotoCutShortIsLeftUntilItIsWrittenToItsEnd) {
  // Its writer paused longer than the settle time, between two opens.
  const fs::path file = write("slow.jpg", "PHO");
  arrivals_.closed(file, 0);
  // Judged cut short at settle(1), it is left and reported once as cutShort, but it is still
  // followed.
  arrivals_.settle(1);
  EXPECT_TRUE(takeAll().empty());
  ASSERT_EQ(notices_.of(WatchEvent::skipped).size(), 1u);
  EXPECT_EQ(notices_.of(WatchEvent::skipped)[0].reason, SkipReason::cutShort);
  // After the rest is appended, the content starts with PHOTO. A write reported at 5 and a close
  // at 6 make the file whole, and it is taken at settle(7).
  std::ofstream(file, std::ios::app) << "TO, the rest of it";
  arrivals_.written(file, 5);
  arrivals_.closed(file, 6);
  arrivals_.settle(7);
  EXPECT_EQ(takeAll(), std::vector<fs::path>{file});
}

// How copies, tethering programs and downloads write a photo, on a clock that never reaches the
// settle time: whole as its writer leaves it, it is taken at once; cut short, never.
TEST_F(ArrivalsTest, AWholeFileIsTakenAsItsWriterLeavesItAndAHalfFileNever) {
  // Each case has a writer callback that both changes the file on disk and reports to Arrivals
  // what a watcher would see. `taken` says whether the file must come out without waiting for a
  // settle time.
  struct Case {
    const char* writer;
    const char* name;
    std::function<void(Arrivals&, const fs::path&)> write;
    bool taken;
  } cases[] = {
      {"cp", "cp.jpg",
       [](Arrivals& a, const fs::path& to) {
         std::ofstream out(to, std::ios::binary);
         out << "PHOTO" << std::flush;
         a.written(to, 0);
         out << " and the rest" << std::flush;
         a.written(to, 0);
         out.close();
         a.closed(to, 0);
       },
       true},
      {"name.tmp and a rename", "tethered.jpg",
       [](Arrivals& a, const fs::path& to) {
         const fs::path part = to.string() + ".tmp";
         testing_host::writeFile(part, "PHOTO from the camera");
         a.written(part, 0);
         a.closed(part, 0);
         fs::rename(part, to);
         a.gone(part);
         a.movedIn(to, 0);
       },
       true},
      {"rsync", "synced.jpg",
       [](Arrivals& a, const fs::path& to) {
         // The file is written under a hidden dot name with a suffix in the same folder, which
         // temporaryName treats as temporary. It is renamed with only movedIn reported, and no
         // gone for the hidden name.
         const fs::path hidden = to.parent_path() / ("." + to.filename().string() + ".Xy12Ab");
         testing_host::writeFile(hidden, "PHOTO synced");
         a.written(hidden, 0);
         a.closed(hidden, 0);
         fs::rename(hidden, to);
         a.movedIn(to, 0);
       },
       true},
      {"a copy closed half way", "half.jpg",
       [](Arrivals& a, const fs::path& to) {
         // The file is closed while it holds only PHO, so the close vouches for a cut-short photo,
         // which is never taken.
         testing_host::writeFile(to, "PHO");
         a.written(to, 0);
         a.closed(to, 0);
       },
       false},
      {"a half file moved in", "moved-half.jpg",
       [](Arrivals& a, const fs::path& to) {
         // A half file moved in under its real name is judged by content at once and left.
         const fs::path part = to.string() + ".part";
         testing_host::writeFile(part, "PHO");
         fs::rename(part, to);
         a.movedIn(to, 0);
       },
       false},
  };
  // All cases share one Arrivals but use distinct names, so earlier cases cannot make a later file
  // look taken. settle(0) and settle(0.5) both fall short of a one-second settle time, so only
  // files taken without waiting can come out.
  for (const auto& c : cases) {
    const fs::path file = scratch_.path() / c.name;
    c.write(arrivals_, file);
    arrivals_.settle(0);
    arrivals_.settle(0.5);
    const auto taken = takeAll();
    EXPECT_EQ(taken, c.taken ? std::vector<fs::path>{file} : std::vector<fs::path>{}) << c.writer;
  }
}

// The first version, closed after one write, is taken at once. Reopened and appended at 0.2, the
// file has a writer that comes back, so it waits until 0.2 + 1 = 1.2: at 1.1 nothing is taken, at
// 1.2 it is.
TEST_F(ArrivalsTest, AWriterThatWritesAgainAfterClosingWaitsForTheSettleTime) {
  const fs::path file = write("edited.jpg", "PHOTO as shot");
  arrivals_.written(file, 0);
  arrivals_.closed(file, 0);
  arrivals_.settle(0);
  EXPECT_EQ(takeAll(), std::vector<fs::path>{file});
  // It comes back to add what it adds: that version is taken only once it held.
  std::ofstream(file, std::ios::app) << ", with keywords";
  arrivals_.written(file, 0.2);
  arrivals_.closed(file, 0.2);
  arrivals_.settle(0.2);
  arrivals_.settle(1.1);
  EXPECT_TRUE(takeAll().empty());
  arrivals_.settle(1.2);
  EXPECT_EQ(takeAll(), std::vector<fs::path>{file});

  // Closed, opened and closed again before its turn came: the settle time too.
  const fs::path other = write("twice.jpg", "PHOTO");
  // This writer closes at 2, then writes again at 2.1 before settle has run. The earlier close no
  // longer vouches for the file, so it is held until 2.1 + 1 = 3.1.
  arrivals_.written(other, 2);
  arrivals_.closed(other, 2);
  arrivals_.written(other, 2.1);
  std::ofstream(other, std::ios::app) << " more";
  arrivals_.closed(other, 2.1);
  arrivals_.settle(2.1);
  EXPECT_TRUE(takeAll().empty());
  arrivals_.settle(3.1);
  EXPECT_EQ(takeAll(), std::vector<fs::path>{other});
}

// In these cases, a known suffix anywhere at the end marks a name as temporary regardless of case,
// as do a trailing ~, a leading dot, a leading ~$ or a name wrapped in #. A .part in the middle of
// the name does not.
TEST(TemporaryName, NamesWritersUseUntilAFileIsComplete) {
  struct Case {
    const char* name;
    bool temporary;
  } cases[] = {
      {"IMG_0001.jpg", false},      {"IMG_0001.JPG", false},      {"photo.part.jpg", false},
      {"IMG_0001.jpg.part", true},  {"IMG_0001.JPG.PART", true},  {"IMG_0001.jpg.partial", true},
      {"IMG_0001.jpg~", true},      {".IMG_0001.jpg", true},      {".IMG_0001.jpg.Xa3f9c", true},
      {"IMG.jpg.crdownload", true}, {"IMG.jpg.download", true},   {"IMG.tmp", true},
      {"~$report.jpg", true},       {"#IMG_0001.jpg#", true},     {"IMG.jpg.filepart", true},
  };
  for (const auto& c : cases) EXPECT_EQ(host::temporaryName(c.name), c.temporary) << c.name;
}

// remember seeds versions taken in an earlier run. `before` matches its remembered version exactly
// and is left. `edited` was remembered one byte smaller, so it counts as a new version. `fresh`
// was never remembered. The result is compared as a set because the order of takes from one scan
// is not checked.
TEST_F(ArrivalsTest, AStartingScanTakesWhatIsNewAndLeavesWhatWasTakenBefore) {
  const fs::path before = write("before.jpg", "PHOTO taken by an earlier run");
  const fs::path edited = write("edited.jpg", "PHOTO edited since");
  const fs::path fresh = write("fresh.jpg", "PHOTO never seen");
  arrivals_.remember(before, *host::fileVersion(before));
  FileVersion old = *host::fileVersion(edited);
  // A difference in size alone is enough to make the version differ.
  old.size -= 1;
  arrivals_.remember(edited, old);
  for (const auto& file : {before, edited, fresh}) arrivals_.found(file, *host::fileVersion(file), 0, Scan::start);
  arrivals_.settle(1);
  const auto taken = takeAll();
  EXPECT_EQ(std::set<fs::path>(taken.begin(), taken.end()), (std::set<fs::path>{edited, fresh}));
}

class NewOnlyArrivalsTest : public ArrivalsTest {
 protected:
  NewOnlyArrivalsTest() : ArrivalsTest(rules()) {}
  // Every other rule keeps its default; only the cut-off for old files is set.
  static ArrivalRules rules() {
    ArrivalRules rules;
    rules.leaveOlderThanNs = kSince;
    return rules;
  }
  static constexpr std::int64_t kSince = 1'700'000'000'000'000'000;  // November 2023
};

TEST_F(NewOnlyArrivalsTest, FilesThereBeforeTheWatchBeganAreLeftAsTheyAreAndLaterOnesTaken) {
  const fs::path old = write("old.jpg", "PHOTO");
  // The file's modification time is set far enough back to fall before kSince. `later` keeps the
  // time it was just written with.
  fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 10));
  const fs::path later = write("later.jpg", "PHOTO");
  arrivals_.found(old, *host::fileVersion(old), 0, Scan::start);
  arrivals_.found(later, *host::fileVersion(later), 0, Scan::start);
  // A rescan after an overflow finds the old one again: still left alone, and silently.
  arrivals_.found(old, *host::fileVersion(old), 5, Scan::again);
  arrivals_.settle(10);
  EXPECT_EQ(takeAll(), std::vector<fs::path>{later});
  // Old files are left without a skipped notice, both on the starting scan and on the rescan.
  EXPECT_TRUE(notices_.of(WatchEvent::skipped).empty());
}

class BoundedArrivalsTest : public ArrivalsTest {
 protected:
  // Limit of four files for followed and queued together, with a settle time of one second.
  BoundedArrivalsTest() : ArrivalsTest(ArrivalRules{.settle = 1, .trackLimit = 4, .leaveOlderThanNs = {}}) {}
};

// Seven files are closed at 0, but only the first four are followed. At settle(1) those four move
// to the queue, and the queue keeps filling the limit, so the close of files[6] at 2 is dropped. A
// rescan is asked for only once two of the four places are free, and only once. The rescan then
// follows files[4] and files[5]. files[6] is left out again, so the next wantsRescan is true.
TEST_F(BoundedArrivalsTest, PastItsLimitItFollowsNoMoreAndAsksForARescanOnceThereIsRoom) {
  std::vector<fs::path> files;
  for (int i = 0; i < 7; ++i) {
    files.push_back(write("p" + std::to_string(i) + ".jpg", "PHOTO"));
    arrivals_.closed(files.back(), 0);
  }
  EXPECT_EQ(arrivals_.following(), 4u);
  EXPECT_FALSE(arrivals_.wantsRescan()) << "no room yet";
  arrivals_.settle(1);
  // ready counts files queued for take.
  EXPECT_EQ(arrivals_.ready(), 4u);
  arrivals_.closed(files[6], 2);
  EXPECT_EQ(arrivals_.following(), 0u) << "the queue counts toward the limit too";
  EXPECT_FALSE(arrivals_.wantsRescan());
  // Each take frees one place in the limit. The final set shows these two takes were files[0] and
  // files[1].
  ASSERT_TRUE(arrivals_.take());
  EXPECT_FALSE(arrivals_.wantsRescan()) << "not before half the room is free";
  ASSERT_TRUE(arrivals_.take());
  EXPECT_TRUE(arrivals_.wantsRescan());
  EXPECT_FALSE(arrivals_.wantsRescan()) << "asked once";
  // The rescan finds every file; only those neither taken nor queued are followed.
  for (const auto& file : files) arrivals_.found(file, *host::fileVersion(file), 3, Scan::again);
  EXPECT_EQ(arrivals_.following(), 2u) << "room for two";
  arrivals_.settle(4);
  std::vector<fs::path> rest = takeAll();
  // The two still queued from before, plus the two the rescan followed.
  EXPECT_EQ(std::set<fs::path>(rest.begin(), rest.end()), (std::set<fs::path>{files[2], files[3], files[4], files[5]}));
  EXPECT_TRUE(arrivals_.wantsRescan()) << "the last one was left out again";
}

TEST_F(ArrivalsTest, AFolderGoneTakesWhatWasInItButNotItsNeighbours) {
  // `day-2` is a sibling whose name starts with "day", to show that gone matches whole folder
  // components and not a text prefix.
  fs::create_directories(scratch_.path() / "day" / "raw");
  fs::create_directories(scratch_.path() / "day-2");
  const fs::path inside = write("day/raw/a.jpg", "PHOTO");
  const fs::path beside = write("day-2/b.jpg", "PHOTO");
  const fs::path waiting = write("day/c.jpg", "PHOTO");
  arrivals_.closed(inside, 0);
  arrivals_.closed(beside, 0);
  arrivals_.settle(1);
  // `inside` is already queued and `waiting` is still settling. gone on the folder must drop both,
  // from the queue and from the followed files alike.
  arrivals_.closed(waiting, 1);
  arrivals_.gone(scratch_.path() / "day");
  arrivals_.settle(5);
  EXPECT_EQ(takeAll(), std::vector<fs::path>{beside});
}

// A write reported for a queued file takes it out of the queue at once (ready drops to 0). It
// comes back only after it is whole again: closed at 3 and checked at 4.
TEST_F(ArrivalsTest, AFileRewrittenWhileItWaitsForItsTurnWaitsUntilItIsWholeAgain) {
  const fs::path file = write("a.jpg", "PHOTO");
  arrivals_.closed(file, 0);
  arrivals_.settle(1);
  ASSERT_EQ(arrivals_.ready(), 1u);
  arrivals_.written(file, 2);
  EXPECT_EQ(arrivals_.ready(), 0u);
  testing_host::writeFile(file, "PHOTO, rewritten");
  arrivals_.closed(file, 3);
  arrivals_.settle(4);
  EXPECT_EQ(takeAll(), std::vector<fs::path>{file});
}

}  // namespace
