// What a resumed batch publishes again, and what a run records of each photo, on real files.
#include "host/publishing/resumable_batch.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <limits>

#include "host/run_program.h"
#include "support/fake_clock.h"

namespace {

namespace fs = std::filesystem;
using host::BatchSettings;
using host::FileStamp;
using host::JournalPhoto;
using host::JournalState;
using host::PhotoStage;
using host::ResumableBatch;
using host::ResumeStep;
using testing_host::ScratchDir;

TEST(ResumeStep, WhatAResumeDoesWithEachPhoto) {
  // The stamp the journal holds for every case. sameTime equals it in both numbers, and touched
  // differs in the second. Neither carries a digest, because the file's current digest comes only
  // from the hashing callback.
  const FileStamp known{10, 100, "aaaa"};
  const FileStamp sameTime{10, 100, ""};
  const FileStamp touched{10, 200, ""};
  using host::FailedPhotos;
  struct Case {
    const char* name;
    JournalState state;
    bool retryable;
    bool lasting;
    std::optional<FileStamp> now;
    std::optional<std::string> digestNow;  // what hashing the file would give
    ResumeStep expected;
    bool hashes;
    // Unless a case says otherwise, failed photos are kept rather than asked for again.
    FailedPhotos failed = FailedPhotos::keep;
    std::string knownDigest = "aaaa";  // empty: stamped by size and time alone, as a file sent as it is
  };
  const auto published = JournalState::published, failed = JournalState::failed;
  // Worked row: "published, touched, same bytes" has a stamp that no longer matches, so the
  // callback is called and returns "aaaa". That equals the known digest, so the step is keep and
  // hashes is true. With knownDigest empty there is nothing to compare, so the same touch gives
  // republish with no hashing.
  const std::vector<Case> cases = {
      {"published, untouched", published, false, false, sameTime, "aaaa", ResumeStep::keep, false},
      {"published, touched, same bytes", published, false, false, touched, "aaaa", ResumeStep::keep, true},
      {"published, edited since", published, false, false, touched, "bbbb", ResumeStep::republish, true},
      {"published, file gone", published, false, false, std::nullopt, std::nullopt, ResumeStep::keep, false},
      {"published, failed photos asked for", published, false, false, sameTime, "aaaa", ResumeStep::keep, false,
       FailedPhotos::resend},
      {"never sent", JournalState::pending, false, false, sameTime, "aaaa", ResumeStep::publish, false},
      {"in doubt", JournalState::uploading, false, false, sameTime, "aaaa", ResumeStep::publish, false},
      {"in doubt, file gone", JournalState::uploading, false, false, std::nullopt, std::nullopt, ResumeStep::vanished,
       false},
      {"worth publishing again", failed, true, false, sameTime, "aaaa", ResumeStep::publish, false},
      {"refused, the user can mend it", failed, false, false, sameTime, "aaaa", ResumeStep::publish, false},
      {"refused for what the file is, unchanged", failed, false, true, sameTime, "aaaa", ResumeStep::keep, false},
      {"refused for what the file is, edited since", failed, false, true, touched, "cccc", ResumeStep::republish, true},
      {"refused for what the file is, failed photos asked for", failed, false, true, sameTime, "aaaa",
       ResumeStep::publish, false, FailedPhotos::resend},
      {"refused, failed photos asked for, file gone", failed, false, true, std::nullopt, std::nullopt,
       ResumeStep::vanished, false, FailedPhotos::resend},
      {"vanished, back again", JournalState::vanished, false, false, sameTime, "aaaa", ResumeStep::publish, false},
      {"vanished, still gone", JournalState::vanished, false, false, std::nullopt, std::nullopt, ResumeStep::vanished,
       false},
      {"sent as it is, untouched", published, false, false, sameTime, "aaaa", ResumeStep::keep, false,
       FailedPhotos::keep, ""},
      {"sent as it is, touched", published, false, false, touched, "aaaa", ResumeStep::republish, false,
       FailedPhotos::keep, ""},
      {"sent as it is, refused for what the file is, touched", failed, false, true, touched, "aaaa",
       ResumeStep::republish, false, FailedPhotos::keep, ""},
  };
  for (const Case& c : cases) {
    JournalPhoto photo;
    photo.state = c.state;
    photo.retryable = c.retryable;
    photo.lasting = c.lasting;
    photo.stamp = known;
    // Each case overwrites the digest, so an empty knownDigest leaves a stamp of size and time
    // alone.
    photo.stamp->digest = c.knownDigest;
    // Records whether resumeStep asked for a hash. The hashes column checks that hashing happens
    // only when the size and time no longer match and there is a digest to compare.
    bool hashed = false;
    const auto step = host::resumeStep(
        photo, c.now,
        [&] {
          hashed = true;
          return c.digestNow;
        },
        c.failed);
    EXPECT_EQ(step, c.expected) << c.name;
    EXPECT_EQ(hashed, c.hashes) << c.name;
  }
}

// Five small files, p0.jpg to p4.jpg, whose contents all differ, plus settings naming one
// portfolio. A resume must give those settings back.
class ResumableBatchTest : public ::testing::Test {
 protected:
  ResumableBatchTest() {
    for (int i = 0; i < 5; ++i) {
      inputs_.push_back(scratch_.path() / ("p" + std::to_string(i) + ".jpg"));
      testing_host::writeFile(inputs_.back(), "photo " + std::to_string(i));
    }
    settings_.actionSettings = {{"portfolio-id", "pf_1"}};
    settings_.portfolioID = "pf_1";
  }
  // Journals live in their own subfolder of the scratch folder, so list and resume see only what
  // each test starts.
  fs::path folder() const { return scratch_.path() / "batches"; }

