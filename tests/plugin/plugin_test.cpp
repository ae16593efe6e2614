/*
 * Checks the publishing plug-in from the host's side: the one shared publish action it offers, the
 * tasks and processing settings it returns for that action or a foreign one, how showAlert reaches
 * the main thread, and how the built bundle loads. LoopHost stands in for the host. It has a queue
 * that run() drains on the thread that built it, and modal alerts that block until another thread
 * dismisses them. AlertTest makes that host current for each test. BundleTest copies the built
 * bundle into a per-process temporary folder and loads each copy through dlopen and its exported
 * factory.
 */
#include "plugin/plugin.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "plugin/plugin_error.h"

namespace fs = std::filesystem;

namespace {

// An action with an identifier other than the plug-in's own, so the plug-in has to refuse it even
// though it is an ordinary action object.
std::shared_ptr<COPluginAction> foreignAction() {
  auto action = std::make_shared<COPluginAction>("Publish to Elsewhere");
  action->setIdentifier("com.example.elsewhere.publish");
  return action;
}

TEST(PublishAction, IsOfferedForAnyNonEmptySelection) {
  PlinthmarkCaptureOnePlugin plugin;
  // An empty selection gets no action. A count of 1 or of 500 gets exactly one action, compared by
  // pointer with the shared one.
  EXPECT_TRUE(plugin.publishingActionsFileCount(0, nullptr).empty());
  for (std::uint64_t count : {1u, 500u}) {
    const auto actions = plugin.publishingActionsFileCount(count, nullptr);
    ASSERT_EQ(actions.size(), 1u) << count;
    EXPECT_EQ(actions[0], PlinthmarkCaptureOnePlugin::publishAction());
    EXPECT_EQ(actions[0]->displayName(), "Publish to Plinthmark");
    EXPECT_EQ(actions[0]->identifier(), "com.plinthmark.captureone.publish");
  }
}

TEST(PublishAction, IsMadeOnceAcrossThreads) {
  // Each thread writes only its own slot, so the vector needs no lock. After the joins, every slot
  // must hold the same pointer.
  std::vector<const COPluginAction*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = PlinthmarkCaptureOnePlugin::publishAction().get(); });
  }
  for (auto& t : threads) t.join();
  for (const auto* action : seen) EXPECT_EQ(action, seen[0]);
}

TEST(Tasks, OneTaskPerPathInOrderCarryingTheActionPassedIn) {
  PlinthmarkCaptureOnePlugin plugin;
  // A copy the host kept of the action is still ours.
  auto copy = std::make_shared<COPluginAction>(*PlinthmarkCaptureOnePlugin::publishAction());
  const std::vector<std::string> paths{"/tmp/a.jpg", "/tmp/b.jpg", "/tmp/c.jpg"};
  COError error;
  // The copy is a separate object with the same identifier, so acceptance must go by identifier.
  // Each task must carry this pointer, not the shared action.
  const auto tasks = plugin.tasksForAction(copy, paths, &error);
  ASSERT_TRUE(tasks.has_value());
  ASSERT_EQ(tasks->size(), 3u);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ((*tasks)[i]->files(), std::vector<std::string>{paths[i]});
    EXPECT_EQ((*tasks)[i]->action(), copy);
  }
  // No paths is not a refusal: the optional has a value, and it holds no tasks.
  EXPECT_TRUE(plugin.tasksForAction(copy, {}, &error)->empty());
}

TEST(Tasks, ForeignActionIsRefusedAndMakesNoTask) {
  PlinthmarkCaptureOnePlugin plugin;
  COError error;
  EXPECT_FALSE(plugin.tasksForAction(foreignAction(), {"/tmp/a.jpg"}, &error).has_value());
  EXPECT_EQ(error.localizedDescription, "Unknown publish action.");
  // The same refusal with a null out-parameter still returns an empty optional.
  EXPECT_FALSE(plugin.tasksForAction(foreignAction(), {"/tmp/a.jpg"}, nullptr).has_value());
}

TEST(ProcessingSettings, AskForJPEGWithLongEdge2048WhateverTheAction) {
  PlinthmarkCaptureOnePlugin plugin;
  // The two dictionaries are compared whole. The values pinned below are the same for the foreign
  // action.
  const auto ours = plugin.processingSettingsForAction(*PlinthmarkCaptureOnePlugin::publishAction(), nullptr);
  const auto theirs = plugin.processingSettingsForAction(*foreignAction(), nullptr);
  ASSERT_TRUE(ours.has_value());
  EXPECT_EQ(ours, theirs);
  EXPECT_EQ(ours->at(COSupportedFileFormatsKey), COValue::array({1u}));
  EXPECT_EQ(ours->at(COProcessFileFormatKey), 1u);
  EXPECT_EQ(ours->at(COProcessScaleMethodKey), 5u);
  EXPECT_EQ(ours->at(COProcessLongEdgeScaleKey).at(COProcessScaleLengthKey), 2048u);
  EXPECT_EQ(ours->at(COProcessLongEdgeScaleKey).at(COProcessScaleUnitKey), 0u);
  // The format must be stored as an unsigned JSON number, not just compare equal to 1.
  EXPECT_TRUE(ours->at(COProcessFileFormatKey).is_number_unsigned());
  // ~0 sets all 64 bits, so every visibility flag is on.
  EXPECT_EQ(plugin.processingSettingsVisibilityForAction(*foreignAction()), ~std::uint64_t{0});
}

