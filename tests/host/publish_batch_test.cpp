// The publishing core with a stand-in plug-in whose answer depends on the photo's name: every change
// reaches the observer one at a time, outcomes carry the plug-in's own classification, and the hooks
// can skip, watch and repeat photos.
#include "host/publishing/publish_batch.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vips/vips8>

#include "host/publishing/steady_read.h"
#include "host/run_program.h"

#include "support/fake_clock.h"

namespace {

namespace fs = std::filesystem;
using host::PhotoStage;
using host::PhotoState;

// Publishes a photo unless its name says otherwise: "fail" fails, "flaky" fails (retryable) on its
// first attempt only, "warn" is published with a warning; "down" fails as a service that is not
// answering does ("blip" on its first attempt only), "signedout" for want of a credential, "empty"
// as an empty file does, each photo alike.
struct AlikeFailure {
  // Matched as a substring of the photo's file stem; when it matches, message, retryable and
  // needsCredential are copied into the COError.
  const char* word;
  const char* message;
  bool retryable;
  bool needsCredential;
};
// Order matters: startPublishingTask takes the first word found in the stem. "down" and "blip"
// carry the same message and flags, so the two differ only in blip answering from its second
// attempt on.
const AlikeFailure kAlike[] = {
    {"down", "HTTP 503 Publish again when online; the same photo will not be duplicated.", true, false},
    {"blip", "HTTP 503 Publish again when online; the same photo will not be duplicated.", true, false},
    {"signedout", "Connect to Plinthmark or enter a personal access token in Plugin Manager.", false, true},
    {"empty", "Empty file. [EMPTY_FILE]", false, false},
};

// Answers come only from the stem of the file it is handed. Per-stem attempt counts and
// handed-over paths are kept in maps under mutex_, since several batch workers call
// startPublishingTask at once.
class StandInPlugin final : public COPublishingPlugin {
 public:
  // Whatever the file count, the one shared action from action() is offered.
  std::vector<std::shared_ptr<const COPluginAction>> publishingActionsFileCount(std::uint64_t, COError*) override {
    return {action()};
  }
  // Wraps every given file in one task; startPublishingTask looks only at the first of them.
  std::optional<std::vector<std::shared_ptr<COFileHandlingPluginTask>>> tasksForAction(
      const std::shared_ptr<const COPluginAction>& action, const std::vector<std::string>& files, COError*) override {
    return std::vector{std::make_shared<COFileHandlingPluginTask>(action, files)};
  }
  std::shared_ptr<COPluginActionPublishResult> startPublishingTask(const COFileHandlingPluginTask& task, COError* error,
                                                                   const COProgressBlock& progress) override {
    // The stem drops folder and extension, so "/tmp/x/flaky.jpg" is matched, and counted, as
    // "flaky".
    const fs::path file = task.files().front();
    const std::string name = file.stem().string();
    int attempts = 0;
    {
      std::lock_guard lock(mutex_);
      // The count goes up before any outcome is chosen: a flaky photo's first call sees 1 and
      // fails, and its second call sees 2 and is published.
      attempts = ++attempts_[name];
      handedOver_[name] = file;
      // Checked on every attempt: the plan's settings reach the task, and the path names an
      // existing regular file at hand-over.
      EXPECT_EQ(task.settings()->at("portfolio-id"), "pf_1");
      EXPECT_TRUE(fs::is_regular_file(file)) << file;
    }
    // One progress message per attempt, sent before the outcome; the first test looks for this
    // exact text for ok.jpg.
    progress(task, 0, 1, "Publishing " + file.filename().string());
    // Called without mutex_ held and before any outcome is chosen, so a test can touch, rewrite or
    // remove the file while the task still holds it.
    if (onPublish) onPublish(file);
    // The binding names the four AlikeFailure fields in declaration order; a stem like "down-7"
    // matches "down" and fails as retryable without needing a credential.
    for (const auto& [word, message, retryable, credential] : kAlike) {
      if (name.find(word) == std::string::npos) continue;
      // From the second attempt on, a blip photo leaves the table loop entirely and falls through
      // to the checks below, which publish it unless its name also holds "fail" or "flaky".
      if (std::string(word) == "blip" && attempts > 1) break;
      // A nullptr result with the error filled in is how a failure reaches the batch.
      error->localizedDescription = message;
      error->retryable = retryable;
      error->needsCredential = credential;
      return nullptr;
    }
    // "fail" fails on every attempt; "flaky" fails only when attempts is 1, so a retried flaky
    // photo is published as attempt 2.
    if (name.find("fail") != std::string::npos || (name.find("flaky") != std::string::npos && attempts == 1)) {
      error->localizedDescription = "Refused " + name;
      // Only the flaky refusal is worth trying again. A plain "fail" refusal is not, which the
      // retry tests use to show that no second attempt follows.
      error->retryable = name.find("flaky") != std::string::npos;
      return nullptr;
    }
    // The URL ends with the stem, so "ok.jpg" yields the URL ending in "/ok" that the first test
    // expects.
    auto result = std::make_shared<COPluginActionPublishResult>("https://example.test/" + name, "Published.");
    // A warned photo still counts as published; the warning rides along on the result.
    if (name.find("warn") != std::string::npos) result->setWarning("Uploaded, but not attached.");
    return result;
  }
  // The settings hooks here return empty values and accept every value, so no setting can make a
  // photo fail.
  std::optional<COProcessSettings> processingSettingsForAction(const COPluginAction&, COError*) override {
    return COProcessSettings{};
  }
  COProcessingSettingsVisibilityOptions processingSettingsVisibilityForAction(const COPluginAction&) override {
    return 0;
  }
  std::optional<COSettingsGroups> settingsForAction(const COPluginAction&, const std::optional<COSettingsDictionary>&,
                                                    COError*) override {
    return COSettingsGroups{};
  }
  bool didUpdateValue(const std::optional<COValue>&, const COSettingsItem&, const COPluginAction&,
                      const std::optional<COSettingsDictionary>&, COActionSettingsCallbackAction*, COError*) override {
    return true;
  }
  bool validateSettings(const std::optional<COSettingsDictionary>&, const COPluginAction&, COError*) override {
    return true;
  }

