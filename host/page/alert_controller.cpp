/*
 * Shows a page's alerts. Each alert that is raised, or that comes from a photo's change or a
 * batch's end, is published to the page as an "alert" event in JSON. It is also handed back to the
 * caller when the page is closing or has no open event stream, so that tell() can show it on the
 * terminal. Dismissing one through the route removes it and publishes "alert-closed". The route
 * takes core_.mutex before it dismisses and publishes.
 */
#include "host/page/alert_controller.h"

using nlohmann::json;

namespace host {
namespace {

const char* alertStyleName(COAlertStyle style) {
  switch (style) {
    case COAlertStyle::critical:
      return "critical";
    case COAlertStyle::informational:
      return "informational";
    // Any style other than the two named, warning included, is named "warning".
    default:
      return "warning";
  }
}

json alertJSON(const PageAlert& alert) {
  json shown{
      {"id", alert.id}, {"title", alert.title}, {"message", alert.message}, {"style", alertStyleName(alert.style)}};
  // The key is left out when the alert names no photo.
  if (!alert.photo.empty()) shown["photo"] = alert.photo;
  return shown;
}

}  // namespace

void AlertController::addRoutes(web::Routes& routes) {
  routes.Post(R"(/api/alerts/(\d{1,18})/dismiss)", [this](const web::Request& request, web::Response& response) {
    // The route allows at most 18 digits, so stoull cannot overflow or throw here.
    const std::uint64_t id = std::stoull(request.matches[1]);
    std::lock_guard lock(core_.mutex);
    // Another tab may have closed it first.
    if (!alerts_.dismiss(id)) return replyError(response, 404, "That alert is no longer shown.");
    core_.publishLocked("alert-closed", {{"id", id}});
    replyJSON(response, {{"dismissed", true}});
  });
}

json AlertController::jsonLocked() const {
  json alerts = json::array();
  for (const auto& alert : alerts_.shown()) alerts.push_back(alertJSON(alert));
  return alerts;
}

std::vector<PageAlert> AlertController::raiseLocked(const std::string& title, const std::string& message,
                                                    COAlertStyle style, bool batchRunning) {
  return showLocked(alerts_.raise(title, message, style, batchRunning));
}

std::vector<PageAlert> AlertController::photoChangedLocked(const PhotoState& state) {
  return showLocked(alerts_.photoChanged(state));
}

std::vector<PageAlert> AlertController::batchEndedLocked() { return showLocked(alerts_.batchEnded()); }

std::vector<PageAlert> AlertController::showLocked(const std::vector<PageAlert>& alerts) {
  // The alerts are published either way; only when nobody is watching are they also returned, for
  // tell().
  const bool nobodyLooks = core_.closing || core_.events.openStreams() == 0;
  for (const auto& alert : alerts) core_.publishLocked("alert", alertJSON(alert));
  return nobodyLooks ? alerts : std::vector<PageAlert>{};
}

void AlertController::tell(const std::vector<PageAlert>& alerts) {
  for (const auto& alert : alerts) terminal_.presentAlert(alert.title, alert.message, alert.style);
}

}  // namespace host
