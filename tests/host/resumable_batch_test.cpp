// What a resumed batch publishes again, and what a run records of each photo, on real files.
#include "host/resumable_batch.h"

#include <gtest/gtest.h>

#include "host/run_program.h"

namespace {

namespace fs = std::filesystem;
using host::BatchSettings;
using host::FileStamp;
using host::JournalPhoto;
using host::PhotoState;
using host::ResumableBatch;
using host::ResumeStep;
using testing_host::ScratchDir;

TEST(ResumeStep, WhatAResumeDoesWithEachPhoto) {
  const FileStamp known{10, 100, "aaaa"};
  const FileStamp sameTime{10, 100, ""};
  const FileStamp touched{10, 200, ""};
  struct Case {
    const char* name;
    PhotoState state;
    bool retryable;
    std::optional<FileStamp> now;
    std::optional<std::string> digestNow;  // what hashing the file would give
    ResumeStep expected;
    bool hashes;
  };
  const std::vector<Case> cases = {
      {"published, untouched", PhotoState::published, false, sameTime, "aaaa", ResumeStep::keep, false},
      {"published, touched, same bytes", PhotoState::published, false, touched, "aaaa", ResumeStep::keep, true},
      {"published, edited since", PhotoState::published, false, touched, "bbbb", ResumeStep::republish, true},
      {"published, file gone", PhotoState::published, false, std::nullopt, std::nullopt, ResumeStep::keep, false},
      {"never sent", PhotoState::pending, false, sameTime, "aaaa", ResumeStep::publish, false},
      {"in doubt", PhotoState::uploading, false, sameTime, "aaaa", ResumeStep::publish, false},
      {"in doubt, file gone", PhotoState::uploading, false, std::nullopt, std::nullopt, ResumeStep::vanished, false},
      {"worth publishing again", PhotoState::failed, true, sameTime, "aaaa", ResumeStep::publish, false},
      {"refused, unchanged", PhotoState::failed, false, sameTime, "aaaa", ResumeStep::keep, false},
      {"refused, edited since", PhotoState::failed, false, touched, "cccc", ResumeStep::republish, true},
      {"vanished, back again", PhotoState::vanished, false, sameTime, "aaaa", ResumeStep::publish, false},
      {"vanished, still gone", PhotoState::vanished, false, std::nullopt, std::nullopt, ResumeStep::vanished, false},
  };
  for (const Case& c : cases) {
    JournalPhoto photo;
    photo.state = c.state;
    photo.retryable = c.retryable;
    photo.stamp = known;
    bool hashed = false;
    const auto step = host::resumeStep(photo, c.now, [&] {
      hashed = true;
      return c.digestNow;
    });
    EXPECT_EQ(step, c.expected) << c.name;
    EXPECT_EQ(hashed, c.hashes) << c.name;
  }
}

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
  fs::path folder() const { return scratch_.path() / "batches"; }

  ScratchDir scratch_;
  std::vector<fs::path> inputs_;
  BatchSettings settings_;
  host::BackoffPolicy policy_;
};

TEST_F(ResumableBatchTest, AResumeSendsWhatIsLeftAndWhatChangedAndReportsWhatVanished) {
  std::string id;
  {
    auto batch = ResumableBatch::start(folder(), settings_, inputs_, policy_);
    id = batch->id();
    EXPECT_EQ(batch->toPublish(), (std::vector<std::size_t>{0, 1, 2, 3, 4}));
    for (std::size_t i : {0, 1, 2}) {
      ASSERT_TRUE(batch->beforeRender(i));
      batch->beforeUpload(i, inputs_[i]);
      batch->published(i, "u" + std::to_string(i), "");
    }
    ASSERT_TRUE(batch->beforeRender(3));
    batch->beforeUpload(3, inputs_[3]);  // killed here: in doubt
    batch->finish();
  }
  testing_host::writeFile(inputs_[1], "photo 1, edited");
  fs::remove(inputs_[4]);

  auto batch = ResumableBatch::resume(folder(), std::nullopt, policy_);
  EXPECT_EQ(batch->id(), id);
  EXPECT_EQ(batch->settings().portfolioID, "pf_1");
  const auto& photos = batch->photos();
  EXPECT_EQ(photos[0].step, ResumeStep::keep);
  EXPECT_EQ(photos[0].url, "u0");
  EXPECT_EQ(photos[1].step, ResumeStep::republish);
  EXPECT_EQ(photos[2].step, ResumeStep::keep);
  EXPECT_EQ(photos[3].step, ResumeStep::publish);
  EXPECT_EQ(photos[3].state, PhotoState::uploading);
  EXPECT_EQ(photos[4].step, ResumeStep::vanished);
  EXPECT_EQ(batch->toPublish(), (std::vector<std::size_t>{1, 3}));
}

TEST_F(ResumableBatchTest, RetriesFollowTheBudgetAndAFinalFailureStaysWorthResuming) {
  policy_.retries = 2;
  std::string id;
  {
    auto batch = ResumableBatch::start(folder(), settings_, inputs_, policy_);
    id = batch->id();
    ASSERT_TRUE(batch->beforeRender(0));
    for (int attempt = 1; attempt <= 3; ++attempt) {
      batch->beforeUpload(0, inputs_[0]);
      const auto wait = batch->failed(0, "HTTP 503", true);
      EXPECT_EQ(wait.has_value(), attempt <= 2) << attempt;
      if (wait) {
        EXPECT_LE(*wait, attempt == 1 ? 1.0 : 2.0);
      }
    }
    EXPECT_EQ(batch->attempts(0), 3);
    EXPECT_EQ(batch->retries(0), 2);
    ASSERT_TRUE(batch->beforeRender(1));
    EXPECT_FALSE(batch->failed(1, "Empty file. [EMPTY_FILE]", false)) << "never retried";
    for (std::size_t i : {2, 3, 4}) {
      ASSERT_TRUE(batch->beforeRender(i));
      batch->published(i, "u", "");
    }
    batch->finish();
    EXPECT_FALSE(batch->journalProblem());
  }
  auto batch = ResumableBatch::resume(folder(), id, policy_);
  EXPECT_EQ(batch->toPublish(), std::vector<std::size_t>{0});
  EXPECT_EQ(batch->photos()[1].step, ResumeStep::keep);
  EXPECT_EQ(batch->photos()[1].message, "Empty file. [EMPTY_FILE]");
}

TEST_F(ResumableBatchTest, NothingToResumeIsSaidPlainly) {
  EXPECT_THROW(ResumableBatch::resume(folder(), std::nullopt, policy_), host::JournalError);
  {
    auto batch = ResumableBatch::start(folder(), settings_, {inputs_[0]}, policy_);
    batch->published(0, "u", "");
    batch->finish();
  }
  try {
    ResumableBatch::resume(folder(), std::nullopt, policy_);
    FAIL() << "a finished batch is not resumed by default";
  } catch (const host::JournalError& e) {
    EXPECT_NE(std::string(e.what()).find("no unfinished batch"), std::string::npos) << e.what();
  }
}

}  // namespace
