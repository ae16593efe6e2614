#include "host/page/page_alerts.h"

#include <algorithm>
#include <filesystem>

#include "host/core/visible.h"

namespace host {
namespace {

// A banner that keeps growing would push the photos off the screen; the oldest make room.
constexpr std::size_t kShownAtMost = 4;

}  // namespace

std::vector<PageAlert> PageAlerts::raise(std::string title, std::string message, COAlertStyle style,
                                         bool batchRunning) {
  PageAlert alert{next_++, std::move(title), std::move(message), style, ""};
  if (batchRunning) {
    held_.push_back(std::move(alert));
    return {};
  }
  return show(std::move(alert));
}

std::vector<PageAlert> PageAlerts::photoChanged(const PhotoState& photo) {
  std::vector<PageAlert> now;
  switch (photo.stage) {
    case PhotoStage::retrying:
      // Tried again on its own: the card says so, and says so again if it fails for good.
      takeHeld(photo.message);
      break;
    case PhotoStage::failed:
      // Held while it may still be tried again; shown as soon as that cannot be.
      if (!photo.retryable) {
        if (auto alert = takeHeld(photo.message)) {
          // The plug-in words it as a failure of the request; the page as what to do about it.
          if (photo.needsCredential) alert->message = kTokenRefused;
          alert->photo = visible(std::filesystem::path(photo.file).filename().string());
          now = show(std::move(*alert));
        }
      }
      break;
    case PhotoStage::published: {
      // One warning a line, each raised on its own.
      std::size_t start = 0;
      while (start < photo.warning.size()) {
        const auto end = photo.warning.find('\n', start);
        if (auto alert = takeHeld(photo.warning.substr(start, end - start))) {
          for (auto& shown : show(std::move(*alert))) now.push_back(std::move(shown));
        }
        if (end == std::string::npos) break;
        start = end + 1;
      }
      break;
    }
    default:
      break;
  }
  return now;
}

std::vector<PageAlert> PageAlerts::batchEnded() {
  std::vector<PageAlert> now;
  std::vector<PageAlert> held = std::move(held_);
  held_.clear();
  for (auto& alert : held) {
    for (auto& shown : show(std::move(alert))) now.push_back(std::move(shown));
  }
  return now;
}

bool PageAlerts::dismiss(std::uint64_t id) {
  return std::erase_if(shown_, [&](const PageAlert& alert) { return alert.id == id; }) > 0;
}

std::vector<PageAlert> PageAlerts::show(PageAlert alert) {
  // A service that fails every photo alike says so once; each card still says it.
  if (last_ && last_->first == alert.title && last_->second == alert.message) return {};
  last_.emplace(alert.title, alert.message);
  shown_.push_back(alert);
  if (shown_.size() > kShownAtMost) shown_.erase(shown_.begin());
  return {std::move(alert)};
}

std::optional<PageAlert> PageAlerts::takeHeld(const std::string& text) {
  if (text.empty()) return std::nullopt;
  // The plug-in heads the failure it returns ("Publish failed\n\n<message>"): its alert carries it.
  // One alert a change: photos that fail alike each raised their own.
  const auto found = std::find_if(held_.begin(), held_.end(), [&](const PageAlert& alert) {
    return alert.message.find(text) != std::string::npos;
  });
  if (found == held_.end()) return std::nullopt;
  PageAlert alert = std::move(*found);
  held_.erase(found);
  return alert;
}

}  // namespace host