// A host with a real main loop: blocks queued from other threads run on the thread that called run().
class LoopHost : public COHostServices {
 public:
  // One recorded alert, with the id of the thread it ran on, so tests can check that it ran on the
  // main thread.
  struct Alert {
    std::string title, message;
    COAlertStyle style;
    std::thread::id thread;
  };

  // Main means the thread that constructed the host, which is also the thread the tests call run()
  // on.
  bool isMainThread() const override { return std::this_thread::get_id() == mainThread_; }

  void runOnMainThreadSync(const std::function<void()>& block) override {
    // On the main thread the block runs inline. Queuing it there would hang, because run() cannot
    // pick it up while this call waits.
    if (isMainThread()) return block();
    // Off the main thread, a wrapper is queued, and the caller waits on locals. The locals stay
    // valid because this frame does not return until done is set.
    std::mutex doneMutex;
    std::condition_variable doneChanged;
    bool done = false;
    post([&] {
      block();
      // done is set under doneMutex, so the waiter cannot check the flag and then miss the
      // notification.
      std::lock_guard lock(doneMutex);
      done = true;
      doneChanged.notify_all();
    });
    std::unique_lock lock(doneMutex);
    doneChanged.wait(lock, [&] { return done; });
  }

  // The modal alert holds the main thread until the "user" dismisses it.
  void runModalAlert(const std::string& title, const std::string& message, COAlertStyle style) override {
    // mutex_ guards the queue, the alerts and the dismissal count. wait releases it, so
    // waitForAlert and dismiss can proceed while the modal holds its thread.
    std::unique_lock lock(mutex_);
    alerts_.push_back({title, message, style, std::this_thread::get_id()});
    changed_.notify_all();
    // Returns once every alert recorded so far is dismissed. With two alerts up, two dismissals
    // are needed.
    changed_.wait(lock, [&] { return dismissed_ >= alerts_.size(); });
  }

  void waitForAlert() {
    std::unique_lock lock(mutex_);
    // Returns as soon as some alert is undismissed, for example one alert and zero dismissals.
    changed_.wait(lock, [&] { return alerts_.size() > dismissed_; });
  }
  void dismiss() {
    std::lock_guard lock(mutex_);
    ++dismissed_;
    // Uses notify_all because one condition variable serves queued blocks, new alerts and
    // dismissals alike. A single wake-up could reach the wrong waiter.
    changed_.notify_all();
  }
  std::vector<Alert> alerts() {
    std::lock_guard lock(mutex_);
    return alerts_;
  }

  void post(std::function<void()> block) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(block));
    changed_.notify_all();
  }
  void run() {
    // Runs blocks one at a time on the calling thread. Each block runs outside the lock, so it may
    // post or raise an alert itself.
    for (;;) {
      std::function<void()> block;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !queue_.empty(); });
        block = std::move(queue_.front());
        queue_.pop_front();
      }
      if (!block) return;  // the stop marker
      block();
    }
  }
  // An empty std::function marks the stop, so blocks queued before it still run first.
  void stop() { post(nullptr); }

 private:
  const std::thread::id mainThread_ = std::this_thread::get_id();  // the thread that made the host
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  std::vector<Alert> alerts_;
  // Alerts are never removed, so the pending ones are those at or past this count.
  std::size_t dismissed_ = 0;
};

class AlertTest : public ::testing::Test {
 protected:
  // The plug-in reaches the host through the current pointer, so it must point at host_ before any
  // alert.
  void SetUp() override { COHostServices::setCurrent(&host_); }
  // Cleared because host_ is destroyed with the fixture, and the pointer would otherwise dangle.
  void TearDown() override { COHostServices::setCurrent(nullptr); }
  LoopHost host_;
};

