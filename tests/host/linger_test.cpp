/*
 * Tests Linger, which decides when the page server may end: each ends call is one look of its
 * loop, with the time and whether pages are open and work is busy. The linger time counts from the
 * last look that found a page or work, and ending is only possible once a page has been seen or
 * the browser has failed.
 */
#include "host/page/linger.h"

#include <gtest/gtest.h>

#include <vector>

namespace host {
namespace {

using namespace std::chrono_literals;
using Clock = Linger::Clock;

// One look of the server's loop: at `at` seconds after start, what it found, and whether it ends.
struct Look {
  double at;
  bool pagesOpen;
  bool busy;
  bool ends;
};

struct Case {
  const char* name;
  bool browserFailsAtStart;
  std::vector<Look> looks;
};

TEST(Linger, EndsOnlyWhenNothingHasBeenInUseForTheLingerTimeAfterAPageWasSeenOrCouldNotBe) {
  const Clock::time_point start{};
  // Turns seconds after start into a time point on Linger's clock, so looks can be written as
  // plain numbers.
  const auto at = [&](double seconds) {
    return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  };
  // With a 10 s linger: a page last found at 1 s ends the server at 11 s, not 10.9; one last found
  // at 8 s ends it at 18 s; work last busy at 30 s ends it at 40 s; a browser failing at 0 s ends
  // it at 10 s.
  const std::vector<Case> cases = {
      {"no page yet, the browser may still be starting: never ends", false,
       {{1, false, false, false}, {100, false, false, false}}},
      {"a page closed: ends the linger time after the last look that found it", false,
       {{1, true, false, false}, {2, false, false, false}, {10.9, false, false, false}, {11, false, false, true}}},
      {"a page that comes back starts the time again", false,
       {{1, true, false, false}, {5, false, false, false}, {8, true, false, false}, {17, false, false, false},
        {18, false, false, true}}},
      {"a batch or a watch in progress keeps it after the page closed", false,
       {{1, true, false, false}, {2, false, true, false}, {30, false, true, false}, {39, false, false, false},
        {40, false, false, true}}},
      {"work alone does not count as a page seen", false, {{1, false, true, false}, {50, false, false, false}}},
      {"no browser could show the page: ends unseen after the linger time", true,
       {{5, false, false, false}, {10, false, false, true}}},
      {"no browser, but a page came by its address: as any page", true,
       {{5, true, false, false}, {14, false, false, false}, {15, false, false, true}}},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    Linger linger(10s, start);
    if (each.browserFailsAtStart) linger.browserFailed(start);
    for (const auto& look : each.looks) {
      EXPECT_EQ(linger.ends(at(look.at), look.pagesOpen, look.busy), look.ends) << "at " << look.at << " s";
    }
  }
}

TEST(Linger, ABrowserThatFailsLateCountsTheLingerTimeFromThen) {
  const Clock::time_point start{};
  Linger linger(10s, start);
  EXPECT_FALSE(linger.ends(start + 30s, false, false));
  // Failing at 30 s puts the end at 40 s, though 30 s had already passed without a page; no page
  // counts as seen.
  linger.browserFailed(start + 30s);
  EXPECT_FALSE(linger.ends(start + 39s, false, false));
  EXPECT_TRUE(linger.ends(start + 40s, false, false));
  EXPECT_TRUE(linger.browserHasFailed());
  EXPECT_FALSE(linger.seen());
}

}  // namespace
}  // namespace host
