#include "common/process.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace common {
namespace {

std::atomic<pid_t> knownProcess{0};
thread_local pid_t knownThread = 0;

// Runs in the child, on the one thread it has: the thread that called fork.
void forgetInChild() {
  knownProcess.store(0, std::memory_order_relaxed);
  knownThread = 0;
}

void forgetAfterFork() {
  static std::once_flag once;
  std::call_once(once, [] { ::pthread_atfork(nullptr, nullptr, &forgetInChild); });
}

}  // namespace

pid_t processID() {
  pid_t known = knownProcess.load(std::memory_order_relaxed);
  if (known == 0) {
    forgetAfterFork();
    known = ::getpid();
    knownProcess.store(known, std::memory_order_relaxed);
  }
  return known;
}

pid_t threadID() {
  if (knownThread == 0) {
    forgetAfterFork();
    knownThread = ::gettid();
  }
  return knownThread;
}

}  // namespace common
