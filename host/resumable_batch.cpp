/*
 * Turns the batch journal into a per-photo plan for one run and records what happens to each photo
 * as workers report it. `start` or `resume` builds the batch, `toPublish` lists the positions to
 * work on, and then, per photo, `beforeRender`, `beforeUpload` and `published` or `failed` are
 * called. The hooks share `stamps_`, `backoffs_`, `attempts_` and `problem_`, all indexed by
 * position and guarded by `mutex_`. Every journal write goes through `record`; once one write
 * fails, later writes are skipped and the error is kept for `journalProblem`.
 */
#include "host/resumable_batch.h"

#include <chrono>
#include <random>

namespace fs = std::filesystem;

namespace host {
namespace {

// Wall-clock seconds since the epoch as a double, used as the time stamped on journal entries.
double wallClock() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Whether the file is still the one the journal knows; hashing only when size or time moved. With
// nothing known to compare with, it is taken as it was.
bool unchanged(const JournalPhoto& photo, const FileStamp& now,
               const std::function<std::optional<std::string>()>& digest) {
  if (!photo.stamp || photo.stamp->digest.empty()) return true;
  // Same size and modification time counts as unchanged without reading the file.
  if (photo.stamp->sameSizeAndTime(now)) return true;
  const auto hex = digest();
  // A digest that cannot be made (nullopt) counts as changed.
  return hex && *hex == photo.stamp->digest;
}

}  // namespace

ResumeStep resumeStep(const JournalPhoto& photo, const std::optional<FileStamp>& now,
                      const std::function<std::optional<std::string>()>& digest) {
  // A missing file leaves a published photo alone, since it is already on the service; any other
  // state, failed included, becomes vanished.
  if (!now) return photo.state == PhotoState::published ? ResumeStep::keep : ResumeStep::vanished;
  switch (photo.state) {
    case PhotoState::published:
      return unchanged(photo, *now, digest) ? ResumeStep::keep : ResumeStep::republish;
    case PhotoState::failed:
      if (photo.retryable) return ResumeStep::publish;
      // Refused for good: worth another go only as a different file.
      return unchanged(photo, *now, digest) ? ResumeStep::keep : ResumeStep::republish;
    case PhotoState::vanished:  // it is back
    case PhotoState::pending:
    case PhotoState::uploading:
      return ResumeStep::publish;
  }
  // Reached only when `photo.state` holds a value that none of the cases name.
  return ResumeStep::publish;
}

ResumableBatch::ResumableBatch(std::unique_ptr<BatchJournal> journal, const BackoffPolicy& policy)
    : journal_(std::move(journal)), policy_(policy) {}

std::unique_ptr<ResumableBatch> ResumableBatch::start(const fs::path& folder, const BatchSettings& settings,
                                                      const std::vector<fs::path>& inputs,
                                                      const BackoffPolicy& policy) {
  std::vector<fs::path> absolute;
  for (const auto& input : inputs) {
    std::error_code error;
    fs::path path = fs::absolute(input, error);
    // When `absolute` fails, the input is kept as given. Otherwise "." and ".." are folded, so
    // "/a/./b/../c.jpg" becomes "/a/c.jpg".
    absolute.push_back(error ? input : path.lexically_normal());
  }
  auto journal = BatchJournal::create(folder, settings, absolute, wallClock());
  std::unique_ptr<ResumableBatch> batch(new ResumableBatch(std::move(journal), policy));
  for (const auto& input : absolute)
    batch->photos_.push_back(Photo{input, PhotoState::pending, ResumeStep::publish, "", "", false});
  // The per-photo vectors match `photos_` in length, so a position indexes all of them. Stamps
  // start empty, so the first `beforeRender` of each photo hashes it.
  batch->stamps_.resize(absolute.size());
  batch->backoffs_.resize(absolute.size());
  batch->attempts_.resize(absolute.size());
  return batch;
}

std::unique_ptr<ResumableBatch> ResumableBatch::resume(const fs::path& folder, const std::optional<std::string>& id,
                                                       const BackoffPolicy& policy) {
  std::string chosen;
  if (id) {
    chosen = *id;
  } else if (auto latest = BatchJournal::latestUnfinished(folder)) {
    chosen = *latest;
  } else {
    throw JournalError("There is no unfinished batch to resume; plinthmark batches lists them all.");
  }
  std::unique_ptr<ResumableBatch> batch(new ResumableBatch(BatchJournal::resume(folder, chosen), policy));
  BatchJournal& journal = *batch->journal_;
  const double now = wallClock();
  bool work = false;
  for (const auto& photo : journal.photos()) {
    const auto quick = stampFile(photo.input, WithDigest::no);
    std::optional<std::string> hashed;
    // The lambda stores the digest it makes into `hashed` as well as returning it, so a hash made
    // inside `resumeStep` is reused below instead of being computed twice.
    const ResumeStep step = resumeStep(photo, quick, [&] { return hashed = fileDigest(photo.input); });
    Photo planned{photo.input, photo.state, step, photo.url, photo.message, photo.retryable};
    std::optional<FileStamp> stamp = photo.stamp;
    // The stamp is refreshed only when a hash was actually made.
    if (quick && hashed) stamp = FileStamp{quick->size, quick->modifiedNs, *hashed};
    switch (step) {
      case ResumeStep::republish:
        // Republish arises only when the journal held a stamp with a digest, so `stamp` has a
        // value here.
        journal.markPending(photo.position, *stamp, now);
        work = true;
        break;
      case ResumeStep::keep:
        // Touched but the same bytes: remember the new time so that it is not hashed again.
        if (hashed && stamp) journal.recordStamp(photo.position, *stamp);
        break;
      case ResumeStep::vanished:
        if (photo.state != PhotoState::vanished) journal.markVanished(photo.position, now);
        break;
      case ResumeStep::publish:
        work = true;
        break;
    }
    batch->photos_.push_back(std::move(planned));
    // A republished photo carries its new stamp, so `beforeRender` can skip hashing it again if
    // the file stays put.
    batch->stamps_.push_back(step == ResumeStep::republish ? stamp : photo.stamp);
  }
  // The journal is reopened only when this run has photos to send.
  if (work) journal.reopen();
  batch->backoffs_.resize(batch->photos_.size());
  batch->attempts_.resize(batch->photos_.size());
  return batch;
}

std::vector<std::size_t> ResumableBatch::toPublish() const {
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < photos_.size(); ++i) {
    if (photos_[i].step == ResumeStep::publish || photos_[i].step == ResumeStep::republish) positions.push_back(i);
  }
  return positions;
}