TEST_F(AlertTest, FromAWorkerRunsOnTheMainThreadAndReturnsOnlyAfterDismissal) {
  std::atomic<bool> returned{false};
  // The worker's alert is queued to the loop that run() drains below on this thread.
  std::thread worker([&] {
    PlinthmarkCaptureOnePlugin::showAlert("Plinthmark", "Uploaded, but portfolio attach reported: x",
                                          COAlertStyle::warning);
    returned = true;
    // Stopping only after showAlert returns lets run() end. The main thread then joins both
    // threads.
    host_.stop();
  });
  std::thread user([&] {
    host_.waitForAlert();
    EXPECT_FALSE(returned.load()) << "the caller went on while the alert was still up";
    host_.dismiss();
  });
  host_.run();
  worker.join();
  user.join();

  EXPECT_TRUE(returned.load());
  const auto alerts = host_.alerts();
  ASSERT_EQ(alerts.size(), 1u);
  // The alert ran on the test thread, which built host_ and called run().
  EXPECT_EQ(alerts[0].thread, std::this_thread::get_id());
  EXPECT_EQ(alerts[0].title, "Plinthmark");
  EXPECT_EQ(alerts[0].message, "Uploaded, but portfolio attach reported: x");
  EXPECT_EQ(alerts[0].style, COAlertStyle::warning);
}

TEST_F(AlertTest, OnTheMainThreadRunsInPlace) {
  std::thread user([&] {
    host_.waitForAlert();
    host_.dismiss();
  });
  // Called on the main thread, showAlert runs in place without any run() loop, and blocks here
  // until the user thread dismisses it.
  PlinthmarkCaptureOnePlugin::showAlert("Plinthmark", "Publish failed\n\nHTTP 500", COAlertStyle::critical);
  user.join();
  const auto alerts = host_.alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].thread, std::this_thread::get_id());
  EXPECT_EQ(alerts[0].style, COAlertStyle::critical);
}

// The bundle as a host sees it: a folder that dlopen loads and whose factory makes the plug-in.
class BundleTest : public ::testing::Test {
 protected:
  // The environment variable overrides the compile-time build folder.
  static fs::path builtBundle() {
    const char* build = std::getenv("PLINTHMARK_BUILD_DIR");
    return fs::path(build != nullptr ? build : PLINTHMARK_BINARY_DIR) / "Plinthmark.plugin";
  }

  // Each copy lives at its own path, so dlopen loads it afresh with its own publish action.
  fs::path copyBundle(const std::string& name) {
    const fs::path copy = dir_ / name / "Plinthmark.plugin";
    // The destination exists first, so the recursive copy fills it with the bundle's contents.
    fs::create_directories(copy);
    fs::copy(builtBundle(), copy, fs::copy_options::recursive);
    return copy;
  }

  std::unique_ptr<COPluginBase> load(const fs::path& bundle) {
    // RTLD_NOW resolves every symbol at load, so a missing one fails here. RTLD_LOCAL keeps one
    // copy's symbols from resolving another copy's references.
    void* handle = dlopen((bundle / "Plinthmark.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle, nullptr) << dlerror();
    if (handle == nullptr) return nullptr;
    auto create = reinterpret_cast<COCreatePrincipalObjectFunction>(dlsym(handle, COCreatePrincipalObjectSymbol));
    EXPECT_NE(create, nullptr);
    // The returned pointer owns the factory's object. Null stands for a failed load, after the
    // EXPECTs above have recorded why.
    return std::unique_ptr<COPluginBase>(create ? create() : nullptr);
  }

  static std::shared_ptr<const COImage> actionImage(COPluginBase& plugin) {
    // The action comes from the loaded object, so its image reflects that copy's own resources.
    auto* publishing = dynamic_cast<COPublishingPlugin*>(&plugin);
    EXPECT_NE(publishing, nullptr);
    return publishing->publishingActionsFileCount(1, nullptr).at(0)->image();
  }

  // The process id in the folder name keeps test processes that run at the same time apart.
  void SetUp() override { dir_ = fs::path(testing::TempDir()) / ("bundle-" + std::to_string(getpid())); }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(BundleTest, FactoryMakesAWorkingPluginWithItsIcon) {
  auto plugin = load(copyBundle("intact"));
  ASSERT_NE(plugin, nullptr);
  EXPECT_EQ(plugin->className(), "PlinthmarkCaptureOnePlugin");
  // The same object must also implement the settings interface.
  EXPECT_NE(dynamic_cast<COSettings*>(plugin.get()), nullptr);
  const auto image = actionImage(*plugin);
  ASSERT_NE(image, nullptr);
  EXPECT_FALSE(image->representations().empty());
}

TEST_F(BundleTest, MissingOrCorruptIconLeavesTheActionWithoutImage) {
  const auto missing = copyBundle("missing");
  fs::remove(missing / "Resources" / "PlinthmarkCaptureOneIcon.icns");
  const auto corrupt = copyBundle("corrupt");
  // The explicit length keeps the embedded zero bytes that a C-string conversion would cut off, so
  // the file holds exactly these 15 bytes.
  std::ofstream(corrupt / "Resources" / "PlinthmarkCaptureOneIcon.icns", std::ios::trunc) << std::string("icns\0\0\0\x20garbage", 15);

  // Each bundle loads from its own path, so its icon is read afresh and one result cannot mask the
  // other.
  for (const auto& bundle : {missing, corrupt}) {
    auto plugin = load(bundle);
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(actionImage(*plugin), nullptr) << bundle;
  }
}

}  // namespace
