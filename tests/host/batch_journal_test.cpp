// The batch journal on real files: what it keeps, who may hold it, and what a killed process leaves.
#include "host/journal/batch_journal.h"

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <thread>

#include "host/core/hex.h"
#include "host/run_program.h"

namespace {

namespace fs = std::filesystem;
using host::BatchJournal;
using host::BatchSettings;
using host::JournalError;
using host::JournalState;
using host::ProcessIdentity;
using testing_host::ScratchDir;

class BatchJournalTest : public ::testing::Test {
 protected:
  fs::path folder() const { return scratch_.path() / "state" / "plinthmark" / "batches"; }

  std::vector<fs::path> inputs(int count) {
    std::vector<fs::path> paths;
    for (int i = 0; i < count; ++i) paths.push_back(scratch_.path() / ("photo " + std::to_string(i) + ".tif"));
    return paths;
  }

  std::unique_ptr<BatchJournal> create(int count, double now = 1'700'000'000) {
    BatchSettings settings;
    settings.actionSettings = {{"portfolio-id", "pf_9f3c2a71d4e8"}};
    settings.portfolioID = "pf_9f3c2a71d4e8";
    return BatchJournal::create(folder(), settings, inputs(count), now);
  }

  // A child process runs `body`; its exit status (0 when it did what it meant to).
  static int inChild(const std::function<int()>& body) {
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
};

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
  }
  EXPECT_TRUE(BatchJournal::validID(journal->id())) << journal->id();

  const auto photos = journal->photos();
  ASSERT_EQ(photos.size(), 3u);
  for (std::size_t i = 0; i < photos.size(); ++i) {
    EXPECT_EQ(photos[i].position, static_cast<std::int64_t>(i));
    EXPECT_EQ(photos[i].input, inputs(3)[i]);
    EXPECT_EQ(photos[i].state, JournalState::pending);
    EXPECT_FALSE(photos[i].stamp);
  }
  EXPECT_EQ(journal->settings().actionSettings["portfolio-id"], "pf_9f3c2a71d4e8");
}

TEST_F(BatchJournalTest, EveryChangeIsThereWhenTheBatchIsTakenUpAgain) {
  std::string id;
  {
    const auto journal = create(6);
    id = journal->id();
    journal->recordStamp(0, {1234, 5678, "ab"});
    journal->markUploading(0, "cd", BatchJournal::Retry::no, 1);
    journal->markPublished(0, "http://127.0.0.1/dashboard/portfolio/pf", "", 2);
    journal->markUploading(1, "ef", BatchJournal::Retry::no, 3);
    journal->markUploading(1, "ef", BatchJournal::Retry::yes, 3);
    journal->markFailed(1, "HTTP 503", true, 4);
    journal->markUploading(2, "01", BatchJournal::Retry::no, 5);
    journal->markFailed(2, "Empty file. [EMPTY_FILE]", false, 6);
    journal->markVanished(3, 7);
    journal->markUploading(4, "23", BatchJournal::Retry::no, 8);  // then the process died
  }
  const auto journal = BatchJournal::resume(folder(), id);
  const auto photos = journal->photos();
  ASSERT_EQ(photos.size(), 6u);
  EXPECT_EQ(photos[0].state, JournalState::published);
  EXPECT_EQ(photos[0].url, "http://127.0.0.1/dashboard/portfolio/pf");
  ASSERT_TRUE(photos[0].stamp);
  EXPECT_EQ(photos[0].stamp->size, 1234);
  EXPECT_EQ(photos[0].stamp->modifiedNs, 5678);
  EXPECT_EQ(photos[0].stamp->digest, "ab");
  EXPECT_EQ(photos[0].uploadDigest, "cd");
  EXPECT_EQ(photos[0].attempts, 1);
  EXPECT_EQ(photos[1].state, JournalState::failed);
  EXPECT_TRUE(photos[1].retryable);
  EXPECT_EQ(photos[1].message, "HTTP 503");
  EXPECT_EQ(photos[1].attempts, 2);
  EXPECT_EQ(photos[1].retries, 1);
  EXPECT_EQ(photos[2].state, JournalState::failed);
  EXPECT_FALSE(photos[2].retryable);
  EXPECT_EQ(photos[3].state, JournalState::vanished);
  EXPECT_EQ(photos[4].state, JournalState::uploading);
  EXPECT_EQ(photos[4].uploadDigest, "23");
  EXPECT_EQ(photos[5].state, JournalState::pending);

  const auto counts = journal->counts();
  EXPECT_EQ(counts.total, 6);
  EXPECT_EQ(counts.published, 1);
  EXPECT_EQ(counts.pending, 3) << "the retryable failure, the one in doubt and the one never sent";
  EXPECT_EQ(counts.failed, 1);
  EXPECT_EQ(counts.vanished, 1);

  journal->markPending(0, {99, 100, "new"}, 9);
  EXPECT_EQ(journal->photos()[0].state, JournalState::pending);
  EXPECT_EQ(journal->photos()[0].url, "");
}

