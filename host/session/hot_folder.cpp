#include "host/session/hot_folder.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>
#include <utility>

#include "common/clock.h"
#include "host/core/host_error.h"
#include "host/core/jpeg_file.h"
#include "host/journal/batch_journal.h"
#include "host/publishing/retry_policy.h"
#include "host/render/photo_names.h"
#include "host/render/render.h"

namespace fs = std::filesystem;

namespace host {
namespace {

// A batch's journal and its photos' states stay small: past this, a new batch begins.
constexpr std::size_t kPhotosPerBatch = 1000;
// However long the service is down, a photo waiting for it looks again at least as often as a
// batch's longest wait.
constexpr double kLongestWait = kLongestWaitSeconds;
// How long the publishing side waits for a photo before it looks whether it should stop.
constexpr double kWake = 0.25;

bool diskFull(const std::string& message) { return message.find("No space left on device") != std::string::npos; }

bool finished(const PhotoState& photo, bool stopping) {
  switch (photo.stage) {
    case PhotoStage::published:
    case PhotoStage::notStarted:
      return true;
    case PhotoStage::failed:
      // One failed for a passing reason is retried, unless the watch is stopping.
      return !photo.retryable || stopping;
    default:
      return false;
  }
}

// The files in the folders now, as a scan finds them.
std::vector<KnownFile> filesIn(const std::vector<fs::path>& folders, Depth depth) {
  std::vector<KnownFile> files;
  std::vector<fs::path> toList(folders.begin(), folders.end());
  while (!toList.empty()) {
    const fs::path folder = std::move(toList.back());
    toList.pop_back();
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      std::error_code typeError;
      if (it->is_directory(typeError)) {
        if (depth == Depth::recursive && !it->is_symlink(typeError) &&
            !it->path().filename().string().starts_with(".")) {
          toList.push_back(it->path());
        }
        continue;
      }
      if (const auto version = fileVersion(it->path())) {
        files.push_back({it->path().string(), version->size, version->modifiedNs});
      }
    }
  }
  return files;
}

}  // namespace

// A batch at work, on a thread of its own, and what the watch knows of its photos.
struct HotFolder::Running final : PublishObserver {
  Running(HotFolder& owner, PreparedBatch prepared) : owner(owner), prepared(std::move(prepared)) {}
  void photoChanged(const PhotoState& photo) override { owner.changed(*this, photo); }

  HotFolder& owner;
  PreparedBatch prepared;
  std::unique_ptr<PublishBatch> publish;
  struct Seen {
    PhotoStage stage = PhotoStage::waiting;
    bool done = false;
    bool lasting = false;  // failed for what its file is
  };
  // Guarded by the owner's mutex.
  std::vector<Seen> seen;
  std::vector<std::string> files;
  std::size_t added = 0;
  bool ended = false;
  bool gaveUp = false;

  BatchPhotos results;
  std::thread thread;
};

int exitStatus(const WatchTotals& totals) { return totals.failed > 0 || !totals.error.empty() ? kExitFailed : kExitOK; }

HotFolder::HotFolder(HostSession& session, WatchRequest request, WatchObserver& observer)
    : session_(session), request_(std::move(request)), observer_(observer) {}

HotFolder::~HotFolder() {
  stopping_ = true;
  for (auto& batch : running_) {
    if (batch->publish) batch->publish->close();
    if (batch->thread.joinable()) batch->thread.join();
  }
}

PublishPlan HotFolder::watchPlan(PublishPlan plan) const {
  // A passing failure is retried until it passes: each wait drawn up to a ceiling that doubles to
  // kLongestWait (scaled down with the first wait, for tests), with no end.
  plan.retries.retries = std::numeric_limits<int>::max();
  plan.retries.initial = request_.retries.firstWait;
  plan.retries.cap = std::min(kLongestWait, request_.retries.firstWait * kLongestWait);
  plan.retries.totalCap = std::numeric_limits<double>::infinity();
  return plan;
}

