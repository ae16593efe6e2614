// The page's banner of the plug-in's alerts, fed as the plug-in and the batch feed it: an alert
// before the failure it is about, then the photo's changes.
#include "host/page/page_alerts.h"

#include <gtest/gtest.h>

namespace {

using host::PageAlert;
using host::PageAlerts;
using host::PhotoStage;
using host::PhotoState;

// The unavailable message is the one the cases mark retryable; the refused one is failure for
// good.
constexpr const char* kTitle = "Plinthmark";
const std::string kUnavailable = "The service is unavailable (503). Publish again later. [SERVICE_UNAVAILABLE]";
const std::string kRefused = "The operation couldn't be completed. (HTTPStatusError 401.)";

// Builds a photo's state as the batch reports a change; every call here uses index 0.
PhotoState photo(std::size_t index, PhotoStage stage, std::string message = "", bool retryable = false) {
  PhotoState state;
  state.index = index;
  state.stage = stage;
  state.message = std::move(message);
  state.retryable = retryable;
  return state;
}

// Reduces alerts to their text for comparison; ids and other fields are ignored.
std::vector<std::string> messages(const std::vector<PageAlert>& alerts) {
  std::vector<std::string> texts;
  for (const auto& alert : alerts) texts.push_back(alert.message);
  return texts;
}

// The plug-in's alert about a failed publication, headed as it heads it.
std::string failedAlert(const std::string& message) { return "Publish failed\n\n" + message; }

TEST(PageAlertsTest, OutsideABatchAnAlertShowsAtOnceAndOneJustLikeTheOneBeforeItDoesNot) {
  PageAlerts alerts;
  // The last argument says whether a batch is running; outside one, raise returns at once what the
  // banner should show, empty when it matches the alert just before.
  EXPECT_EQ(messages(alerts.raise(kTitle, "a", COAlertStyle::critical, false)), std::vector<std::string>{"a"});
  EXPECT_TRUE(alerts.raise(kTitle, "a", COAlertStyle::critical, false).empty());
  EXPECT_EQ(messages(alerts.raise(kTitle, "b", COAlertStyle::warning, false)), std::vector<std::string>{"b"});
  // Like one before, but not the one just before.
  EXPECT_EQ(messages(alerts.raise(kTitle, "a", COAlertStyle::critical, false)), std::vector<std::string>{"a"});
  // shown keeps every alert shown, including repeats of an earlier one.
  EXPECT_EQ(messages(alerts.shown()), (std::vector<std::string>{"a", "b", "a"}));
}

TEST(PageAlertsTest, AFailureTriedAgainStaysInItsCardAndOneThatIsNotShowsInTheBanner) {
  struct Step {
    enum { alert, change, end } kind;
    std::string message;
    PhotoStage stage = PhotoStage::waiting;
    bool retryable = false;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::vector<std::string> shown;
  };
  const auto alert = [](const std::string& message) { return Step{Step::alert, failedAlert(message)}; };
  const auto change = [](PhotoStage stage, const std::string& message = "", bool retryable = false) {
    return Step{Step::change, message, stage, retryable};
  };
  const Step end{Step::end, ""};
  // In a batch an alert waits for the photo's changes: a retryable failure tried again and
  // published shows nothing, a failure for good shows once, identical alerts collapse into one, a
  // retryable failure still failed at the end shows once, and an alert no change speaks of shows
  // at the batch's end.
  for (const Case& c : {
           Case{"failed, tried again, published",
                {alert(kUnavailable), change(PhotoStage::failed, kUnavailable, true),
                 change(PhotoStage::retrying, kUnavailable, true), change(PhotoStage::publishing),
                 change(PhotoStage::published), end},
                {}},
           Case{"failed for good at once",
                {alert(kRefused), change(PhotoStage::failed, kRefused)},
                {failedAlert(kRefused)}},
           Case{"every photo refused alike",
                {alert(kRefused), alert(kRefused), alert(kRefused), change(PhotoStage::failed, kRefused),
                 change(PhotoStage::failed, kRefused), change(PhotoStage::failed, kRefused), end},
                {failedAlert(kRefused)}},
           Case{"tried again until its retries ran out",
                {alert(kUnavailable), change(PhotoStage::failed, kUnavailable, true),
                 change(PhotoStage::retrying, kUnavailable, true), alert(kUnavailable),
                 change(PhotoStage::failed, kUnavailable, true), end},
                {failedAlert(kUnavailable)}},
           Case{"two photos failing alike, one tried again",
                {alert(kUnavailable), alert(kUnavailable), change(PhotoStage::failed, kUnavailable, true),
                 change(PhotoStage::retrying, kUnavailable, true), change(PhotoStage::failed, kUnavailable, true), end},
                {failedAlert(kUnavailable)}},
           Case{"an alert about nothing a photo says",
                {alert("The keyring is locked."), end},
                {failedAlert("The keyring is locked.")}},
       }) {
    PageAlerts alerts;
    std::vector<std::string> shown;
    for (const Step& step : c.steps) {
      std::vector<PageAlert> now;
      // Each step returns what would appear at that moment; appending them all gives everything
      // the banner showed during the batch.
      if (step.kind == Step::alert) now = alerts.raise(kTitle, step.message, COAlertStyle::critical, true);
      if (step.kind == Step::change) now = alerts.photoChanged(photo(0, step.stage, step.message, step.retryable));
      if (step.kind == Step::end) now = alerts.batchEnded();
      for (const auto& text : messages(now)) shown.push_back(text);
    }
    EXPECT_EQ(shown, c.shown) << c.what;
  }
}

TEST(PageAlertsTest, WarningsOfAPublishedPhotoShowWhenItIsPublished) {
  PageAlerts alerts;
  // Warnings raised during a batch wait for their photo.
  EXPECT_TRUE(
      alerts.raise(kTitle, "Uploaded, but portfolio attach reported: gone", COAlertStyle::warning, true).empty());
  EXPECT_TRUE(
      alerts.raise(kTitle, "Published a.jpg, but could not record it: disk full", COAlertStyle::warning, true).empty());
  PhotoState published = photo(0, PhotoStage::published);
  published.warning =
      "Published a.jpg, but could not record it: disk full\nUploaded, but portfolio attach reported: gone";
  // They come out one per line of the photo's warning, in its order rather than the order they
  // were raised, and batchEnded has none left.
  EXPECT_EQ(messages(alerts.photoChanged(published)),
            (std::vector<std::string>{"Published a.jpg, but could not record it: disk full",
                                      "Uploaded, but portfolio attach reported: gone"}));
  EXPECT_TRUE(alerts.batchEnded().empty());
}

TEST(PageAlertsTest, TheBannerKeepsAFewAndLosesWhatIsDismissed) {
  PageAlerts alerts;
  // The banner keeps the four latest, so the first of five is dropped.
  for (const char* text : {"1", "2", "3", "4", "5"}) alerts.raise(kTitle, text, COAlertStyle::warning, false);
  EXPECT_EQ(messages(alerts.shown()), (std::vector<std::string>{"2", "3", "4", "5"}));
  const std::uint64_t third = alerts.shown()[1].id;
  // Dismissing by id succeeds once; a second try finds nothing and returns false.
  EXPECT_TRUE(alerts.dismiss(third));
  EXPECT_FALSE(alerts.dismiss(third));
  EXPECT_EQ(messages(alerts.shown()), (std::vector<std::string>{"2", "4", "5"}));
}

}  // namespace

namespace {

TEST(PageAlertsTest, ARefusedTokenIsSaidAsTheAccountPanelSaysIt) {
  PageAlerts alerts;
  alerts.raise(kTitle, failedAlert(kRefused), COAlertStyle::critical, true);
  PhotoState refused = photo(0, PhotoStage::failed, kRefused);
  // needsCredential replaces the plug-in's text with kTokenRefused, the same words as the account
  // panel.
  refused.needsCredential = true;
  refused.file = "/photos/\u202egpj.exe";
  const auto shown = alerts.photoChanged(refused);
  EXPECT_EQ(messages(shown), std::vector<std::string>{host::kTokenRefused});
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].photo, "\\u202egpj.exe");
  // The raw refused alert raised earlier never reaches the banner's history.
  EXPECT_EQ(messages(alerts.shown()), std::vector<std::string>{host::kTokenRefused});
}

}  // namespace