  // A function-local static: every call returns the same shared action, so the fixture's plan and
  // the plug-in's own list agree on one object.
  static std::shared_ptr<const COPluginAction> action() {
    static const auto made = std::make_shared<COPluginAction>("Publish");
    return made;
  }
  // operator[] inserts a zero entry for a stem never seen, so an untried name reads as 0 attempts.
  int attempts(const std::string& name) {
    std::lock_guard lock(mutex_);
    return attempts_[name];
  }
  // Gives an empty path for a stem that was never handed over.
  fs::path handedOver(const std::string& name) {
    std::lock_guard lock(mutex_);
    return handedOver_[name];
  }
  // Sums over every stem seen so far. plugin_ outlives each batch in a test, so callers compare
  // totals taken before and after a batch.
  int totalAttempts() {
    std::lock_guard lock(mutex_);
    int total = 0;
    for (const auto& [name, count] : attempts_) total += count;
    return total;
  }
  // Runs on the worker thread that called startPublishingTask.
  std::function<void(const fs::path&)> onPublish;  // while the task holds the file

 private:
  // Guards both maps; onPublish and the progress callback run outside it.
  std::mutex mutex_;
  std::map<std::string, int> attempts_;
  std::map<std::string, fs::path> handedOver_;
};

// Keeps every change, and fails the test if two ever arrive at once.
class Recorder final : public host::PublishObserver {
 public:
  // fetch_add returns the count from before this call, which must be 0; a second thread entering
  // before the first leaves sees 1 and fails the test. changes_ is pushed without a lock, which
  // holds only while calls never overlap.
  void photoChanged(const PhotoState& photo) override {
    EXPECT_EQ(inside_.fetch_add(1), 0) << "two changes reported at once";
    changes_.push_back(photo);
    // onChange runs inside the guarded span, so a callback that sets stop_ has done so before the
    // next change can be reported.
    if (onChange) onChange(photo);
    inside_.fetch_sub(1);
  }
  // The stages one photo went through, each reported once however many progress messages came.
  std::vector<PhotoStage> stagesOf(std::size_t index) const {
    std::vector<PhotoStage> stages;
    for (const auto& change : changes_) {
      // Only repeats in a row collapse: waiting, publishing, publishing, published gives waiting,
      // publishing, published, while a stage that comes back after another, as waiting after
      // retrying, is listed again.
      if (change.index == index && (stages.empty() || stages.back() != change.stage)) stages.push_back(change.stage);
    }
    return stages;
  }
  // Every reported state, in arrival order.
  std::vector<PhotoState> changes_;
  std::function<void(const PhotoState&)> onChange;

 private:
  std::atomic<int> inside_{0};
};

class PublishBatchTest : public ::testing::Test {
 protected:
  // Initialised once for the suite, before any photo() call writes an image.
  static void SetUpTestSuite() { ASSERT_EQ(VIPS_INIT("publish_batch_test"), 0); }
  PublishBatchTest() {
    // mkdtemp fills in the X's in place and returns that same buffer, which dir_ copies into a
    // path before the array goes out of scope.
    char pattern[] = "/tmp/plinthmark-batch-XXXXXX";
    dir_ = ::mkdtemp(pattern);
  }
  // Removes the folder and everything the test wrote into it.
  ~PublishBatchTest() override { fs::remove_all(dir_); }

  // Writes a 16 by 12 black image whose format vips picks from the name's extension, so "a.png" is
  // a real PNG and "b.tif" a real TIFF.
  std::string photo(const std::string& name) {
    const fs::path path = dir_ / name;
    vips::VImage::black(16, 12).write_to_file(path.c_str());
    return path.string();
  }
  // With render false, the user's file goes to the plug-in as it is; with true, each photo is
  // rendered first, which adds a rendering stage. The settings carry the portfolio id the plug-in
  // checks, and the retry tests swap the system clock for a FakeClock.
  host::PublishPlan plan(bool render) {
    host::PublishPlan made;
    made.action = StandInPlugin::action();
    made.settings = COSettingsDictionary{{"portfolio-id", "pf_1"}};
    if (render) made.rendering = host::RenderSettings{8, 80};
    made.clock = &common::Clock::system();
    return made;
  }

