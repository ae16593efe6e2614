#include "host/page/page_session.h"

#include <algorithm>
#include <fstream>

#include "common/scope_guard.h"
#include "host/core/host_error.h"
#include "host/core/visible.h"
#include "host/page/ui.h"
#include "host/publishing/gave_up.h"
#include "host/publishing/resumable_batch.h"
#include "host/render/render.h"
#include "platform/url.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace host {
namespace {

constexpr std::size_t kEventsKept = 2000;
// Each open page holds a connection and a worker for its stream.
constexpr std::size_t kMaxStreams = 4;
constexpr int kThumbnailEdge = 480;

// What the page tells the user to do after a refusal, in the page's own terms.
std::string pageHint(Remedy remedy) {
  switch (remedy) {
    case Remedy::credential:
      return "Press Connect… in the Account panel, or enter a personal access token there.";
    case Remedy::choosePortfolio:
      return "Choose a portfolio in the Destination panel.";
    case Remedy::nameBatch:  // a batch to go on with is named on the command line; the page starts its own
    case Remedy::none:
      break;
  }
  return "";
}

constexpr const char* kNoCredential = "Connect, or enter a personal access token, to publish.";

// A dropped file's name as the browser gives it, made safe to be one file name in our folder.
std::string safeFileName(const std::string& given) {
  const auto slash = given.find_last_of("/\\");
  std::string name = given.substr(slash == std::string::npos ? 0 : slash + 1);
  name.erase(std::remove_if(name.begin(), name.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }),
             name.end());
  if (name.size() > 200) name = name.substr(name.size() - 200);
  if (name.empty() || name == "." || name == "..") name = "photo";
  return name;
}

std::string sizeInWords(std::uint64_t bytes) {
  constexpr std::uint64_t kKB = 1024, kMB = kKB * 1024, kGB = kMB * 1024;
  if (bytes >= 10 * kGB) return std::to_string(bytes / kGB) + " GB";
  if (bytes >= kGB) {
    const std::uint64_t tenths = bytes * 10 / kGB;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " GB";
  }
  if (bytes >= kMB) return std::to_string(bytes / kMB) + " MB";
  return std::to_string(bytes / kKB) + " KB";
}

const char* alertStyleName(COAlertStyle style) {
  switch (style) {
    case COAlertStyle::critical:
      return "critical";
    case COAlertStyle::informational:
      return "informational";
    default:
      return "warning";
  }
}

json alertJSON(const PageAlert& alert) {
  json shown{{"id", alert.id}, {"title", alert.title}, {"message", alert.message}, {"style", alertStyleName(alert.style)}};
  if (!alert.photo.empty()) shown["photo"] = alert.photo;
  return shown;
}

bool settled(const std::string& state) { return state == "published" || state == "failed" || state == "skipped"; }

// The plug-in tells the user to publish again when a failure may pass; while the batch tries again
// by itself, that is not for the user to do, so the card keeps only what went wrong.
std::string withoutAdviceToPublishAgain(const std::string& message) {
  std::string lower = message;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto advice = lower.find(" publish again");
  return advice == std::string::npos ? message : message.substr(0, advice);
}

// When a photo waiting for its retry is tried again, as the page's clock reads it.
std::int64_t retryTime(double in) {
  using namespace std::chrono;
  const auto at = system_clock::now() + duration_cast<milliseconds>(duration<double>(std::max(0.0, in)));
  return duration_cast<milliseconds>(at.time_since_epoch()).count();
}

}  // namespace

PageSession::PageSession(HostSession& session, AlertPresenter& terminal, const UIOptions& options)
    : session_(session),
      terminal_(terminal),
      options_(options),
      panelSource_(session),
      events_(kEventsKept, kMaxStreams),
      rawOverride_(options.raw),
      metadataOverride_(options.metadata) {
  for (const auto& file : photosNamed(options.inputs)) addPhotoLocked(file, file.filename().string());
  panelWorker_ = std::thread([this] { servePanelEvents(); });
  queuePanelEvent({});  // the first drawing
}

PageSession::~PageSession() { shutdown(); }