bool HotFolder::roomForMore() const {
  // A batch gave up: nothing goes until the pause is over, then one batch at a time until a photo
  // goes through, the one that gave up first.
  if (session_.clock().steadySeconds() < pauseUntil_) return false;
  if (recovering_ && (working_ > 0 || !toResume_.empty())) return false;
  const std::size_t jobs = static_cast<std::size_t>(std::max(request_.jobs, 1));
  // Enough photos to keep every worker busy, and none while more photos wait for the service than
  // there are workers: it is down, and the photos at hand tell when it is back.
  return working_ - retrying_ < 2 * jobs && retrying_ <= jobs;
}

void HotFolder::changed(Running& batch, const PhotoState& photo) {
  {
    std::lock_guard lock(mutex_);
    if (photo.index >= batch.seen.size()) batch.seen.resize(photo.index + 1);
    Running::Seen& seen = batch.seen[photo.index];
    if (seen.stage == PhotoStage::retrying) --retrying_;
    if (photo.stage == PhotoStage::retrying) ++retrying_;
    seen.stage = photo.stage;
    seen.lasting = photo.stage == PhotoStage::failed && photo.lasting;
    if (!seen.done && finished(photo, stopping_.load())) {
      seen.done = true;
      --working_;
    }
    if (photo.stage == PhotoStage::published && !photo.fromEarlierRun && recovering_) {
      recovering_ = false;
      recovered_ = true;
    }
    if (photo.stage == PhotoStage::failed && photo.needsCredential) {
      toTell_.push_back({"credential", "Plinthmark cannot publish: sign-in needed",
                         photo.message + " Sign in with plinthmark connect, or set a token with plinthmark set token; "
                                         "the watch goes on by itself."});
    } else if (photo.stage == PhotoStage::failed && diskFull(photo.message)) {
      toTell_.push_back({"disk", "Plinthmark cannot publish: the disk is full", photo.message});
    }
  }
  changed_.notify_all();
  observer_.photoChanged(photo);
}

void HotFolder::ended(Running& batch) {
  const auto outage = batch.publish->outage();
  {
    std::lock_guard lock(mutex_);
    // Photos handed to it after it stopped starting them are its journal's, for a resume: none of
    // them is at work here any more.
    for (auto& seen : batch.seen) {
      if (seen.done) continue;
      seen.done = true;
      --working_;
      if (seen.stage == PhotoStage::retrying) --retrying_;
    }
    if (outage && !stopping_.load()) {
      GaveUp gave;
      gave.outage = *outage;
      const bool journalled = !batch.prepared.batch->id().empty() && !batch.prepared.batch->journalProblem();
      if (journalled) gave.batch = batch.prepared.batch->id();
      for (std::size_t i = 0; i < batch.seen.size() && i < batch.files.size(); ++i) {
        if (batch.seen[i].stage == PhotoStage::published || batch.seen[i].lasting) continue;
        ++gave.left;
        if (!journalled) gave.photos.push_back(batch.files[i]);
      }
      gaveUp_.push_back(std::move(gave));
      batch.gaveUp = true;
      recovering_ = true;
    }
    batch.ended = true;
  }
  changed_.notify_all();
}

HotFolder::Running& HotFolder::startRunning(PreparedBatch prepared, Intake intake) {
  auto running = std::make_unique<Running>(*this, std::move(prepared));
  Running& batch = *running;
  const std::vector<std::string> files = batch.prepared.batch->files();
  batch.prepared.plan = watchPlan(std::move(batch.prepared.plan));
  batch.publish = std::make_unique<PublishBatch>(session_.bundle().publishing(), batch.prepared.plan, files,
                                                 request_.jobs, batch, batch.prepared.batch.get(), intake);
  {
    std::lock_guard lock(mutex_);
    batch.seen.assign(files.size(), {});
    batch.files = files;
    batch.added = files.size();
    working_ += files.size();
    running_.push_back(std::move(running));
  }
  batch.thread = std::thread([this, &batch] {
    batch.results = batch.publish->run(stopping_);
    batch.prepared.batch->finish();
    ended(batch);
  });
  return batch;
}

bool HotFolder::resume(const std::string& batch) {
  PublishRequest request;
  request.resume = batch;
  request.retries = request_.retries;
  try {
    startRunning(session_.prepareBatch(request), Intake::closed);
    return true;
  } catch (const HostError& e) {
    // Held by a `publish --resume` of the user's, say: it goes on there.
    observer_.notice({WatchEvent::notJournalled, {}, SkipReason::none, e.what()});
    return false;
  }
}

