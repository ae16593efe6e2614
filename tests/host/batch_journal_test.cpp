// The batch journal on real files: what it keeps, who may hold it, and what a killed process leaves.
#include "host/journal/batch_journal.h"

#include <linux/fs.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <functional>
#include <limits>
#include <thread>

#include "common/file_descriptor.h"
#include "common/scope_guard.h"
#include "host/core/hex.h"
#include "host/run_program.h"
#include "support/fake_clock.h"

namespace {

namespace fs = std::filesystem;
using host::BatchJournal;
using host::BatchSettings;
using host::JournalError;
using host::JournalState;
using testing_host::ScratchDir;

// Each test gets its own scratch folder, and the journals live in a batches folder under
// scratch/state, as the program's state folder would hold them.
class BatchJournalTest : public ::testing::Test {
 protected:
  fs::path folder() const { return scratch_.path() / "state" / "plinthmark" / "batches"; }

  // Builds paths only, and never creates the files. The journal stores inputs as paths, and the
  // tests compare them as such.
  std::vector<fs::path> inputs(int count) {
    std::vector<fs::path> paths;
    for (int i = 0; i < count; ++i) paths.push_back(scratch_.path() / ("photo " + std::to_string(i) + ".tif"));
    return paths;
  }

  // The portfolio id goes both into the action settings and into portfolioID. `now` is the
  // creation time, and a test may pass its own clock, which is used instead of the system clock.
  std::unique_ptr<BatchJournal> create(int count, double now = 1'700'000'000, common::Clock* clock = nullptr) {
    BatchSettings settings;
    settings.actionSettings = {{"portfolio-id", "pf_9f3c2a71d4e8"}};
    settings.portfolioID = "pf_9f3c2a71d4e8";
    return BatchJournal::create(folder(), settings, inputs(count), now, clock ? *clock : clock_);
  }

