/*
 * Runs a command's work on a worker thread while the constructing thread drains a queue of blocks
 * sent by runOnMainThreadSync. One mutex and condition variable guard the queue, serving_ and the
 * worker's finished flag. Outside run, serving_ is false, so requests run on the caller's thread.
 * An exception from a block or from the work is carried across and rethrown on the thread that
 * waited for it.
 */
#include "host/core/main_loop.h"

#include <exception>

namespace host {

MainLoop::MainLoop(AlertPresenter& presenter) : mainThread_(std::this_thread::get_id()), presenter_(&presenter) {}

void MainLoop::setAlertPresenter(AlertPresenter& presenter) { presenter_.store(&presenter); }

bool MainLoop::isMainThread() const { return std::this_thread::get_id() == mainThread_; }

void MainLoop::runOnMainThreadSync(const std::function<void()>& block) {
  // Queued from the main thread, the block would wait on itself forever, so it runs at once.
  if (isMainThread()) return block();
  std::mutex doneMutex;
  std::condition_variable doneChanged;
  bool done = false;
  std::exception_ptr failure;
  bool queued = false;
  {
    std::lock_guard lock(mutex_);
    // serving_ is read under the lock that run clears it under: a block is either queued before
    // the loop can see an empty queue and stop, or it runs here.
    queued = serving_;
    if (queued) {
      queue_.push_back([&] {
        try {
          block();
        } catch (...) {
          failure = std::current_exception();
        }
        std::lock_guard doneLock(doneMutex);
        done = true;
        doneChanged.notify_all();
      });
      changed_.notify_all();
    }
  }
  // Nothing serves the queue (a call after the loop ended): run it here rather than hang the caller.
  if (!queued) return block();
  {
    std::unique_lock lock(doneMutex);
    doneChanged.wait(lock, [&] { return done; });
  }
  if (failure) std::rethrow_exception(failure);
}

void MainLoop::runModalAlert(const std::string& messageText, const std::string& informativeText, COAlertStyle style) {
  presenter_.load()->presentAlert(messageText, informativeText, style);
}

int MainLoop::run(const std::function<int()>& work) {
  {
    std::lock_guard lock(mutex_);
    serving_ = true;
  }
  int result = 0;
  std::exception_ptr failure;
  bool finished = false;
  std::thread worker([&] {
    try {
      result = work();
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard lock(mutex_);
    finished = true;
    changed_.notify_all();
  });
  for (;;) {
    std::function<void()> block;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return finished || !queue_.empty(); });
      // The loop stops only on an empty queue, so a block queued just as the work finished still
      // runs before the join.
      if (queue_.empty()) {
        serving_ = false;
        break;
      }
      block = std::move(queue_.front());
      queue_.pop_front();
    }
    block();
  }
  worker.join();
  if (failure) std::rethrow_exception(failure);
  return result;
}

}  // namespace host