TEST_F(BatchJournalTest, ABatchIsFinishedOnlyWhenNothingIsLeftToSendAndCanBeOpenedAgain) {
  const auto journal = create(2);
  journal->markPublished(0, "u", "", 1);
  journal->markFailed(1, "HTTP 503", true, 2);
  journal->finishIfDone(3);
  EXPECT_EQ(BatchJournal::latestUnfinished(folder()), journal->id());
  journal->markFailed(1, "Not a JPEG file.", false, 4);
  journal->finishIfDone(5);
  EXPECT_EQ(BatchJournal::latestUnfinished(folder()), std::nullopt);
  ASSERT_EQ(BatchJournal::list(folder()).size(), 1u);
  EXPECT_EQ(BatchJournal::list(folder())[0].finished, 5.0);
  journal->reopen();
  EXPECT_EQ(BatchJournal::latestUnfinished(folder()), journal->id());
}

TEST_F(BatchJournalTest, PhotosAddedLaterFollowInOrderAndReopenAFinishedBatch) {
  const auto journal = create(0);
  journal->finishIfDone(1);
  ASSERT_EQ(BatchJournal::latestUnfinished(folder()), std::nullopt) << "nothing in it, nothing left";
  EXPECT_EQ(journal->add(scratch_.path() / "a.jpg", 2), 0);
  EXPECT_EQ(BatchJournal::latestUnfinished(folder()), journal->id()) << "a photo came: something is left";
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
  const auto photos = BatchJournal::read(folder(), journal->id());
  ASSERT_EQ(photos.size(), 2u);
  EXPECT_EQ(photos[0].state, JournalState::pending);
  EXPECT_EQ(photos[1].state, JournalState::published);
  EXPECT_EQ(BatchJournal::list(folder()).at(0).heldBy, ::getpid()) << "reading left the hold where it was";
  EXPECT_THROW(BatchJournal::read(folder(), "20260101-000000-beef"), JournalError);
  EXPECT_THROW(BatchJournal::read(folder(), "../escape"), JournalError);
}

TEST_F(BatchJournalTest, ListingIsNewestFirstAndPruningTakesOnlyOldFinishedBatchesNobodyHolds) {
  const double day = 86400;
  std::string oldFinished, recentFinished, oldUnfinished, held;
  {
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
  EXPECT_EQ(batches[0].id, held);
  EXPECT_EQ(batches[0].heldBy, ::getpid());
  EXPECT_EQ(batches[1].id, oldUnfinished);
  EXPECT_FALSE(batches[1].heldBy);
  EXPECT_EQ(batches[1].counts.pending, 2);
  EXPECT_EQ(batches[1].portfolioID, "pf_9f3c2a71d4e8");
  EXPECT_EQ(batches[3].id, oldFinished);
  EXPECT_EQ(BatchJournal::latestUnfinished(folder()), oldUnfinished);

  EXPECT_EQ(BatchJournal::prune(folder(), 1040 * day, 30 * day), 1);
  std::vector<std::string> left;
  for (const auto& batch : BatchJournal::list(folder())) left.push_back(batch.id);
  EXPECT_EQ(left, (std::vector<std::string>{held, oldUnfinished, recentFinished}));
  EXPECT_FALSE(fs::exists(folder() / (oldFinished + ".sqlite3")));
}

TEST_F(BatchJournalTest, ANameThatIsNotABatchIdentifierNeverReachesTheFileSystem) {
  create(1);
  fs::create_directories(scratch_.path() / "state" / "elsewhere");
  for (const std::string id : {"", "../elsewhere/x", "a/b", "..", "x.sqlite3", "20260101-000000-abcd", "a b"}) {
    EXPECT_THROW(BatchJournal::resume(folder(), id), JournalError) << id;
  }
  EXPECT_FALSE(BatchJournal::validID("../x"));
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
                  BatchJournal::resume(folder(), id);
                  return 1;
                } catch (const JournalError& e) {
                  return std::string(e.what()).find(std::to_string(::getppid())) != std::string::npos ? 0 : 2;
                }
              }),
              0);
  }
  // A child takes the batch and is killed holding it; reaped or not, its hold is void.
  for (const bool reap : {true, false}) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(ready[0]);
      const auto journal = BatchJournal::resume(folder(), id);
      (void)!::write(ready[1], "x", 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(BatchJournal::list(folder())[0].heldBy, child);
    ::kill(child, SIGKILL);
    if (reap) {
      testing_host::waitForExit(child);
    } else {
      // A zombie until reaped: wait for it to be one without reaping it.
      siginfo_t info{};
      ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);
    }
    EXPECT_FALSE(BatchJournal::list(folder())[0].heldBy) << (reap ? "reaped" : "zombie");
    EXPECT_NO_THROW(BatchJournal::resume(folder(), id));
    if (!reap) testing_host::waitForExit(child);
  }
}