  // A child process runs `body`; its exit status (0 when it did what it meant to).
  static int inChild(const std::function<int()>& body) {
    // The child ends with _exit, so it skips the parent's gtest teardown and static destructors.
    // An exception maps to 3, and a child killed by a signal is reported as -1.
    const pid_t pid = ::fork();
    if (pid == 0) {
      int status = 1;
      try {
        status = body();
      } catch (...) {
        status = 3;
      }
      ::_exit(status);
    }
    const int status = testing_host::waitForExit(pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Runs SQLite's integrity check on a fresh connection and joins the first column of every row. A
  // sound file gives exactly "ok".
  static std::string integrity(const fs::path& file) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    std::string result;
    sqlite3_exec(
        db, "PRAGMA integrity_check",
        [](void* out, int, char** values, char**) {
          *static_cast<std::string*>(out) += values[0] ? values[0] : "";
          return 0;
        },
        &result, nullptr);
    sqlite3_close(db);
    return result;
  }

  ScratchDir scratch_;
  common::Clock& clock_ = common::Clock::system();
};

// The journal file must be readable by its owner alone (0600), and so must its folder and the
// folder above it (0700). No half-made file may be left beside it.
TEST_F(BatchJournalTest, ANewBatchIsAPrivateFileWithEveryInputPendingInOrder) {
  const auto journal = create(3);
  const fs::path file = folder() / (journal->id() + ".sqlite3");
  ASSERT_TRUE(fs::exists(file));
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(folder().parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  for (const auto& entry : fs::directory_iterator(folder())) {
    EXPECT_EQ(entry.path().string().find(".part"), std::string::npos) << "half-made file left: " << entry.path();
    EXPECT_EQ(entry.path().string().find("-journal"), std::string::npos) << "made in one step: " << entry.path();
  }
  // In write-ahead logging from its first byte (the header's read and write versions are 2), so
  // that it never goes through a rollback journal and its flushes.
  const std::string header = testing_host::readFile(file).substr(0, 20);
  // SQLite's magic string includes its terminating NUL, hence the explicit length of 16.
  EXPECT_EQ(header.substr(0, 16), std::string("SQLite format 3\0", 16));
  EXPECT_EQ(header[18], 2);
  EXPECT_EQ(header[19], 2);
  EXPECT_EQ(integrity(file), "ok");
  // A freshly made id must pass validID, which the resume and read paths check.
  EXPECT_TRUE(BatchJournal::validID(journal->id())) << journal->id();

  const auto photos = journal->photos();
  ASSERT_EQ(photos.size(), 3u);
  for (std::size_t i = 0; i < photos.size(); ++i) {
    // Positions count from 0 in the order the inputs were given.
    EXPECT_EQ(photos[i].position, static_cast<std::int64_t>(i));
    EXPECT_EQ(photos[i].input, inputs(3)[i]);
    EXPECT_EQ(photos[i].state, JournalState::pending);
    // A photo has no stamp until one is recorded.
    EXPECT_FALSE(photos[i].stamp);
  }
  EXPECT_EQ(journal->settings().actionSettings["portfolio-id"], "pf_9f3c2a71d4e8");
}

TEST_F(BatchJournalTest, EveryChangeIsThereWhenTheBatchIsTakenUpAgain) {
  std::string id;
  {
    // The journal is let go at the end of the block, which writes its queued changes, so resume
    // reads them back from the file.
    const auto journal = create(6);
    id = journal->id();
    journal->recordStamp(0, {1234, 5678, "ab"});
    journal->markUploading(0, BatchJournal::Retry::no, 1);
    journal->markPublished(0, "http://127.0.0.1/dashboard/portfolio/pf", "", 2);
    journal->markUploading(1, BatchJournal::Retry::no, 3);
    // A second upload with Retry::yes counts as a retry: photo 1 ends with 2 attempts and 1 retry.
    journal->markUploading(1, BatchJournal::Retry::yes, 3);
    // The failure fields are message, retryable, and lasting. A retryable failure is not lasting.
    journal->markFailed(1, {"HTTP 503", true, false}, 4);
    journal->markUploading(2, BatchJournal::Retry::no, 5);
    journal->markFailed(2, {"Empty file. [EMPTY_FILE]", false, true}, 6);
    journal->markVanished(3, 7);
    journal->markUploading(4, BatchJournal::Retry::no, 8);  // then the process died
  }
  const auto journal = BatchJournal::resume(folder(), id, clock_);
  const auto photos = journal->photos();
  ASSERT_EQ(photos.size(), 6u);
  EXPECT_EQ(photos[0].state, JournalState::published);
  EXPECT_EQ(photos[0].url, "http://127.0.0.1/dashboard/portfolio/pf");
  ASSERT_TRUE(photos[0].stamp);
  EXPECT_EQ(photos[0].stamp->size, 1234);
  EXPECT_EQ(photos[0].stamp->modifiedNs, 5678);
  EXPECT_EQ(photos[0].stamp->digest, "ab");
  EXPECT_EQ(photos[0].attempts, 1);
  EXPECT_EQ(photos[1].state, JournalState::failed);
  EXPECT_TRUE(photos[1].retryable);
  EXPECT_EQ(photos[1].message, "HTTP 503");
  EXPECT_EQ(photos[1].attempts, 2);
  EXPECT_EQ(photos[1].retries, 1);
  EXPECT_EQ(photos[2].state, JournalState::failed);
  EXPECT_FALSE(photos[2].retryable);
  EXPECT_TRUE(photos[2].lasting);
  EXPECT_FALSE(photos[1].lasting);
  EXPECT_EQ(photos[3].state, JournalState::vanished);
  EXPECT_EQ(photos[4].state, JournalState::uploading);
  EXPECT_EQ(photos[5].state, JournalState::pending);

  const auto counts = journal->counts();
  EXPECT_EQ(counts.total, 6);
  EXPECT_EQ(counts.published, 1);
  // Pending counts photo 1 (retryable failure), photo 4 (left uploading when the process died),
  // and photo 5 (never sent): 3 in all.
  EXPECT_EQ(counts.pending, 3) << "the retryable failure, the one in doubt and the one never sent";
  EXPECT_EQ(counts.failed, 1);
  EXPECT_EQ(counts.vanished, 1);

  // Back to pending with a new stamp, the published URL is cleared.
  journal->markPending(0, {99, 100, "new"}, 9);
  EXPECT_EQ(journal->photos()[0].state, JournalState::pending);
  EXPECT_EQ(journal->photos()[0].url, "");
}

// A retryable failure keeps the batch open, so finishIfDone leaves it resumable. Once that failure
// becomes lasting, the batch finishes with the time passed in (5.0). reopen makes it resumable
// again.
TEST_F(BatchJournalTest, ABatchIsFinishedOnlyWhenNothingIsLeftToSendAndCanBeOpenedAgain) {
  const auto journal = create(2);
  journal->markPublished(0, "u", "", 1);
  journal->markFailed(1, {"HTTP 503", true, false}, 2);
  journal->finishIfDone(3);
  EXPECT_EQ(BatchJournal::newestToResume(folder()), journal->id());
  journal->markFailed(1, {"Not a JPEG file.", false, true}, 4);
  journal->finishIfDone(5);
  EXPECT_EQ(BatchJournal::newestToResume(folder()), std::nullopt);
  ASSERT_EQ(BatchJournal::list(folder()).size(), 1u);
  EXPECT_EQ(BatchJournal::list(folder())[0].finished, 5.0);
  journal->reopen();
  EXPECT_EQ(BatchJournal::newestToResume(folder()), journal->id());
}

// An empty batch finishes at once. Each add returns the next position (0, then 1) and makes the
// batch unfinished again.
TEST_F(BatchJournalTest, PhotosAddedLaterFollowInOrderAndReopenAFinishedBatch) {
  const auto journal = create(0);
  journal->finishIfDone(1);
  ASSERT_EQ(BatchJournal::newestToResume(folder()), std::nullopt) << "nothing in it, nothing left";
  EXPECT_EQ(journal->add(scratch_.path() / "a.jpg", 2), 0);
  EXPECT_EQ(BatchJournal::newestToResume(folder()), journal->id()) << "a photo came: something is left";
  journal->markPublished(0, "u", "", 3);
  EXPECT_EQ(journal->add(scratch_.path() / "b.jpg", 4), 1);
  const auto photos = journal->photos();
  ASSERT_EQ(photos.size(), 2u);
  EXPECT_EQ(photos[0].input, scratch_.path() / "a.jpg");
  EXPECT_EQ(photos[0].state, JournalState::published);
  EXPECT_EQ(photos[1].input, scratch_.path() / "b.jpg");
  EXPECT_EQ(photos[1].state, JournalState::pending);
}

TEST_F(BatchJournalTest, ABatchIsReadWithoutBeingTakenFromItsHolder) {
  const auto journal = create(2);
  journal->markPublished(1, "u", "", 3);
  journal->counts();  // written now rather than at the end of its window
  const auto photos = BatchJournal::read(folder(), journal->id());
  ASSERT_EQ(photos.size(), 2u);
  EXPECT_EQ(photos[0].state, JournalState::pending);
  EXPECT_EQ(photos[1].state, JournalState::published);
  EXPECT_EQ(BatchJournal::list(folder()).at(0).heldBy, ::getpid()) << "reading left the hold where it was";
  // A well-formed id with no journal behind it, and an id that leaves the folder, are both refused
  // with JournalError.
  EXPECT_THROW(BatchJournal::read(folder(), "20260101-000000-beef"), JournalError);
  EXPECT_THROW(BatchJournal::read(folder(), "../escape"), JournalError);
}

// A reader in another process (here `plinthmark batches`, which opens every journal with SQLite
// and closes it again) must never take itself for the journal's last user and checkpoint and
// remove the log that a batch, new or resumed, is still writing.
TEST_F(BatchJournalTest, AListingInAnotherProcessNeverCutsTheLogOfABatchBeingWritten) {
  // XDG_STATE_HOME points at scratch/state, so the program finds folder() as its batches folder. A
  // listing counts as seen when the program exits 0 and its JSON contains the quoted word
  // publishing.
  auto env = testing_host::isolatedEnvironment(scratch_.path());
  env["XDG_STATE_HOME"] = (scratch_.path() / "state").string();
  const auto listInAnotherProcess = [&] {
    const auto listed = testing_host::runProgram(testing_host::buildDir() / "plinthmark", {"batches", "--json"}, env);
    return listed.exitStatus == 0 && listed.out.find("\"publishing\"") != std::string::npos;
  };
  const struct Case {
    const char* name;
    bool resumed;
  } cases[] = {{"a new batch", false}, {"a resumed batch", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    auto journal = create(3);
    const std::string id = journal->id();
    // The resumed case drops the new journal and takes the batch again with resume, so that both
    // ways of opening are checked.
    if (c.resumed) {
      journal.reset();
      journal = BatchJournal::resume(folder(), id, clock_);
    }
    for (std::int64_t position = 0; position < 3; ++position) {
      journal->markUploading(position, BatchJournal::Retry::no, 2);
      ASSERT_TRUE(listInAnotherProcess());
      journal->markPublished(position, "u" + std::to_string(position), "", 3);
      ASSERT_TRUE(listInAnotherProcess());
      // Both sides are checked: the log is still there after every listing, and after the journal
      // closes, every change made between listings is in the file.
      EXPECT_TRUE(fs::exists(folder() / (id + ".sqlite3-wal"))) << "the log being written was taken away";
    }
    journal.reset();
    const auto batches = BatchJournal::list(folder());
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].counts.published, 3) << "changes made after a listing came and went were lost";
    EXPECT_EQ(integrity(folder() / (id + ".sqlite3")), "ok");
  }
}

TEST_F(BatchJournalTest, ListingIsNewestFirstAndPruningTakesOnlyOldFinishedBatchesNobodyHolds) {
  const double day = 86400;
  std::string oldFinished, recentFinished, oldUnfinished, held;
  {
    // The times are in days. a is made and finished at 1000. b is made at 1001 and finished at
    // 1039. c is made at 1002 and never finished. d is made and finished at 1003 and stays held.
    auto a = create(1, 1000 * day);
    a->markPublished(0, "u", "", 1000 * day);
    a->finishIfDone(1000 * day);
    oldFinished = a->id();
    auto b = create(1, 1001 * day);
    b->markPublished(0, "u", "", 1039 * day);
    b->finishIfDone(1039 * day);
    recentFinished = b->id();
    auto c = create(2, 1002 * day);
    oldUnfinished = c->id();
  }
  auto d = create(1, 1003 * day);
  d->markPublished(0, "u", "", 1003 * day);
  d->finishIfDone(1003 * day);
  held = d->id();

  const auto batches = BatchJournal::list(folder());
  ASSERT_EQ(batches.size(), 4u);
  // Newest first by creation time: d (1003), c, b, a (1000). The newest to resume is c, because d
  // is finished.
  EXPECT_EQ(batches[0].id, held);
  EXPECT_EQ(batches[0].heldBy, ::getpid());
  EXPECT_EQ(batches[1].id, oldUnfinished);
  EXPECT_FALSE(batches[1].heldBy);
  EXPECT_EQ(batches[1].counts.pending, 2);
  EXPECT_EQ(batches[1].portfolioID, "pf_9f3c2a71d4e8");
  EXPECT_EQ(batches[3].id, oldFinished);
  EXPECT_EQ(BatchJournal::newestToResume(folder()), oldUnfinished);

  // Pruning at 1040 with 30 days of keeping: a finished 40 days ago and goes. b finished one day
  // ago. c is unfinished. d finished 37 days ago but is held by this process. So only one batch is
  // removed.
  EXPECT_EQ(BatchJournal::prune(folder(), 1040 * day, 30 * day), 1);
  std::vector<std::string> left;
  for (const auto& batch : BatchJournal::list(folder())) left.push_back(batch.id);
  EXPECT_EQ(left, (std::vector<std::string>{held, oldUnfinished, recentFinished}));
  EXPECT_FALSE(fs::exists(folder() / (oldFinished + ".sqlite3")));
}

TEST_F(BatchJournalTest, PruningIsDoneOnceInAWhileNotOnEveryRun) {
  constexpr double day = 86400;
  const auto finishedOn = [&](double when) {
    auto batch = create(1, when);
    batch->markPublished(0, "u", "", when);
    batch->finishIfDone(when);
    return batch->id();
  };
  finishedOn(1000 * day);
  // Trace with a one-day interval. There is no stamp yet, so pruning is due and removes the batch
  // finished on day 1000. At 1040.5, only half a day has passed, so nothing is pruned and the
  // batch from day 1001 stays. At 1041, pruning is due again, and that batch, 40 days old, goes.
  EXPECT_EQ(BatchJournal::pruneWhenDue(folder(), 1040 * day, 30 * day, day), 1) << "never pruned here: due";
  finishedOn(1001 * day);
  EXPECT_EQ(BatchJournal::pruneWhenDue(folder(), 1040.5 * day, 30 * day, day), 0) << "pruned half a day ago";
  EXPECT_EQ(BatchJournal::list(folder()).size(), 1u);
  EXPECT_EQ(BatchJournal::pruneWhenDue(folder(), 1041 * day, 30 * day, day), 1) << "a day later: due again";
  finishedOn(1002 * day);
  // 1039 is earlier than the last prune at 1041, so pruning is due, and the batch from day 1002,
  // now 37 days old, goes.
  EXPECT_EQ(BatchJournal::pruneWhenDue(folder(), 1039 * day, 30 * day, day), 1) << "a clock put back: due";
  finishedOn(1003 * day);
  testing_host::writeFile(folder() / "last-pruned", "torn");
  // A stamp that cannot be read counts as due: the batch from day 1003, 36.1 days old, goes, and
  // the stamp is written again at 1039.1.
  EXPECT_EQ(BatchJournal::pruneWhenDue(folder(), 1039.1 * day, 30 * day, day), 1) << "a torn stamp: due";
  finishedOn(1004 * day);
  // Only 0.1 day after the rewritten stamp, so pruning is not due and the batch from day 1004
  // stays.
  EXPECT_EQ(BatchJournal::pruneWhenDue(folder(), 1039.2 * day, 30 * day, day), 0);
  EXPECT_EQ(BatchJournal::list(folder()).size(), 1u) << "the stamp is no batch";
}

TEST_F(BatchJournalTest, ANameThatIsNotABatchIdentifierNeverReachesTheFileSystem) {
  create(1);
  // The sibling folder exists, so a path reaching into it would find something real if an id were
  // not checked first.
  fs::create_directories(scratch_.path() / "state" / "elsewhere");
  // The cases are: empty, path escapes, a slash, a file extension, a space, and a well-formed id
  // with no journal behind it.
  for (const std::string id : {"", "../elsewhere/x", "a/b", "..", "x.sqlite3", "20260101-000000-abcd", "a b"}) {
    EXPECT_THROW(BatchJournal::resume(folder(), id, clock_), JournalError) << id;
  }
  EXPECT_FALSE(BatchJournal::validID("../x"));
  // 65 characters is too long, while the well-formed id below passes.
  EXPECT_FALSE(BatchJournal::validID(std::string(65, 'a')));
  EXPECT_TRUE(BatchJournal::validID("20261213-033012-a1b2"));
}

TEST_F(BatchJournalTest, ALiveHolderKeepsTheBatchAndADeadOneDoesNot) {
  std::string id;
  {
    const auto journal = create(1);
    id = journal->id();
    // Held by this process: another one is refused, and told by whom.
    EXPECT_EQ(inChild([&] {
                try {
                  BatchJournal::resume(folder(), id, clock_);
                  return 1;
                } catch (const JournalError& e) {
                  return std::string(e.what()).find(std::to_string(::getppid())) != std::string::npos ? 0 : 2;
                }
              }),
              0);
  }
  // A child takes the batch and is killed holding it; reaped or not, its hold is void.
  for (const bool reap : {true, false}) {
    // The pipe makes the parent wait until the child really holds the batch before it looks and
    // kills.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(ready[0]);
      const auto journal = BatchJournal::resume(folder(), id, clock_);
      (void)!::write(ready[1], "x", 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    // The hold names the child's process id.
    ASSERT_EQ(BatchJournal::list(folder())[0].heldBy, child);
    ::kill(child, SIGKILL);
    // The hold must be void both after reaping and while the child is still a zombie. waitid with
    // WNOWAIT waits for the exit but leaves the zombie, so its process id stays in use.
    if (reap) {
      testing_host::waitForExit(child);
    } else {
      // A zombie until reaped: wait for it to be one without reaping it.
      siginfo_t info{};
      ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);
    }
    EXPECT_FALSE(BatchJournal::list(folder())[0].heldBy) << (reap ? "reaped" : "zombie");
    EXPECT_NO_THROW(BatchJournal::resume(folder(), id, clock_));
    // The zombie is reaped only after the checks.
    if (!reap) testing_host::waitForExit(child);
  }
}

// The child opens the journal file directly and starts an immediate transaction. It updates photo
// 1 without committing, signals, and is killed while it holds the write lock.
TEST_F(BatchJournalTest, AKillMidTransactionLosesOnlyThatChange) {
  const auto journal = create(3);
  const std::string id = journal->id();
  const fs::path file = folder() / (id + ".sqlite3");
  journal.get()->markPublished(0, "u0", "", 1);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    // The busy timeout lets the child's BEGIN IMMEDIATE wait for a write the parent's journal may
    // have in progress, instead of failing at once.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(db, "BEGIN IMMEDIATE; UPDATE photo SET state = 'published', url = 'half' WHERE position = 1", nullptr,
                 nullptr, nullptr);
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  testing_host::waitForExit(child);

