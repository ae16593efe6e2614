// What the page's controllers share: one lock over the whole state the page shows, and the event log
// every change goes to with that lock held, so that a stream's snapshot and the events after it
// agree and the events of one change arrive in the order it made them. One lock for every scope, so
// that no two scopes can wait on each other; nothing slow (the plug-in, rendering, the network) is
// done while it is held.
#pragma once

#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "host/page/event_log.h"

namespace host {

class PageCore {
 public:
  PageCore();
  PageCore(const PageCore&) = delete;
  PageCore& operator=(const PageCore&) = delete;

  std::mutex mutex;
  EventLog events;

  // Adds an event for every open page; with `mutex` held.
  void publishLocked(const std::string& type, const nlohmann::json& data);

  // The program is stopping: no new work is taken. Guarded by `mutex`.
  bool closing = false;
};

}  // namespace host