  fs::path dir_;
  // One plug-in, observer and stop flag per test, shared by every batch the test builds, so
  // attempt counts add up across batches.
  StandInPlugin plugin_;
  Recorder recorder_;
  std::atomic<bool> stop_{false};
};

TEST_F(PublishBatchTest, EveryPhotoEndsWithTheOutcomeThePluginGaveAndEveryChangeIsReportedInOrder) {
  // Six inputs, two of them no photos at all: a folder named like a JPEG and a path to nothing.
  fs::create_directory(dir_ / "folder.jpg");
  const std::vector<std::string> files = {photo("ok.jpg"),
                                          photo("warn.jpg"),
                                          photo("flaky.jpg"),
                                          photo("fail.jpg"),
                                          (dir_ / "folder.jpg").string(),
                                          (dir_ / "missing.jpg").string()};
  // Three workers may finish out of order; each state must still sit at its own file's index.
  host::PublishBatch batch(plugin_, plan(/*render=*/false), files, 3, recorder_);
  const auto photos = batch.run(stop_);

  // One state per input, the folder and the missing file included.
  ASSERT_EQ(photos.size(), files.size());
  struct Expected {
    PhotoStage stage;
    std::string url, warning, message;
    bool retryable;
  } expected[] = {
      {PhotoStage::published, "https://example.test/ok", "", "", false},
      {PhotoStage::published, "https://example.test/warn", "Uploaded, but not attached.", "", false},
      {PhotoStage::failed, "", "", "Refused flaky", true},
      {PhotoStage::failed, "", "", "Refused fail", false},
      {PhotoStage::failed, "", "", "Is a folder, not a photo.", false},
      {PhotoStage::failed, "", "", "No such file.", false},
  };
  // With the plan's default retries, the flaky refusal is not tried again: like every photo here,
  // it ends on attempt 1, with retryable merely reported.
  for (std::size_t i = 0; i < photos.size(); ++i) {
    SCOPED_TRACE(files[i]);
    EXPECT_EQ(photos[i].index, i);
    EXPECT_EQ(photos[i].file, files[i]);
    EXPECT_EQ(photos[i].stage, expected[i].stage);
    EXPECT_EQ(photos[i].url, expected[i].url);
    EXPECT_EQ(photos[i].warning, expected[i].warning);
    EXPECT_EQ(photos[i].message, expected[i].message);
    EXPECT_EQ(photos[i].retryable, expected[i].retryable);
    EXPECT_EQ(photos[i].attempt, 1);
  }
  // Handed over as it is: the user's file itself, which the plug-in reads for the key and the body.
  EXPECT_EQ(plugin_.handedOver("ok"), fs::path(files[0]));
  // No rendering stage, since the plan asks for none.
  EXPECT_EQ(recorder_.stagesOf(0), (std::vector{PhotoStage::waiting, PhotoStage::publishing, PhotoStage::published}));
  // The missing file goes from waiting straight to failed and never reaches the plug-in.
  EXPECT_EQ(recorder_.stagesOf(5), (std::vector{PhotoStage::waiting, PhotoStage::failed}));
  // Progress messages from the plug-in reach the observer tagged with their photo's index.
  bool progressSeen = false;
  for (const auto& change : recorder_.changes_)
    progressSeen |= change.index == 0 && change.progress == "Publishing ok.jpg";
  EXPECT_TRUE(progressSeen);
}

TEST_F(PublishBatchTest, RenderedFilesAreGoneAsSoonAsTheirPhotoIsDone) {
  // beforeUpload records the file each upload gets. As soon as a photo is done, afterOutcome
  // records whether that file's folder still exists, and it returns false so nothing is tried
  // again.
  struct WatchFiles final : host::PublishHooks {
    std::mutex mutex;
    std::vector<std::string> rendered;
    std::vector<bool> stillThereAfterwards;
    void beforeUpload(const PhotoState&, const std::string& file) override {
      std::lock_guard lock(mutex);
      rendered.push_back(file);
    }
    bool afterOutcome(const PhotoState& photo) override {
      std::lock_guard lock(mutex);
      // at(photo.index) works only because one worker takes photos in order, which makes the n-th
      // recorded file photo n's.
      stillThereAfterwards.push_back(fs::exists(fs::path(rendered.at(photo.index)).parent_path()));
      return false;
    }
  } hooks;
  // One worker, so that the n-th rendered file is the n-th photo's.
  host::PublishBatch batch(plugin_, plan(/*render=*/true), {photo("a.png"), photo("b.tif")}, 1, recorder_, &hooks);
  const auto photos = batch.run(stop_);

  ASSERT_EQ(hooks.rendered.size(), 2u);
  // The rendered copy keeps the base name with the JPEG extension: "a.png" becomes "a.jpg".
  EXPECT_EQ(fs::path(hooks.rendered[0]).filename(), "a.jpg");
  EXPECT_EQ(hooks.stillThereAfterwards, (std::vector{false, false}));
  // The rendered file's grandparent is the batch's own folder, which must be gone once run
  // returns.
  EXPECT_FALSE(fs::exists(fs::path(hooks.rendered[0]).parent_path().parent_path()));  // the private folder too
  // With rendering asked for, a rendering stage comes between waiting and publishing.
  EXPECT_EQ(recorder_.stagesOf(1),
            (std::vector{PhotoStage::waiting, PhotoStage::rendering, PhotoStage::publishing, PhotoStage::published}));
}

TEST_F(PublishBatchTest, HooksSkipPhotosDoneBeforeAndTryAgainAndAStopLeavesTheRestUnstarted) {
  struct Resume final : host::PublishHooks {
    // Names holding "done" are reported as published in an earlier run, so the batch takes that
    // state without calling the plug-in.
    std::optional<PhotoState> alreadyDone(const PhotoState& photo) override {
      if (photo.file.find("done") == std::string::npos) return std::nullopt;
      // earlier carries no file; the checks below show that the photo keeps its own file all the
      // same.
      PhotoState earlier;
      earlier.stage = PhotoStage::published;
      earlier.url = "https://example.test/earlier";
      return earlier;
    }
    bool afterOutcome(const PhotoState& photo) override {
      // true asks for another attempt: flaky fails as retryable on attempt 1, is tried again, and
      // is published on attempt 2; no photo gets a fourth attempt.
      return photo.stage == PhotoStage::failed && photo.retryable && photo.attempt < 3;
    }
  } hooks;
  const std::vector<std::string> files = {photo("done.jpg"), photo("flaky.jpg"), photo("later.jpg"),
                                          photo("never.jpg")};
  // The user stops the batch once the second photo is published; one worker takes photos in order.
  recorder_.onChange = [&](const PhotoState& photo) {
    // Set from inside the observer; with one worker taking photos in order, photos 2 and 3 are
    // never started.
    if (photo.index == 1 && photo.stage == PhotoStage::published) stop_ = true;
  };
  host::PublishBatch batch(plugin_, plan(/*render=*/false), files, 1, recorder_, &hooks);
  const auto photos = batch.run(stop_);

  EXPECT_EQ(photos[0].stage, PhotoStage::published);
  EXPECT_TRUE(photos[0].fromEarlierRun);
  EXPECT_EQ(photos[0].file, files[0]);
  // The earlier run's answer stands: the plug-in never saw done.jpg.
  EXPECT_EQ(plugin_.attempts("done"), 0);
  EXPECT_EQ(photos[1].stage, PhotoStage::published);
  EXPECT_EQ(photos[1].attempt, 2);
  EXPECT_EQ(plugin_.attempts("flaky"), 2);
  EXPECT_EQ(photos[2].stage, PhotoStage::notStarted);
  EXPECT_EQ(photos[3].stage, PhotoStage::notStarted);
  EXPECT_EQ(plugin_.attempts("later"), 0);
}

TEST_F(PublishBatchTest, APhotoWaitingForItsRetryHoldsNoWorkerAndIsPublishedWhenItsTimeComes) {
  testing_support::FakeClock clock(testing_support::FakeClock::Waits::jump);
  host::PublishPlan retrying = plan(/*render=*/false);
  // 2 retries make 3 attempts in all; the first wait must lie between 0 and initial's 5 seconds.
  retrying.retries.retries = 2;
  retrying.retries.initial = 5;
  retrying.clock = &clock;
  const double start = clock.steadySeconds();
  // One worker, three photos, the retried one first.
  const std::vector<std::string> files = {photo("flaky.jpg"), photo("ok.jpg"), photo("later.jpg")};
  // One worker: had the wait held it, the other photos would have waited too.
  host::PublishBatch batch(plugin_, std::move(retrying), files, 1, recorder_);
  const auto photos = batch.run(stop_);

  EXPECT_EQ(photos[0].stage, PhotoStage::published);
  EXPECT_EQ(photos[0].attempt, 2);
  EXPECT_EQ(plugin_.attempts("flaky"), 2);
  // The retry shows as failed, then retrying, then waiting again before the second attempt.
  EXPECT_EQ(recorder_.stagesOf(0),
            (std::vector{PhotoStage::waiting, PhotoStage::publishing, PhotoStage::failed, PhotoStage::retrying,
                         PhotoStage::waiting, PhotoStage::publishing, PhotoStage::published}));
  // These hold positions in changes_, with 0 meaning unset; position 0 is always some photo's
  // first waiting change, so it can never be one of them.
  std::size_t waitSeen = 0, othersDone = 0, retried = 0;
  for (std::size_t i = 0; i < recorder_.changes_.size(); ++i) {
    const auto& change = recorder_.changes_[i];
    if (change.index == 0 && change.stage == PhotoStage::retrying && waitSeen == 0) {
      waitSeen = i;
      EXPECT_GE(change.retryIn, 0.0);
      EXPECT_LE(change.retryIn, 5.0);
      EXPECT_EQ(change.message, "Refused flaky") << "the reason stays in view while it waits";
      // "attempt 2 of 3" names the coming attempt over retries plus one.
      EXPECT_NE(change.progress.find(" s, attempt 2 of 3"), std::string::npos) << change.progress;
      EXPECT_EQ(change.progress.rfind("retrying in ", 0), 0u) << change.progress;
    }
    if (change.index == 2 && change.stage == PhotoStage::published) othersDone = i;
    if (change.index == 0 && change.attempt == 2 && retried == 0) retried = i;
  }
  // The wait was reported before photo 2 was published, and photo 0's second attempt came after
  // that, so the single worker went on to the other photos in the meantime.
  EXPECT_LT(waitSeen, othersDone);
  EXPECT_LT(othersDone, retried) << "the other photos went first";
  // All the time that passed on the clock is no more than one wait of at most 5 seconds; the
  // tolerance absorbs floating-point rounding.
  EXPECT_LE(clock.steadySeconds() - start, 5.0 + 1e-9);
}

TEST_F(PublishBatchTest, AnOpenBatchPublishesPhotosAddedWhileItRunsAndEndsOnceClosed) {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t published = 0;
  // Counts published changes under mutex and wakes publishedReach.
  recorder_.onChange = [&](const PhotoState& photo) {
    if (photo.stage != PhotoStage::published) return;
    {
      std::lock_guard lock(mutex);
      ++published;
    }
    changed.notify_all();
  };
  // Waits up to 20 real seconds; a false result fails the ASSERT instead of hanging the test.
  const auto publishedReach = [&](std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return published >= count; });
  };
  // Intake::open keeps run going after its photos run out, until close is called; two workers,
  // rendering on.
  host::PublishBatch batch(plugin_, plan(/*render=*/true), {photo("first.png")}, 2, recorder_, nullptr,
                           host::Intake::open);
  host::BatchPhotos photos;
  // run blocks, so it gets a thread of its own; a jthread joins when destroyed, including on an
  // early ASSERT return.
  std::jthread running([&] { photos = batch.run(stop_); });
  ASSERT_TRUE(publishedReach(1));
  // Its photos are done, yet it waits for more.
  EXPECT_EQ(batch.add(photo("second.png")), 1u);
  EXPECT_EQ(batch.add(photo("third.png")), 2u);
  ASSERT_TRUE(publishedReach(3));
  // With the intake closed and all photos done, run returns and the thread can be joined.
  batch.close();
  running.join();
  ASSERT_EQ(photos.size(), 3u);
  for (std::size_t i = 0; i < photos.size(); ++i) {
    EXPECT_EQ(photos[i].index, i);
    EXPECT_EQ(photos[i].stage, PhotoStage::published) << photos[i].file;
  }
  EXPECT_EQ(photos[2].url, "https://example.test/third");
  EXPECT_EQ(plugin_.attempts("second"), 1);
}