  journal->markFailed(2, {"HTTP 503", true, false}, 2);  // the dead writer's lock is no obstacle
  const auto photos = journal->photos();
  // The committed publish of photo 0 and the later failure of photo 2 are both there, and photo 1
  // is untouched.
  EXPECT_EQ(photos[0].state, JournalState::published);
  EXPECT_EQ(photos[1].state, JournalState::pending) << "an uncommitted change is gone";
  EXPECT_EQ(photos[2].state, JournalState::failed);
  EXPECT_EQ(integrity(file), "ok");
}

// Changes written together are kept together, and in the order they were made: a photo's later
// state never without the ones before it.
TEST_F(BatchJournalTest, AKillDuringAStreamOfChangesKeepsEveryOneWrittenAndTheirOrder) {
  constexpr int kPhotos = 2000;
  std::string id;
  {
    const auto journal = create(kPhotos);
    // Letting the journal go here frees the hold, so the child's resume can take the batch.
    id = journal->id();
  }
  int progress[2];
  ASSERT_EQ(::pipe(progress), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(progress[0]);
    // After each photo, the child sends its index down the pipe. At index 666 (kPhotos / 3),
    // counts forces all queued changes to disk.
    const auto journal = BatchJournal::resume(folder(), id, clock_);
    for (std::int32_t i = 0; i < kPhotos; ++i) {
      journal->markUploading(i, BatchJournal::Retry::no, i);
      journal->markPublished(i, "u" + std::to_string(i), "", i);
      // A read writes what is queued first: everything up to here is on the disk.
      if (i == kPhotos / 3) journal->counts();
      (void)!::write(progress[1], &i, sizeof i);
    }
    ::pause();
    ::_exit(0);
  }
  ::close(progress[1]);
  std::int32_t last = -1;
  // The loop stops once index 666 or later has been reported, or when the pipe ends because the
  // child died early.
  while (last < kPhotos / 3 && ::read(progress[0], &last, sizeof last) == sizeof last) {
  }
  ::kill(child, SIGKILL);
  testing_host::waitForExit(child);
  ::close(progress[0]);

  EXPECT_EQ(integrity(folder() / (id + ".sqlite3")), "ok");
  const auto journal = BatchJournal::resume(folder(), id, clock_);
  const auto photos = journal->photos();
  bool gap = false;
  for (const auto& photo : photos) {
    // Every photo up to 666 must be published with its own URL. After that, published photos must
    // form an unbroken run from the start, each with one attempt.
    if (photo.position <= kPhotos / 3) {
      EXPECT_EQ(photo.state, JournalState::published) << photo.position;
      EXPECT_EQ(photo.url, "u" + std::to_string(photo.position));
    }
    // Uploading, then published, in the order they were made, with nothing after a photo not written.
    if (photo.state == JournalState::published) {
      EXPECT_FALSE(gap) << photo.position << " is published after a photo that was not";
      EXPECT_EQ(photo.attempts, 1) << photo.position;
    } else {
      gap = true;
    }
  }
}

// Four threads record interleaved positions on one journal. counts writes whatever is queued, so
// all 400 must be published.
TEST_F(BatchJournalTest, WorkersRecordTheirPhotosAtTheSameTime) {
  constexpr int kPhotos = 400;
  const auto journal = create(kPhotos);
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < 4; ++w) {
      workers.emplace_back([&, w] {
        for (int i = w; i < kPhotos; i += 4) {
          journal->markUploading(i, BatchJournal::Retry::no, i);
          journal->markPublished(i, "u", "", i);
        }
      });
    }
  }
  EXPECT_EQ(journal->counts().published, kPhotos);
}

