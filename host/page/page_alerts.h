// The plug-in's alerts as the page shows them: in a banner that blocks neither the page nor the
// plug-in, an alert just like the one before it once, and a failure that is about to be tried again
// in its photo's card only.
//
// The plug-in raises its alert before it returns the failure, so while a batch runs an alert is held
// until a photo settles with the failure it carries: a photo that goes on to wait for another attempt
// takes it away, any other outcome shows it, and the end of the batch shows whatever is left.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/publishing/publish_batch.h"
#include "sdk/sdk.h"

namespace host {

// What the page says of a token the service refused, wherever it says it: the account panel, the
// banner, the cards.
inline constexpr const char* kTokenRefused = "The service refused the token: enter a new one or connect.";

struct PageAlert {
  std::uint64_t id = 0;
  std::string title;
  std::string message;
  COAlertStyle style = COAlertStyle::warning;
  std::string photo;  // the name of the photo it is about, once that is known; else empty
};

class PageAlerts {
 public:
  // An alert of the plug-in; gives the alerts to show now.
  std::vector<PageAlert> raise(std::string title, std::string message, COAlertStyle style, bool batchRunning);
  // A photo of the running batch changed.
  std::vector<PageAlert> photoChanged(const PhotoState& photo);
  // The batch is over.
  std::vector<PageAlert> batchEnded();
  // The user closed one; false when it is not shown.
  bool dismiss(std::uint64_t id);
  // What the banner shows, oldest first.
  const std::vector<PageAlert>& shown() const { return shown_; }

 private:
  // Shows the alert unless it is just like the one before it; gives what to show.
  std::vector<PageAlert> show(PageAlert alert);
  // Takes the oldest held alert that carries `text`.
  std::optional<PageAlert> takeHeld(const std::string& text);

  std::vector<PageAlert> held_;
  std::vector<PageAlert> shown_;
  std::optional<std::pair<std::string, std::string>> last_;  // title and message of the last one shown
  std::uint64_t next_ = 1;
};

}  // namespace host
