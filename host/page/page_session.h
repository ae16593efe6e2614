// The page's side of the host: what the page shows and what it may ask, as one controller per scope,
// each with its own state and routes: panels (the plug-in's two panels and their edits), photos (the
// cards, thumbnails and dropped photos), batch (publish, stop, the summary, the rendering choices),
// watch (--watch), alerts (the banner). They share the core: one lock and the event log. Every
// decision is the host session's; this keeps the page's view of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "host/core/alerts.h"
#include "host/page/alert_controller.h"
#include "host/page/batch_controller.h"
#include "host/page/page_core.h"
#include "host/page/page_server.h"
#include "host/page/panel_controller.h"
#include "host/page/photo_controller.h"
#include "host/page/watch_controller.h"
#include "host/session/host_session.h"
#include "host/session/page_options.h"

namespace host {

class PageSession final : public AlertPresenter {
 public:
  // Lists the photos the options name.
  PageSession(HostSession& session, AlertPresenter& terminal, const UIOptions& options);
  ~PageSession() override;
  PageSession(const PageSession&) = delete;
  PageSession& operator=(const PageSession&) = delete;

  EventLog& events() { return core_.events; }
  // The whole state, as a stream starts with it, and the id of the last event it includes.
  std::pair<std::string, std::uint64_t> snapshot();
  // Whether something is going on that closing the page must not cut short.
  bool busy();
  // Stops the batch after the photos in flight and the panel worker; waits for both.
  void shutdown();

  void addRoutes(PageServer& server);
  // Photos named by another run of plinthmark ui join the page; gives how many.
  std::size_t addNamed(const std::vector<std::filesystem::path>& files) { return photos_.addNamed(files); }
  WatchController& watch() { return watch_; }

  // The plug-in's alerts go to the page's banner and never wait for it; with no page open, to the
  // terminal as well.
  void presentAlert(const std::string& title, const std::string& message, COAlertStyle style) override;

 private:
  const int jobs_;
  PageCore core_;
  // In the order they are made: each is given those above it.
  PhotoController photos_;
  PanelController panels_;
  AlertController alerts_;
  BatchController batch_;
  WatchController watch_;
};

}  // namespace host
