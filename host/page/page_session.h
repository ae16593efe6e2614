// The page's side of the host: what the page shows (the plug-in's panels, the photos and how each
// stands, the batch and its summary, the banner of the plug-in's alerts) and what the page may ask
// (an edit of a panel, photos dropped on it or taken off it, a batch to publish or to stop), as routes
// on the page's server. Every decision is the host session's; this keeps the page's view of it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/core/alerts.h"
#include "host/core/temp_folder.h"
#include "host/page/event_log.h"
#include "host/page/page_alerts.h"
#include "host/page/page_panels.h"
#include "host/page/page_server.h"
#include "host/page/watch_view.h"
#include "host/publishing/publish_batch.h"
#include "host/session/host_session.h"
#include "host/session/page_options.h"

namespace host {

class PageSession final : public PublishObserver, public AlertPresenter {
 public:
  // Lists the photos the options name.
  PageSession(HostSession& session, AlertPresenter& terminal, const UIOptions& options);
  ~PageSession() override;
  PageSession(const PageSession&) = delete;
  PageSession& operator=(const PageSession&) = delete;

  EventLog& events() { return events_; }
  // The whole state, as a stream starts with it, and the id of the last event it includes.
  std::pair<std::string, std::uint64_t> snapshot();
  // Whether something is going on that closing the page must not cut short.
  bool busy();
  // Stops the batch after the photos in flight and the panel worker; waits for both.
  void shutdown();

  void addRoutes(PageServer& server);
  // Photos named by another run of plinthmark ui join the page; gives how many.
  std::size_t addNamed(const std::vector<std::filesystem::path>& files);

  void photoChanged(const PhotoState& state) override;
  // The page watches folders (--watch): `view` is shown above the photos, and the page's Stop
  // watching calls `stop`, which must not wait for the watch to end.
  void showWatch(WatchView view, std::function<void()> stop);
  void changeWatch(const std::function<void(WatchView&)>& change);
  // The watch is going away: its Stop is no longer called; the view stays.
  void forgetWatchStop();
  // A watched folder's photo, as the hot folder publishes it: it joins the page when it is first
  // handed over. A failure worth trying again is tried again, unless the watch is `stopping`.
  void watchedPhotoChanged(const PhotoState& state, bool stopping);
  // The plug-in's alerts go to the page's banner and never wait for it; with no page open, to the
  // terminal as well.
  void presentAlert(const std::string& title, const std::string& message, COAlertStyle style) override;

 private:
  struct Photo {
    std::uint64_t id = 0;
    std::filesystem::path file;
    std::string name;
    // ready, waiting, rendering, publishing, retrying, published, failed, skipped
    std::string state = "ready";
    std::string detail;   // the plug-in's progress message, or when it tries again
    std::string message;  // why it failed, the last time it did
    std::string url;
    std::string warning;
    int attempt = 0;
    std::int64_t retryAt = 0;  // retrying: when, in milliseconds since 1970; 0 while not yet known
    std::optional<std::filesystem::path> droppedFolder;  // where a photo dropped on the page was put
    std::uint64_t droppedBytes = 0;
  };
  struct PanelEvent {
    std::uint64_t number = 0;
    std::function<void()> apply;  // none: only draw the panels
    nlohmann::json element;       // {"scope", "id"} of the element edited, or null
  };
  // Whether a photo's state is the last the batch gives it.
  enum class Outcome { mayChange, final };
  // What the account panel adds to the plug-in's words when a credential is missing or refused.
  enum class CredentialNote { none, missing, refused };

  static nlohmann::json photoJSON(const Photo& photo);
  void publishLocked(const std::string& type, const nlohmann::json& data);
  void showLocked(const std::vector<PageAlert>& alerts, std::vector<PageAlert>& forTerminal);
  void tellTerminal(const std::vector<PageAlert>& alerts);
  void applyLocked(Photo& photo, const PhotoState& state, Outcome outcome);
  Photo* photoLocked(std::uint64_t id);
  Photo& addPhotoLocked(const std::filesystem::path& file, std::string name);
  bool inRunningBatchLocked(std::uint64_t id) const;
  // Takes the oldest watched photos that are done off the page, beyond the cards it keeps.
  void trimWatchedLocked();
  nlohmann::json panelsJSONLocked() const;
  nlohmann::json batchJSONLocked() const;
  nlohmann::json summaryLocked() const;

  std::uint64_t queuePanelEvent(std::function<void()> event, nlohmann::json element = nullptr);
  void servePanelEvents();

  void thumbnail(std::uint64_t id, web::Response& response);
  void upload(const web::Request& request, web::Response& response, const web::ContentReader& reader);
  void remove(std::uint64_t id, web::Response& response);
  void publish(const web::Request& request, web::Response& response);
  void stop(web::Response& response);
  void chooseRendering(const web::Request& request, web::Response& response);
  // The choices the page's next batch goes by, with the run's own ones first.
  nlohmann::json renderingJSONLocked() const;
  void runBatch(std::shared_ptr<PreparedBatch> prepared);
  // Renders a thumbnail, two at a time: the machine's cores are for publishing too.
  std::string renderThumbnailNow(const std::filesystem::path& file);

  HostSession& session_;
  AlertPresenter& terminal_;
  const UIOptions& options_;
  PagePanels panelSource_;
  EventLog events_;
  TempFolder uploads_;
  std::counting_semaphore<2> rendering_{2};

  std::mutex choosing_;  // one change of the rendering choices at a time, stored and shown in turn
  std::mutex mutex_;    // guards everything below; events are published with it held
  // The run's own rendering choices (`plinthmark ui --raw/--metadata`), until the page changes one.
  std::optional<RawRendering> rawOverride_;
  std::optional<MetadataPolicy> metadataOverride_;
  std::condition_variable changed_;
  bool closing_ = false;
  std::vector<Photo> photos_;
  std::uint64_t nextPhoto_ = 1;
  std::uint64_t nextUpload_ = 1;
  std::uint64_t droppedBytes_ = 0;  // held by dropped photos and by uploads under way
  std::map<std::uint64_t, std::string> thumbnails_;
  nlohmann::json panelsShown_;  // as the plug-in last drew them
  std::string panelMessage_;
  nlohmann::json panelMessageFor_;  // {"scope", "id"} of the element the message is about, or null
  CredentialNote credentialNote_ = CredentialNote::none;
  bool panelsBusy_ = false;
  std::deque<PanelEvent> panelQueue_;
  std::uint64_t lastQueuedPanelEvent_ = 0;
  std::uint64_t appliedPanelEvent_ = 0;
  std::thread panelWorker_;
  PageAlerts alerts_;
  bool batchRunning_ = false;
  std::vector<std::uint64_t> batchPhotos_;  // by their place in the batch
  int batchRetries_ = 0;                    // how often the batch tries a photo again
  nlohmann::json summary_;                  // of the last batch once it ended; null before
  std::atomic<bool> stopBatch_{false};
  struct Watched {
    std::uint64_t id = 0;  // of its card
    std::string state;     // as the watch last told it, the card taken off the page or not
  };
  std::optional<WatchView> watch_;
  std::function<void()> stopWatch_;
  std::map<std::string, Watched> watched_;  // by file, while it has a card
  std::deque<std::string> watchedCards_;    // the files of the watched photos' cards, oldest first
  std::thread batchThread_;
};

}  // namespace host