// The journal as the version before this one wrote it: its own hold in the batch row (here of a
// process on another machine, which that version believed alive for ever), SHA-256 digests, and
// every failure not worth retrying kept as final.
TEST_F(BatchJournalTest, AJournalOfTheVersionBeforeIsResumedAndItsOldHoldMeansNothing) {
  // An old-schema file built by hand: the owner columns live in the batch row, the user version is
  // 1, and the batch row carries a finished time.
  fs::create_directories(folder());
  const std::string id = "20261201-101500-0a1b";
  const fs::path file = folder() / (id + ".sqlite3");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  // A 64-character digest, the length of a hex SHA-256, stored for photo 0.
  const std::string sha256 = std::string(64, 'c');
  const std::string script =
      "CREATE TABLE batch (id TEXT NOT NULL, created REAL NOT NULL, portfolio_id TEXT NOT NULL, settings TEXT NOT "
      "NULL, as_is INTEGER NOT NULL, finished REAL, owner_pid INTEGER, owner_start INTEGER, owner_boot TEXT, "
      "owner_host TEXT);"
      "CREATE TABLE photo (position INTEGER PRIMARY KEY, input BLOB NOT NULL, size INTEGER, modified_ns INTEGER, "
      "digest TEXT, state TEXT NOT NULL CHECK (state IN ('pending', 'uploading', 'published', 'failed', "
      "'vanished')), upload_digest TEXT, url TEXT, message TEXT, retryable INTEGER NOT NULL DEFAULT 0, attempts "
      "INTEGER NOT NULL DEFAULT 0, retries INTEGER NOT NULL DEFAULT 0, updated REAL);"
      "INSERT INTO batch VALUES ('" +
      id +
      "', 1764584100, 'pf_9f3c2a71d4e8', '{\"portfolio-id\":\"pf_9f3c2a71d4e8\"}', "
      "0, 1764584200, 8319, 4242, 'another-boot', 'studio-laptop');"
      "INSERT INTO photo VALUES (0, '/photos/a.jpg', 10, 20, '" +
      sha256 + "', 'published', '" + sha256 +
      "', 'u0', '', 0, 1, 0, 1764584110);"
      "INSERT INTO photo VALUES (1, '/photos/b.jpg', 10, 20, NULL, 'failed', NULL, NULL, "
      "'Connect to Plinthmark or enter a personal access token in Plugin Manager.', 0, 1, 0, 1764584120);"
      "INSERT INTO photo VALUES (2, '/photos/c.jpg', 0, 20, NULL, 'failed', NULL, NULL, 'Empty file. [EMPTY_FILE]', "
      "0, 1, 0, 1764584130);"
      "PRAGMA user_version = 1;";
  ASSERT_EQ(sqlite3_exec(db, script.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);

  // Listed as nobody's, and open again: the credential refused then is for a resume to send.
  const auto listed = BatchJournal::list(folder());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(listed[0].heldBy);
  EXPECT_EQ(listed[0].condition, host::BatchSummary::Condition::sound);
  EXPECT_FALSE(listed[0].finished);
  // Photo 1's old final failure counts as pending again, and the empty-file failure stays failed.
  // Because a photo is pending again, the listing shows the batch unfinished despite the finished
  // time in its row.
  EXPECT_EQ(listed[0].counts.pending, 1);
  EXPECT_EQ(listed[0].counts.failed, 1);
  EXPECT_EQ(BatchJournal::newestToResume(folder()), id);

  const auto journal = BatchJournal::resume(folder(), id, clock_);
  // Rendered, as every photo was then, with no metadata: a photo in doubt is sent again as it was.
  EXPECT_EQ(journal->settings().rendering.metadata, host::MetadataPolicy::none);
  const auto photos = journal->photos();
  ASSERT_EQ(photos.size(), 3u);
  EXPECT_EQ(photos[0].stamp->digest, sha256) << "its SHA-256 digests stay, to be compared as such";
  EXPECT_FALSE(photos[1].lasting);
  EXPECT_TRUE(photos[2].lasting);
  // The upgraded file takes new writes.
  journal->markFailed(1, {"HTTP 503", true, false}, 1764584300);
  EXPECT_EQ(journal->photos()[1].state, JournalState::failed);
}

// A resume renders the batch's photos as its first run did, whatever has been chosen since.
TEST_F(BatchJournalTest, ABatchKeepsTheChoicesItsPhotosAreRenderedWith) {
  std::string id;
  {
    BatchSettings settings;
    settings.portfolioID = "pf_9f3c2a71d4e8";
    settings.rendering = {.raw = host::RawRendering::develop, .metadata = host::MetadataPolicy::all};
    // The journal is made with raw develop and all metadata, then let go before the resume.
    id = BatchJournal::create(folder(), settings, inputs(2), 1'700'000'000, clock_)->id();
  }
  const auto resumed = BatchJournal::resume(folder(), id, clock_);
  EXPECT_EQ(resumed->settings().rendering.raw, host::RawRendering::develop);
  EXPECT_EQ(resumed->settings().rendering.metadata, host::MetadataPolicy::all);
}

// What a holder leaves behind when it dies, wherever it ran: nothing that keeps the batch.
TEST_F(BatchJournalTest, ABatchIsHeldByAProcessInAnotherPidNamespaceAndFreeOnceItDies) {
  std::string id;
  {
    const auto journal = create(1);
    id = journal->id();
  }
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    // Process 1 of a PID namespace of its own, with a host name of its own.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWUTS) != 0) ::_exit(77);
    const pid_t inside = ::fork();
    if (inside == 0) {
      // Without a name of its own it would prove nothing: say nothing, and the test is skipped.
      if (::sethostname("studio-laptop", 13) != 0) ::_exit(77);
      const auto journal = BatchJournal::resume(folder(), id, clock_);
      (void)!::write(ready[1], "x", 1);
      ::pause();
      ::_exit(0);
    }
    ::waitpid(inside, nullptr, 0);
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  const bool started = ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  if (!started) {
    testing_host::waitForExit(child);
    GTEST_SKIP() << "this machine lets no process make a PID namespace of its own (unshare: user, PID, UTS)";
  }
  const auto held = BatchJournal::list(folder())[0].heldBy;
  ASSERT_TRUE(held) << "a holder in another namespace holds it all the same";
  EXPECT_NE(*held, 1) << "its number as this process sees it, not the one it has inside";
  EXPECT_THROW(BatchJournal::resume(folder(), id, clock_), JournalError);
  ::kill(*held > 0 ? static_cast<pid_t>(*held) : child, SIGKILL);
  testing_host::waitForExit(child);
  EXPECT_FALSE(BatchJournal::list(folder())[0].heldBy);
  EXPECT_NO_THROW(BatchJournal::resume(folder(), id, clock_));
}

// Two rounds over 300 photos with long URLs write many changes. Writing every tenth photo gives
// about 60 writes, and the log is measured after each one.
TEST_F(BatchJournalTest, TheWriteAheadLogStaysNearTheSizeOfTheJournal) {
  constexpr int kPhotos = 300;
  const auto journal = create(kPhotos);
  const fs::path wal = folder() / (journal->id() + ".sqlite3-wal");
  std::uintmax_t largest = 0;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kPhotos; ++i) {
      journal->markPublished(i, "https://127.0.0.1/dashboard/portfolio/" + std::string(64, 'p'), "", i);
      // Ten photos a write, more writes than a run of small photos makes.
      if (i % 10 != 9) continue;
      journal->counts();
      // The error_code overload gives an error rather than throwing when the log is absent at that
      // moment.
      std::error_code error;
      largest = std::max(largest, fs::file_size(wal, error));
    }
  }
  EXPECT_LE(largest, 128u * 1024) << "checkpointed and cut back as it goes";
  EXPECT_GT(largest, 0u);
}

