#include "host/publishing/publish_batch.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "common/scope_guard.h"
#include "host/core/host_error.h"
#include "host/core/jpeg_file.h"
#include "host/core/panels.h"
#include "host/core/visible.h"
#include "host/publishing/steady_read.h"

namespace fs = std::filesystem;

namespace host {

// What mends a photo that could not be handed to the plug-in.
enum class Mend {
  otherFile,  // the file is no photo to publish as it is: only another file will do
  retry,      // it may well go on the next attempt
  user,       // something outside the file the user can put right
};

// A photo that cannot be handed to the plug-in; the message is the sentence the user reads.
class PhotoFailure : public std::runtime_error {
 public:
  PhotoFailure(const std::string& message, Mend mend) : std::runtime_error(message), mend_(mend) {}
  Mend mend() const { return mend_; }

 private:
  Mend mend_;
};

namespace {

// Whether a photo that failed did so with no file where it was named (a dangling link included).
bool fileGone(const std::string& file) {
  std::error_code error;
  return !fs::exists(file, error) && !error;
}

// The plug-in's refusals of a file for what it is: its size checks, which no resume can mend.
bool refusedForWhatItIs(const std::string& message) {
  return message.find("[EMPTY_FILE]") != std::string::npos || message.find("[PAYLOAD_TOO_LARGE]") != std::string::npos;
}

// A sentence for a photo whose file was written to while it was read.
PhotoFailure changedWhileRead() {
  return PhotoFailure(
      "The file changed while it was being read (is it still being saved?); it was not sent. Publish it again once "
      "it is saved.",
      Mend::retry);
}

}  // namespace

namespace {

enum Flag : std::uint8_t {
  kRetryable = 1,
  kNeedsCredential = 2,
  kLasting = 4,
  kMissing = 8,
  kFromEarlierRun = 16,
};

}  // namespace

BatchPhotos::BatchPhotos(NameList files) : files_(std::move(files)), kept_(files_.size()) {}

std::size_t BatchPhotos::add(std::string_view file) {
  files_.push_back(file);
  kept_.emplace_back();
  return kept_.size() - 1;
}

std::uint32_t BatchPhotos::textNumber(const std::string& text) {
  if (text.empty()) return 0;
  const auto [found, added] = numbers_.try_emplace(text, static_cast<std::uint32_t>(texts_.size() + 1));
  if (added) texts_.push_back(&found->first);
  return found->second;
}

const std::string& BatchPhotos::text(std::uint32_t number) const {
  static const std::string kNone;
  return number == 0 ? kNone : *texts_[number - 1];
}

PhotoState BatchPhotos::operator[](std::size_t index) const {
  const Kept& kept = kept_[index];
  PhotoState photo;
  photo.index = index;
  photo.file = files_[index];
  photo.stage = kept.stage;
  photo.attempt = kept.attempt;
  photo.url = text(kept.url);
  photo.warning = text(kept.warning);
  photo.message = text(kept.message);
  photo.retryable = (kept.flags & kRetryable) != 0;
  photo.needsCredential = (kept.flags & kNeedsCredential) != 0;
  photo.lasting = (kept.flags & kLasting) != 0;
  photo.missing = (kept.flags & kMissing) != 0;
  photo.fromEarlierRun = (kept.flags & kFromEarlierRun) != 0;
  photo.waited = kept.waited;
  if (const auto found = inProgress_.find(index); found != inProgress_.end()) {
    photo.progress = found->second.progress;
    photo.retryIn = found->second.retryIn;
  }
  return photo;
}

void BatchPhotos::set(const PhotoState& photo) {
  Kept& kept = kept_[photo.index];
  kept.stage = photo.stage;
  kept.attempt = photo.attempt;
  kept.url = textNumber(photo.url);
  kept.warning = textNumber(photo.warning);
  kept.message = textNumber(photo.message);
  kept.flags = static_cast<std::uint8_t>(
      (photo.retryable ? kRetryable : 0) | (photo.needsCredential ? kNeedsCredential : 0) |
      (photo.lasting ? kLasting : 0) | (photo.missing ? kMissing : 0) | (photo.fromEarlierRun ? kFromEarlierRun : 0));
  kept.waited = photo.waited;
  if (photo.progress.empty() && photo.retryIn == 0) {
    inProgress_.erase(photo.index);
  } else {
    inProgress_[photo.index] = InProgress{photo.progress, photo.retryIn};
  }
}

PublishPlan planPublish(COPublishingPlugin& plugin, std::shared_ptr<const COPluginAction> action,
                        std::optional<COSettingsDictionary> settings, bool asIs, common::Clock& clock) {
  PublishPlan plan;
  plan.clock = &clock;
  if (!asIs) {
    COError error;
    const auto processing = plugin.processingSettingsForAction(*action, &error);
    if (!processing) throw HostError(errorText(error, "The plug-in gives no processing settings."));
    plan.rendering = renderSettingsFrom(*processing);
  }
  COError error;
  if (!plugin.validateSettings(settings, *action, &error)) {
    throw HostError(errorText(error, "The plug-in refused the settings."), kExitFailed,
                    error.needsCredential ? Remedy::credential : Remedy::none);
  }
  plan.portfolio = chosenPortfolio(plugin, *action, settings);
  plan.action = std::move(action);
  plan.settings = std::move(settings);
  return plan;
}

PublishBatch::PublishBatch(COPublishingPlugin& plugin, PublishPlan plan, NameList files, int jobs,
                           PublishObserver& observer, PublishHooks* hooks, Intake intake)
    : plugin_(plugin),
      plan_(std::move(plan)),
      jobs_(std::max(jobs, 1)),
      observer_(observer),
      hooks_(hooks),
      intake_(intake),
      photos_(std::move(files)) {
  std::vector<std::size_t> order(photos_.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  if (!plan_.clock) throw std::invalid_argument("A publish plan names the clock its retries wait on.");
  queue_ = std::make_unique<RetryQueue>(std::move(order), *plan_.clock, pacer_, intake);
}

std::size_t PublishBatch::add(std::string file) {
  std::size_t index = 0;
  {
    std::lock_guard lock(mutex_);
    index = photos_.add(file);
  }
  queue_->add(index);
  return index;
}

void PublishBatch::close() { queue_->close(); }

PhotoState PublishBatch::update(std::size_t index, const std::function<void(PhotoState&)>& edit) {
  std::lock_guard lock(mutex_);
  PhotoState photo = photos_[index];
  edit(photo);
  photos_.set(photo);
  // Under the lock: the observer sees the changes one at a time and in order.
  observer_.photoChanged(photo);
  return photo;
}

void PublishBatch::fail(std::size_t index, std::string message, const COError* error) {
  update(index, [&](PhotoState& photo) {
    photo.stage = PhotoStage::failed;
    photo.lasting = error != nullptr && refusedForWhatItIs(message);
    photo.message = std::move(message);
    photo.retryable = error != nullptr && error->retryable;
    photo.needsCredential = error != nullptr && error->needsCredential;
    photo.missing = fileGone(photo.file);
    photo.progress.clear();
  });
}

void PublishBatch::fail(std::size_t index, const PhotoFailure& failure) {
  update(index, [&](PhotoState& photo) {
    photo.stage = PhotoStage::failed;
    photo.message = failure.what();
    photo.retryable = failure.mend() == Mend::retry;
    photo.lasting = failure.mend() == Mend::otherFile;
    photo.needsCredential = false;
    photo.missing = fileGone(photo.file);
    photo.progress.clear();
  });
}

bool PublishBatch::watchForOutage(const PhotoState& photo, bool last) {
  std::lock_guard lock(mutex_);
  if (outage_) return true;
  if (last) {
    // Counted when the attempt ended; now only whether the batch gives up on it.
  } else if (photo.stage == PhotoStage::published) {
    alike_ = 0;
  } else if (photo.stage == PhotoStage::failed && !photo.lasting) {
    // A file that is no photo says nothing of the service; anything else is the same for every photo.
    alike_ = alike_ > 0 && photo.message == alikeMessage_ ? alike_ + 1 : 1;
    alikeMessage_ = photo.message;
  }
  const int enough = plan_.giveUpAfter > 0 ? plan_.giveUpAfter : std::max(4, 2 * jobs_);
  // Photos failing alike: no new photo is started while the retries find out whether the service
  // is having a moment or is down.
  if (queue_ != nullptr) queue_->holdNewPhotos(alike_ >= enough);
  // Down, once a photo is out of tries meanwhile.
  if (!last || photo.stage != PhotoStage::failed || photo.lasting || alike_ < enough) return false;
  outage_ = Outage{photo.message, photo.retryable, photo.needsCredential};
  if (queue_ != nullptr) queue_->halt();
  return true;
}

std::optional<Outage> PublishBatch::outage() {
  std::lock_guard lock(mutex_);
  return outage_;
}

BatchPhotos PublishBatch::run(const std::atomic<bool>& stop) {
  // Rendered photos go there, and the links under which files with names that are not UTF-8 are
  // handed over as they are.
  temp_.emplace();
  // A photo waiting for its retry is in the queue, not on a worker.
  const auto worker = [&] {
    while (const auto index = queue_->take(stop)) publishPhoto(*index, stop);
  };
  {
    std::vector<std::jthread> workers;
    std::size_t count = static_cast<std::size_t>(jobs_);
    if (intake_ == Intake::closed) {
      std::lock_guard lock(mutex_);
      count = std::min(count, photos_.size());
    }
    for (std::size_t i = 0; i < count; ++i) workers.emplace_back(worker);
  }
  queue_->close();
  for (std::size_t i = 0;; ++i) {
    PhotoStage stage = PhotoStage::waiting;
    {
      // A photo added after the workers went is there too, never started.
      std::lock_guard lock(mutex_);
      if (i >= photos_.size()) break;
      stage = photos_.stage(i);
    }
    if (stage == PhotoStage::waiting) update(i, [](PhotoState& photo) { photo.stage = PhotoStage::notStarted; });
    // Stopped before its retry came: it failed, for a passing reason.
    if (stage == PhotoStage::retrying) {
      update(i, [](PhotoState& photo) {
        photo.stage = PhotoStage::failed;
        photo.progress.clear();
        photo.retryIn = 0;
      });
    }
  }
  temp_.reset();
  std::lock_guard lock(mutex_);
  return std::move(photos_);
}

void PublishBatch::publishPhoto(std::size_t index, const std::atomic<bool>& stop) {
  PhotoState photo = update(index, [](PhotoState&) {});
  if (hooks_ != nullptr && photo.attempt == 0) {
    if (auto earlier = hooks_->alreadyDone(photo)) {
      update(index, [&](PhotoState& now) {
        std::string file = std::move(now.file);
        now = std::move(*earlier);
        now.index = index;
        now.file = std::move(file);
        now.fromEarlierRun = true;
      });
      return queue_->done(index);
    }
  }
  for (;;) {
    update(index, [](PhotoState& now) {
      ++now.attempt;
      now.stage = PhotoStage::waiting;
      now.retryIn = 0;
      now.progress.clear();
      now.url.clear();
      now.warning.clear();
      now.message.clear();
      now.retryable = false;
      now.lasting = false;
      now.needsCredential = false;
      now.missing = false;
    });
    try {
      attempt(index);
    } catch (const PhotoFailure& e) {
      fail(index, e);
    } catch (const std::exception& e) {
      fail(index, e.what());
    }
    {
      std::lock_guard lock(mutex_);
      photo = photos_[index];
    }
    if (photo.attempt > 1) {
      if (photo.stage == PhotoStage::published) {
        pacer_.retrySucceeded();
      } else {
        pacer_.retryFailed();
      }
    }
    const bool again = hooks_ != nullptr && hooks_->afterOutcome(photo);
    if (stop.load() || watchForOutage(photo, /*last=*/false)) break;
    if (again) continue;
    if (photo.stage == PhotoStage::failed && photo.retryable && scheduleRetry(index)) return;
    watchForOutage(photo, /*last=*/true);
    break;
  }
  queue_->done(index);
}

bool PublishBatch::scheduleRetry(std::size_t index) {
  std::optional<double> wait;
  double latest = 0;
  Backoff* backoff = nullptr;
  {
    std::lock_guard lock(mutex_);
    auto& mine = backoffs_[index];
    if (!mine) mine = std::make_unique<Backoff>(plan_.retries, std::random_device{}());
    wait = mine->next();
    latest = mine->latest();
    backoff = mine.get();
  }
  if (!wait) return false;
  const auto [start, in] = queue_->reserve(*wait, latest);
  {
    std::lock_guard lock(mutex_);
    backoff->took(in);
  }
  update(index, [&](PhotoState& now) {
    now.stage = PhotoStage::retrying;
    now.retryIn = in;
    now.waited += in;
    now.progress = "retrying in " + std::to_string(static_cast<long long>(std::max(1.0, std::ceil(in)))) +
                   " s, attempt " + std::to_string(now.attempt + 1);
    // A watch retries without end: there is no last attempt to name.
    if (plan_.retries.retries < std::numeric_limits<int>::max()) {
      now.progress += " of " + std::to_string(static_cast<long long>(plan_.retries.retries) + 1);
    }
  });
  // Only now in the queue, so that the photo's next attempt is seen after its wait.
  queue_->retryAt(index, start);
  return true;
}

std::string PublishBatch::fileToHandOver(const fs::path& input, const fs::path& folder, bool& madeFolder,
                                         const std::optional<ChangeStamp>& stamp) {
  std::error_code error;
  // What kind of file it is, known from its stamp when one was just taken.
  const fs::file_type kind = !stamp                 ? fs::status(input, error).type()
                             : S_ISDIR(stamp->kind) ? fs::file_type::directory
                             : S_ISREG(stamp->kind) ? fs::file_type::regular
                                                    : fs::file_type::unknown;
  if (kind == fs::file_type::directory) throw PhotoFailure("Is a folder, not a photo.", Mend::otherFile);
  // Made only when something goes in it: a new folder costs more than the handing over of a small
  // photo as it is.
  const auto makeFolder = [&] {
    fs::create_directory(folder, error);
    if (error) throw PhotoFailure("Cannot create " + folder.string() + ": " + error.message() + ".", Mend::user);
    madeFolder = true;
  };
  if (plan_.rendering) {
    makeFolder();
    fs::path rendered;
    std::optional<RenderError> failure;
    const bool steady = readSteadily(input, [&] {
      try {
        rendered = renderPhoto(input, folder, *plan_.rendering);
      } catch (const RenderError& e) {
        failure = e;
      }
    });
    if (!steady) throw changedWhileRead();
    if (failure) throw PhotoFailure(failure->what(), Mend::otherFile);
    return rendered.string();
  }
  if (kind != fs::file_type::regular) throw PhotoFailure("No such file.", Mend::otherFile);
  // By content, not by name: a renamed PNG is still a PNG, and a JPEG cut short would be shown
  // on the service with its lower part missing.
  switch (checkJPEGFile(input)) {
    case JPEGFile::whole:
      break;
    case JPEGFile::notJPEG:
      throw PhotoFailure("Not a JPEG file; only JPEG files are published as they are (leave out --as-is to render it).",
                         Mend::otherFile);
    case JPEGFile::cutShort:
      throw PhotoFailure("The JPEG file " + withValidUTF8(input.filename().string()) +
                             " is cut short: its image stops before its end (an interrupted copy or download?). "
                             "Publish a whole copy of it.",
                         Mend::otherFile);
  }
  // The user's file itself, read by the plug-in for the key and again for the body; attempt()
  // tells a file written to meanwhile by its change stamp. A name that is not UTF-8 could never
  // be sent: it goes under a link whose name has its stray bytes replaced.
  const std::string name = input.filename().string();
  const std::string sendable = withValidUTF8(name);
  if (sendable == name) return input.string();
  makeFolder();
  const fs::path link = folder / sendable;
  fs::create_symlink(fs::absolute(input, error), link, error);
  if (error) throw PhotoFailure("Cannot link it in " + folder.string() + ": " + error.message() + ".", Mend::user);
  return link.string();
}

void PublishBatch::attempt(std::size_t index) {
  // A folder per photo: two photos with the same base name in different folders both keep it. It goes
  // as soon as the photo is done, so that a long batch holds only the photos in progress.
  const fs::path folder = temp_ ? temp_->path() / std::to_string(index) : fs::path();
  bool madeFolder = false;
  const common::ScopeGuard removeFolder([&] {
    std::error_code ignored;
    if (madeFolder) fs::remove_all(folder, ignored);
  });

  PhotoState photo = update(index, [&](PhotoState& now) {
    if (plan_.rendering) now.stage = PhotoStage::rendering;
  });
  if (hooks_ != nullptr) hooks_->beforeRender(photo);
  fs::path input;
  {
    std::lock_guard lock(mutex_);
    input = photos_.file(index);
  }
  // Handed over as it is, the user's file is checked here before the plug-in reads it: a check that
  // fails because it is being written to is worth publishing again, not a fault of the file.
  std::optional<ChangeStamp> before;
  if (!plan_.rendering) before = changeStampOf(input);
  const auto changedMeanwhile = [&] {
    if (!before) return false;
    // Gone since: the plug-in either read it whole from the descriptor it held or said it could not.
    const auto after = changeStampOf(input);
    return after && after != before;
  };
  std::string file;
  try {
    file = fileToHandOver(input, folder, madeFolder, before);
  } catch (const PhotoFailure& e) {
    return fail(index, changedMeanwhile() ? changedWhileRead() : e);
  }

  COError error;
  const auto tasks = plugin_.tasksForAction(plan_.action, {file}, &error);
  if (!tasks || tasks->size() != 1 || !tasks->front()) {
    return fail(index, errorText(error, "The plug-in made no task for this photo."), &error);
  }
  auto& task = *tasks->front();
  task.setSettings(plan_.settings);
  photo = update(index, [](PhotoState& now) { now.stage = PhotoStage::publishing; });
  if (hooks_ != nullptr) hooks_->beforeUpload(photo, file);
  error = {};
  const auto result = plugin_.startPublishingTask(
      task, &error, [&](const COPluginTask&, std::uint64_t, std::uint64_t, const std::string& message) {
        update(index, [&](PhotoState& now) { now.progress = message; });
      });
  // What the plug-in reports is what happened: it refuses a body other than the bytes its key was
  // taken from, so a file touched after that (its times, say) while the service answers is no reason
  // to call a photo the service kept failed.
  if (!result) return fail(index, errorText(error, "The plug-in did not publish this photo."), &error);
  update(index, [&](PhotoState& now) {
    now.stage = PhotoStage::published;
    now.url = result->url();
    now.warning = result->warning();
    now.progress.clear();
  });
}

}  // namespace host
