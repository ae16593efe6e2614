// Waiting before a photo is published again: exponential back-off with full jitter per photo, a cap
// on each wait and on the total, one pacer shared by the workers so that their retries never land
// together, and a queue that lets the other photos go on while one waits.
//
// Time is read through the clock the queue is given, so that tests move it instead of waiting.
// Nothing here prints.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "common/clock.h"
#include "host/publishing/retry_policy.h"

namespace host {

struct BackoffPolicy {
  int retries = kDefaultRetries;                // publications after the first; 0 never retries
  double initial = kDefaultFirstWaitSeconds;    // the ceiling of the first wait, doubled for each one after
  double cap = kLongestWaitSeconds;             // no single wait is longer
  double totalCap = kLongestWaitsSeconds;       // nor all of one photo's waits together: a run never hangs
};

// One photo's waits. Each photo draws from its own random source, so photos that failed together
// do not come back together.
class Backoff {
 public:
  Backoff(const BackoffPolicy& policy, std::uint64_t seed);

  // The wait before the next retry, anywhere from nothing up to its ceiling; nullopt when the
  // retries or the total wait are used up.
  std::optional<double> next();
  // The longest the wait last drawn may become when its retry has to make way for others' without
  // breaking the promise: no wait past the ceiling it was drawn under (1, 2, 4 ... s, at most the
  // cap), nor all of them past the total.
  double latest() const;
  // The wait the retry really got, from its drawn wait up to latest(); later waits are bounded by it.
  void took(double wait);
  int retriesMade() const { return made_; }

 private:
  BackoffPolicy policy_;
  std::mt19937_64 random_;
  int made_ = 0;
  double waited_ = 0;  // every wait so far, the last as drawn until took() says otherwise
  double last_ = 0;
  double ceiling_ = 0;  // of the wait last drawn
};

// Shared by the workers: retries start at least `spacing` apart. The spacing widens while retries
// keep failing (the service is struggling) and narrows again as they succeed. A photo's promise
// comes first: a retry that finds no free slot before its latest start goes at that start.
class Pacer {
 public:
  explicit Pacer(double spacing = 0.25, double maxSpacing = 4.0);

  // When a retry wanted at `wanted`, and due at `latest` at the latest, may start.
  double slot(double wanted, double latest = std::numeric_limits<double>::infinity());
  void retryFailed();
  void retrySucceeded();
  double spacing();

 private:
  std::mutex mutex_;
  const double base_;
  const double max_;
  double spacing_;
  std::multiset<double> slots_;
};

// Whether more photos may join a queue (or a batch) after it starts: a watched folder's batch
// takes photos as they arrive until it is closed.
enum class Intake { closed, open };

// The photos a batch still has to publish, in order, and those waiting for their retry. Workers
// take from it; a photo waiting for its retry holds no worker.
class RetryQueue {
 public:
  RetryQueue(std::vector<std::size_t> photos, common::Clock& clock, Pacer& pacer, Intake intake = Intake::closed);

  // Another photo, after those given before it. An open queue's workers wait for more until close().
  void add(std::size_t photo);
  void close();

  // The next photo for the calling worker: a retry whose time has come before a new photo. Waits
  // while the only work left is retries not yet due or photos in flight that may come back; nullopt
  // when everything is done or `stop` is set.
  std::optional<std::size_t> take(const std::atomic<bool>& stop);
  // When a retry wanted `delay` seconds from now, and at most `longest` from now, may start, once
  // paced: a time on the queue's steady clock, and the wait until then from the same moment (the clock
  // moves on while other workers wait, so a second reading would stretch the wait).
  struct Slot {
    double start;
    double wait;
  };
  Slot reserve(double delay, double longest = std::numeric_limits<double>::infinity());
  // The photo taken goes back, to be published again at `start` (from reserve).
  void retryAt(std::size_t photo, double start);
  // Both at once; returns the wait the photo really gets.
  double retryAfter(std::size_t photo, double delay);
  // The photo taken is done with, whatever became of it.
  void done(std::size_t photo);
  // Photos whose retry never came because the queue stopped.
  std::vector<std::size_t> waiting();
  // From now on take() starts nothing, as when `stop` is set.
  void halt();
  // While held, take() starts no photo that has not been tried yet: only retries go, to find out
  // whether the service answers again. A photo in flight or a retry to come is needed to hold; with
  // neither, new photos go all the same.
  void holdNewPhotos(bool hold);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  common::Clock& clock_;
  Pacer& pacer_;
  std::vector<std::size_t> fresh_;
  std::size_t next_ = 0;
  bool open_;
  std::multiset<std::pair<double, std::size_t>> retries_;  // (due, photo)
  std::size_t inFlight_ = 0;
  bool halted_ = false;
  bool newHeld_ = false;
};

}  // namespace host