// A photo's changes, as a run makes them, and what the file holds once they are written.
class QueuedChanges : public BatchJournalTest {
 protected:
  // Four photos' changes, two of them on the same photo in an order that only a journal writing in
  // order keeps (published, then pending again).
  static void change(BatchJournal& journal) {
    journal.recordStamp(0, {10, 20, "ab"});
    journal.markUploading(0, BatchJournal::Retry::no, 1);
    journal.markPublished(0, "u0", "", 2);
    journal.markUploading(1, BatchJournal::Retry::no, 3);
    journal.markFailed(1, {"HTTP 503", true, false}, 4);
    journal.markVanished(2, 5);
    journal.markPublished(3, "u3", "", 6);
    // Photo 3 is published and then pending again. Written out of order, it would end published,
    // and expectWritten would catch that.
    journal.markPending(3, {30, 40, "cd"}, 7);
  }
  // This is what change() leaves once its changes are on disk, read without taking the hold.
  void expectWritten(const std::string& id) {
    const auto photos = BatchJournal::read(folder(), id);
    ASSERT_GE(photos.size(), 4u);
    EXPECT_EQ(photos[0].state, JournalState::published);
    EXPECT_EQ(photos[0].url, "u0");
    ASSERT_TRUE(photos[0].stamp);
    EXPECT_EQ(photos[0].stamp->digest, "ab");
    EXPECT_EQ(photos[0].attempts, 1);
    EXPECT_EQ(photos[1].state, JournalState::failed);
    EXPECT_EQ(photos[1].message, "HTTP 503");
    EXPECT_EQ(photos[2].state, JournalState::vanished);
    EXPECT_EQ(photos[3].state, JournalState::pending);
    EXPECT_EQ(photos[3].url, "");
    ASSERT_TRUE(photos[3].stamp);
    EXPECT_EQ(photos[3].stamp->digest, "cd");
  }
  // Nothing from change() is on disk: every photo is still pending with no stamp.
  void expectUnwritten(const std::string& id) {
    for (const auto& photo : BatchJournal::read(folder(), id)) {
      EXPECT_EQ(photo.state, JournalState::pending) << photo.position;
      EXPECT_FALSE(photo.stamp) << photo.position;
    }
  }

