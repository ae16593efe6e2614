#include "host/publishing/resumable_batch.h"

#include <map>
#include <optional>
#include <utility>

#include "common/clock.h"
#include "host/core/panels.h"

namespace fs = std::filesystem;

namespace host {
namespace {

// Whether the file is still the one the journal knows; hashing only when size or time moved, and
// only what was hashed when it was stamped (a file published as it is was not: its size and time
// decide, and one touched but the same goes again under the same key, which creates nothing). With
// nothing known to compare with, it is taken as it was.
bool unchanged(const JournalPhoto& photo, const FileStamp& now,
               const std::function<std::optional<std::string>()>& digest) {
  if (!photo.stamp) return true;
  if (photo.stamp->sameSizeAndTime(now)) return true;
  if (photo.stamp->digest.empty()) return false;
  const auto hex = digest();
  return hex && *hex == photo.stamp->digest;
}

}  // namespace

namespace {

// `named` made absolute with its folders resolved by `resolve` (weakly_canonical, or a memo of it).
template <typename Resolve>
fs::path whereItIsThrough(const fs::path& named, Resolve&& resolve) {
  std::error_code error;
  const fs::path absolute = fs::absolute(named, error);
  if (error) return named;
  // The folders are resolved, links and all, before any `..` is taken away: `link/..` is the
  // folder that holds the link's target, not the one that holds the link. The name itself stays
  // as given, so that a link the user chose is opened as a link again.
  const fs::path name = absolute.filename();
  const bool plainName = !name.empty() && name != "." && name != "..";
  const auto resolved = resolve(plainName ? absolute.parent_path() : absolute);
  if (!resolved) return absolute;
  return plainName ? *resolved / name : *resolved;
}

std::optional<fs::path> resolveFolders(const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(path, error);
  if (error) return std::nullopt;
  return resolved;
}

}  // namespace

fs::path whereItIs(const fs::path& named) { return whereItIsThrough(named, resolveFolders); }

ResumeStep resumeStep(const JournalPhoto& photo, const std::optional<FileStamp>& now,
                      const std::function<std::optional<std::string>()>& digest, FailedPhotos failed) {
  if (!now) return photo.state == JournalState::published ? ResumeStep::keep : ResumeStep::vanished;
  switch (photo.state) {
    case JournalState::published:
      return unchanged(photo, *now, digest) ? ResumeStep::keep : ResumeStep::republish;
    case JournalState::failed:
      // What failed it the user can mend (a credential, a portfolio, the service): it goes again.
      if (!photo.lasting || failed == FailedPhotos::resend) return ResumeStep::publish;
      // Refused for what the file is: worth another go only as a different file.
      return unchanged(photo, *now, digest) ? ResumeStep::keep : ResumeStep::republish;
    case JournalState::vanished:  // it is back
    case JournalState::pending:
    case JournalState::uploading:
      return ResumeStep::publish;
  }
  return ResumeStep::publish;
}

ResumableBatch::ResumableBatch(std::unique_ptr<BatchJournal> journal, BatchSettings settings, common::Clock& clock)
    : journal_(std::move(journal)),
      clock_(clock),
      id_(journal_ ? journal_->id() : ""),
      settings_(std::move(settings)) {}

void ResumableBatch::plan(NameList inputs) {
  steps_.assign(inputs.size(), Step{});
  names_ = std::move(inputs);
}

std::unique_ptr<ResumableBatch> ResumableBatch::start(const fs::path& folder, const BatchSettings& settings,
                                                      NameList inputs, common::Clock& clock) {
  std::unique_ptr<ResumableBatch> batch(new ResumableBatch(nullptr, settings, clock));
  // The run itself goes on with the names as given; the journal keeps where they are.
  batch->plan(std::move(inputs));
  batch->journalIn(folder);
  return batch;
}

void ResumableBatch::journalIn(const fs::path& folder) {
  // A card's photos share a folder or a few: each is resolved once, not once a photo, link by link.
  std::map<fs::path, std::optional<fs::path>> folders;
  const auto resolveOnce = [&](const fs::path& folder) {
    auto found = folders.find(folder);
    if (found == folders.end()) found = folders.emplace(folder, resolveFolders(folder)).first;
    return found->second;
  };
  // Resolved one at a time as the journal takes them: a card's list is never held twice.
  journal_ = BatchJournal::create(
      folder, settings_, names_.size(),
      [&](std::size_t i) { return whereItIsThrough(fs::path(names_[i]), resolveOnce).native(); }, clock_.wallSeconds(),
      clock_);
  id_ = journal_->id();
}

std::unique_ptr<ResumableBatch> ResumableBatch::unjournalled(const BatchSettings& settings, NameList inputs,
                                                             const std::string& problem, common::Clock& clock) {
  std::unique_ptr<ResumableBatch> batch(new ResumableBatch(nullptr, settings, clock));
  batch->plan(std::move(inputs));
  batch->problem_ = problem;
  return batch;
}

std::unique_ptr<ResumableBatch> startBatch(const std::optional<fs::path>& folder,
                                           const std::optional<COSettingsDictionary>& settings,
                                           const std::optional<std::string>& portfolio, bool asIs,
                                           const RenderChoices& rendering, NameList inputs, common::Clock& clock) {
  BatchSettings kept;
  kept.asIs = asIs;
  kept.rendering = rendering;
  if (settings) {
    for (const auto& [key, value] : *settings) kept.actionSettings[key] = value;
  }
  if (portfolio) {
    kept.actionSettings[kPortfolioSetting] = *portfolio;
    kept.portfolioID = *portfolio;
  }
  std::unique_ptr<ResumableBatch> batch(new ResumableBatch(nullptr, kept, clock));
  batch->plan(std::move(inputs));
  try {
    batch->journalIn(folder ? *folder : BatchJournal::standardFolder());
  } catch (const JournalError& e) {
    // Published all the same, just not resumable.
    batch->problem_ = e.what();
  }
  return batch;
}

std::unique_ptr<ResumableBatch> ResumableBatch::resume(const fs::path& folder, const std::optional<std::string>& id,
                                                       common::Clock& clock, FailedPhotos failed) {
  std::string chosen;
  if (id) {
    chosen = *id;
  } else if (auto latest = BatchJournal::newestToResume(folder, failed == FailedPhotos::resend
                                                                    ? BatchJournal::WithFailures::yes
                                                                    : BatchJournal::WithFailures::no)) {
    chosen = *latest;
  } else {
    throw JournalError("There is no unfinished batch to resume; plinthmark batches lists them all.");
  }
  auto held = BatchJournal::resume(folder, chosen, clock);
  const BatchSettings settings = held->settings();
  std::unique_ptr<ResumableBatch> batch(new ResumableBatch(std::move(held), settings, clock));
  BatchJournal& journal = *batch->journal_;
  const double now = clock.wallSeconds();
  bool work = false;
  // Not kept: only what the run needs of each photo is.
  for (const auto& photo : journal.photos()) {
    const auto quick = stampFile(photo.input, WithDigest::no);
    std::optional<std::string> hashed;
    const ResumeStep step = resumeStep(
        photo, quick,
        [&] { return hashed = fileDigestLike(photo.input, photo.stamp ? photo.stamp->digest : std::string()); },
        failed);
    std::optional<FileStamp> stamp = photo.stamp;
    if (quick && hashed) stamp = FileStamp{quick->size, quick->modifiedNs, *hashed};
    if (quick && !hashed && step == ResumeStep::republish) stamp = quick;
    switch (step) {
      case ResumeStep::republish:
        journal.markPending(photo.position, *stamp, now);
        work = true;
        break;
      case ResumeStep::keep:
        // Touched but the same bytes: remember the new time so that it is not hashed again.
        if (hashed && stamp) journal.recordStamp(photo.position, *stamp);
        break;
      case ResumeStep::vanished:
        if (photo.state != JournalState::vanished) journal.markVanished(photo.position, now);
        break;
      case ResumeStep::publish:
        work = true;
        break;
    }
    const std::size_t index = batch->names_.size();
    batch->names_.push_back(photo.input.native());
    batch->steps_.push_back(Step{photo.state, step, photo.retryable, photo.lasting});
    if (!photo.url.empty() || !photo.message.empty()) batch->earlier_[index] = Earlier{photo.url, photo.message};
    if (stamp && step != ResumeStep::keep) batch->stamps_[index] = *stamp;
  }
  batch->names_.shrink_to_fit();
  if (work) journal.reopen();
  return batch;
}

std::size_t ResumableBatch::add(const fs::path& input) {
  std::error_code error;
  fs::path absolute = fs::absolute(input, error);
  if (!error) absolute = absolute.lexically_normal();
  // One photo at a time, so that its place in the journal is its index here.
  std::lock_guard adding(adding_);
  std::size_t index = 0;
  {
    std::lock_guard lock(mutex_);
    index = steps_.size();
  }
  record([&](BatchJournal& j) {
    if (j.add(error ? input : absolute, clock_.wallSeconds()) != static_cast<std::int64_t>(index)) {
      throw JournalError("The batch journal holds photos this run does not know of.");
    }
  });
  std::lock_guard lock(mutex_);
  names_.push_back(input.native());
  steps_.emplace_back();
  return index;
}

ResumableBatch::Photo ResumableBatch::photoAt(std::size_t index) const {
  const Step& step = steps_.at(index);
  Photo photo{index < names_.size() ? fs::path(names_[index]) : fs::path(),
              step.state,
              step.step,
              "",
              "",
              step.retryable,
              step.lasting};
  if (const auto found = earlier_.find(index); found != earlier_.end()) {
    photo.url = found->second.url;
    photo.message = found->second.message;
  }
  return photo;
}

std::vector<ResumableBatch::Photo> ResumableBatch::photos() const {
  std::lock_guard lock(mutex_);
  std::vector<Photo> all;
  for (std::size_t i = 0; i < steps_.size(); ++i) all.push_back(photoAt(i));
  return all;
}

bool ResumableBatch::journalled() {
  std::lock_guard lock(mutex_);
  // Its changes are written after they are made: a failure to write one is the journal's until a
  // change or the end of the run asks.
  if (journal_ && !problem_) problem_ = journal_->problem();
  return journal_ && !problem_;
}

template <typename Write>
void ResumableBatch::record(Write&& write) {
  if (!journalled()) return;
  try {
    write(*journal_);
  } catch (const JournalError& e) {
    std::lock_guard lock(mutex_);
    if (!problem_) problem_ = e.what();
  }
}

NameList ResumableBatch::takeNames() {
  std::lock_guard lock(mutex_);
  return std::exchange(names_, NameList());
}

fs::path ResumableBatch::inputOf(const PhotoState& photo) {
  // The core names the photo as the batch gave it; a caller that names none means the plan's.
  return photo.file.empty() ? planned(photo.index).input : fs::path(photo.file);
}

ResumableBatch::Photo ResumableBatch::planned(std::size_t index) {
  std::lock_guard lock(mutex_);
  return photoAt(index);
}

std::optional<PhotoState> ResumableBatch::alreadyDone(const PhotoState& photo) {
  const Photo planned = this->planned(photo.index);
  // A photo found missing is this run's finding, not an earlier run's outcome: it is tried now (it
  // may be back by its turn) and fails now if it is not.
  if (planned.step != ResumeStep::keep) return std::nullopt;
  PhotoState earlier;
  if (planned.state == JournalState::published) {
    earlier.stage = PhotoStage::published;
    earlier.url = planned.url;
    earlier.warning = planned.message;
  } else {
    earlier.stage = PhotoStage::failed;
    earlier.message = planned.message;
    earlier.retryable = false;
    earlier.lasting = true;  // only such failures are kept from an earlier run
  }
  return earlier;
}

void ResumableBatch::beforeRender(const PhotoState& photo) {
  if (!journalled()) return;  // nothing would keep the stamp
  const std::size_t index = photo.index;
  const fs::path input = inputOf(photo);
  const auto quick = stampFile(input, WithDigest::no);
  if (!quick) return;  // the core reports it; afterOutcome records it
  // A photo handed over as it is is read by the plug-in for its key and for sending it, and a pass
  // here would cost as much as its key: its size and time tell its versions apart.
  const bool hashed = !settings_.asIs;
  {
    std::lock_guard lock(mutex_);
    const auto known = stamps_.find(index);
    if (known != stamps_.end() && known->second.sameSizeAndTime(*quick) && (!hashed || !known->second.digest.empty())) {
      return;
    }
  }
  FileStamp stamp = *quick;
  if (hashed) {
    if (auto digest = fileDigest(input)) stamp.digest = *digest;
  }
  {
    std::lock_guard lock(mutex_);
    stamps_[index] = stamp;
  }
  record([&](BatchJournal& j) { j.recordStamp(static_cast<std::int64_t>(index), stamp); });
}

void ResumableBatch::beforeUpload(const PhotoState& photo, const std::string& /*renderedFile*/) {
  if (!journalled()) return;
  // The key is the plug-in's, taken from the bytes it sends: a resume that sends the same bytes
  // sends the same key, and the journal needs no digest of its own for that.
  const auto retry = photo.attempt > 1 ? BatchJournal::Retry::yes : BatchJournal::Retry::no;
  record(
      [&](BatchJournal& j) { j.markUploading(static_cast<std::int64_t>(photo.index), retry, clock_.wallSeconds()); });
}

bool ResumableBatch::afterOutcome(const PhotoState& photo) {
  const auto position = static_cast<std::int64_t>(photo.index);
  if (photo.stage == PhotoStage::published) {
    record([&](BatchJournal& j) { j.markPublished(position, photo.url, photo.warning, clock_.wallSeconds()); });
    // Published in this run is never published again in it: what was known of its file is done with.
    std::lock_guard lock(mutex_);
    stamps_.erase(photo.index);
  } else if (photo.stage == PhotoStage::failed) {
    std::error_code error;
    if (!fs::exists(inputOf(photo), error)) {
      record([&](BatchJournal& j) { j.markVanished(position, clock_.wallSeconds()); });
    } else {
      record([&](BatchJournal& j) {
        j.markFailed(position, {photo.message, photo.retryable, photo.lasting}, clock_.wallSeconds());
      });
    }
  }
  return false;
}

void ResumableBatch::finish() {
  record([&](BatchJournal& j) { j.finishIfDone(clock_.wallSeconds()); });
  std::lock_guard lock(mutex_);
  if (!journal_ || !problem_) return;
  // A journal that missed changes would tell a resume less than what happened.
  switch (journal_->abandon(*problem_)) {
    case BatchJournal::Abandoned::marked:
    case BatchJournal::Abandoned::removed:
      break;
    case BatchJournal::Abandoned::neither:
      *problem_ += " Its journal could be neither marked nor removed: " + journal_->id() + " is not to be resumed.";
      break;
  }
}

std::optional<std::string> ResumableBatch::journalProblem() {
  std::lock_guard lock(mutex_);
  if (journal_ && !problem_) problem_ = journal_->problem();
  return problem_;
}

}  // namespace host
