// The page's batch scope: publishing the photos the page chose, one batch at a time on a thread of
// its own, Stop, the counts while it runs and the summary once it has ended, and the rendering
// choices the next batch goes by. While a batch runs it holds its photos: they stay on the page,
// and the plug-in's alerts wait for the photo they are about.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/page/alert_controller.h"
#include "host/page/page_core.h"
#include "host/page/page_server.h"
#include "host/page/panel_controller.h"
#include "host/page/photo_controller.h"
#include "host/publishing/publish_batch.h"
#include "host/session/host_session.h"
#include "host/session/page_options.h"

namespace host {

class BatchController final : public PublishObserver, public PhotoHolder {
 public:
  BatchController(PageCore& core, HostSession& session, const UIOptions& options, PhotoController& photos,
                  PanelController& panels, AlertController& alerts);
  // Stops the batch after the photos in flight and waits for it.
  ~BatchController() override;
  BatchController(const BatchController&) = delete;
  BatchController& operator=(const BatchController&) = delete;

  void addRoutes(web::Routes& routes);

  // {"running", "stopping", "photos", "published", "failed", "skipped", "done", "retried", "summary"}.
  nlohmann::json jsonLocked() const;
  // The choices the page's next batch goes by, with the run's own ones first.
  nlohmann::json renderingJSONLocked() const;
  bool runningLocked() const { return running_; }
  BatchStand standLocked() const { return {retries_, stop_.load(), session_.clock().wallSeconds()}; }

  // An alert of the plug-in: held while a batch runs, until the photo it is about settles.
  void alert(const std::string& title, const std::string& message, COAlertStyle style);

  void photoChanged(const PhotoState& state) override;
  bool holdsLocked(std::uint64_t id) const override;
  void removedLocked(std::uint64_t id) override;

  // No photo starts any more; those in flight finish.
  void requestStop() { stop_.store(true); }
  // Waits for the batch to end.
  void join();

 private:
  void publish(const web::Request& request, web::Response& response);
  void stop(web::Response& response);
  void chooseRendering(const web::Request& request, web::Response& response);
  void run(std::shared_ptr<PreparedBatch> prepared);
  // The photos and their outcomes, once the batch has ended.
  nlohmann::json summaryLocked() const;

  PageCore& core_;
  HostSession& session_;
  const int jobs_;
  PhotoController& photos_;
  PanelController& panels_;
  AlertController& alerts_;

  std::mutex choosing_;  // one change of the rendering choices at a time, stored and shown in turn
  std::atomic<bool> stop_{false};
  // Guarded by core_.mutex:
  // The run's own rendering choices (`plinthmark ui --raw/--metadata`), until the page changes one.
  std::optional<RawRendering> rawOverride_;
  std::optional<MetadataPolicy> metadataOverride_;
  bool running_ = false;
  std::vector<std::uint64_t> batch_;  // its photos, by their place in the batch
  int retries_ = 0;                   // how often the batch tries a photo again
  nlohmann::json summary_;            // of the last batch once it ended; null before
  std::thread thread_;
};

}  // namespace host