  // Never stepped unless a test says so: only what writes at once writes.
  testing_support::FakeClock fake_;
};

TEST_F(QueuedChanges, AreWrittenOnceTheirWindowHasPassedAndNotBefore) {
  auto journal = create(4, 1'700'000'000, &fake_);
  change(*journal);
  fake_.awaitSleepers(1);  // the writer waits for the window
  // The writer sleeps for one window from the first change. 0.9 of the window writes nothing. The
  // next 0.2 passes the window, and the writer writes and then sleeps again with no deadline.
  fake_.step(BatchJournal::kWriteWindowSeconds * 0.9);
  expectUnwritten(journal->id());
  fake_.step(BatchJournal::kWriteWindowSeconds * 0.2);
  fake_.awaitSleepers(1);  // written, it waits for the next change
  expectWritten(journal->id());

  // The next one waits a window of its own, however long the writer was idle.
  fake_.step(3600);
  // After an hour idle, the new change gets a fresh window. The writer sleeps exactly one window
  // from now, and photo 1 still reads as failed until the step.
  journal->markPublished(1, "u1", "", 8);
  fake_.awaitSleeperUntil(fake_.steadySeconds() + BatchJournal::kWriteWindowSeconds);
  EXPECT_EQ(BatchJournal::read(folder(), journal->id())[1].state, JournalState::failed);
  fake_.step(BatchJournal::kWriteWindowSeconds);
  // Sleeping with no deadline means the writer has written and is waiting for the next change.
  fake_.awaitSleeperUntil(std::numeric_limits<double>::infinity());
  EXPECT_EQ(BatchJournal::read(folder(), journal->id())[1].state, JournalState::published);
}

TEST_F(QueuedChanges, AreWrittenInOrderAndWholeByEveryStepThatWritesAtOnce) {
  const struct Case {
    const char* name;
    std::function<void(std::unique_ptr<BatchJournal>&)> step;
  } cases[] = {
      {"the batch finishing", [](auto& j) { j->finishIfDone(9); }},
      {"the batch opened again", [](auto& j) { j->reopen(); }},
      {"a photo added", [](auto& j) { EXPECT_EQ(j->add("/photos/later.jpg", 9), 4); }},
      {"its photos read", [](auto& j) { EXPECT_EQ(j->photos()[3].state, JournalState::pending); }},
      {"its counts read", [](auto& j) { EXPECT_EQ(j->counts().published, 1); }},
      {"the journal let go", [](auto& j) { j.reset(); }},
      {"the journal abandoned", [](auto& j) { EXPECT_EQ(j->abandon("Stopped."), BatchJournal::Abandoned::marked); }},
      {"a program ending at once", [](auto&) { BatchJournal::writeEveryQueue(); }},
  };
  // Each case calls its step without stepping the clock, so the changes can only be on disk if
  // that step wrote them at once, whole and in order.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto journal = create(4, 1'700'000'000, &fake_);
    const std::string id = journal->id();
    change(*journal);
    expectUnwritten(id);
    c.step(journal);
    expectWritten(id);
  }
}