TEST_F(PublishBatchTest, AStoppedOpenBatchLeavesWhatWasAddedUnstarted) {
  // No photos at the start, and stop_ set before run: the photo added afterwards is still in the
  // result, as notStarted, and the plug-in is never called.
  host::PublishBatch batch(plugin_, plan(/*render=*/false), {}, 1, recorder_, nullptr, host::Intake::open);
  stop_ = true;
  batch.add(photo("late.jpg"));
  const auto photos = batch.run(stop_);
  ASSERT_EQ(photos.size(), 1u);
  EXPECT_EQ(photos[0].stage, PhotoStage::notStarted);
  EXPECT_EQ(plugin_.attempts("late"), 0);
}

TEST_F(PublishBatchTest, RetriesStopWithTheBatchAndNeverFollowARefusal) {
  testing_support::FakeClock clock(testing_support::FakeClock::Waits::jump);
  host::PublishPlan retrying = plan(/*render=*/false);
  // 3 retries are allowed, yet stopping during the first wait means none of them happen.
  retrying.retries.retries = 3;
  retrying.clock = &clock;
  const std::vector<std::string> files = {photo("flaky.jpg"), photo("fail.jpg")};
  // Stopped while the flaky photo waits for its retry.
  recorder_.onChange = [&](const PhotoState& photo) {
    // The first retrying change comes while flaky waits for attempt 2.
    if (photo.stage == PhotoStage::retrying) stop_ = true;
  };
  host::PublishBatch batch(plugin_, std::move(retrying), files, 1, recorder_);
  const auto photos = batch.run(stop_);
  // A stopped retry leaves the photo failed, with its first refusal's message and retryable flag,
  // rather than notStarted.
  EXPECT_EQ(photos[0].stage, PhotoStage::failed);
  EXPECT_TRUE(photos[0].retryable);
  EXPECT_EQ(photos[0].message, "Refused flaky");
  EXPECT_EQ(plugin_.attempts("flaky"), 1);
  // The single worker never reached fail.jpg.
  EXPECT_EQ(photos[1].stage, PhotoStage::notStarted);

  stop_ = false;
  recorder_.onChange = nullptr;
  host::PublishPlan again = plan(/*render=*/false);
  again.retries.retries = 3;
  again.clock = &clock;
  // A second batch on the same plug-in and clock. fail.jpg's refusal is not retryable, so even
  // with 3 retries allowed it is tried just once.
  host::PublishBatch refused(plugin_, std::move(again), {files[1]}, 1, recorder_);
  EXPECT_EQ(refused.run(stop_)[0].attempt, 1) << "a failure not worth publishing again is not retried";
  EXPECT_EQ(plugin_.attempts("fail"), 1);
}

