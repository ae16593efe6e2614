// How the host puts the plug-in's alerts in front of the user. The plug-in's call waits until
// presentAlert returns, so a presenter decides how long an alert holds the work; both return at once:
// the terminal prints it, and the page puts it in a banner that blocks neither the page nor the
// plug-in (holding an alert of a running batch until its photo settles, host/page/page_alerts.h), or
// hands it to the terminal while no page looks.
#pragma once

#include <string>

#include "sdk/sdk.h"

namespace host {

class AlertPresenter {
 public:
  virtual ~AlertPresenter() = default;
  // Runs on the host's main thread, one alert at a time.
  virtual void presentAlert(const std::string& title, const std::string& message, COAlertStyle style) = 0;
};

}  // namespace host