// A change the file refuses (here a trigger stands for a full disk) takes the others written with
// it along, and the journal says so from then on, until it is abandoned.
TEST_F(QueuedChanges, ThatCannotBeWrittenAreTheJournalsProblemFromThenOn) {
  for (const bool byTheWriter : {false, true}) {
    SCOPED_TRACE(byTheWriter ? "written by the writer" : "written at the end");
    auto journal = create(4, 1'700'000'000, &fake_);
    const std::string id = journal->id();
    {
      sqlite3* db = nullptr;
      sqlite3_open_v2((folder() / (id + ".sqlite3")).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
      // The trigger refuses only the change that sets a photo to vanished, which is photo 2 in
      // change(). That also keeps back the changes of photos 0, 1 and 3 written with it.
      ASSERT_EQ(sqlite3_exec(db,
                             "CREATE TRIGGER full BEFORE UPDATE OF state ON photo WHEN NEW.state = 'vanished' "
                             "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END",
                             nullptr, nullptr, nullptr),
                SQLITE_OK);
      sqlite3_close(db);
    }
    change(*journal);
    if (byTheWriter) {
      fake_.awaitSleepers(1);
      fake_.step(BatchJournal::kWriteWindowSeconds);
      fake_.awaitSleepers(1);
      // The writer thread has failed. The problem is kept, and the next change throws instead of
      // being queued.
      ASSERT_TRUE(journal->problem());
      EXPECT_THROW(journal->markPublished(1, "u1", "", 8), JournalError);
    } else {
      EXPECT_THROW(journal->finishIfDone(8), JournalError);
    }
    ASSERT_TRUE(journal->problem());
    EXPECT_NE(journal->problem()->find("database or disk is full"), std::string::npos) << *journal->problem();
    EXPECT_THROW(journal->reopen(), JournalError);
    EXPECT_THROW(journal->add("/photos/later.jpg", 9), JournalError);
    expectUnwritten(id);
    // Abandoning still works and marks the journal, and the listing then shows it abandoned.
    EXPECT_EQ(journal->abandon(*journal->problem()), BatchJournal::Abandoned::marked);
    const auto listed = BatchJournal::list(folder());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].condition, host::BatchSummary::Condition::abandoned);
    journal.reset();
    // The folder is cleared so the second pass starts from an empty folder.
    fs::remove_all(folder());
  }
}

