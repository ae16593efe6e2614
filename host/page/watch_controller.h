// The page's watch scope (--watch): the watch's section above the photos, its Stop watching, and the
// cards of the watched photos, of which the page keeps the newest only. The hot folder behind it is
// PageWatch's; this is what the page shows of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "host/page/batch_controller.h"
#include "host/page/page_core.h"
#include "host/page/page_server.h"
#include "host/page/panel_controller.h"
#include "host/page/photo_controller.h"
#include "host/page/watch_view.h"

namespace host {

class WatchController {
 public:
  WatchController(PageCore& core, PhotoController& photos, PanelController& panels, const BatchController& batch,
                  std::size_t cardsKept)
      : core_(core), photos_(photos), panels_(panels), batch_(batch), cardsKept_(cardsKept) {}
  WatchController(const WatchController&) = delete;
  WatchController& operator=(const WatchController&) = delete;

  void addRoutes(web::Routes& routes);

  // The watch's section, or null when no folder is watched.
  nlohmann::json jsonLocked() const;

  // The page watches folders: `view` is shown above the photos, and the page's Stop watching calls
  // `stop`, which must not wait for the watch to end.
  void show(WatchView view, std::function<void()> stop);
  void change(const std::function<void(WatchView&)>& change);
  // The watch is going away: its Stop is no longer called; the view stays.
  void forgetStop();
  // A watched folder's photo, as the hot folder publishes it: it joins the page when it is first
  // handed over. A failure worth trying again is tried again, unless the watch is `stopping`; only
  // the watch's stop, never the page batch's, leaves a photo not tried again.
  void photoChanged(const PhotoState& state, bool stopping);
  // The watch has ended, as `totals` and `why` say (`why` when it broke off or could not begin).
  // However it ended, a photo still waiting for its retry is not tried again in this run, although
  // the hot folder's last word of it may say it waits: it ended of its own accord, or the photo's
  // batch had given up before the Stop.
  void ended(const WatchTotals& totals, const std::string& why);

 private:
  struct Watched {
    std::uint64_t id = 0;                // of its card
    CardState state = CardState::ready;  // as the watch last told it, the card taken off the page or not
  };
  // Takes the oldest watched photos that are done off the page, beyond the cards it keeps.
  void trimLocked();

  PageCore& core_;
  PhotoController& photos_;
  PanelController& panels_;
  const BatchController& batch_;
  const std::size_t cardsKept_;
  // Guarded by core_.mutex:
  std::optional<WatchView> view_;
  std::function<void()> stop_;
  std::map<std::string, Watched> watched_;  // by file, while it has a card
  std::deque<std::string> cards_;           // the files of the watched photos' cards, oldest first
};

}  // namespace host