TEST_F(BatchJournalTest, AProcessIsKnownByItsStartAndBootNotItsPidAlone) {
  const ProcessIdentity me = ProcessIdentity::self();
  EXPECT_TRUE(me.alive());
  EXPECT_GT(me.startTicks, 0);
  EXPECT_FALSE(me.bootID.empty());
  ProcessIdentity recycled = me;
  recycled.startTicks += 1;
  EXPECT_FALSE(recycled.alive()) << "same pid, started at another time";
  ProcessIdentity beforeReboot = me;
  beforeReboot.bootID = "00000000-0000-0000-0000-000000000000";
  EXPECT_FALSE(beforeReboot.alive());
  ProcessIdentity gone = me;
  gone.pid = inChild([] { return 0; }) == 0 ? 0x3fffffff : 0;
  EXPECT_FALSE(gone.alive());
}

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

  journal->markFailed(2, "HTTP 503", true, 2);  // the dead writer's lock is no obstacle
  const auto photos = journal->photos();
  EXPECT_EQ(photos[0].state, JournalState::published);
  EXPECT_EQ(photos[1].state, JournalState::pending) << "an uncommitted change is gone";
  EXPECT_EQ(photos[2].state, JournalState::failed);
  EXPECT_EQ(integrity(file), "ok");
}

TEST_F(BatchJournalTest, AKillDuringAStreamOfChangesKeepsEveryOneThatWasCommitted) {
  constexpr int kPhotos = 2000;
  std::string id;
  {
    const auto journal = create(kPhotos);
    id = journal->id();
  }
  int progress[2];
  ASSERT_EQ(::pipe(progress), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(progress[0]);
    const auto journal = BatchJournal::resume(folder(), id);
    for (std::int32_t i = 0; i < kPhotos; ++i) {
      journal->markPublished(i, "u" + std::to_string(i), "", i);
      (void)!::write(progress[1], &i, sizeof i);
    }
    ::pause();
    ::_exit(0);
  }
  ::close(progress[1]);
  std::int32_t last = -1;
  while (last < kPhotos / 3 && ::read(progress[0], &last, sizeof last) == sizeof last) {
  }
  ::kill(child, SIGKILL);
  testing_host::waitForExit(child);
  ::close(progress[0]);

  EXPECT_EQ(integrity(folder() / (id + ".sqlite3")), "ok");
  const auto journal = BatchJournal::resume(folder(), id);
  const auto photos = journal->photos();
  int published = 0;
  for (const auto& photo : photos) {
    if (photo.position <= last) {
      EXPECT_EQ(photo.state, JournalState::published) << photo.position;
      EXPECT_EQ(photo.url, "u" + std::to_string(photo.position));
    }
    published += photo.state == JournalState::published;
  }
  EXPECT_GT(published, last);
}

TEST_F(BatchJournalTest, WorkersRecordTheirPhotosAtTheSameTime) {
  constexpr int kPhotos = 400;
  const auto journal = create(kPhotos);
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < 4; ++w) {
      workers.emplace_back([&, w] {
        for (int i = w; i < kPhotos; i += 4) {
          journal->markUploading(i, "d", BatchJournal::Retry::no, i);
          journal->markPublished(i, "u", "", i);
        }
      });
    }
  }
  EXPECT_EQ(journal->counts().published, kPhotos);
}

TEST(FileStamp, SizeTimeAndDigestOfARegularFileOnly) {
  ScratchDir scratch;
  const fs::path file = scratch.path() / "abc";
  testing_host::writeFile(file, "abc");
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
  EXPECT_FALSE(host::stampFile(scratch.path(), host::WithDigest::no)) << "a folder is not a photo";
}

TEST(FileStamp, DigestOfAFileReadInManyPiecesAndOfTheKindAJournalKept) {
  ScratchDir scratch;
  const fs::path file = scratch.path() / "photo.jpg";
  std::string bytes(700 * 1024 + 13, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  testing_host::writeFile(file, bytes);
  XXH128_canonical_t whole;
  XXH128_canonicalFromHash(&whole, XXH3_128bits(bytes.data(), bytes.size()));
  EXPECT_EQ(host::fileDigest(file), host::lowerHex(whole.digest, sizeof whole.digest));

  const fs::path abc = scratch.path() / "abc";
  testing_host::writeFile(abc, "abc");
  const std::string sha256OfAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(host::fileDigestLike(abc, sha256OfAbc), sha256OfAbc) << "a journal from before keeps its SHA-256";
  EXPECT_EQ(host::fileDigestLike(abc, "00000000000000000000000000000000"), host::fileDigest(abc));
  EXPECT_EQ(host::fileDigestLike(abc, ""), host::fileDigest(abc)) << "nothing known: today's kind";
  EXPECT_FALSE(host::fileDigestLike(scratch.path() / "missing", sha256OfAbc));
}

}  // namespace