std::pair<std::string, std::uint64_t> PageSession::snapshot() {
  std::lock_guard lock(mutex_);
  json photos = json::array();
  for (const auto& photo : photos_) photos.push_back(photoJSON(photo));
  json alerts = json::array();
  for (const auto& alert : alerts_.shown()) alerts.push_back(alertJSON(alert));
  const json state{{"panels", panelsJSONLocked()}, {"photos", std::move(photos)},
                   {"batch", batchJSONLocked()},   {"alerts", std::move(alerts)},
                   {"jobs", options_.jobs},        {"watch", watch_ ? watch_->toJSON() : json(nullptr)},
                   {"rendering", renderingJSONLocked()}};
  return {state.dump(-1, ' ', false, json::error_handler_t::replace), events_.lastId()};
}

bool PageSession::busy() {
  std::lock_guard lock(mutex_);
  return batchRunning_ || panelsBusy_ || !panelQueue_.empty();
}

void PageSession::shutdown() {
  stopBatch_.store(true);
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    changed_.notify_all();
  }
  if (batchThread_.joinable()) batchThread_.join();
  if (panelWorker_.joinable()) panelWorker_.join();
}

void PageSession::addRoutes(PageServer& server) {
  auto& http = server.server();
  http.Post(R"(/api/panels/(account|action)/([^/]+))", [this](const web::Request& request, web::Response& response) {
    const json edit = json::parse(request.body, nullptr, false);
    if (!edit.is_object()) return replyError(response, 400, "The edit is not a JSON object.");
    std::string scope = request.matches[1];
    std::string identifier = platform::percentDecode(request.matches[2].str());
    const std::uint64_t queued =
        queuePanelEvent([this, scope, identifier, edit] { panelSource_.apply(scope, identifier, edit); },
                        {{"scope", scope}, {"id", identifier}});
    replyJSON(response, {{"queued", queued}}, 202);
  });

  http.Get(R"(/api/photos/(\d{1,18})/thumbnail)", [this](const web::Request& request, web::Response& response) {
    thumbnail(std::stoull(request.matches[1]), response);
  });

  server.acceptLargeBodies("/api/photos");
  // Read no further than its announced length, which upload() holds against what dropped photos may
  // take before a byte of it is read.
  http.Post("/api/photos",
            web::ReadingHandler([this](const web::Request& request, web::Response& response,
                                       const web::ContentReader& reader) { upload(request, response, reader); }),
            UINT64_MAX);

  http.Delete(R"(/api/photos/(\d{1,18}))", [this](const web::Request& request, web::Response& response) {
    remove(std::stoull(request.matches[1]), response);
  });

  http.Post("/api/publish",
            [this](const web::Request& request, web::Response& response) { publish(request, response); });

  http.Post("/api/rendering",
            [this](const web::Request& request, web::Response& response) { chooseRendering(request, response); });

  http.Post("/api/stop", [this](const web::Request&, web::Response& response) { stop(response); });

  http.Post("/api/watch/stop", [this](const web::Request&, web::Response& response) {
    std::function<void()> stopWatch;
    {
      std::lock_guard lock(mutex_);
      if (!watch_) return replyError(response, 404, "No folder is watched.");
      stopWatch = stopWatch_;
    }
    // Outside the lock: stopping tells the page so.
    if (stopWatch) stopWatch();
    replyJSON(response, {{"stopping", true}}, 202);
  });

  http.Post(R"(/api/alerts/(\d{1,18})/dismiss)", [this](const web::Request& request, web::Response& response) {
    const std::uint64_t id = std::stoull(request.matches[1]);
    std::lock_guard lock(mutex_);
    // Another tab may have closed it first.
    if (!alerts_.dismiss(id)) return replyError(response, 404, "That alert is no longer shown.");
    publishLocked("alert-closed", {{"id", id}});
    replyJSON(response, {{"dismissed", true}});
  });
}

std::size_t PageSession::addNamed(const std::vector<fs::path>& files) {
  std::lock_guard lock(mutex_);
  for (const auto& file : files) publishLocked("photo", photoJSON(addPhotoLocked(file, file.filename().string())));
  return files.size();
}

