// The page's alerts scope: the banner of the plug-in's alerts and its Dismiss. An alert is shown on
// every open page and never waited for; when no page is open, or the program is stopping, it goes to
// the terminal as well. The terminal is told outside the page's lock, through tell().
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/core/alerts.h"
#include "host/page/page_alerts.h"
#include "host/page/page_core.h"
#include "host/page/page_server.h"

namespace host {

class AlertController {
 public:
  AlertController(PageCore& core, AlertPresenter& terminal) : core_(core), terminal_(terminal) {}

  void addRoutes(web::Routes& routes);

  // The banner, oldest first.
  nlohmann::json jsonLocked() const;

  // Each gives the alerts that the terminal must be told as well.
  [[nodiscard]] std::vector<PageAlert> raiseLocked(const std::string& title, const std::string& message,
                                                   COAlertStyle style, bool batchRunning);
  [[nodiscard]] std::vector<PageAlert> photoChangedLocked(const PhotoState& state);
  [[nodiscard]] std::vector<PageAlert> batchEndedLocked();

  // Without the page's lock: the terminal's presenter may wait for its main thread.
  void tell(const std::vector<PageAlert>& alerts);

 private:
  std::vector<PageAlert> showLocked(const std::vector<PageAlert>& alerts);

  PageCore& core_;
  AlertPresenter& terminal_;
  PageAlerts alerts_;  // guarded by core_.mutex
};

}  // namespace host
