#include "host/session/hot_folder.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "common/clock.h"
#include "host/core/host_error.h"
#include "host/core/jpeg_file.h"
#include "host/journal/batch_journal.h"
#include "host/render/render.h"
#include "host/watch/clock.h"

namespace fs = std::filesystem;

namespace host {
namespace {

// A batch's journal and its photos' states stay small: past this, a new batch begins.
constexpr std::size_t kPhotosPerBatch = 1000;
// However long the service is down, a photo waiting for it looks again at least this often.
constexpr double kLongestWait = 30.0;
// How long the publishing side waits for a photo before it looks whether it should stop.
constexpr double kWake = 0.25;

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
  };
  std::vector<Seen> seen;  // guarded by the owner's mutex
  std::size_t added = 0;
  std::vector<PhotoState> results;
  std::thread thread;
  std::atomic<bool> ended{false};
};

HotFolder::HotFolder(HostSession& session, WatchRequest request, WatchObserver& observer)
    : session_(session), request_(std::move(request)), observer_(observer) {}

HotFolder::~HotFolder() {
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
    if (!seen.done && finished(photo, stopping_.load())) {
      seen.done = true;
      --working_;
    }
  }
  changed_.notify_all();
  observer_.photoChanged(photo);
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
    batch.added = files.size();
    working_ += files.size();
    running_.push_back(std::move(running));
  }
  batch.thread = std::thread([this, &batch] {
    batch.results = batch.publish->run(stopping_);
    batch.prepared.batch->finish();
    batch.ended = true;
  });
  return batch;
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
      // A photo refused for good is tried once more at each start: what refused it (a credential
      // revoked, a portfolio gone) may have been put right since.
      if (photo.state == JournalState::failed && !photo.retryable) continue;
      if (left) {
        // The resume decides about the others of its batch, as they are now.
        if (const auto now = fileVersion(photo.input)) arrivals.remember(photo.input, *now);
      } else if (photo.stamp && photo.state == JournalState::published) {
        arrivals.remember(photo.input, FileVersion{photo.stamp->size, photo.stamp->modifiedNs});
      }
    }
    if (!left) continue;
    PublishRequest request;
    request.resume = id;
    request.retries = request_.retries;
    try {
      startRunning(session_.prepareBatch(request), Intake::closed);
    } catch (const HostError& e) {
      // Held by a `publish --resume` of the user's, say: it goes on there.
      observer_.notice({WatchEvent::notJournalled, {}, SkipReason::none, e.what()});
    }
  }
}

void HotFolder::publish(const fs::path& file) {
  if (current_ == nullptr || current_->added >= kPhotosPerBatch) {
    PreparedBatch prepared;
    prepared.plan = planned_->plan;
    prepared.portfolio = planned_->portfolio;
    prepared.batch =
        startBatch(std::nullopt, planned_->plan.settings, planned_->portfolio, request_.asIs, std::vector<fs::path>{});
    if (!prepared.batch->id().empty()) {
      record_->addBatch(prepared.batch->id());
    } else if (!journalTold_) {
      journalTold_ = true;
      observer_.notice({WatchEvent::notJournalled, {}, SkipReason::none,
                        prepared.batch->journalProblem().value_or("The batch journal cannot be kept.")});
    }
    if (current_ != nullptr) current_->publish->close();
    current_ = &startRunning(std::move(prepared), Intake::open);
    // Batches that are over let go of their photos' states.
    std::lock_guard lock(mutex_);
    for (auto it = running_.begin(); it != running_.end();) {
      if ((*it)->ended && it->get() != current_) {
        (*it)->thread.join();
        it = running_.erase(it);
      } else {
        ++it;
      }
    }
  }
  {
    std::lock_guard lock(mutex_);
    current_->seen.emplace_back();
    ++current_->added;
    ++working_;
  }
  // Journalled first: a photo the service may have is one the journal knows.
  current_->prepared.batch->add(file);
  current_->publish->add(file.string());
}

void HotFolder::finishAll(WatchTotals& totals) {
  for (auto& batch : running_) batch->publish->close();
  for (auto& batch : running_) {
    if (batch->thread.joinable()) batch->thread.join();
    for (const auto& photo : batch->results) {
      if (photo.fromEarlierRun) continue;
      if (photo.stage == PhotoStage::published) ++totals.published;
      if (photo.stage == PhotoStage::failed && !photo.retryable) ++totals.failed;
      if ((photo.stage == PhotoStage::failed && photo.retryable) || photo.stage == PhotoStage::notStarted) ++totals.left;
    }
  }
  running_.clear();
  current_ = nullptr;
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
  // A watch runs for days and renders photo after photo. Once a freed image buffer has raised
  // malloc's threshold for mapping memory of its own, the next buffers come from the heap and
  // stay there, scattered: memory grew by tens of MiB with every batch. A fixed threshold gives
  // each large buffer back to the system when it is freed.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);

  PublishRequest plan;
  plan.portfolio = request_.portfolio;
  plan.asIs = request_.asIs;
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
  record_ = WatchRecord::open(WatchRecord::standardFolder(), what, static_cast<std::int64_t>(common::clock::now() * 1e9));

  ArrivalRules rules;
  rules.settle = request_.settle;
  // File times come from a coarse clock that may lag by a tick: a photo written as the watch began
  // is taken as new rather than left out.
  constexpr std::int64_t kClockTick = 20'000'000;
  if (request_.existing == Existing::leave) rules.leaveOlderThanNs = record_->beganNs() - kClockTick;
  const bool asIs = request_.asIs;
  const auto check = [asIs](const fs::path& file) {
    // A JPEG that stops before its end is a copy broken off, whatever the renderer would make of it.
    const JPEGFile jpeg = checkJPEGFile(file);
    if (jpeg == JPEGFile::cutShort) return PhotoVerdict::cutShort;
    if (jpeg == JPEGFile::whole) return PhotoVerdict::photo;
    return !asIs && isReadablePhoto(file) ? PhotoVerdict::photo : PhotoVerdict::notPhoto;
  };
  Arrivals arrivals(rules, check, observer_);
  rememberAndResume(arrivals);

  FolderWatch watch(WatchPlan{.folders = folders,
                              .depth = request_.depth,
                              .watching = request_.watching,
                              .scanInterval = request_.scanInterval},
                    arrivals, observer_);
  WatchTotals totals;
  try {
    watch.start(steadySeconds());
  } catch (const WatchError& e) {
    stopping_ = true;
    finishAll(totals);
    throw HostError(e.what());
  }
  {
    std::jthread watcher([&] { keepWatching(watch, arrivals, stop); });
    while (!stop.load()) {
      const auto file = arrivals.take(kWake);
      if (!file) continue;
      {
        std::unique_lock lock(mutex_);
        while (!roomForMore() && !stop.load()) changed_.wait_for(lock, std::chrono::duration<double>(kWake));
      }
      // Taken but not handed over: not journalled either, so the next start finds it again.
      if (stop.load()) break;
      publish(*file);
    }
    // The batches stop starting photos; those in progress finish.
    stopping_ = true;
  }
  finishAll(totals);
  session_.pruneBatches();
  return totals;
}

}  // namespace host
