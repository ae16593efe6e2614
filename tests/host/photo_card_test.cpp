/*
 * Tests how a photo card follows its photo: applyState combines the state reported for a photo,
 * whether the batch's outcome may still change, and the batch's stand (a number and whether Stop
 * was pressed) into the card's state and message, and returns what was learnt about the
 * credential. cardJSON then gives the fields the page shows. Helpers build reported states, and a
 * table checks how failures and unstarted photos end up.
 */
#include "host/page/photo_card.h"

#include <gtest/gtest.h>

#include <vector>

#include "host/page/page_alerts.h"

namespace host {
namespace {

// A reported state at a stage and attempt, with every other field left at its default.
PhotoState told(PhotoStage stage, int attempt = 1) {
  PhotoState state;
  state.stage = stage;
  state.attempt = attempt;
  return state;
}

// A failed state with its message and whether it may be retried.
PhotoState failure(const std::string& message, bool retryable, int attempt = 1) {
  PhotoState state = told(PhotoStage::failed, attempt);
  state.message = message;
  state.retryable = retryable;
  return state;
}

// One row: the card's state before, what is reported, the batch's outcome and stand, the expected
// state and message, and the credential result, which is nothing unless a row says otherwise.
struct Case {
  const char* name;
  CardState before;
  PhotoState state;
  Outcome outcome;
  BatchStand batch;
  CardState after;
  std::string message;
  CredentialSeen seen = CredentialSeen::nothing;
};

TEST(PhotoCard, AFailureIsShownAsTheBatchWillTreatItNotAsItWasFirstTold) {
  const std::string passing = "The service is busy. Publish again later.";
  PhotoState refused = failure("HTTP 401", false);
  // A failure that needs a credential: its message gives way to kTokenRefused, and applyState
  // reports the credential as refused.
  refused.needsCredential = true;
  // With a stand of 2, attempt 1 still waits for a retry while attempt 3 has failed for good.
  // Waiting for a retry drops the advice to publish again, keeping only "The service is busy.".
  const std::vector<Case> cases = {
      {"a passing failure with retries left waits for its retry, without the advice to publish again",
       CardState::publishing,
       failure(passing, true),
       Outcome::mayChange,
       {2, false},
       CardState::retrying,
       "The service is busy."},
      {"its retries spent, it failed",
       CardState::publishing,
       failure(passing, true, 3),
       Outcome::mayChange,
       {2, false},
       CardState::failed,
       passing},
      {"once Stop is pressed it is not tried again",
       CardState::publishing,
       failure(passing, true),
       Outcome::mayChange,
       {2, true},
       CardState::failed,
       passing},
      {"the batch's last word is final",
       CardState::publishing,
       failure(passing, true),
       Outcome::final,
       {2, false},
       CardState::failed,
       passing},
      {"a lasting failure fails at once",
       CardState::publishing,
       failure("Not a photo.", false),
       Outcome::mayChange,
       {2, false},
       CardState::failed,
       "Not a photo."},
      {"stopped while it waited for its retry: nothing was tried",
       CardState::retrying,
       failure(passing, true),
       Outcome::final,
       {2, true},
       CardState::skipped,
       "Not tried again: publishing was stopped."},
      {"a refused token says what to do, as the account panel does",
       CardState::publishing,
       refused,
       Outcome::mayChange,
       {2, false},
       CardState::failed,
       kTokenRefused,
       CredentialSeen::refused},
      {"never started because of Stop",
       CardState::waiting,
       told(PhotoStage::notStarted, 0),
       Outcome::final,
       {2, true},
       CardState::skipped,
       "Not started: publishing was stopped."},
      {"never started because the batch gave up, which its end says",
       CardState::waiting,
       told(PhotoStage::notStarted, 0),
       Outcome::final,
       {2, false},
       CardState::skipped,
       "Not started."},
  };
  for (const auto& each : cases) {
    // Names the row in any failure message.
    SCOPED_TRACE(each.name);
    PhotoCard card;
    card.state = each.before;
    EXPECT_EQ(applyState(card, each.state, each.outcome, each.batch), each.seen);
    // States are compared by the words shown for them.
    EXPECT_STREQ(wordFor(card.state), wordFor(each.after));
    EXPECT_EQ(card.message, each.message);
  }
}

// A photo published on attempt 2 after a failure clears the old message, shows its link and
// warning, and reports the credential as working.
TEST(PhotoCard, APublishedPhotoForgetsItsEarlierFailureAndShowsItsLink) {
  PhotoCard card;
  applyState(card, failure("The service is busy.", true), Outcome::mayChange, {1, false});
  PhotoState published = told(PhotoStage::published, 2);
  published.url = "http://127.0.0.1/dashboard/portfolio/p1";
  published.warning = "The caption was not kept.";
  EXPECT_EQ(applyState(card, published, Outcome::mayChange, {1, false}), CredentialSeen::worked);
  const auto shown = cardJSON(card);
  EXPECT_EQ(shown["state"], "published");
  EXPECT_EQ(shown["message"], "");
  EXPECT_EQ(shown["url"], published.url);
  EXPECT_EQ(shown["warning"], published.warning);
  EXPECT_EQ(shown["attempt"], 2);
}

// A first retryable failure shows retrying with no retry_at. Only a later retrying state with
// retryIn 5 sets a positive retry_at. Its progress text becomes the detail, and the earlier
// failure message stays.
TEST(PhotoCard, ARetryTellsWhenOnlyOnceTheBatchKnowsIt) {
  PhotoCard card;
  applyState(card, failure("The service is busy.", true), Outcome::mayChange, {1, false});
  EXPECT_EQ(cardJSON(card)["state"], "retrying");
  EXPECT_FALSE(cardJSON(card).contains("retry_at"));
  PhotoState waiting = told(PhotoStage::retrying);
  waiting.retryIn = 5;
  waiting.progress = "Tried again in 5 s.";
  applyState(card, waiting, Outcome::mayChange, {1, false});
  const auto shown = cardJSON(card);
  EXPECT_GT(shown["retry_at"].get<std::int64_t>(), 0);
  EXPECT_EQ(shown["detail"], "Tried again in 5 s.");
  EXPECT_EQ(shown["message"], "The service is busy.");
}

}  // namespace
}  // namespace host