void HotFolder::rememberAndResume(Arrivals& arrivals) {
  std::optional<fs::path> journals;
  try {
    journals = BatchJournal::standardFolder();
  } catch (const JournalError&) {
    return;
  }
  const std::vector<std::string> batches = record_->batches();
  for (const auto& id : batches) {
    std::vector<JournalPhoto> photos;
    try {
      photos = BatchJournal::read(*journals, id);
    } catch (const JournalError&) {
      record_->dropBatch(id);  // pruned long ago
      continue;
    }
    const bool left = std::any_of(photos.begin(), photos.end(), [](const JournalPhoto& photo) {
      return photo.state == JournalState::pending || photo.state == JournalState::uploading ||
             (photo.state == JournalState::failed && photo.retryable);
    });
    for (const auto& photo : photos) {
      if (left) {
        // The resume decides about every photo of its batch, as it is now, those refused for good
        // included: the scan must not send them a second time.
        if (const auto now = fileVersion(photo.input)) arrivals.remember(photo.input, *now);
      } else if (photo.stamp && photo.state == JournalState::published) {
        arrivals.remember(photo.input, FileVersion{photo.stamp->size, photo.stamp->modifiedNs});
      }
      // Otherwise a photo refused for good is found by the scan and tried once more at this start:
      // what refused it (a credential revoked, a portfolio gone) may have been put right since.
    }
    if (left) resume(id);
  }
}

std::unique_ptr<ResumableBatch> HotFolder::newBatch() {
  return startBatch(std::nullopt, planned_->plan.settings, planned_->portfolio, request_.asIs, planned_->rendering,
                    std::vector<fs::path>{}, session_.clock());
}

bool HotFolder::publish(const fs::path& file) {
  bool fresh = true;
  bool journalBroken = false;
  {
    std::lock_guard lock(mutex_);
    fresh = current_ == nullptr || current_->ended || current_->added >= kPhotosPerBatch;
  }
  if (!fresh) {
    const ResumableBatch& journal = *current_->prepared.batch;
    journalBroken = journal.id().empty() || current_->prepared.batch->journalProblem().has_value();
  }
  if (fresh || journalBroken) {
    // A journal that could not be kept (a full disk) is tried again with every photo, until one is.
    std::unique_ptr<ResumableBatch> batch = newBatch();
    const bool journalled = !batch->id().empty();
    if (journalled) {
      try {
        record_->addBatch(batch->id());
      } catch (const HostError&) {
        batch->finish();
        throw;
      }
      journalTold_ = false;
    } else if (!journalTold_) {
      journalTold_ = true;
      const std::string why = batch->journalProblem().value_or("The batch journal cannot be kept.");
      observer_.notice({WatchEvent::notJournalled, {}, SkipReason::none, why});
      tell("journal", "Plinthmark cannot keep its journal", why + " The watch goes on publishing.");
    }
    if (fresh || journalled) {
      PreparedBatch prepared;
      prepared.plan = planned_->plan;
      prepared.portfolio = planned_->portfolio;
      prepared.batch = std::move(batch);
      if (current_ != nullptr) current_->publish->close();
      current_ = &startRunning(std::move(prepared), Intake::open);
    }
  }
  {
    std::lock_guard lock(mutex_);
    // It gave up just now: that is acted on first, and the photo waits.
    if (current_->ended) return false;
    current_->seen.emplace_back();
    current_->files.push_back(file.string());
    ++current_->added;
    ++working_;
  }
  // Journalled first: a photo the service may have is one the journal knows.
  current_->prepared.batch->add(file);
  current_->publish->add(file.string());
  return true;
}

void HotFolder::count(const Running& batch) {
  for (const auto& photo : batch.results) {
    if (photo.fromEarlierRun) continue;
    if (photo.stage == PhotoStage::published) {
      ++totals_.published;
    } else if (batch.gaveUp && !(photo.stage == PhotoStage::failed && photo.lasting)) {
      // Counted with the batch that gave up: sent again, or left for the next start.
    } else if (photo.stage == PhotoStage::failed && !photo.retryable) {
      ++totals_.failed;
    } else if (photo.stage == PhotoStage::failed || photo.stage == PhotoStage::notStarted) {
      ++totals_.left;
    }
  }
}

