// Ctrl-C, SIGTERM and SIGHUP while photos are published, handled on a thread of the host's own so
// that what they do may take locks and print through the console.
#pragma once

#include <atomic>
#include <thread>

#include "common/file_descriptor.h"
#include "host/cli/console.h"

namespace host {

// What SIGTERM does: end at once, or ask for a stop as the first Ctrl-C does (a service manager
// stopping a watch, which should finish the photos in progress).
enum class OnTerm { quit, stop };

class SignalWatch {
 public:
  // While it lives: the first Ctrl-C turns `stop` true and says so; a second Ctrl-C, SIGTERM or
  // SIGHUP writes what the batch journals have queued, removes the private folders and ends the
  // program at once, with status 128 + the signal.
  SignalWatch(Console& console, std::atomic<bool>& stop, OnTerm onTerm = OnTerm::quit);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  void watch();

  Console& console_;
  std::atomic<bool>& stop_;
  OnTerm onTerm_;
  common::Pipe pipe_;
  std::thread thread_;
};

}  // namespace host
