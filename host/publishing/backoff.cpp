/*
 * Per-photo retry timing and the shared scheduling it feeds. Backoff draws each photo's next wait
 * and tracks its running total. Pacer spaces the retry start times of all workers. RetryQueue
 * hands photos to workers: due retries first, then fresh ones. A worker calls take(), and after a
 * failure it calls reserve() and then retryAt() to park the photo; otherwise it calls done().
 */
#include "host/publishing/backoff.h"

#include <algorithm>
#include <cmath>

namespace host {
namespace {

// A stop asked for from a signal handler cannot notify anyone; waits look at it this often.
constexpr double kStopPoll = 0.2;

}  // namespace

Backoff::Backoff(const BackoffPolicy& policy, std::uint64_t seed) : policy_(policy), random_(seed) {}

std::optional<double> Backoff::next() {
  // With retries 0 the very first call already gives nullopt.
  if (made_ >= policy_.retries) return std::nullopt;
  const double left = policy_.totalCap - waited_;
  if (left <= 0) return std::nullopt;
  // Example: initial 1 s and two retries made gives a ceiling of 4 s, unless the cap or the time
  // left is lower; the exponent stops at 30 so the doubling stays finite.
  const double ceiling = std::min({policy_.cap, policy_.initial * std::ldexp(1.0, std::min(made_, 30)), left});
  // Full jitter: any wait from zero up to the ceiling is equally likely.
  const double wait = std::uniform_real_distribution<double>(0.0, ceiling)(random_);
  ++made_;
  waited_ += wait;
  last_ = wait;
  ceiling_ = ceiling;
  return wait;
}

// Example: total cap 60 s, 58 s waited before the last wait, last drawn 1 s, ceiling 4 s gives
// max(1, min(4, 2)) = 2 s.
double Backoff::latest() const { return std::max(last_, std::min(ceiling_, policy_.totalCap - (waited_ - last_))); }

void Backoff::took(double wait) {
  // The drawn wait in waited_ is replaced by the real one, so the total stays exact for later
  // calls.
  wait = std::clamp(wait, 0.0, latest());
  waited_ += wait - last_;
  last_ = wait;
}

Pacer::Pacer(double spacing, double maxSpacing) : base_(spacing), max_(maxSpacing), spacing_(spacing) {}

double Pacer::slot(double wanted, double latest) {
  std::lock_guard lock(mutex_);
  // Slots long past no longer constrain anyone.
  slots_.erase(slots_.begin(), slots_.lower_bound(wanted - max_));
  double start = wanted;
  // Example with spacing 0.25: taken 10.0 and 10.3, wanted 10.1 gives 10.25, then 10.55; the loop
  // stops at the first gap wide enough.
  for (auto taken = slots_.lower_bound(wanted - spacing_); taken != slots_.end(); ++taken) {
    if (start <= *taken - spacing_) break;
    if (start < *taken + spacing_) start = *taken + spacing_;
  }
  // Spacing is a courtesy to the service; the wait the photo was promised is not.
  start = std::max(wanted, std::min(start, latest));
  slots_.insert(start);
  return start;
}

void Pacer::retryFailed() {
  std::lock_guard lock(mutex_);
  // Example: 0.25 s goes to 0.5, then 1, 2, and stays at 4.
  spacing_ = std::min(max_, spacing_ * 2);
}

void Pacer::retrySucceeded() {
  std::lock_guard lock(mutex_);
  spacing_ = std::max(base_, spacing_ / 2);
}

double Pacer::spacing() {
  std::lock_guard lock(mutex_);
  return spacing_;
}

RetryQueue::RetryQueue(std::vector<std::size_t> photos, common::Clock& clock, Pacer& pacer, Intake intake)
    : clock_(clock), pacer_(pacer), fresh_(std::move(photos)), open_(intake == Intake::open) {}

void RetryQueue::add(std::size_t photo) {
  {
    std::lock_guard lock(mutex_);
    fresh_.push_back(photo);
  }
  changed_.notify_all();
}

void RetryQueue::close() {
  {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  changed_.notify_all();
}

std::optional<std::size_t> RetryQueue::take(const std::atomic<bool>& stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    // A stop or a halt ends the wait before any work is handed out.
    if (stop.load() || halted_) return std::nullopt;
    const double now = clock_.steadySeconds();
    // A retry whose time has come goes before any fresh photo.
    if (!retries_.empty() && retries_.begin()->first <= now) {
      const std::size_t photo = retries_.begin()->second;
      retries_.erase(retries_.begin());
      ++inFlight_;
      return photo;
    }
    // The hold only bites while a retry or an in-flight photo can tell whether the service
    // recovered.
    if (next_ < fresh_.size() && !(newHeld_ && (!retries_.empty() || inFlight_ > 0))) {
      ++inFlight_;
      return fresh_[next_++];
    }
    // Nothing pending, nothing on a worker and no more intake: the batch is over.
    if (retries_.empty() && inFlight_ == 0 && !open_) return std::nullopt;
    // Wakes at the earliest due retry or after the poll interval, so a stop set from a signal
    // handler is still seen.
    const double until = retries_.empty() ? now + kStopPoll : std::min(retries_.begin()->first, now + kStopPoll);
    clock_.waitUntil(changed_, lock, until);
  }
}

RetryQueue::Slot RetryQueue::reserve(double delay, double longest) {
  const double now = clock_.steadySeconds();
  // One clock reading serves both the slot and the wait, so they agree.
  const double start = pacer_.slot(now + delay, now + std::max(delay, longest));
  return {start, start - now};
}

void RetryQueue::retryAt(std::size_t photo, double start) {
  {
    std::lock_guard lock(mutex_);
    retries_.emplace(start, photo);
    // The photo leaves its worker and waits in retries_ until its start.
    --inFlight_;
  }
  changed_.notify_all();
}

double RetryQueue::retryAfter(std::size_t photo, double delay) {
  const Slot slot = reserve(delay);
  retryAt(photo, slot.start);
  return slot.wait;
}

void RetryQueue::done(std::size_t) {
  {
    std::lock_guard lock(mutex_);
    --inFlight_;
  }
  changed_.notify_all();
}

void RetryQueue::halt() {
  {
    std::lock_guard lock(mutex_);
    halted_ = true;
  }
  changed_.notify_all();
}

void RetryQueue::holdNewPhotos(bool hold) {
  {
    std::lock_guard lock(mutex_);
    newHeld_ = hold;
  }
  changed_.notify_all();
}

std::vector<std::size_t> RetryQueue::waiting() {
  std::lock_guard lock(mutex_);
  std::vector<std::size_t> photos;
  for (const auto& [due, photo] : retries_) photos.push_back(photo);
  // Sorted by photo index, not by due time.
  std::sort(photos.begin(), photos.end());
  return photos;
}

}  // namespace host
