// How the host puts the plug-in's alerts in front of the user. The plug-in's call waits until
// presentAlert returns, so a presenter decides how long an alert holds the work: the terminal prints it
// and returns at once; the page shows a dialog and returns when the user dismisses it.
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