TEST_F(BatchJournalTest, AJournalThatStoppedBeingWrittenIsNeverOfferedForAResume) {
  std::string older, stopped;
  {
    // a is older and untouched. b is newer, has one photo published, and is abandoned with a
    // reason.
    auto a = create(2, 1'700'000'000);
    older = a->id();
    auto b = create(2, 1'700'000'100);
    stopped = b->id();
    b->markPublished(0, "u", "", 1'700'000'101);
    EXPECT_EQ(b->abandon("The disk is full."), BatchJournal::Abandoned::marked);
  }
  const auto batches = BatchJournal::list(folder());
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].id, stopped);
  EXPECT_EQ(batches[0].condition, host::BatchSummary::Condition::abandoned);
  EXPECT_EQ(batches[0].why, "The disk is full.");
  EXPECT_FALSE(batches[0].resumable());
  EXPECT_EQ(BatchJournal::newestToResume(folder()), older) << "it said so when it stopped; the older one is next";
  try {
    BatchJournal::resume(folder(), stopped, clock_);
    FAIL() << "resumed a journal that does not tell all";
  } catch (const JournalError& e) {
    EXPECT_NE(std::string(e.what()).find("The disk is full."), std::string::npos) << e.what();
  }
  // Gone once its keeping time is over, as a finished batch is.
  EXPECT_EQ(BatchJournal::prune(folder(), 1'700'000'101 + 31 * 86400.0, 30 * 86400.0), 1);
  EXPECT_FALSE(fs::exists(folder() / (stopped + ".sqlite3")));
  EXPECT_FALSE(fs::exists(folder() / (stopped + ".lock")));
}

// Sets or clears the immutable flag of `file`; false where the file system or this process may not.
bool makeImmutable(const fs::path& file, bool immutable) {
  // A read-only open is enough for the flag ioctls. Setting the immutable flag needs the
  // CAP_LINUX_IMMUTABLE capability, hence the skip below.
  const common::FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  int flags = 0;
  if (!fd || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
  // The other flags are kept, and only the immutable bit is changed.
  flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

// Its folder and its file say they can be written to, and the write itself is refused (here its
// log is made immutable, as a file system that reports itself writable refuses every write): what
// the listing offers for a resume must be what a resume can take.
TEST_F(BatchJournalTest, AJournalThatRefusesWritesIsListedWithWhyAndNeverOfferedForAResume) {
  std::string id;
  {
    auto journal = create(3);
    id = journal->id();
    journal->markPublished(0, "u", "", 2);
  }
  // Closing the journal leaves its log behind, and that log is what is made immutable.
  const fs::path log = folder() / (id + ".sqlite3-wal");
  ASSERT_TRUE(fs::exists(log)) << "closing leaves the log for the next opening";
  if (!makeImmutable(log, true)) GTEST_SKIP() << "this file system or process cannot make a file immutable";
  // The guard clears the flag even when an assertion ends the test early, so the scratch folder
  // can be removed.
  const common::ScopeGuard writable([&] { makeImmutable(log, false); });
  // The permission bits still allow writing, so only an actual write attempt can show the journal
  // is refused.
  ASSERT_EQ(::access(folder().c_str(), W_OK), 0);
  ASSERT_EQ(::access((folder() / (id + ".sqlite3")).c_str(), W_OK), 0);

  // The listing probes with a write: it reports readOnly with the error, and the batch is not
  // offered.
  const auto refusing = BatchJournal::list(folder());
  ASSERT_EQ(refusing.size(), 1u);
  EXPECT_EQ(refusing[0].condition, host::BatchSummary::Condition::readOnly);
  EXPECT_NE(refusing[0].why.find("Writing to it fails ("), std::string::npos) << refusing[0].why;
  EXPECT_FALSE(refusing[0].resumable());
  EXPECT_THROW(BatchJournal::resume(folder(), id, clock_), JournalError);

  ASSERT_TRUE(makeImmutable(log, false));
  const auto mended = BatchJournal::list(folder());
  ASSERT_EQ(mended.size(), 1u);
  EXPECT_TRUE(mended[0].resumable()) << mended[0].why;
  EXPECT_EQ(mended[0].counts.published, 1) << "the probe changed nothing";
  EXPECT_EQ(mended[0].counts.pending, 2);
  EXPECT_FALSE(mended[0].finished);
  EXPECT_NO_THROW(BatchJournal::resume(folder(), id, clock_));
}

// Each damage is applied to the newer of two batches: 400 photos, listed first. A truncated file
// still yields some readable input paths, while the other damages leave none.
TEST_F(BatchJournalTest, ADamagedJournalIsListedWithWhatCanBeReadAndNeverSkippedByAResume) {
  const struct Damage {
    const char* name;
    std::function<void(const fs::path&)> damage;
    bool somethingReadable;
  } damages[] = {
      {"truncated", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) * 2 / 3); }, true},
      {"zeroed", [](const fs::path& f) { testing_host::writeFile(f, std::string(fs::file_size(f), '\0')); }, false},
      {"random bytes",
       [](const fs::path& f) {
         std::string bytes(fs::file_size(f), '\0');
         for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 11);
         testing_host::writeFile(f, bytes);
       },
       false},
      {"empty", [](const fs::path& f) { testing_host::writeFile(f, ""); }, false},
      {"a link",
       [](const fs::path& f) {
         fs::remove(f);
         fs::create_symlink("/etc/passwd", f);
       },
       false},
      {"a folder",
       [](const fs::path& f) {
         fs::remove(f);
         fs::create_directory(f);
       },
       false},
  };
  for (const auto& d : damages) {
    SCOPED_TRACE(d.name);
    fs::remove_all(folder());
    std::string sound, damaged;
    {
      // a is the older, sound batch, and b is the newer one to be damaged.
      auto a = create(3, 1'700'000'000);
      sound = a->id();
      auto b = create(400, 1'700'000'100);
      damaged = b->id();
    }
    d.damage(folder() / (damaged + ".sqlite3"));

    const auto batches = BatchJournal::list(folder());
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0].id, damaged) << "listed where its time puts it";
    EXPECT_EQ(batches[0].condition, host::BatchSummary::Condition::damaged);
    EXPECT_FALSE(batches[0].why.empty());
    EXPECT_EQ(!batches[0].recoverable.empty(), d.somethingReadable);
    // Recovered inputs must be the paths the fixture made, all in the scratch folder.
    for (const auto& input : batches[0].recoverable) EXPECT_EQ(input.parent_path(), scratch_.path());
    EXPECT_EQ(batches[1].id, sound);
    try {
      // A damaged newest batch stops the automatic choice with the nameBatch remedy and names the
      // damaged id, instead of quietly moving on to the older one.
      BatchJournal::newestToResume(folder());
      FAIL() << "went on with an older batch in place of the damaged newest";
    } catch (const JournalError& e) {
      EXPECT_EQ(e.remedy(), host::Remedy::nameBatch);
      EXPECT_NE(std::string(e.what()).find(damaged), std::string::npos) << e.what();
    }
    EXPECT_THROW(BatchJournal::resume(folder(), damaged, clock_), JournalError);
    EXPECT_NO_THROW(BatchJournal::resume(folder(), sound, clock_)) << "named, the older one goes on";
    // Pruning at a far later time with no keeping time removes nothing. The sound batch is
    // unfinished, so it would not be removed anyway, and the damaged one is left.
    EXPECT_EQ(BatchJournal::prune(folder(), 1'800'000'000, 0), 0) << "what cannot be read is never removed";
  }
  EXPECT_TRUE(fs::exists("/etc/passwd")) << "a link is never followed";
}

TEST(FileStamp, SizeTimeAndDigestOfARegularFileOnly) {
  ScratchDir scratch;
  const fs::path file = scratch.path() / "abc";
  testing_host::writeFile(file, "abc");
  // With a digest, the stamp carries size, modification time in nanoseconds and digest. Without
  // one, the digest is empty, but the size and time still match.
  const auto stamp = host::stampFile(file, host::WithDigest::yes);
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->size, 3);
  EXPECT_EQ(stamp->digest, "06b05ab6733a618578af5f94892f3950") << "XXH3-128";
  EXPECT_GT(stamp->modifiedNs, 0);
  const auto quick = host::stampFile(file, host::WithDigest::no);
  ASSERT_TRUE(quick);
  EXPECT_TRUE(quick->digest.empty());
  EXPECT_TRUE(quick->sameSizeAndTime(*stamp));
  EXPECT_FALSE(host::stampFile(scratch.path() / "missing", host::WithDigest::yes));
  // A missing path and a folder both give no stamp.
  EXPECT_FALSE(host::stampFile(scratch.path(), host::WithDigest::no)) << "a folder is not a photo";
}

TEST(FileStamp, DigestOfAFileReadInManyPiecesAndOfTheKindAJournalKept) {
  ScratchDir scratch;
  const fs::path file = scratch.path() / "photo.jpg";
  // 700 KiB plus 13 bytes, an odd size, with content that varies across the file.
  std::string bytes(700 * 1024 + 13, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  testing_host::writeFile(file, bytes);
  XXH128_canonical_t whole;
  // The expected digest is computed in one call over the whole buffer, taken in XXH3's canonical
  // byte order and written as lower-case hex.
  XXH128_canonicalFromHash(&whole, XXH3_128bits(bytes.data(), bytes.size()));
  EXPECT_EQ(host::fileDigest(file), host::lowerHex(whole.digest, sizeof whole.digest));

  const fs::path abc = scratch.path() / "abc";
  testing_host::writeFile(abc, "abc");
  const std::string sha256OfAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  // A 64-character digest from an older journal makes fileDigestLike return the file's SHA-256. A
  // 32-character digest, or none at all, gives the current XXH3-128 digest. A missing file gives
  // nothing.
  EXPECT_EQ(host::fileDigestLike(abc, sha256OfAbc), sha256OfAbc) << "a journal from before keeps its SHA-256";
  EXPECT_EQ(host::fileDigestLike(abc, "00000000000000000000000000000000"), host::fileDigest(abc));
  EXPECT_EQ(host::fileDigestLike(abc, ""), host::fileDigest(abc)) << "nothing known: today's kind";
  EXPECT_FALSE(host::fileDigestLike(scratch.path() / "missing", sha256OfAbc));
}

}  // namespace