// The plug-in refuses a body other than the bytes its key stands for (its own tests show it); what
// it reports published, the service kept, whatever happened to the file while the service answered.
TEST_F(PublishBatchTest, AFileHandedOverAsItIsIsTheUsersOwnAndWhatThePluginPublishedIsPublished) {
  // What another program does to the user's file while the plug-in holds it.
  const struct Case {
    // Each case's meanwhile runs inside onPublish while the plug-in holds the file; every case
    // still ends published on attempt 1.
    const char* name;
    std::function<void(const fs::path&)> meanwhile;
  } cases[] = {
      {"left alone", [](const fs::path&) {}},
      {"read by another program", [](const fs::path& file) { (void)testing_host::readFile(file); }},
      {"its times touched",
       [](const fs::path& file) { ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), nullptr, 0), 0); }},
      {"rewritten in place", [](const fs::path& file) { testing_host::writeFile(file, "rewritten in place"); }},
      {"replaced by another file",
       [](const fs::path& file) {
         // Writes a copy beside the file and renames it over: a new file under the old name.
         testing_host::writeFile(file.string() + ".new", testing_host::readFile(file));
         fs::rename(file.string() + ".new", file);
       }},
      {"removed", [](const fs::path& file) { fs::remove(file); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // &c - cases is the case's position, giving asis-0.jpg to asis-5.jpg, so each case has a fresh
    // name and attempt count.
    const std::string file = photo(std::string("asis-") + std::to_string(&c - cases) + ".jpg");
    fs::path handed;
    plugin_.onPublish = [&](const fs::path& given) {
      handed = given;
      // equivalent is checked before meanwhile runs, so even the removed case compares a file that
      // still exists.
      EXPECT_TRUE(fs::equivalent(given, file)) << "no copy: the plug-in reads the user's file";
      c.meanwhile(file);
    };
    host::PublishBatch batch(plugin_, plan(/*render=*/false), {file}, 1, recorder_);
    const auto photos = batch.run(stop_);
    // The plug-in got the user's own path, not a copy elsewhere.
    EXPECT_EQ(handed, fs::path(file));
    EXPECT_EQ(photos[0].stage, PhotoStage::published) << photos[0].message;
    EXPECT_EQ(photos[0].attempt, 1);
  }
}

