// The page's panels scope: the plug-in's two panels as last drawn, the edits the page makes to them
// (one at a time, in order, on a worker of their own), and the note the account panel adds when a
// credential is missing or refused.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "host/page/page_core.h"
#include "host/page/page_panels.h"
#include "host/page/page_server.h"
#include "host/page/photo_card.h"

namespace host {

class PanelController {
 public:
  // Starts the worker and queues the first drawing.
  PanelController(PageCore& core, HostSession& session);
  // Stops the worker: see shutdown().
  ~PanelController();
  PanelController(const PanelController&) = delete;
  PanelController& operator=(const PanelController&) = delete;

  void addRoutes(web::Routes& routes);

  // {"groups", "error", "busy", "message", "message_for", "applied", "account_note"}.
  nlohmann::json jsonLocked() const;
  // An edit is queued or being applied.
  bool busyLocked() const;

  // What a batch learned of the credential; the account panel's note follows it.
  void credentialSeenLocked(CredentialSeen seen);
  // A batch was refused for want of a credential.
  void credentialMissingLocked();

  // Once the core is closing (the caller wakes the worker with wakeLocked()), waits for the worker.
  void wakeLocked() { changed_.notify_all(); }
  void shutdown();

 private:
  struct PanelEvent {
    std::uint64_t number = 0;
    std::function<void()> apply;  // none: only draw the panels
    nlohmann::json element;       // {"scope", "id"} of the element edited, or null
  };
  // What the account panel adds to the plug-in's words when a credential is missing or refused.
  enum class CredentialNote { none, missing, refused };

  std::uint64_t queue(std::function<void()> event, nlohmann::json element = nullptr);
  void serve();

  PageCore& core_;
  PagePanels source_;
  // Guarded by core_.mutex:
  std::condition_variable changed_;
  nlohmann::json shown_;  // as the plug-in last drew them
  std::string message_;
  nlohmann::json messageFor_;  // {"scope", "id"} of the element the message is about, or null
  CredentialNote credentialNote_ = CredentialNote::none;
  bool busy_ = false;
  std::deque<PanelEvent> queue_;
  std::uint64_t lastQueued_ = 0;
  std::uint64_t applied_ = 0;
  // Last: it starts once everything it reads is there.
  std::thread worker_;
};

}  // namespace host