void PageSession::photoChanged(const PhotoState& state) {
  std::vector<PageAlert> forTerminal;
  {
    std::lock_guard lock(mutex_);
    showLocked(alerts_.photoChanged(state), forTerminal);
    if (Photo* photo = state.index < batchPhotos_.size() ? photoLocked(batchPhotos_[state.index]) : nullptr) {
      applyLocked(*photo, state, Outcome::mayChange);
      publishLocked("photo", photoJSON(*photo));
      publishLocked("batch", batchJSONLocked());
    }
  }
  tellTerminal(forTerminal);
}

void PageSession::showWatch(WatchView view, std::function<void()> stop) {
  std::lock_guard lock(mutex_);
  watch_ = std::move(view);
  stopWatch_ = std::move(stop);
  publishLocked("watch", watch_->toJSON());
}

void PageSession::changeWatch(const std::function<void(WatchView&)>& change) {
  std::lock_guard lock(mutex_);
  if (!watch_) return;
  change(*watch_);
  publishLocked("watch", watch_->toJSON());
}

void PageSession::forgetWatchStop() {
  std::lock_guard lock(mutex_);
  stopWatch_ = nullptr;
}

void PageSession::watchedPhotoChanged(const PhotoState& state, bool stopping) {
  std::lock_guard lock(mutex_);
  auto [known, isNew] = watched_.try_emplace(state.file);
  Watched& watched = known->second;
  Photo* photo = isNew ? nullptr : photoLocked(watched.id);
  // New, or its card was taken off the page while the watch still works on it: a card again.
  if (photo == nullptr) {
    photo = &addPhotoLocked(state.file, fs::path(state.file).filename().string());
    watched.id = photo->id;
    if (isNew) watchedCards_.push_back(state.file);
  }
  PhotoState shown = state;
  if (shown.stage == PhotoStage::failed && shown.retryable && !stopping) shown.stage = PhotoStage::retrying;
  applyLocked(*photo, shown, Outcome::final);
  publishLocked("photo", photoJSON(*photo));
  if (watch_) {
    watch_->photoMoved(state.file, watched.state, photo->state);
    publishLocked("watch", watch_->toJSON());
  }
  watched.state = photo->state;
  if (settled(watched.state)) trimWatchedLocked();
}

void PageSession::trimWatchedLocked() {
  for (auto file = watchedCards_.begin();
       watchedCards_.size() > options_.watchedCardsKept && file != watchedCards_.end();) {
    const auto known = watched_.find(*file);
    const std::uint64_t id = known == watched_.end() ? 0 : known->second.id;
    const Photo* photo = photoLocked(id);
    // One the watch still works on (its card taken off or not), or in a batch of the page's, stays
    // until it is done.
    const bool done = known == watched_.end() || settled(known->second.state);
    if (!done || (photo != nullptr && inRunningBatchLocked(id))) {
      ++file;
      continue;
    }
    if (photo != nullptr) {
      thumbnails_.erase(id);
      std::erase_if(photos_, [&](const Photo& each) { return each.id == id; });
      publishLocked("photo-removed", {{"id", id}});
    }
    // Should it come again, it is a new arrival to the count.
    if (known != watched_.end()) watched_.erase(known);
    file = watchedCards_.erase(file);
  }
}