template <typename Write>
void ResumableBatch::record(Write&& write) {
  {
    std::lock_guard lock(mutex_);
    // After the first failed write, the journal is left alone for the rest of the run.
    if (problem_) return;
  }
  // The write runs without holding `mutex_`.
  try {
    write(*journal_);
  } catch (const JournalError& e) {
    std::lock_guard lock(mutex_);
    // Only the first error's message is kept.
    if (!problem_) problem_ = e.what();
  }
}

bool ResumableBatch::beforeRender(std::size_t photo) {
  const fs::path& input = photos_.at(photo).input;
  const auto quick = stampFile(input, WithDigest::no);
  const auto position = static_cast<std::int64_t>(photo);
  if (!quick) {
    record([&](BatchJournal& j) { j.markVanished(position, wallClock()); });
    return false;
  }
  std::optional<FileStamp> known;
  {
    std::lock_guard lock(mutex_);
    known = stamps_[photo];
  }
  // With a known digest and the same size and time, the file is taken as the one already stamped,
  // without hashing.
  if (known && !known->digest.empty() && known->sameSizeAndTime(*quick)) return true;
  FileStamp stamp = *quick;
  // If hashing fails, the digest stays empty, so the next call hashes again.
  if (auto digest = fileDigest(input)) stamp.digest = *digest;
  {
    std::lock_guard lock(mutex_);
    stamps_[photo] = stamp;
  }
  record([&](BatchJournal& j) { j.recordStamp(position, stamp); });
  return true;
}

void ResumableBatch::beforeUpload(std::size_t photo, const fs::path& uploaded) {
  {
    std::lock_guard lock(mutex_);
    ++attempts_.at(photo);
  }
  // The plug-in derives the idempotency key from these bytes: the same digest, the same key.
  const std::string digest = fileDigest(uploaded).value_or("");
  record([&](BatchJournal& j) { j.markUploading(static_cast<std::int64_t>(photo), digest, wallClock()); });
}

void ResumableBatch::published(std::size_t photo, const std::string& url, const std::string& warning) {
  record([&](BatchJournal& j) { j.markPublished(static_cast<std::int64_t>(photo), url, warning, wallClock()); });
}

std::optional<double> ResumableBatch::failed(std::size_t photo, const std::string& message, bool retryable) {
  std::optional<double> wait;
  if (retryable) {
    std::lock_guard lock(mutex_);
    auto& backoff = backoffs_.at(photo);
    // The backoff is made on the first retryable failure and kept for later ones, so each `next()`
    // continues the same schedule; it is seeded from `random_device`.
    if (!backoff) backoff = std::make_unique<Backoff>(policy_, std::random_device{}());
    wait = backoff->next();
  }
  const auto position = static_cast<std::int64_t>(photo);
  // A photo whose failure is not retryable, or for which the backoff gives no wait, is recorded as
  // failed.
  if (wait) {
    record([&](BatchJournal& j) { j.markRetrying(position, message, wallClock()); });
  } else {
    record([&](BatchJournal& j) { j.markFailed(position, message, retryable, wallClock()); });
  }
  return wait;
}

int ResumableBatch::attempts(std::size_t photo) {
  std::lock_guard lock(mutex_);
  return attempts_.at(photo);
}

int ResumableBatch::retries(std::size_t photo) {
  std::lock_guard lock(mutex_);
  // A photo that never failed retryably has made zero retries.
  return backoffs_.at(photo) ? backoffs_.at(photo)->retriesMade() : 0;
}

void ResumableBatch::finish() {
  record([&](BatchJournal& j) { j.finishIfDone(wallClock()); });
}

std::optional<std::string> ResumableBatch::journalProblem() {
  std::lock_guard lock(mutex_);
  return problem_;
}

}  // namespace host