  // What the publishing core tells its hooks about photo `index` at attempt `attempt`.
  static host::PhotoState photo(std::size_t index, int attempt, PhotoStage stage = PhotoStage::publishing) {
    host::PhotoState state;
    state.index = index;
    state.attempt = attempt;
    state.stage = stage;
    return state;
  }
  // One attempt at a photo, as the core makes it.
  void attempt(ResumableBatch& batch, std::size_t index, int number, PhotoStage outcome, bool retryable = false) {
    batch.beforeRender(photo(index, number, PhotoStage::rendering));
    batch.beforeUpload(photo(index, number), inputs_[index].string());
    host::PhotoState done = photo(index, number, outcome);
    done.url = "u" + std::to_string(index);
    // A retryable failure looks like a server error. Any other failure looks like a refusal for
    // what the file is.
    done.message = outcome == PhotoStage::failed ? (retryable ? "HTTP 503" : "Empty file. [EMPTY_FILE]") : "";
    done.retryable = retryable;
    // In this helper every failure that is not retryable is lasting, so a refusal keeps the photo
    // unless the file changes.
    done.lasting = outcome == PhotoStage::failed && !retryable;
    EXPECT_FALSE(batch.afterOutcome(done)) << "the journal never asks for an attempt at once";
  }

  ScratchDir scratch_;
  std::vector<fs::path> inputs_;
  BatchSettings settings_;
  // The real clock serves most tests. The journal-problem test uses a fake one so it can step past
  // the write window.
  common::Clock& clock_ = common::Clock::system();
};

TEST_F(ResumableBatchTest, AResumeSendsWhatIsLeftAndWhatChangedAndReportsWhatVanished) {
  std::string id;
  {
    auto batch = ResumableBatch::start(folder(), settings_, inputs_, clock_);
    id = batch->id();
    for (std::size_t i : {0, 1, 2}) attempt(*batch, i, 1, PhotoStage::published);
    batch->beforeRender(photo(3, 1, PhotoStage::rendering));
    batch->beforeUpload(photo(3, 1), inputs_[3].string());  // killed here: in doubt
    // Photo 3 is in doubt and photo 4 was never tried. Even so, the resume with no id below still
    // finds this batch, so finishing with photos left open keeps it resumable.
    batch->finish();
  }
  // Photo 1 gets new bytes and so must go again. Photo 4 is removed and so must be reported as
  // vanished.
  testing_host::writeFile(inputs_[1], "photo 1, edited");
  fs::remove(inputs_[4]);

  // With no id, the newest unfinished batch in the folder is the one resumed.
  auto batch = ResumableBatch::resume(folder(), std::nullopt, clock_);
  EXPECT_EQ(batch->id(), id);
  EXPECT_EQ(batch->settings().portfolioID, "pf_1");
  const auto& photos = batch->photos();
  EXPECT_EQ(photos[0].step, ResumeStep::keep);
  EXPECT_EQ(photos[1].step, ResumeStep::republish);
  EXPECT_EQ(photos[2].step, ResumeStep::keep);
  EXPECT_EQ(photos[3].step, ResumeStep::publish);
  // The step is publish, but the journal still shows the state the killed run left.
  EXPECT_EQ(photos[3].state, JournalState::uploading);
  EXPECT_EQ(photos[4].step, ResumeStep::vanished);

  // For a kept photo, alreadyDone gives back its earlier outcome, including the url the helper
  // set, so the core can skip it.
  const auto earlier = batch->alreadyDone(photo(0, 0, PhotoStage::waiting));
  ASSERT_TRUE(earlier);
  EXPECT_EQ(earlier->stage, PhotoStage::published);
  EXPECT_EQ(earlier->url, "u0");
  EXPECT_FALSE(batch->alreadyDone(photo(1, 0, PhotoStage::waiting)));
  EXPECT_FALSE(batch->alreadyDone(photo(3, 0, PhotoStage::waiting)));
  EXPECT_FALSE(batch->alreadyDone(photo(4, 0, PhotoStage::waiting)))
      << "found missing by this run: tried now, and failed now if it is still not there";
  // A vanished photo stays in the file list under its original path.
  EXPECT_EQ(batch->files()[4], inputs_[4].string());
}

TEST(WhereItIs, LinksAmongTheFoldersAreResolvedBeforeAnythingIsShortened) {
  ScratchDir scratch;
  // The root is resolved first, in case the temp folder itself sits behind a link. That way the
  // expected paths can be compared exactly.
  const fs::path root = fs::weakly_canonical(scratch.path());
  fs::create_directories(root / "2024" / "trip");
  // The link is relative, so it is resolved against root, making current point at root/2024/trip.
  fs::create_directory_symlink("2024/trip", root / "current");
  testing_host::writeFile(root / "2024" / "trip" / "p.jpg", "x");
  fs::create_symlink("2024/trip/p.jpg", root / "chosen.jpg");
  const struct Case {
    fs::path named;
    fs::path expected;
  } cases[] = {
      {root / "current" / ".." / "p.ppm", root / "2024" / "p.ppm"},  // not root / "p.ppm"
      {root / "current" / "p.jpg", root / "2024" / "trip" / "p.jpg"},
      {root / "2024" / "." / "trip" / ".." / "trip" / "p.jpg", root / "2024" / "trip" / "p.jpg"},
      {root / "chosen.jpg", root / "chosen.jpg"},  // the link the user chose is kept as the name
      {root / "current" / "..", root / "2024"},
      {root / "missing" / ".." / "p.jpg", root / "p.jpg"},
  };
  // In the first case, current resolves to 2024/trip before ".." is applied, giving 2024.
  // Shortening the text alone would give root. The last part, chosen.jpg, is kept as named even
  // though it is a link. A folder that does not exist has nothing to resolve, so its ".." is
  // simply removed.
  for (const auto& c : cases) EXPECT_EQ(host::whereItIs(c.named), c.expected) << c.named;
}

TEST_F(ResumableBatchTest, AFailureWorthRetryingKeepsTheBatchOpenAndARefusalIsKept) {
  std::string id;
  {
    auto batch = ResumableBatch::start(folder(), settings_, inputs_, clock_);
    id = batch->id();
    // Two retryable failures for photo 0 leave it worth another try.
    attempt(*batch, 0, 1, PhotoStage::failed, true);
    attempt(*batch, 0, 2, PhotoStage::failed, true);
    // Photo 1 is refused for good, with the empty-file message.
    attempt(*batch, 1, 1, PhotoStage::failed, false);
    for (std::size_t i : {2, 3}) attempt(*batch, i, 1, PhotoStage::published);
    fs::remove(inputs_[4]);
    // A failure for a file that is gone is counted as vanished in the list below, not as a
    // refusal.
    host::PhotoState missing = photo(4, 1, PhotoStage::failed);
    missing.message = "No such file.";
    batch->afterOutcome(missing);
    batch->finish();
    EXPECT_FALSE(batch->journalProblem());
  }
  const auto listed = host::BatchJournal::list(folder());
  ASSERT_EQ(listed.size(), 1u);
  // One retryable failure is enough to keep the whole batch unfinished after finish.
  EXPECT_FALSE(listed[0].finished) << "photo 0 is worth publishing again";
  EXPECT_EQ(listed[0].counts.vanished, 1);

  auto batch = ResumableBatch::resume(folder(), id, clock_);
  EXPECT_EQ(batch->photos()[0].step, ResumeStep::publish);
  // The refused photo is unchanged, so it is kept. alreadyDone returns the refusal's message in
  // place of a new attempt.
  EXPECT_EQ(batch->photos()[1].step, ResumeStep::keep);
  EXPECT_EQ(batch->alreadyDone(photo(1, 0))->message, "Empty file. [EMPTY_FILE]");
}

// A change the journal's writer could not write (a trigger stands for a full disk) is the run's
// journal problem as soon as it is found, before another change asks: a watch starts a journal of
// its own for the next photo, and the end of the run marks this one as not to be resumed.
TEST_F(ResumableBatchTest, AJournalThatCouldNotWriteIsTheRunsProblemAtOnceAndIsAbandonedAtItsEnd) {
  // Journal writes wait out a window measured on this clock, so the test decides when they happen.
  testing_support::FakeClock clock;
  auto batch = ResumableBatch::start(folder(), settings_, inputs_, clock);
  {
    sqlite3* db = nullptr;
    // Opens the batch's journal file, named by its id, behind the writer's back.
    sqlite3_open_v2((folder() / (batch->id() + ".sqlite3")).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    // Any update that sets a photo's state to published now aborts with SQLite's full-disk
    // message. Other changes still go through.
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TRIGGER full BEFORE UPDATE OF state ON photo WHEN NEW.state = 'published' "
                           "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  attempt(*batch, 0, 1, PhotoStage::published);
  // The change is held for the write window and has not reached the database yet.
  EXPECT_FALSE(batch->journalProblem()) << "not written yet";
  // Waits for the writer to sleep on its window, steps past it, then waits for a sleeper with no
  // deadline. By then the failed write has been tried before journalProblem is read.
  clock.awaitSleepers(1);
  clock.step(host::BatchJournal::kWriteWindowSeconds);
  clock.awaitSleeperUntil(std::numeric_limits<double>::infinity());
  const auto problem = batch->journalProblem();
  ASSERT_TRUE(problem);
  EXPECT_NE(problem->find("database or disk is full"), std::string::npos) << *problem;

  attempt(*batch, 1, 1, PhotoStage::published);  // the photos go on without it
  batch->finish();
  const auto listed = host::BatchJournal::list(folder());
  ASSERT_EQ(listed.size(), 1u);
  // The batch is abandoned with the write error as its reason. No published state reached the
  // file, so its count stays at zero.
  EXPECT_EQ(listed[0].condition, host::BatchSummary::Condition::abandoned);
  EXPECT_EQ(listed[0].why, *problem);
  EXPECT_EQ(listed[0].counts.published, 0);
}

// Three attempts at one photo, the first two retryable failures and the last a success.
TEST_F(ResumableBatchTest, JournalCountsAttemptsAndRetries) {
  std::string id;
  {
    auto batch = ResumableBatch::start(folder(), settings_, {inputs_[0]}, clock_);
    id = batch->id();
    attempt(*batch, 0, 1, PhotoStage::failed, true);
    attempt(*batch, 0, 2, PhotoStage::failed, true);
    attempt(*batch, 0, 3, PhotoStage::published);
  }
  // Reads the journal directly, with no publishing hooks around it.
  auto journal = host::BatchJournal::resume(folder(), id, clock_);
  const auto photos = journal->photos();
  EXPECT_EQ(photos[0].attempts, 3);
  // Every attempt is counted, and a retry is any attempt after the first, so three attempts give
  // two retries.
  EXPECT_EQ(photos[0].retries, 2);
  EXPECT_EQ(photos[0].state, JournalState::published);
}

TEST_F(ResumableBatchTest, AFileSentAsItIsIsStampedBySizeAndTimeAndARenderedOneByItsBytesToo) {
  for (const bool asIs : {true, false}) {
    SCOPED_TRACE(asIs ? "as it is" : "rendered");
    settings_.asIs = asIs;
    // Each pass starts with no journals, so the two modes do not see each other's batches.
    fs::remove_all(folder());
    std::string id;
    {
      auto batch = ResumableBatch::start(folder(), settings_, {inputs_[0], inputs_[1]}, clock_);
      id = batch->id();
      attempt(*batch, 0, 1, PhotoStage::published);
      attempt(*batch, 1, 1, PhotoStage::published);
      batch->finish();
    }
    const auto photos = host::BatchJournal::read(folder(), id);
    ASSERT_TRUE(photos[0].stamp);
    EXPECT_EQ(photos[0].stamp->size, static_cast<std::int64_t>(fs::file_size(inputs_[0])));
    // Sent as it is, the plug-in reads the file for the key and the body, and nothing else does.
    EXPECT_EQ(photos[0].stamp->digest.empty(), asIs);
    EXPECT_TRUE(photos[0].uploadDigest.empty()) << "the key is the plug-in's, from the bytes it sends";

    // Both rewritten with the same bytes, one later than the other: only what hashing can tell
    // to be the same is left alone; the other goes again, under the same key.
    const auto later = fs::last_write_time(inputs_[0]) + std::chrono::seconds(5);
    // Writing back the same bytes at a new time changes the time alone. Only hashing can show that
    // the file is the same.
    for (const auto& input : {inputs_[0], inputs_[1]}) {
      testing_host::writeFile(input, testing_host::readFile(input));
      fs::last_write_time(input, later);
    }
    testing_host::writeFile(inputs_[1], "photo 1, edited");
    fs::last_write_time(inputs_[1], later);
    auto resumed = ResumableBatch::resume(folder(), id, clock_);
    // Sent as it is, the stamp has no digest, so the new time alone means republish. Rendered, the
    // digest matches, so the photo is kept.
    EXPECT_EQ(resumed->photos()[0].step, asIs ? ResumeStep::republish : ResumeStep::keep);
    EXPECT_EQ(resumed->photos()[1].step, ResumeStep::republish);
    // Puts photo 1's bytes back so the next pass starts from the same content.
    testing_host::writeFile(inputs_[1], "photo 1");
  }
}

TEST_F(ResumableBatchTest, PhotosAddedWhileItRunsAreJournalledAndResumedLikeTheOthers) {
  std::string id;
  {
    // A batch can start empty and take its photos as they come.
    auto batch = ResumableBatch::start(folder(), settings_, {}, clock_);
    id = batch->id();
    // add returns the new photo's index, in the order photos are added.
    EXPECT_EQ(batch->add(inputs_[0]), 0u);
    attempt(*batch, 0, 1, PhotoStage::published);
    batch->finish();
    // Once every photo is published, finish leaves nothing for a resume to pick.
    EXPECT_EQ(host::BatchJournal::newestToResume(folder()), std::nullopt);
    // Adding after finish reopens the batch, and the resume below finds it again.
    EXPECT_EQ(batch->add(inputs_[1]), 1u);
    EXPECT_EQ(batch->add(inputs_[2]), 2u);
    batch->beforeRender(photo(1, 1, PhotoStage::rendering));
    batch->beforeUpload(photo(1, 1), inputs_[1].string());  // killed here: in doubt
    EXPECT_FALSE(batch->journalProblem());
    // The file list keeps every photo added, in order, including the one already done.
    EXPECT_EQ(batch->files(), (std::vector<std::string>{inputs_[0], inputs_[1], inputs_[2]}));
  }
  auto batch = ResumableBatch::resume(folder(), std::nullopt, clock_);
  EXPECT_EQ(batch->id(), id) << "the photos added reopened it";
  ASSERT_EQ(batch->photos().size(), 3u);
  EXPECT_EQ(batch->photos()[0].step, ResumeStep::keep);
  EXPECT_EQ(batch->photos()[1].state, JournalState::uploading);
  EXPECT_EQ(batch->photos()[1].step, ResumeStep::publish);
  EXPECT_EQ(batch->photos()[2].step, ResumeStep::publish);
  EXPECT_EQ(batch->photos()[2].input, inputs_[2]);
}

TEST_F(ResumableBatchTest, NothingToResumeIsSaidPlainly) {
  // With no journal at all, resuming throws and does not return an empty batch.
  EXPECT_THROW(ResumableBatch::resume(folder(), std::nullopt, clock_), host::JournalError);
  {
    auto batch = ResumableBatch::start(folder(), settings_, {inputs_[0]}, clock_);
    attempt(*batch, 0, 1, PhotoStage::published);
    batch->finish();
  }
  try {
    ResumableBatch::resume(folder(), std::nullopt, clock_);
    FAIL() << "a finished batch is not resumed by default";
  } catch (const host::JournalError& e) {
    // The error says plainly that nothing unfinished is left.
    EXPECT_NE(std::string(e.what()).find("no unfinished batch"), std::string::npos) << e.what();
  }
}

}  // namespace