void PageSession::applyLocked(Photo& photo, const PhotoState& state, Outcome outcome) {
  photo.detail.clear();
  photo.attempt = state.attempt;
  switch (state.stage) {
    case PhotoStage::waiting:
      photo.state = "waiting";
      break;
    case PhotoStage::rendering:
      photo.state = "rendering";
      break;
    case PhotoStage::publishing:
      photo.state = "publishing";
      photo.detail = state.progress;
      break;
    case PhotoStage::retrying:
      // The failure stays in the card, with when it is tried again: no alert for it.
      photo.state = "retrying";
      photo.detail = state.progress;
      photo.retryAt = retryTime(state.retryIn);
      if (!state.message.empty()) photo.message = withoutAdviceToPublishAgain(state.message);
      break;
    case PhotoStage::published:
      photo.state = "published";
      photo.url = state.url;
      photo.warning = state.warning;
      photo.message.clear();
      if (credentialNote_ == CredentialNote::refused) {
        credentialNote_ = CredentialNote::none;
        publishLocked("panels", panelsJSONLocked());
      }
      break;
    case PhotoStage::failed: {
      const bool waitedForRetry = photo.state == "retrying";
      if (!state.message.empty()) photo.message = state.message;
      // The batch tells a failure it will try again only after it has told the failure: shown as
      // tried again from the start, it is never counted as done in between. Should its retries be
      // spent after all, the end of the batch says so.
      photo.state =
          outcome == Outcome::mayChange && state.retryable && state.attempt <= batchRetries_ && !stopBatch_.load()
              ? "retrying"
              : "failed";
      if (photo.state == "retrying") {
        photo.message = withoutAdviceToPublishAgain(photo.message);
        photo.retryAt = 0;  // until the batch says when
      } else if (waitedForRetry && stopBatch_.load()) {
        // Stopped while it waited: nothing was tried, as for the photos that never started.
        photo.state = "skipped";
        photo.message = "Not tried again: publishing was stopped.";
      }
      // The account panel's words, which say what to do, rather than the plug-in's code for it.
      if (state.needsCredential) photo.message = kTokenRefused;
      if (state.needsCredential && credentialNote_ != CredentialNote::refused) {
        credentialNote_ = CredentialNote::refused;
        publishLocked("panels", panelsJSONLocked());
      }
      break;
    }
    case PhotoStage::notStarted:
      photo.state = "skipped";
      // Not stopped: the batch gave up, which it says once it has ended.
      photo.message = stopBatch_.load() ? "Not started: publishing was stopped." : "Not started.";
      break;
  }
}

void PageSession::presentAlert(const std::string& title, const std::string& message, COAlertStyle style) {
  std::vector<PageAlert> forTerminal;
  {
    std::lock_guard lock(mutex_);
    showLocked(alerts_.raise(title, message, style, batchRunning_), forTerminal);
  }
  tellTerminal(forTerminal);
}

json PageSession::photoJSON(const Photo& photo) {
  json shown{{"id", photo.id},           {"name", photo.name}, {"state", photo.state},     {"detail", photo.detail},
             {"message", photo.message}, {"url", photo.url},   {"warning", photo.warning}, {"attempt", photo.attempt}};
  if (photo.state == "retrying" && photo.retryAt > 0) shown["retry_at"] = photo.retryAt;
  return shown;
}

void PageSession::publishLocked(const std::string& type, const json& data) {
  events_.publish(type, data.dump(-1, ' ', false, json::error_handler_t::replace));
}

void PageSession::showLocked(const std::vector<PageAlert>& alerts, std::vector<PageAlert>& forTerminal) {
  const bool nobodyLooks = closing_ || events_.openStreams() == 0;
  for (const auto& alert : alerts) {
    publishLocked("alert", alertJSON(alert));
    if (nobodyLooks) forTerminal.push_back(alert);
  }
}

void PageSession::tellTerminal(const std::vector<PageAlert>& alerts) {
  for (const auto& alert : alerts) terminal_.presentAlert(alert.title, alert.message, alert.style);
}

PageSession::Photo* PageSession::photoLocked(std::uint64_t id) {
  const auto found = std::find_if(photos_.begin(), photos_.end(), [&](const Photo& photo) { return photo.id == id; });
  return found == photos_.end() ? nullptr : &*found;
}

PageSession::Photo& PageSession::addPhotoLocked(const fs::path& file, std::string name) {
  Photo photo;
  photo.id = nextPhoto_++;
  photo.file = file;
  // Shown as the terminal shows it: no control can reorder or hide what the name says.
  photo.name = visible(name);
  photos_.push_back(std::move(photo));
  return photos_.back();
}

bool PageSession::inRunningBatchLocked(std::uint64_t id) const {
  if (!batchRunning_) return false;
  if (std::find(batchPhotos_.begin(), batchPhotos_.end(), id) == batchPhotos_.end()) return false;
  const auto photo = std::find_if(photos_.begin(), photos_.end(), [&](const Photo& each) { return each.id == id; });
  return photo != photos_.end() && !settled(photo->state);
}

