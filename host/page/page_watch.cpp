#include "host/page/page_watch.h"

#include <cstdio>

#include "host/core/host_error.h"

namespace host {
namespace {

// While the plug-in will not publish yet, how often the watch asks again.
constexpr auto kAskAgain = std::chrono::seconds(3);

// What the page asks the user to do about a refusal, as its panels name it.
std::string onThePage(Remedy remedy) {
  switch (remedy) {
    case Remedy::credential:
      return " Connect, or enter a personal access token, in the Account panel.";
    case Remedy::choosePortfolio:
      return " It is chosen in the Destination panel.";
    case Remedy::nameBatch:
    case Remedy::none:
      break;
  }
  return "";
}

}  // namespace

PageWatch::PageWatch(HostSession& host, WatchController& page, WatchRequest request)
    : page_(page), request_(std::move(request)) {
  page_.show(WatchView(request_.folders, request_.scanInterval, request_.asIs), [this] { requestStop(); });
  thread_ = std::thread([this, &host] { run(host); });
}

PageWatch::~PageWatch() {
  // The page may still be served: its Stop must not reach a watch that is gone.
  page_.forgetStop();
  stop();
}

void PageWatch::requestStop() {
  {
    std::lock_guard lock(mutex_);
    if (stop_.exchange(true)) return;
  }
  stopped_.notify_all();
  if (!ended_.load()) page_.change([](WatchView& view) { view.stopping(); });
}

void PageWatch::stop() {
  requestStop();
  if (thread_.joinable()) thread_.join();
}

void PageWatch::run(HostSession& host) {
  WatchTotals totals;
  std::string why;
  while (!stop_.load()) {
    try {
      HotFolder hotFolder(host, request_, *this);
      totals = hotFolder.run(stop_);
      why = totals.error;
      break;
    } catch (const HostError& e) {
      // Nobody signed in yet, or no portfolio chosen: the page is where that is done.
      if (e.remedy() == Remedy::none || e.remedy() == Remedy::nameBatch) {
        why = e.what();
        break;
      }
      page_.change([&](WatchView& view) { view.waiting(e.what() + onThePage(e.remedy())); });
    } catch (const std::exception& e) {
      why = e.what();
      break;
    }
    std::unique_lock lock(mutex_);
    stopped_.wait_for(lock, kAskAgain, [&] { return stop_.load(); });
  }
  // Said on the terminal too: the page may not be open.
  if (!why.empty()) std::fprintf(stderr, "plinthmark: not watching: %s\n", why.c_str());
  page_.ended(totals, why);
  totals.error = why;
  outcome_ = std::move(totals);
  ended_.store(true);
}

void PageWatch::notice(const WatchNotice& notice) {
  page_.change([&](WatchView& view) { view.notice(notice); });
}

void PageWatch::photoChanged(const PhotoState& photo) {
  // Settled in an earlier run: nothing to show.
  if (!photo.fromEarlierRun) page_.photoChanged(photo, stop_.load());
}

}  // namespace host
