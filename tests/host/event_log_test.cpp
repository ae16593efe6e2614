/*
 * Tests the event log behind the page's server-sent event streams: how one event is written, how a
 * reader resumes after an id, how many streams may be open, and how waiting readers and stream
 * watchers wake.
 */
#include "host/page/event_log.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using host::EventLog;
using namespace std::chrono_literals;

TEST(EventLogTest, FormatsServerSentEventsWithAnIdAndADataLinePerLine) {
  // A message with a newline gets one data line per line; the blank line ends the event.
  EXPECT_EQ(host::formatEvent({7, "photo", R"({"id":1})"}), "id: 7\nevent: photo\ndata: {\"id\":1}\n\n");
  EXPECT_EQ(host::formatEvent({8, "alert", "a\nb"}), "id: 8\nevent: alert\ndata: a\ndata: b\n\n");
}

TEST(EventLogTest, AStreamReadsOnFromItsOwnPlace) {
  // Ids count from 1, so after(0, ...) returns everything kept; a zero wait returns at once.
  EventLog log(10, 4);
  EXPECT_EQ(log.publish("a", "1"), 1u);
  EXPECT_EQ(log.publish("b", "2"), 2u);
  EXPECT_EQ(log.publish("c", "3"), 3u);
  const auto all = log.after(0, 0ms);
  ASSERT_EQ(all.events.size(), 3u);
  EXPECT_EQ(all.events.front().type, "a");
  // A page that reconnects with Last-Event-ID 2 gets only what it missed.
  const auto missed = log.after(2, 0ms);
  ASSERT_EQ(missed.events.size(), 1u);
  EXPECT_EQ(missed.events.front().id, 3u);
  EXPECT_TRUE(log.after(3, 0ms).events.empty());
}

TEST(EventLogTest, APageThatFellBehindWhatIsKeptStartsAfresh) {
  // With three kept and ids 1 to 10 published, only 8, 9 and 10 remain: a reader at 2 missed some,
  // one at 7 gets those three.
  EventLog log(3, 4);
  for (int i = 0; i < 10; ++i) log.publish("e", std::to_string(i));
  EXPECT_TRUE(log.after(2, 0ms).fellBehind);
  EXPECT_FALSE(log.after(7, 0ms).fellBehind);
  EXPECT_EQ(log.after(7, 0ms).events.size(), 3u);
}

TEST(EventLogTest, StreamsAreBoundedAndGiveTheirPlaceBack) {
  EventLog log(10, 2);
  // A stream's place lasts as long as its returned handle; with a limit of two the third open is
  // refused until a handle is reset.
  auto first = log.openStream();
  auto second = log.openStream();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(log.openStream());
  EXPECT_EQ(log.openStreams(), 2u);
  first.reset();
  EXPECT_EQ(log.openStreams(), 1u);
  EXPECT_TRUE(log.openStream());
}

TEST(EventLogTest, AWaitingStreamWakesForAnEventAndForClosing) {
  EventLog log(10, 4);
  // The publisher may run before or after the wait starts; either way the one event comes back.
  std::thread publisher([&] { log.publish("late", "x"); });
  // Waits for the event itself; the long time-out is never reached.
  const auto batch = log.after(0, 60s);
  publisher.join();
  ASSERT_EQ(batch.events.size(), 1u);
  EXPECT_EQ(batch.events.front().type, "late");

  std::thread closer([&] { log.close(); });
  EXPECT_TRUE(log.after(1, 60s).closed);
  closer.join();
  EXPECT_FALSE(log.openStream());
}

TEST(EventLogTest, WaitingForStreamsWakesWhenOneOpensOrCloses) {
  EventLog log(10, 4);
  std::shared_ptr<void> place;
  std::thread opener([&] { place = log.openStream(); });
  log.waitForStreams(0, 60s);
  opener.join();
  EXPECT_EQ(log.openStreams(), 1u);
  std::thread closer([&] { place.reset(); });
  log.waitForStreams(1, 60s);
  closer.join();
  EXPECT_EQ(log.openStreams(), 0u);
}

}  // namespace