json PageSession::panelsJSONLocked() const {
  json panels = panelsShown_.is_null() ? json{{"groups", json::array()}, {"error", nullptr}} : panelsShown_;
  panels["busy"] = panelsBusy_ || !panelQueue_.empty();
  panels["message"] = panelMessage_;
  // The element a refusal is about, so that its words are shown beside it.
  panels["message_for"] = panelMessageFor_;
  panels["applied"] = appliedPanelEvent_;
  switch (credentialNote_) {
    case CredentialNote::refused:
      panels["account_note"] = kTokenRefused;
      break;
    case CredentialNote::missing:
      panels["account_note"] = kNoCredential;
      break;
    case CredentialNote::none:
      panels["account_note"] = nullptr;
      break;
  }
  return panels;
}

json PageSession::renderingJSONLocked() const {
  const RenderChoices choices = session_.renderChoicesFor(rawOverride_, metadataOverride_);
  return {{"raw", nameOf(choices.raw)}, {"metadata", nameOf(choices.metadata)}};
}

void PageSession::chooseRendering(const web::Request& request, web::Response& response) {
  const json asked = json::parse(request.body, nullptr, false);
  if (!asked.is_object()) return replyError(response, 400, "The choice is not a JSON object.");
  std::optional<RawRendering> raw;
  std::optional<MetadataPolicy> metadata;
  if (const auto it = asked.find("raw"); it != asked.end()) {
    raw = it->is_string() ? rawRenderingNamed(it->get<std::string>()) : std::nullopt;
    if (!raw) return replyError(response, 400, "Raw files are rendered from their preview or developed.");
  }
  if (const auto it = asked.find("metadata"); it != asked.end()) {
    metadata = it->is_string() ? metadataPolicyNamed(it->get<std::string>()) : std::nullopt;
    if (!metadata) return replyError(response, 400, "A photo keeps its authorship, all of its metadata or none.");
  }
  if (!raw && !metadata) return replyError(response, 400, "Choose how raw files are rendered or which metadata is kept.");
  std::lock_guard choosing(choosing_);
  try {
    // Remembered for every face, as the destination is; the other choice stays as stored, and a run's
    // own choice of it still holds for this run.
    session_.chooseRendering(raw, metadata);
  } catch (const std::exception& e) {
    return replyError(response, 500, e.what());
  }
  std::lock_guard lock(mutex_);
  if (raw) rawOverride_.reset();
  if (metadata) metadataOverride_.reset();
  const json rendering = renderingJSONLocked();
  publishLocked("rendering", rendering);
  replyJSON(response, rendering);
}

json PageSession::batchJSONLocked() const {
  // Counted from where each photo stands now: one that failed and then went through counts once, as
  // published, and one waiting to be tried again is not done.
  std::size_t published = 0, failed = 0, skipped = 0, retried = 0;
  for (const auto id : batchPhotos_) {
    const auto photo = std::find_if(photos_.begin(), photos_.end(), [&](const Photo& each) { return each.id == id; });
    if (photo == photos_.end()) continue;
    published += photo->state == "published";
    failed += photo->state == "failed";
    skipped += photo->state == "skipped";
    retried += photo->attempt > 1;
  }
  return {{"running", batchRunning_},
          {"stopping", batchRunning_ && stopBatch_.load()},
          {"photos", batchPhotos_.size()},
          {"published", published},
          {"failed", failed},
          {"skipped", skipped},
          {"done", published + failed + skipped},
          {"retried", retried},
          {"summary", summary_}};
}

json PageSession::summaryLocked() const {
  json photos = json::array();
  json portfolio = nullptr;
  for (const auto id : batchPhotos_) {
    const auto photo = std::find_if(photos_.begin(), photos_.end(), [&](const Photo& each) { return each.id == id; });
    if (photo == photos_.end()) continue;
    // The plug-in's link of a photo is its portfolio's page.
    if (photo->state == "published" && portfolio.is_null() && !photo->url.empty()) portfolio = photo->url;
    photos.push_back({{"id", photo->id},
                      {"name", photo->name},
                      {"outcome", photo->state},
                      {"message", photo->message},
                      {"warning", photo->warning},
                      {"url", photo->url},
                      {"attempts", photo->attempt}});
  }
  return {{"photos", std::move(photos)}, {"portfolio", std::move(portfolio)}};
}