TEST_F(PublishBatchTest, AFileWhoseNameIsNotUTF8IsHandedOverAsItIsUnderAnameThatIs) {
  // A lone \xff byte can never appear in UTF-8, so this name is not valid UTF-8.
  const std::string file = (dir_ / "ok-\xff.jpg").string();
  fs::copy_file(photo("ok-source.jpg"), file);
  fs::path handed;
  // The plug-in is given a different path, which fs::equivalent resolves to the user's file.
  plugin_.onPublish = [&](const fs::path& given) {
    handed = given;
    EXPECT_TRUE(fs::equivalent(given, file)) << "the same file, under a link";
  };
  host::PublishBatch batch(plugin_, plan(/*render=*/false), {file}, 1, recorder_);
  EXPECT_EQ(batch.run(stop_)[0].stage, PhotoStage::published);
  // The stray byte becomes U+FFFD, which is EF BF BD in UTF-8, and the rest of the name is kept.
  EXPECT_EQ(handed.filename().string(), "ok-\xef\xbf\xbd.jpg");
  // symlink_status looks at the link itself, not at what it points to; the link must be gone after
  // the batch.
  EXPECT_FALSE(fs::exists(fs::symlink_status(handed))) << "the link goes with the photo";
}

// readSteadily runs meanwhile while it reads the file, and returns true only if the file was left
// alone.
TEST(SteadyRead, AFileWrittenToWhileItIsReadIsToldFromOneLeftAlone) {
  testing_host::ScratchDir scratch;
  const fs::path file = scratch.path() / "photo.jpg";
  testing_host::writeFile(file, "saved");
  struct stat saved {};
  // The times of the first write; the same-size case puts these back after rewriting.
  ASSERT_EQ(::stat(file.c_str(), &saved), 0);
  const struct Case {
    const char* name;
    std::function<void()> meanwhile;
    bool steady;
  } cases[] = {
      {"read only", [&] { (void)testing_host::readFile(file); }, true},
      {"appended to", [&] { std::ofstream(file, std::ios::app) << "more"; }, false},
      {"rewritten, same size, time put back",
       [&] {
         // in|out opens without truncating, so the five bytes are overwritten in place and the
         // size stays the same.
         std::ofstream(file, std::ios::in | std::ios::out) << "SAVED";
         // Access time first, then modification time; with both put back, size and modification
         // time look as before, yet the case expects the change to be caught.
         const timespec times[2] = {saved.st_atim, saved.st_mtim};
         ::utimensat(AT_FDCWD, file.c_str(), times, 0);
       },
       false},
      {"replaced by another file",
       [&] {
         testing_host::writeFile(scratch.path() / "other", "saved");
         fs::rename(scratch.path() / "other", file);
       },
       false},
  };
  for (const auto& c : cases) {
    // Each case starts from a freshly written file, so one case's change does not carry into the
    // next.
    testing_host::writeFile(file, "saved");
    EXPECT_EQ(host::readSteadily(file, c.meanwhile), c.steady) << c.name;
  }
  // A missing file counts as steady.
  EXPECT_TRUE(host::readSteadily(scratch.path() / "missing", [] {})) << "a missing file is the reader's to report";
}

