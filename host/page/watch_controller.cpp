#include "host/page/watch_controller.h"

#include <limits>

namespace fs = std::filesystem;
using nlohmann::json;

namespace host {

void WatchController::addRoutes(web::Routes& routes) {
  routes.Post("/api/watch/stop", [this](const web::Request&, web::Response& response) {
    std::function<void()> stop;
    {
      std::lock_guard lock(core_.mutex);
      if (!view_) return replyError(response, 404, "No folder is watched.");
      stop = stop_;
    }
    // Outside the lock: stopping tells the page so.
    if (stop) stop();
    replyJSON(response, {{"stopping", true}}, 202);
  });
}

json WatchController::jsonLocked() const { return view_ ? view_->toJSON() : json(nullptr); }

void WatchController::show(WatchView view, std::function<void()> stop) {
  std::lock_guard lock(core_.mutex);
  view_ = std::move(view);
  stop_ = std::move(stop);
  core_.publishLocked("watch", view_->toJSON());
}

void WatchController::change(const std::function<void(WatchView&)>& change) {
  std::lock_guard lock(core_.mutex);
  if (!view_) return;
  change(*view_);
  core_.publishLocked("watch", view_->toJSON());
}

void WatchController::forgetStop() {
  std::lock_guard lock(core_.mutex);
  stop_ = nullptr;
}

void WatchController::photoChanged(const PhotoState& state, bool stopping) {
  std::lock_guard lock(core_.mutex);
  auto [known, isNew] = watched_.try_emplace(state.file);
  Watched& watched = known->second;
  PhotoCard* card = isNew ? nullptr : photos_.findLocked(watched.id);
  // New, or its card was taken off the page while the watch still works on it: a card again.
  if (card == nullptr) {
    card = &photos_.addLocked(state.file, fs::path(state.file).filename().string());
    watched.id = card->id;
    if (isNew) cards_.push_back(state.file);
  }
  PhotoState shown = state;
  if (shown.stage == PhotoStage::failed && shown.retryable && !stopping) shown.stage = PhotoStage::retrying;
  // Stopped is the watch's word, never the page batch's, whose Stop stays pressed until its next
  // batch starts. The watch tries a passing failure again without end; only the clock is shared.
  const BatchStand watch{std::numeric_limits<int>::max(), stopping, batch_.standLocked().now};
  panels_.credentialSeenLocked(applyState(*card, shown, Outcome::final, watch));
  core_.publishLocked("photo", cardJSON(*card));
  if (view_) {
    view_->photoMoved(state.file, isNew ? "" : wordFor(watched.state), wordFor(card->state));
    core_.publishLocked("watch", view_->toJSON());
  }
  watched.state = card->state;
  if (settled(watched.state)) trimLocked();
}

void WatchController::ended(const WatchTotals& totals, const std::string& why) {
  std::lock_guard lock(core_.mutex);
  for (auto& [file, watched] : watched_) {
    if (watched.state != CardState::retrying) continue;
    // A card a batch of the page has taken on since is that batch's to tell.
    PhotoCard* card = photos_.findLocked(watched.id);
    if (card != nullptr && card->state == CardState::retrying && !batch_.holdsLocked(card->id)) {
      leaveUntried(*card);
      core_.publishLocked("photo", cardJSON(*card));
    }
    if (view_) view_->photoMoved(file, wordFor(watched.state), wordFor(CardState::skipped));
    watched.state = CardState::skipped;
  }
  if (view_) {
    view_->stopped(totals, why);
    core_.publishLocked("watch", view_->toJSON());
  }
  trimLocked();
}

void WatchController::trimLocked() {
  for (auto file = cards_.begin(); cards_.size() > cardsKept_ && file != cards_.end();) {
    const auto known = watched_.find(*file);
    const std::uint64_t id = known == watched_.end() ? 0 : known->second.id;
    const PhotoCard* card = photos_.findLocked(id);
    // One the watch still works on (its card taken off or not), or in a batch of the page's, stays
    // until it is done.
    const bool done = known == watched_.end() || settled(known->second.state);
    if (!done || (card != nullptr && batch_.holdsLocked(id))) {
      ++file;
      continue;
    }
    // Should it come again, it is a new arrival to the count.
    if (card != nullptr) photos_.removeLocked(id);
    if (known != watched_.end()) watched_.erase(known);
    file = cards_.erase(file);
  }
}

}  // namespace host