// Panel events run one at a time, in order, on a thread of their own: "Connect…" waits for the
// browser sign-in, and the page must not wait with it. After each, both panels are asked again.
// Gives the event's number; the panels say up to which number they are drawn ("applied"), so that
// the page knows when its edit has been taken.
std::uint64_t PageSession::queuePanelEvent(std::function<void()> event, json element) {
  std::lock_guard lock(mutex_);
  const std::uint64_t number = ++lastQueuedPanelEvent_;
  panelQueue_.push_back({number, std::move(event), std::move(element)});
  changed_.notify_all();
  publishLocked("panels", panelsJSONLocked());
  return number;
}

void PageSession::servePanelEvents() {
  for (;;) {
    PanelEvent event;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return closing_ || !panelQueue_.empty(); });
      if (closing_) return;
      event = std::move(panelQueue_.front());
      panelQueue_.pop_front();
      panelsBusy_ = true;
    }
    std::string message;
    try {
      if (event.apply) event.apply();
    } catch (const std::exception& e) {
      message = e.what();
    }
    json panels;
    try {
      panels = panelSource_.read();
    } catch (const std::exception& e) {
      panels = {{"groups", json::array()}, {"error", e.what()}};
    }
    std::lock_guard lock(mutex_);
    panelsBusy_ = false;
    appliedPanelEvent_ = event.number;
    panelsShown_ = std::move(panels);
    panelMessage_ = message;
    panelMessageFor_ = message.empty() ? json(nullptr) : event.element;
    // Whatever the account is now, the user has acted on it: the note was about the one before.
    if (message.empty() && event.element.is_object() && event.element["scope"] == kAccountScope) {
      credentialNote_ = CredentialNote::none;
    }
    publishLocked("panels", panelsJSONLocked());
  }
}

std::string PageSession::renderThumbnailNow(const fs::path& file) {
  rendering_.acquire();
  const common::ScopeGuard release([&] { rendering_.release(); });
  return renderThumbnail(file, kThumbnailEdge);
}

void PageSession::thumbnail(std::uint64_t id, web::Response& response) {
  fs::path file;
  {
    std::lock_guard lock(mutex_);
    const Photo* photo = photoLocked(id);
    if (photo == nullptr) return replyError(response, 404, "No such photo.");
    if (const auto cached = thumbnails_.find(id); cached != thumbnails_.end()) {
      return response.set_content(cached->second, "image/jpeg");
    }
    file = photo->file;
  }
  std::string bytes;
  try {
    bytes = renderThumbnailNow(file);
  } catch (const RenderError& e) {
    return replyError(response, 422, e.what());
  }
  {
    std::lock_guard lock(mutex_);
    if (photoLocked(id) != nullptr) thumbnails_[id] = bytes;
  }
  response.set_content(std::move(bytes), "image/jpeg");
}

