/*
 * Runs one publishing batch at a time for the page. publish checks the chosen photos under
 * core_.mutex, marks the batch running, prepares the plan outside the lock, then resets the cards
 * and starts run on thread_. While the batch runs, each photo's change comes back through
 * photoChanged, which updates its card and the counts and passes the change to the alert
 * controller. When the batch ends, run settles the cards, builds the summary and releases the held
 * alerts. Alerts for the terminal are collected under the lock and told after it is released;
 * running_, batch_, the overrides and summary_ share core_.mutex, while stop_ is atomic so the
 * batch can read it without the lock.
 */
#include "host/page/batch_controller.h"

#include <algorithm>

#include "host/core/host_error.h"
#include "host/publishing/resumable_batch.h"
#include "host/session/face_words.h"

using nlohmann::json;

namespace host {
namespace {

// What the page tells the user to do after a refusal, in the page's own terms.
std::string pageHint(Remedy remedy) {
  // An empty hint means publish adds no "hint" field to the refusal; nameBatch gets none because
  // the page starts its own batch.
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

}  // namespace

BatchController::BatchController(PageCore& core, HostSession& session, const UIOptions& options,
                                 PhotoController& photos, PanelController& panels, AlertController& alerts)
    : core_(core),
      session_(session),
      jobs_(options.jobs),
      photos_(photos),
      panels_(panels),
      alerts_(alerts),
      rawOverride_(options.raw),
      metadataOverride_(options.metadata) {}

// Stopping first means join waits only for the photos already in flight, not for the whole batch.
BatchController::~BatchController() {
  requestStop();
  join();
}

void BatchController::join() {
  if (thread_.joinable()) thread_.join();
}

void BatchController::addRoutes(web::Routes& routes) {
  routes.Post("/api/publish",
              [this](const web::Request& request, web::Response& response) { publish(request, response); });
  routes.Post("/api/rendering",
              [this](const web::Request& request, web::Response& response) { chooseRendering(request, response); });
  routes.Post("/api/stop", [this](const web::Request&, web::Response& response) { stop(response); });
}

void BatchController::alert(const std::string& title, const std::string& message, COAlertStyle style) {
  std::vector<PageAlert> forTerminal;
  {
    std::lock_guard lock(core_.mutex);
    // running_ is read under the same lock that run clears it under before batchEndedLocked, so an
    // alert is either held for this batch and released at its end, or shown now.
    forTerminal = alerts_.raiseLocked(title, message, style, running_);
  }
  alerts_.tell(forTerminal);
}

void BatchController::photoChanged(const PhotoState& state) {
  std::vector<PageAlert> forTerminal;
  {
    std::lock_guard lock(core_.mutex);
    forTerminal = alerts_.photoChangedLocked(state);
    // state.index is the photo's place in batch_; an index past its end or a card already removed
    // updates no card, but the alerts above still see the change.
    if (PhotoCard* card = state.index < batch_.size() ? photos_.findLocked(batch_[state.index]) : nullptr) {
      panels_.credentialSeenLocked(applyState(*card, state, Outcome::mayChange, standLocked()));
      core_.publishLocked("photo", cardJSON(*card));
      core_.publishLocked("batch", jsonLocked());
    }
  }
  alerts_.tell(forTerminal);
}

// A photo is held only while a batch runs, it belongs to that batch, and its card is not yet
// settled; a removed card is never held.
bool BatchController::holdsLocked(std::uint64_t id) const {
  if (!running_) return false;
  if (std::find(batch_.begin(), batch_.end(), id) == batch_.end()) return false;
  const PhotoCard* card = photos_.findLocked(id);
  return card != nullptr && !settled(card->state);
}

void BatchController::removedLocked(std::uint64_t id) {
  // The summary speaks of the photos on the page, a reload's included.
  if (summary_.is_object() && std::erase_if(summary_["photos"].get_ref<json::array_t&>(),
                                            [&](const json& each) { return each["id"] == id; }) > 0) {
    core_.publishLocked("batch", jsonLocked());
  }
}

json BatchController::renderingJSONLocked() const {
  const RenderChoices choices = session_.renderChoicesFor(rawOverride_, metadataOverride_);
  return {{"raw", nameOf(choices.raw)}, {"metadata", nameOf(choices.metadata)}};
}

void BatchController::chooseRendering(const web::Request& request, web::Response& response) {
  // Parsing without exceptions turns a malformed body into a discarded value, which the object
  // check then refuses.
  const json asked = json::parse(request.body, nullptr, false);
  if (!asked.is_object()) return replyError(response, 400, "The choice is not a JSON object.");
  std::optional<RawRendering> raw;
  std::optional<MetadataPolicy> metadata;
  // An absent field leaves its choice empty, but a present one must be a string naming a known
  // choice: {"raw": 3} or an unknown name gets 400.
  if (const auto it = asked.find("raw"); it != asked.end()) {
    raw = it->is_string() ? rawRenderingNamed(it->get<std::string>()) : std::nullopt;
    if (!raw) return replyError(response, 400, "Raw files are rendered from their preview or developed.");
  }
  if (const auto it = asked.find("metadata"); it != asked.end()) {
    metadata = it->is_string() ? metadataPolicyNamed(it->get<std::string>()) : std::nullopt;
    if (!metadata) return replyError(response, 400, "A photo keeps its authorship, all of its metadata or none.");
  }
  if (!raw && !metadata)
    return replyError(response, 400, "Choose how raw files are rendered or which metadata is kept.");
  // choosing_ serialises the store and the publish below, so two quick changes are shown in the
  // order they were stored; the store itself runs without core_.mutex.
  std::lock_guard choosing(choosing_);
  try {
    // Remembered for every face, as the destination is; the other choice stays as stored, and a run's
    // own choice of it still holds for this run.
    session_.chooseRendering(raw, metadata);
  } catch (const std::exception& e) {
    return replyError(response, 500, e.what());
  }
  std::lock_guard lock(core_.mutex);
  // Only the override of the choice that changed is dropped; the run's own choice of the other
  // still applies.
  if (raw) rawOverride_.reset();
  if (metadata) metadataOverride_.reset();
  const json rendering = renderingJSONLocked();
  core_.publishLocked("rendering", rendering);
  replyJSON(response, rendering);
}

json BatchController::jsonLocked() const {
  // Counted from where each photo stands now: one that failed and then went through counts once, as
  // published, and one waiting to be tried again is not done.
  std::size_t published = 0, failed = 0, skipped = 0, retried = 0;
  // For example, a photo that failed once and then published has attempt 2: it adds 1 to
  // published, 1 to retried and 1 to done. A waiting photo adds to none of them, and a card
  // removed from the page is not counted at all.
  for (const auto id : batch_) {
    const PhotoCard* card = photos_.findLocked(id);
    if (card == nullptr) continue;
    published += card->state == CardState::published;
    failed += card->state == CardState::failed;
    skipped += card->state == CardState::skipped;
    retried += card->attempt > 1;
  }
  return {{"running", running_},
          {"stopping", running_ && stop_.load()},
          {"photos", batch_.size()},
          {"published", published},
          {"failed", failed},
          {"skipped", skipped},
          {"done", published + failed + skipped},
          {"retried", retried},
          {"summary", summary_}};
}

json BatchController::summaryLocked() const {
  json photos = json::array();
  json portfolio = nullptr;
  // portfolio comes from the first published card in batch order that has a url, and stays null
  // when there is none.
  for (const auto id : batch_) {
    const PhotoCard* card = photos_.findLocked(id);
    if (card == nullptr) continue;
    // The plug-in's link of a photo is its portfolio's page.
    if (card->state == CardState::published && portfolio.is_null() && !card->url.empty()) portfolio = card->url;
    photos.push_back({{"id", card->id},
                      {"name", card->name},
                      {"outcome", wordFor(card->state)},
                      {"message", card->message},
                      {"warning", card->warning},
                      {"url", card->url},
                      {"attempts", card->attempt}});
  }
  return {{"photos", std::move(photos)}, {"portfolio", std::move(portfolio)}};
}

void BatchController::publish(const web::Request& request, web::Response& response) {
  const json asked = json::parse(request.body, nullptr, false);
  // The request must be an object whose "photos" is a non-empty array; anything else gets 400
  // before any lock is taken.
  if (!asked.is_object() || !asked.contains("photos") || !asked["photos"].is_array() || asked["photos"].empty()) {
    return replyError(response, 400, "Choose the photos to publish.");
  }
  std::vector<std::uint64_t> ids;
  PublishRequest publish;
  {
    std::lock_guard lock(core_.mutex);
    if (core_.closing) return replyError(response, 503, "plinthmark ui is stopping.");
    if (running_) return replyError(response, 409, "Photos are being published; wait for them to finish.");
    // Any id that is not an unsigned number, or that names no card, refuses the whole request
    // while running_ is still false. Duplicates are kept once and in order, so ids[i] and files[i]
    // stay the same photo: [5,5,7] gives ids [5,7] and two files.
    for (const auto& id : asked["photos"]) {
      const PhotoCard* card = id.is_number_unsigned() ? photos_.findLocked(id.get<std::uint64_t>()) : nullptr;
      if (card == nullptr) return replyError(response, 400, "One of the photos is not on the page any more.");
      if (std::find(ids.begin(), ids.end(), card->id) != ids.end()) continue;
      ids.push_back(card->id);
      publish.files.push_back(card->file.string());
    }
    running_ = true;  // held while the plan is made, so that a second press waits its turn
    // The overrides are copied under the lock, so the plan goes by the choices in force at the
    // moment of the press.
    publish.raw = rawOverride_;
    publish.metadata = metadataOverride_;
  }
  std::shared_ptr<PreparedBatch> prepared;
  try {
    // prepareBatch runs without core_.mutex; running_ already being true keeps a second publish
    // out meanwhile, and every failure path below clears it again.
    prepared = std::make_shared<PreparedBatch>(session_.prepareBatch(std::move(publish)));
  } catch (const HostError& e) {
    std::lock_guard lock(core_.mutex);
    running_ = false;
    // A credential refusal also updates the Account panel before the 422 reply.
    if (e.remedy() == Remedy::credential) panels_.credentialMissingLocked();
    json refusal{{"error", e.what()}};
    if (const std::string hint = pageHint(e.remedy()); !hint.empty()) refusal["hint"] = hint;
    return replyJSON(response, refusal, 422);
  } catch (const std::exception& e) {
    std::lock_guard lock(core_.mutex);
    running_ = false;
    return replyError(response, 422, e.what());
  }
  std::lock_guard lock(core_.mutex);
  // The previous thread must be joined before thread_ is assigned, since assigning to a joinable
  // std::thread calls std::terminate.
  join();  // the last batch, long finished
  batch_ = ids;
  retries_ = prepared->plan.retries.retries;
  summary_ = nullptr;
  stop_.store(false);
  // Each card is reset to waiting with attempt 0, so the counts start from zero and no message,
  // url or warning from an earlier batch carries over.
  for (const auto id : ids) {
    PhotoCard* card = photos_.findLocked(id);
    if (card == nullptr) continue;
    card->state = CardState::waiting;
    card->detail.clear();
    card->message.clear();
    card->url.clear();
    card->warning.clear();
    card->attempt = 0;
    core_.publishLocked("photo", cardJSON(*card));
  }
  core_.publishLocked("batch", jsonLocked());
  // The thread holds its own shared_ptr to prepared, so the plan outlives this request.
  thread_ = std::thread([this, prepared] { run(prepared); });
  replyJSON(response, {{"started", true}, {"photos", ids.size()}}, 202);
}

void BatchController::run(std::shared_ptr<PreparedBatch> prepared) {
  BatchPhotos outcomes;
  std::optional<Outage> outage;
  try {
    // The batch reports each photo back through *this as its observer, which ends up in
    // photoChanged.
    PublishBatch batch(session_.bundle().publishing(), std::move(prepared->plan), prepared->batch->files(), jobs_,
                       *this, prepared->batch.get());
    outcomes = batch.run(stop_);
    outage = batch.outage();
    prepared->batch->finish();
  } catch (const std::exception& e) {
    // running_ is still true here, so the alert is held and then released by batchEndedLocked
    // below. outcomes stays empty, so no card changes.
    alert("Plinthmark", e.what(), COAlertStyle::critical);
  }
  std::vector<PageAlert> forTerminal;
  {
    std::lock_guard lock(core_.mutex);
    for (const auto& outcome : outcomes) {
      PhotoCard* card = outcome.index < batch_.size() ? photos_.findLocked(batch_[outcome.index]) : nullptr;
      if (card == nullptr) continue;
      // Nobody pressed Stop: the batch gave up, and the photos it never started say why.
      if (outage && outcome.stage == PhotoStage::notStarted) {
        card->state = CardState::skipped;
        card->message = "Not started: " + notStartedCause(outage) + ".";
        core_.publishLocked("photo", cardJSON(*card));
        continue;
      }
      if (settled(card->state)) continue;
      panels_.credentialSeenLocked(applyState(*card, outcome, Outcome::final, standLocked()));
      core_.publishLocked("photo", cardJSON(*card));
    }
    // running_ is cleared before the held alerts are released and the summary is built, so any
    // alert raised from now on is shown at once.
    running_ = false;
    forTerminal = alerts_.batchEndedLocked();
    summary_ = summaryLocked();
    if (outage) {
      // What a resume would send, counted as the terminal counts it.
      std::size_t left = 0;
      for (const auto& outcome : outcomes) {
        // For example, outcomes {notStarted, failed lasting and not missing, failed not lasting}
        // give left = 2.
        left += outcome.stage == PhotoStage::notStarted ||
                (outcome.stage == PhotoStage::failed && (!outcome.lasting || outcome.missing));
      }
      summary_["gave_up"] = gaveUpSentence(*outage, left) + ".";
    }
    core_.publishLocked("batch", jsonLocked());
  }
  alerts_.tell(forTerminal);
}

void BatchController::stop(web::Response& response) {
  std::lock_guard lock(core_.mutex);
  if (!running_) return replyError(response, 409, "Nothing is being published.");
  // The photos in flight finish; no other starts.
  stop_.store(true);
  core_.publishLocked("batch", jsonLocked());
  replyJSON(response, {{"stopping", true}}, 202);
}

}  // namespace host