TEST_F(PublishBatchTest, ARenderedPhotoWhoseFileIsWrittenToMeanwhileFailsAsWorthTryingAgain) {
  const std::string file = photo("busy.png");
  // The renderer reads the file while a writer appends to it: nothing is sent.
  std::atomic<bool> writing{true};
  // Appends to the photo in a loop while the batch renders it.
  std::jthread writer([&] {
    while (writing) std::ofstream(file, std::ios::app) << "x";
  });
  host::PublishBatch batch(plugin_, plan(/*render=*/true), {file}, 1, recorder_);
  const auto photos = batch.run(stop_);
  // writing must go false before join, or the loop never ends and the join waits forever, as the
  // jthread's destructor would too.
  writing = false;
  writer.join();
  // The writer may not have run during the read; such a run proves nothing and is skipped.
  if (photos[0].stage == PhotoStage::published) GTEST_SKIP() << "the writer never ran while the photo was read";
  EXPECT_EQ(photos[0].stage, PhotoStage::failed);
  EXPECT_NE(photos[0].message.find("changed while it was being read"), std::string::npos) << photos[0].message;
  EXPECT_TRUE(photos[0].retryable);
  // Not lasting, unlike an empty file: the same file may be sent again once it is left alone.
  EXPECT_FALSE(photos[0].lasting);
  EXPECT_EQ(plugin_.attempts("busy"), 0) << "nothing half old, half new reaches the plug-in";
}

TEST_F(PublishBatchTest, EachPhotosRetriesKeepTheirPromiseHoweverManyPhotosWait) {
  // Every photo fails alike ("down"), so every one uses all its tries while the others wait their
  // turn.
  testing_support::FakeClock clock(testing_support::FakeClock::Waits::jump);
  host::PublishPlan retrying = plan(/*render=*/false);
  retrying.retries.retries = 2;
  retrying.clock = &clock;
  retrying.giveUpAfter = 1000;  // this test is about the waits, not about giving up
  constexpr std::size_t kPhotos = 100;
  std::vector<std::string> files;
  // One image is written, then copied under 100 names, each stem holding "down".
  const std::string one = photo("down.jpg");
  for (std::size_t i = 0; i < kPhotos; ++i) {
    files.push_back((dir_ / ("down-" + std::to_string(i) + ".jpg")).string());
    fs::copy_file(one, files.back());
  }
  // Four workers over 100 photos that all keep failing.
  host::PublishBatch batch(plugin_, std::move(retrying), files, 4, recorder_);
  const auto photos = batch.run(stop_);
  double longest = 0;
  for (const auto& change : recorder_.changes_) {
    // The largest wait reported across all photos.
    if (change.stage == PhotoStage::retrying) longest = std::max(longest, change.retryIn);
  }
  EXPECT_LE(longest, 2.0 + 1e-9) << "no wait past the ceiling it was drawn under (1, then 2 s), whatever the others";
  for (const auto& photo : photos) {
    // 2 retries give 3 attempts each, every one of them failing.
    EXPECT_EQ(photo.attempt, 3);
    EXPECT_LE(photo.waited, 120.0 + 1e-9);
  }
}

TEST_F(PublishBatchTest, PhotoAfterPhotoFailingAlikeStopsTheBatchWithWhatIsLeftUnstarted) {
  // Once per kind of alike failure: "down" is retryable, while "signedout" needs a credential.
  // Each round gets a fresh clock and plan.
  for (const char* word : {"down", "signedout"}) {
    SCOPED_TRACE(word);
    testing_support::FakeClock clock(testing_support::FakeClock::Waits::jump);
    host::PublishPlan retrying = plan(/*render=*/false);
    retrying.retries.retries = 2;
    retrying.clock = &clock;
    constexpr std::size_t kPhotos = 40;
    std::vector<std::string> files;
    // word is a const char*, and adding a std::string gives names "down0" to "down39".
    for (std::size_t i = 0; i < kPhotos; ++i) files.push_back(photo(word + std::to_string(i) + ".jpg"));
    // plugin_ keeps the counts from the first round, so only the difference counts here.
    const int before = plugin_.totalAttempts();
    host::PublishBatch batch(plugin_, std::move(retrying), files, 2, recorder_);
    const auto photos = batch.run(stop_);
    // Describes the failure that ended the batch, carrying the flags from the table.
    const auto outage = batch.outage();
    ASSERT_TRUE(outage);
    EXPECT_EQ(outage->retryable, std::string(word) == "down");
    EXPECT_EQ(outage->needsCredential, std::string(word) == "signedout");
    std::size_t notStarted = 0;
    for (const auto& photo : photos) {
      EXPECT_NE(photo.stage, PhotoStage::published);
      EXPECT_FALSE(photo.lasting) << "a resume sends every one of them again";
      notStarted += photo.stage == PhotoStage::notStarted;
    }
    // More than 20 of the 40 never started, and fewer than 40 attempts were made in all.
    EXPECT_GT(notStarted, kPhotos / 2) << "no attempts on photos after the service was known to be down";
    EXPECT_LT(plugin_.totalAttempts() - before, static_cast<int>(kPhotos));
  }
}