void HotFolder::letGoOfEnded() {
  std::lock_guard lock(mutex_);
  for (auto it = running_.begin(); it != running_.end();) {
    if (!(*it)->ended) {
      ++it;
      continue;
    }
    (*it)->thread.join();
    count(**it);
    if (it->get() == current_) current_ = nullptr;
    it = running_.erase(it);
  }
}

void HotFolder::tell(const std::string& cause, const std::string& summary, const std::string& body) {
  if (!told_.insert(cause).second) return;
  desktop_.post(summary, body);
}

void HotFolder::tend() {
  std::vector<GaveUp> gave;
  std::vector<ToTell> toTell;
  bool recovered = false;
  {
    std::lock_guard lock(mutex_);
    gave.swap(gaveUp_);
    toTell.swap(toTell_);
    recovered = std::exchange(recovered_, false);
  }
  letGoOfEnded();
  for (const auto& each : toTell) tell(each.cause, each.summary, each.body);
  const double now = session_.clock().steadySeconds();
  const double unit = std::max(request_.retries.firstWait, 0.001);
  for (auto& each : gave) {
    pause_ = pause_ == 0 ? kFirstPause * unit : std::min(2 * pause_, kLongestPause * unit);
    pauseUntil_ = now + pause_;
    observer_.notice({WatchEvent::gaveUp, {}, SkipReason::none, each.outage.message, pause_});
    tell("gave up: " + each.outage.message, "Plinthmark paused publishing",
         each.outage.message + " The watch tries again by itself; the photos wait.");
    if (!each.batch.empty()) {
      toResume_.push_back(std::move(each));
    } else {
      for (auto& photo : each.photos) again_.emplace_back(std::move(photo));
    }
  }
  if (recovered) {
    // What put it right may come undone again: then it is told again.
    pause_ = 0;
    pauseUntil_ = 0;
    told_.clear();
    observer_.notice({WatchEvent::publishingAgain, {}, SkipReason::none, ""});
    for (; !toResume_.empty(); toResume_.pop_front()) {
      if (!resume(toResume_.front().batch)) totals_.left += toResume_.front().left;
    }
    return;
  }
  bool idle = false;
  bool recovering = false;
  {
    std::lock_guard lock(mutex_);
    idle = working_ == 0;
    recovering = recovering_;
  }
  // The pause is over: the batch that gave up first goes again, alone, to find out whether the
  // failure passed.
  if (recovering && idle && now >= pauseUntil_ && !toResume_.empty()) {
    GaveUp next = std::move(toResume_.front());
    toResume_.pop_front();
    if (!resume(next.batch)) totals_.left += next.left;
  }
}

void HotFolder::finishAll() {
  for (auto& batch : running_) batch->publish->close();
  for (auto& batch : running_) {
    if (batch->thread.joinable()) batch->thread.join();
    count(*batch);
  }
  running_.clear();
  current_ = nullptr;
  // Gave up before the watch stopped: their photos go at the next start.
  for (const auto& each : gaveUp_) totals_.left += each.left;
  for (const auto& each : toResume_) totals_.left += each.left;
  totals_.left += again_.size();
  gaveUp_.clear();
  toResume_.clear();
  again_.clear();
}