void PageSession::upload(const web::Request& request, web::Response& response, const web::ContentReader& reader) {
  // Decoded once, here: the header is read as it was sent.
  const std::string name = safeFileName(platform::percentDecode(request.header("X-File-Name").value_or("")));
  const std::uint64_t length = request.contentLength.value_or(0);
  if (length == 0) return replyError(response, 400, name + " is empty.");

  std::uint64_t slot = 0;
  {
    std::lock_guard lock(mutex_);
    // Held from now on, so that uploads side by side cannot pass the limit together.
    // Compared with what is left rather than summed: a length near the largest number would wrap.
    if (droppedBytes_ > options_.maxDropped || length > options_.maxDropped - droppedBytes_) {
      request.exchange->closeAfterResponse();
      return replyError(response, 413,
                        name + " was not added: photos dropped on the page may take " +
                            sizeInWords(options_.maxDropped) +
                            " in all, and it would go past that. Remove some from the page first, or start plinthmark "
                            "ui with --max-dropped set higher.");
    }
    droppedBytes_ += length;
    slot = nextUpload_++;
  }
  const fs::path folder = uploads_.path() / std::to_string(slot);
  const fs::path file = folder / name;
  const auto giveBack = [&] {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    std::lock_guard lock(mutex_);
    droppedBytes_ -= length;
  };

  std::error_code error;
  fs::create_directory(folder, error);
  std::ofstream out(file, std::ios::binary);
  std::uint64_t received = 0;
  const bool read = out && reader([&](const char* data, std::size_t size) {
                      received += size;
                      out.write(data, static_cast<std::streamsize>(size));
                      return static_cast<bool>(out);
                    });
  out.close();
  if (!read || !out || received != length) {
    giveBack();
    return replyError(response, 400,
                      !out ? name + " could not be kept: there is no room for it in " + uploads_.path().string() + "."
                           : name + " did not arrive whole.");
  }

  // Listed only once it shows as a photo; its thumbnail is the proof, and is kept. A drawing or a
  // document would render too, so it is asked first what the file is.
  const std::string notAPhoto = name + " was not added: it is not a photo this program can read.";
  if (!isReadablePhoto(file)) {
    giveBack();
    return replyError(response, 415, notAPhoto);
  }
  std::string thumbnail;
  try {
    thumbnail = renderThumbnailNow(file);
  } catch (const RenderError& e) {
    giveBack();
    return replyError(response, 415, notAPhoto + " " + e.what());
  }
  std::lock_guard lock(mutex_);
  Photo& photo = addPhotoLocked(file, name);
  photo.droppedFolder = folder;
  photo.droppedBytes = length;
  thumbnails_[photo.id] = std::move(thumbnail);
  publishLocked("photo", photoJSON(photo));
  replyJSON(response, photoJSON(photo), 201);
}

void PageSession::remove(std::uint64_t id, web::Response& response) {
  std::optional<fs::path> folder;
  {
    std::lock_guard lock(mutex_);
    const Photo* photo = photoLocked(id);
    if (photo == nullptr) return replyError(response, 404, "That photo is not on the page any more.");
    if (inRunningBatchLocked(id)) {
      return replyError(response, 409,
                        photo->name + " is being published; press Stop, or wait until the batch is done.");
    }
    folder = photo->droppedFolder;
    droppedBytes_ -= photo->droppedBytes;
    thumbnails_.erase(id);
    std::erase_if(photos_, [&](const Photo& each) { return each.id == id; });
    publishLocked("photo-removed", {{"id", id}});
    // The summary speaks of the photos on the page, a reload's included.
    if (summary_.is_object() && std::erase_if(summary_["photos"].get_ref<json::array_t&>(),
                                              [&](const json& each) { return each["id"] == id; }) > 0) {
      publishLocked("batch", batchJSONLocked());
    }
  }
  // A dropped photo's copy goes with it; a photo named on the command line stays where it is.
  if (folder) {
    std::error_code ignored;
    fs::remove_all(*folder, ignored);
  }
  replyJSON(response, {{"removed", id}});
}

