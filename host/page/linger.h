// When the page's server ends by itself: once a page was seen, or the browser could not show one,
// and nothing has been in use for the linger time since. Time is passed in, so the rule is held to
// its cases without waiting.
#pragma once

#include <chrono>

namespace host {

class Linger {
 public:
  using Clock = std::chrono::steady_clock;

  Linger(Clock::duration linger, Clock::time_point now) : linger_(linger), idleSince_(now) {}

  // Nobody may ever see the page (a menu launch without a browser): it ends unless one comes.
  void browserFailed(Clock::time_point now) {
    browserFailed_ = true;
    idleSince_ = now;
  }

  // What the server found at `now`: pages open, work in progress (a batch, a watch). True when it
  // should end.
  bool ends(Clock::time_point now, bool pagesOpen, bool busy) {
    if (pagesOpen || busy) {
      seen_ = seen_ || pagesOpen;
      idleSince_ = now;
      return false;
    }
    return (seen_ || browserFailed_) && now - idleSince_ >= linger_;
  }

  bool seen() const { return seen_; }
  bool browserHasFailed() const { return browserFailed_; }

 private:
  Clock::duration linger_;
  Clock::time_point idleSince_;
  bool seen_ = false;
  bool browserFailed_ = false;
};

}  // namespace host
