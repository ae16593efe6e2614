#include "host/cli/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "host/core/leftovers.h"
#include "host/journal/batch_journal.h"

namespace host {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
std::atomic<int> wakeFd{-1};
struct sigaction previous[3];

// All a handler may do: pass the signal's number on.
void onSignal(int signal) {
  const int saved = errno;
  const char number = static_cast<char>(signal);
  if (const int fd = wakeFd.load(); fd >= 0) (void)!::write(fd, &number, 1);
  errno = saved;
}

}  // namespace

SignalWatch::SignalWatch(Console& console, std::atomic<bool>& stop, OnTerm onTerm)
    : console_(console), stop_(stop), onTerm_(onTerm) {
  pipe_ = common::Pipe::open(O_CLOEXEC);
  if (!pipe_) return;
  thread_ = std::thread([this] { watch(); });
  wakeFd.store(pipe_.write.get());
  for (int i = 0; i < 3; ++i) {
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(kSignals[i], &action, &previous[i]);
  }
}

SignalWatch::~SignalWatch() {
  if (!thread_.joinable()) return;
  for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &previous[i], nullptr);
  wakeFd.store(-1);
  const char done = 0;
  (void)!::write(pipe_.write.get(), &done, 1);
  thread_.join();
}

void SignalWatch::watch() {
  for (;;) {
    char number = 0;
    const ssize_t n = ::read(pipe_.read.get(), &number, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1 || number == 0) return;
    const bool asksToStop = number == SIGINT || (number == SIGTERM && onTerm_ == OnTerm::stop);
    if (asksToStop && !stop_.exchange(true)) {
      console_.note("Stopping: the photos in progress finish, no new ones start (Ctrl-C again quits).");
      continue;
    }
    // No photo may start, and make a folder in the one about to go, while it is being removed.
    stop_.store(true);
    console_.endProgress();
    // What the journals were told in their last moments is kept, as an ending that waits for them
    // would keep it.
    BatchJournal::writeEveryQueue();
    leftovers::removeAll();
    std::fflush(stdout);
    ::_exit(128 + number);
  }
}

}  // namespace host