WatchTotals HotFolder::run(const std::atomic<bool>& stop) {
  std::vector<fs::path> folders;
  for (const auto& folder : request_.folders) {
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(fs::absolute(folder, error), error);
    if (error) resolved = fs::absolute(folder);
    if (std::find(folders.begin(), folders.end(), resolved) == folders.end()) folders.push_back(resolved);
  }
  if (folders.empty()) throw HostError("Name a folder to watch.", kExitUsage);

  PublishRequest plan;
  plan.portfolio = request_.portfolio;
  plan.asIs = request_.asIs;
  plan.raw = request_.raw;
  plan.metadata = request_.metadata;
  plan.retries = request_.retries;
  plan.journal = PublishRequest::Journal::later;
  planned_ = session_.prepareBatch(plan);

  nlohmann::json what{{"portfolio", planned_->portfolio ? nlohmann::json(*planned_->portfolio) : nlohmann::json()},
                      {"as_is", request_.asIs},
                      {"folders", nlohmann::json::array()}};
  std::vector<std::string> sorted;
  for (const auto& folder : folders) sorted.push_back(folder.string());
  std::sort(sorted.begin(), sorted.end());
  for (const auto& folder : sorted) what["folders"].push_back(folder);
  record_ = WatchRecord::open(WatchRecord::standardFolder(), what, static_cast<std::int64_t>(session_.clock().wallSeconds() * 1e9));

  ArrivalRules rules;
  rules.settle = request_.settle;
  std::optional<std::vector<KnownFile>> before = record_->before();
  if (request_.existing == Existing::leave && !before && !record_->fresh()) {
    // A record kept before it listed what was there: file times are all it has to go by. They
    // come from a coarse clock that may lag by a tick: a photo written as the watch began is
    // taken as new rather than left out.
    constexpr std::int64_t kClockTick = 20'000'000;
    rules.leaveOlderThanNs = record_->beganNs() - kClockTick;
  } else if (!before) {
    // What is there now is what --new-only leaves alone, now and at every later start; whatever
    // comes after is new, whatever file time it keeps (moved, copied with its times, imported).
    std::vector<KnownFile> present;
    if (request_.existing == Existing::leave) present = filesIn(folders, request_.depth);
    record_->keepBefore(present);
    before = std::move(present);
  }
  const bool asIs = request_.asIs;
  const auto check = [asIs](const fs::path& file) {
    // A camera's thumbnail beside its raw file is a JPEG, and a sidecar may name itself one: neither is
    // a photo of its own.
    if (isCompanionName(file)) return PhotoVerdict::notPhoto;
    // A JPEG that stops before its end is a copy broken off, whatever the renderer would make of it.
    const JPEGFile jpeg = checkJPEGFile(file);
    if (jpeg == JPEGFile::cutShort) return PhotoVerdict::cutShort;
    if (jpeg == JPEGFile::whole) return PhotoVerdict::photo;
    if (asIs) return PhotoVerdict::notPhoto;
    switch (checkPhotoFile(file)) {
      case PhotoFile::photo:
        return PhotoVerdict::photo;
      case PhotoFile::cutShort:
        return PhotoVerdict::cutShort;
      case PhotoFile::notPhoto:
        break;
    }
    return PhotoVerdict::notPhoto;
  };
  Arrivals arrivals(rules, check, observer_);
  if (request_.existing == Existing::leave && before) {
    for (const auto& known : *before) arrivals.remember(known.path, FileVersion{known.size, known.modifiedNs});
  }
  rememberAndResume(arrivals);

  FolderWatch watch(WatchPlan{.folders = folders,
                              .depth = request_.depth,
                              .watching = request_.watching,
                              .scanInterval = request_.scanInterval},
                    arrivals, observer_, session_.clock());
  try {
    watch.start(session_.clock().steadySeconds());
  } catch (const WatchError& e) {
    stopping_ = true;
    finishAll();
    throw HostError(e.what());
  }
  // Taken from the folders and not yet handed over: not journalled either, so the next start finds
  // it again.
  std::optional<fs::path> inHand;
  {
    std::atomic<bool> quit{false};
    std::jthread watcher([&] { keepWatching(watch, arrivals, quit); });
    try {
      while (!stop.load()) {
        tend();
        if (!inHand && !again_.empty()) {
          inHand = std::move(again_.front());
          again_.pop_front();
        }
        if (!inHand) inHand = arrivals.take(kWake);
        if (!inHand) continue;
        {
          std::unique_lock lock(mutex_);
          if (!roomForMore()) {
            changed_.wait_for(lock, std::chrono::duration<double>(kWake));
            continue;
          }
        }
        if (publish(*inHand)) inHand.reset();
      }
    } catch (const HostError& e) {
      totals_.error = e.what();
    }
    quit = true;
    // The batches stop starting photos; those in progress finish.
    stopping_ = true;
  }
  finishAll();
  totals_.left += arrivals.ready() + (inHand ? 1 : 0);
  if (!totals_.error.empty()) tell("stopped", "The Plinthmark watch stopped", totals_.error);
  session_.pruneBatches();
  return totals_;
}

}  // namespace host