TEST_F(PublishBatchTest, NeitherAMomentsFailureNorFilesThatAreNoPhotosStopTheBatch) {
  // The service fails every photo alike once, then answers: no photo runs out of tries.
  testing_support::FakeClock clock(testing_support::FakeClock::Waits::jump);
  host::PublishPlan retrying = plan(/*render=*/false);
  // 3 retries: plenty for a failure that lasts one attempt.
  retrying.retries.retries = 3;
  retrying.clock = &clock;
  std::vector<std::string> files;
  // Twelve blip photos each fail once, then are published on attempt 2.
  for (int i = 0; i < 12; ++i) files.push_back(photo("blip" + std::to_string(i) + ".jpg"));
  // Empty files one after another say nothing of the service.
  for (int i = 0; i < 12; ++i) files.push_back(photo("empty" + std::to_string(i) + ".jpg"));
  // Comes after all 24 failing files and must still be published.
  files.push_back(photo("last.jpg"));
  host::PublishBatch batch(plugin_, std::move(retrying), files, 2, recorder_);
  const auto photos = batch.run(stop_);
  // No outage: neither the one-off failures nor the empty files ended the batch.
  EXPECT_FALSE(batch.outage());
  for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(photos[i].stage, PhotoStage::published) << i;
  for (std::size_t i = 12; i < 24; ++i) {
    EXPECT_EQ(photos[i].stage, PhotoStage::failed) << i;
    EXPECT_TRUE(photos[i].lasting) << "only another file mends an empty one";
  }
  EXPECT_EQ(photos[24].stage, PhotoStage::published);
}

}  // namespace

namespace {

TEST(BatchPhotos, KeepsEveryPhotosStateWhateverItIsAndAddsPhotosAfterTheOthers) {
  // Built from names alone, each photo starting as waiting, even the one with an empty name.
  host::BatchPhotos photos(host::NameList{"a.jpg", "b/ç.jpg", ""});
  ASSERT_EQ(photos.size(), 3u);
  EXPECT_EQ(photos[1].file, "b/ç.jpg");
  EXPECT_EQ(photos[2].stage, PhotoStage::waiting);

  // Copied from photo 0, so it carries that photo's index and file.
  PhotoState retrying = photos[0];
  retrying.stage = PhotoStage::retrying;
  retrying.attempt = 2;
  retrying.progress = "retrying in 3 s, attempt 3 of 4";
  retrying.retryIn = 2.5;
  retrying.waited = 4.25;
  retrying.message = "The service is busy. [HTTP_503]";
  retrying.retryable = true;
  retrying.needsCredential = true;
  retrying.lasting = true;
  retrying.missing = true;
  retrying.fromEarlierRun = true;
  // Every field set at once, to show that set keeps them all.
  photos.set(retrying);
  const PhotoState kept = photos[0];
  EXPECT_EQ(kept.file, "a.jpg") << "a photo's file stays as it was named";
  EXPECT_EQ(kept.stage, PhotoStage::retrying);
  EXPECT_EQ(kept.attempt, 2);
  EXPECT_EQ(kept.progress, retrying.progress);
  EXPECT_EQ(kept.retryIn, 2.5);
  EXPECT_EQ(kept.waited, 4.25);
  EXPECT_EQ(kept.message, retrying.message);
  EXPECT_TRUE(kept.retryable && kept.needsCredential && kept.lasting && kept.missing && kept.fromEarlierRun);

  // Done: what only a photo in progress has is gone; what two photos share reads the same for both.
  for (std::size_t i : {0, 1}) {
    // For photos 0 and 1, a published state built from scratch with the same URL and a warning on
    // photo 1 only.
    PhotoState published;
    published.index = i;
    published.file = photos.file(i);
    published.stage = PhotoStage::published;
    published.attempt = 1;
    published.url = "https://example.test/dashboard/portfolio/pf_1";
    published.warning = i == 1 ? "Not attached. [ATTACH]" : "";
    photos.set(published);
  }
  // None of photo 0's in-progress values survive its published state.
  EXPECT_EQ(photos[0].progress, "");
  EXPECT_EQ(photos[0].retryIn, 0);
  EXPECT_EQ(photos[0].message, "");
  EXPECT_FALSE(photos[0].retryable || photos[0].lasting || photos[0].fromEarlierRun);
  EXPECT_EQ(photos[0].url, photos[1].url);
  EXPECT_EQ(photos[0].warning, "");
  EXPECT_EQ(photos[1].warning, "Not attached. [ATTACH]");

  // add returns the index it gives, which is the old size: 3.
  EXPECT_EQ(photos.add("later.jpg"), 3u);
  std::vector<std::string> files;
  for (const auto& photo : photos) files.push_back(photo.file);
  EXPECT_EQ(files, (std::vector<std::string>{"a.jpg", "b/ç.jpg", "", "later.jpg"}));
  EXPECT_EQ(photos[3].index, 3u);
}

}  // namespace