void PageSession::publish(const web::Request& request, web::Response& response) {
  const json asked = json::parse(request.body, nullptr, false);
  if (!asked.is_object() || !asked.contains("photos") || !asked["photos"].is_array() || asked["photos"].empty()) {
    return replyError(response, 400, "Choose the photos to publish.");
  }
  std::vector<std::uint64_t> ids;
  std::vector<std::string> files;
  {
    std::lock_guard lock(mutex_);
    if (closing_) return replyError(response, 503, "plinthmark ui is stopping.");
    if (batchRunning_) return replyError(response, 409, "Photos are being published; wait for them to finish.");
    for (const auto& id : asked["photos"]) {
      const Photo* photo = id.is_number_unsigned() ? photoLocked(id.get<std::uint64_t>()) : nullptr;
      if (photo == nullptr) return replyError(response, 400, "One of the photos is not on the page any more.");
      if (std::find(ids.begin(), ids.end(), photo->id) != ids.end()) continue;
      ids.push_back(photo->id);
      files.push_back(photo->file.string());
    }
    batchRunning_ = true;  // held while the plan is made, so that a second press waits its turn
  }
  std::shared_ptr<PreparedBatch> prepared;
  try {
    PublishRequest publish;
    {
      std::lock_guard lock(mutex_);
      publish.raw = rawOverride_;
      publish.metadata = metadataOverride_;
    }
    publish.files = files;
    prepared = std::make_shared<PreparedBatch>(session_.prepareBatch(publish));
  } catch (const HostError& e) {
    std::lock_guard lock(mutex_);
    batchRunning_ = false;
    if (e.remedy() == Remedy::credential) {
      credentialNote_ = CredentialNote::missing;
      publishLocked("panels", panelsJSONLocked());
    }
    json refusal{{"error", e.what()}};
    if (const std::string hint = pageHint(e.remedy()); !hint.empty()) refusal["hint"] = hint;
    return replyJSON(response, refusal, 422);
  } catch (const std::exception& e) {
    std::lock_guard lock(mutex_);
    batchRunning_ = false;
    return replyError(response, 422, e.what());
  }
  std::lock_guard lock(mutex_);
  if (batchThread_.joinable()) batchThread_.join();  // the last batch, long finished
  batchPhotos_ = ids;
  batchRetries_ = prepared->plan.retries.retries;
  summary_ = nullptr;
  stopBatch_.store(false);
  for (const auto id : ids) {
    Photo* photo = photoLocked(id);
    if (photo == nullptr) continue;
    photo->state = "waiting";
    photo->detail.clear();
    photo->message.clear();
    photo->url.clear();
    photo->warning.clear();
    photo->attempt = 0;
    publishLocked("photo", photoJSON(*photo));
  }
  publishLocked("batch", batchJSONLocked());
  batchThread_ = std::thread([this, prepared] { runBatch(prepared); });
  replyJSON(response, {{"started", true}, {"photos", ids.size()}}, 202);
}

void PageSession::runBatch(std::shared_ptr<PreparedBatch> prepared) {
  BatchPhotos outcomes;
  std::optional<Outage> outage;
  try {
    PublishBatch batch(session_.bundle().publishing(), std::move(prepared->plan), prepared->batch->files(),
                       options_.jobs, *this, prepared->batch.get());
    outcomes = batch.run(stopBatch_);
    outage = batch.outage();
    prepared->batch->finish();
  } catch (const std::exception& e) {
    presentAlert("Plinthmark", e.what(), COAlertStyle::critical);
  }
  std::vector<PageAlert> forTerminal;
  {
    std::lock_guard lock(mutex_);
    for (const auto& outcome : outcomes) {
      Photo* photo = outcome.index < batchPhotos_.size() ? photoLocked(batchPhotos_[outcome.index]) : nullptr;
      // Nobody pressed Stop: the batch gave up, and the photos it never started say why.
      if (photo != nullptr && outage && outcome.stage == PhotoStage::notStarted) {
        photo->state = "skipped";
        photo->message = "Not started: " + gaveUpCause(*outage) + ".";
        publishLocked("photo", photoJSON(*photo));
        continue;
      }
      if (photo == nullptr || photo->state == "failed" || photo->state == "published" || photo->state == "skipped") {
        continue;
      }
      applyLocked(*photo, outcome, Outcome::final);
      publishLocked("photo", photoJSON(*photo));
    }
    batchRunning_ = false;
    showLocked(alerts_.batchEnded(), forTerminal);
    summary_ = summaryLocked();
    if (outage) {
      // What a resume would send, counted as the terminal counts it.
      std::size_t left = 0;
      for (const auto& outcome : outcomes) {
        left += outcome.stage == PhotoStage::notStarted ||
                (outcome.stage == PhotoStage::failed && (!outcome.lasting || outcome.missing));
      }
      summary_["gave_up"] = gaveUpSentence(*outage, left) + ".";
    }
    publishLocked("batch", batchJSONLocked());
  }
  tellTerminal(forTerminal);
}

void PageSession::stop(web::Response& response) {
  std::lock_guard lock(mutex_);
  if (!batchRunning_) return replyError(response, 409, "Nothing is being published.");
  // The photos in flight finish; no other starts.
  stopBatch_.store(true);
  publishLocked("batch", batchJSONLocked());
  replyJSON(response, {{"stopping", true}}, 202);
}

}  // namespace host
