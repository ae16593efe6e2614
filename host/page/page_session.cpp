/*
 * Builds one controller per scope over a shared core and answers for all of them together.
 * snapshot holds the core lock while it gathers every scope's JSON and the last event id, so the
 * two agree. Shutdown asks the batch to stop, marks the core closing and wakes the panel worker
 * under the lock, then waits for the batch and the panel worker in turn.
 */
#include "host/page/page_session.h"

using nlohmann::json;

namespace host {

PageSession::PageSession(HostSession& session, AlertPresenter& terminal, const UIOptions& options)
    : jobs_(options.jobs),
      photos_(core_, options),
      panels_(core_, session),
      alerts_(core_, terminal),
      batch_(core_, session, options, photos_, panels_, alerts_),
      watch_(core_, photos_, panels_, batch_, options.watchedCardsKept) {
  // batch_ is made after photos_, so photos_ can be handed it only here, once it exists.
  photos_.heldBy(batch_);
}

PageSession::~PageSession() { shutdown(); }

std::pair<std::string, std::uint64_t> PageSession::snapshot() {
  std::lock_guard lock(core_.mutex);
  const json state{{"panels", panels_.jsonLocked()},
                   {"photos", photos_.jsonLocked()},
                   {"batch", batch_.jsonLocked()},
                   {"alerts", alerts_.jsonLocked()},
                   {"jobs", jobs_},
                   {"watch", watch_.jsonLocked()},
                   {"rendering", batch_.renderingJSONLocked()}};
  // The id is read under the same lock as the state, so it names the last event that state
  // includes.
  return {state.dump(-1, ' ', false, json::error_handler_t::replace), core_.events.lastId()};
}

bool PageSession::busy() {
  std::lock_guard lock(core_.mutex);
  return batch_.runningLocked() || panels_.busyLocked();
}

void PageSession::shutdown() {
  batch_.requestStop();
  {
    std::lock_guard lock(core_.mutex);
    core_.closing = true;
    // The panel worker waits on the core's lock for closing or a queued edit; without this wake it
    // could sleep through closing.
    panels_.wakeLocked();
  }
  batch_.join();
  panels_.shutdown();
}

void PageSession::addRoutes(PageServer& server) {
  panels_.addRoutes(server.server());
  photos_.addRoutes(server);
  batch_.addRoutes(server.server());
  watch_.addRoutes(server.server());
  alerts_.addRoutes(server.server());
}

void PageSession::presentAlert(const std::string& title, const std::string& message, COAlertStyle style) {
  batch_.alert(title, message, style);
}

}  // namespace host
