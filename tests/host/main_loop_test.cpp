/*
 * Tests MainLoop: run executes the work on another thread while the calling thread serves blocks
 * sent with runOnMainThreadSync, and modal alerts go to a presenter, here a console writing into a
 * memory stream. The tests cover results and exceptions crossing threads, many workers alerting at
 * once, a request made after run has returned, and a presenter that holds the caller until
 * dismissed.
 */
#include "host/core/main_loop.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "host/cli/console.h"
#include "host/core/host_error.h"

namespace {

// Alerts land in a memory stream.
class MainLoopTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, stream, console, loop, and each needs the one before
  // it.
  MainLoopTest() : stream_(open_memstream(&buffer_, &size_)), console_(host::Terminal{}, stream_), loop_(console_) {}
  ~MainLoopTest() override {
    std::fclose(stream_);
    std::free(buffer_);
  }
  std::string printed() {
    // open_memstream only updates buffer_ and size_ on a flush or close.
    std::fflush(stream_);
    return std::string(buffer_, size_);
  }

  char* buffer_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* stream_;
  host::Console console_;
  host::MainLoop loop_;
};

TEST_F(MainLoopTest, WorkRunsOffTheMainThreadAndItsBlocksRunOnIt) {
  const auto mainThread = std::this_thread::get_id();
  std::thread::id workThread, blockThread;
  const int result = loop_.run([&] {
    workThread = std::this_thread::get_id();
    EXPECT_FALSE(loop_.isMainThread());
    loop_.runOnMainThreadSync([&] {
      blockThread = std::this_thread::get_id();
      EXPECT_TRUE(loop_.isMainThread());
    });
    return 7;
  });
  EXPECT_EQ(result, 7);
  EXPECT_NE(workThread, mainThread);
  EXPECT_EQ(blockThread, mainThread);
}

TEST_F(MainLoopTest, AlertsFromManyWorkersArePrintedWholeOneAfterAnother) {
  loop_.run([&] {
    // The jthreads join when this vector leaves scope, so every alert block has been served before
    // the work returns and run ends.
    std::vector<std::jthread> workers;
    for (int i = 0; i < 4; ++i) {
      workers.emplace_back([&, i] {
        loop_.runOnMainThreadSync([&] {
          loop_.runModalAlert("Plinthmark", "Publish failed\n\nphoto " + std::to_string(i), COAlertStyle::critical);
        });
      });
    }
    return 0;
  });
  const std::string text = printed();
  for (int i = 0; i < 4; ++i) {
    EXPECT_NE(text.find("Plinthmark: Publish failed\n\nphoto " + std::to_string(i) + "\n"), std::string::npos) << text;
  }
}

TEST_F(MainLoopTest, AFailureInsideABlockReachesItsCallerAndAFailingWorkReachesTheHost) {
  // The block's exception is caught in the worker that sent it; the HostError thrown after it
  // leaves run on the main thread.
  EXPECT_THROW(loop_.run([&]() -> int {
    try {
      loop_.runOnMainThreadSync([] { throw std::runtime_error("in the block"); });
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "in the block");
    }
    throw host::HostError("from the work");
  }),
               host::HostError);
}

TEST_F(MainLoopTest, ARequestAfterTheLoopEndedRunsInPlaceInsteadOfHanging) {
  loop_.run([] { return 0; });
  std::atomic<bool> ran{false};
  // With the loop ended nothing serves blocks, so the join only returns because the block ran on
  // the late thread itself.
  std::thread late([&] { loop_.runOnMainThreadSync([&] { ran = true; }); });
  late.join();
  EXPECT_TRUE(ran.load());
}

}  // namespace

// The page's kind of presenter: the alert stays up until the user dismisses it, and the plug-in's
// call waits until then; the terminal's is never involved.
TEST_F(MainLoopTest, AReplacedPresenterShowsTheAlertsAndHoldsTheCallerUntilDismissed) {
  // Holds the caller inside presentAlert until dismissed is set; notify_all first wakes the
  // dismisser, and the wait releases the mutex so it can set the flag.
  struct Dialog final : host::AlertPresenter {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> shown;
    bool dismissed = false;
    void presentAlert(const std::string& title, const std::string& message, COAlertStyle) override {
      std::unique_lock lock(mutex);
      shown.push_back(title + ": " + message);
      changed.notify_all();
      changed.wait(lock, [&] { return dismissed; });
    }
  } dialog;
  loop_.setAlertPresenter(dialog);
  std::atomic<bool> returned{false};
  loop_.run([&] {
    std::jthread dismisser([&] {
      std::unique_lock lock(dialog.mutex);
      dialog.changed.wait(lock, [&] { return !dialog.shown.empty(); });
      // The worker is still held in the alert here, so it cannot have returned.
      EXPECT_FALSE(returned.load());
      dialog.dismissed = true;
      dialog.changed.notify_all();
    });
    loop_.runOnMainThreadSync([&] { loop_.runModalAlert("Plinthmark", "Uploaded", COAlertStyle::warning); });
    returned = true;
    return 0;
  });
  EXPECT_EQ(dialog.shown, std::vector<std::string>{"Plinthmark: Uploaded"});
  // Nothing printed: the console presenter was not used.
  EXPECT_EQ(printed(), "");
  // Points the loop back at the console before the local dialog goes away.
  loop_.setAlertPresenter(console_);
}
