// Publishing a batch of photos: the one core behind `plinthmark publish` and the page.
//
// A PublishBatch takes what a publish needs once (the plug-in, its action, the action's settings
// resolved for this run, how to render) and the files, then renders each photo as the plug-in asks
// and hands it over as one publishing task, `jobs` photos at a time on worker threads, until every
// photo is done or the stop flag turns true. It prints nothing and waits for nobody: every change of
// a photo goes to a PublishObserver, and what happens around each photo is asked of PublishHooks.
//
// How to hook in:
// - Showing progress (a terminal, a page over Server-Sent Events): implement PublishObserver.
//   `photoChanged` gets a copy of the photo's state after every change. It is called from the worker
//   threads, never two calls at once and in the order the changes happened; the worker waits while
//   it runs, so keep it short (queue the change, draw it, return).
// - Resuming a batch: PublishHooks::alreadyDone returns the outcome a photo had in an earlier run; the
//   photo is reported with that outcome and neither rendered nor published again.
// - Keeping a journal: beforeRender, beforeUpload and afterOutcome run on the photo's worker thread,
//   in that order, with no lock held. afterOutcome sees every final outcome, including a failure to
//   render; it is the place to write the outcome down.
// - Trying again: a photo that failed for a reason the plug-in classes as retryable is published
//   again after a back-off, as PublishPlan::retries allows. While it waits its stage is `retrying`
//   (with `retryIn` and a progress line that says so) and it holds no worker: the other photos go on.
//   afterOutcome may also ask for another attempt at once by returning true. A stopped batch makes no
//   further attempt; a photo still waiting then ends failed. `PhotoState::attempt` counts the
//   attempts, from 1.
// - Giving up: when photo after photo fails alike for a reason that is not the file's (the service
//   down, a credential refused), no new photo is started while their retries find out whether it
//   lasts. If one of them runs out of tries meanwhile, nothing more is started, as if the batch had
//   been stopped, and outage() says why; the photos left are for a resume.
// - A file that changes while it is read (still being written) fails as worth trying again: a
//   rendered one while it is rendered, one handed over as it is while the host checks it. From
//   there on the plug-in is the judge: it refuses a body other than the bytes its key stands for,
//   and what it reports published is published.
// Outcomes: published (with the link and any warning), failed (with the message and whether the
// plug-in classes it worth trying again), or not started (the batch stopped first).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/core/temp_folder.h"
#include "host/publishing/backoff.h"
#include "host/publishing/name_list.h"
#include "host/publishing/portfolio_choice.h"
#include "host/publishing/steady_read.h"
#include "host/render/render.h"
#include "sdk/sdk.h"

namespace host {

enum class PhotoStage { waiting, rendering, publishing, retrying, published, failed, notStarted };

struct PhotoState {
  std::size_t index = 0;  // its place in the batch, from 0
  std::string file;       // as it was named
  PhotoStage stage = PhotoStage::waiting;
  int attempt = 0;
  std::string progress;          // publishing: the plug-in's latest progress message; retrying: the wait
  double retryIn = 0;            // retrying: seconds until the next attempt
  std::string url;               // published: the link the plug-in returned
  std::string warning;           // published: what did not work around it, as the plug-in words it; may be empty
  std::string message;           // failed: why, as the plug-in or the renderer words it
  bool retryable = false;        // failed: the plug-in's own classification
  bool needsCredential = false;  // failed for want of a credential the service takes (the plug-in says)
  // failed for what the file is (empty, too large, not a photo): only another file can mend it, so
  // a resume leaves it be unless asked. Anything else (a credential, a portfolio, the service
  // busy or down) the user can mend, and a resume sends the photo again.
  bool lasting = false;
  // failed: its file was not there (moved, deleted, on a card or drive pulled out). It is counted
  // with what is left: a resume naming the batch sends it once it is back.
  bool missing = false;
  double waited = 0;            // seconds spent waiting for retries in this run
  bool fromEarlierRun = false;  // the outcome came from PublishHooks::alreadyDone

  bool done() const { return stage == PhotoStage::published || stage == PhotoStage::failed; }
};

// Every photo of a batch as it stands, in a few dozen bytes a photo besides its name: the link and
// the words of a photo are kept once for all the photos that share them (a batch's photos share
// their portfolio's link), and what only a photo in progress has (its progress line, its wait) is
// kept only while it is in progress. A card of thousands of photos costs what their names cost.
// Photos come out as PhotoState values, by index or in order.
class BatchPhotos {
 public:
  BatchPhotos() = default;
  explicit BatchPhotos(NameList files);
  // Texts are kept by address: moving keeps them where they are, a copy would not.
  BatchPhotos(BatchPhotos&&) = default;
  BatchPhotos& operator=(BatchPhotos&&) = default;
  BatchPhotos(const BatchPhotos&) = delete;
  BatchPhotos& operator=(const BatchPhotos&) = delete;

  std::size_t size() const { return kept_.size(); }
  bool empty() const { return kept_.empty(); }
  PhotoState operator[](std::size_t index) const;
  std::string file(std::size_t index) const { return std::string(files_[index]); }
  PhotoStage stage(std::size_t index) const { return kept_[index].stage; }

  // A waiting photo after the others; its index.
  std::size_t add(std::string_view file);
  // Keeps `photo` as the state of the photo at photo.index (its file stays as it was named).
  void set(const PhotoState& photo);

  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = PhotoState;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = PhotoState;
    iterator(const BatchPhotos& photos, std::size_t index) : photos_(&photos), index_(index) {}
    PhotoState operator*() const { return (*photos_)[index_]; }
    iterator& operator++() {
      ++index_;
      return *this;
    }
    bool operator==(const iterator& other) const { return index_ == other.index_; }

   private:
    const BatchPhotos* photos_;
    std::size_t index_;
  };
  iterator begin() const { return {*this, 0}; }
  iterator end() const { return {*this, size()}; }

 private:
  struct Kept {
    double waited = 0;
    std::uint32_t url = 0;  // texts, by their number in texts_; 0: none
    std::uint32_t warning = 0;
    std::uint32_t message = 0;
    std::int32_t attempt = 0;
    PhotoStage stage = PhotoStage::waiting;
    std::uint8_t flags = 0;
  };
  struct InProgress {
    std::string progress;
    double retryIn = 0;
  };
  std::uint32_t textNumber(const std::string& text);
  const std::string& text(std::uint32_t number) const;

  NameList files_;
  std::vector<Kept> kept_;
  std::unordered_map<std::string, std::uint32_t> numbers_;
  std::vector<const std::string*> texts_;  // the keys of numbers_, by number from 1
  std::unordered_map<std::size_t, InProgress> inProgress_;
};

class PublishObserver {
 public:
  virtual ~PublishObserver() = default;
  virtual void photoChanged(const PhotoState& photo) = 0;
};

class PublishHooks {
 public:
  virtual ~PublishHooks() = default;
  virtual std::optional<PhotoState> alreadyDone(const PhotoState& /*photo*/) { return std::nullopt; }
  virtual void beforeRender(const PhotoState& /*photo*/) {}
  virtual void beforeUpload(const PhotoState& /*photo*/, const std::string& /*renderedFile*/) {}
  virtual bool afterOutcome(const PhotoState& /*photo*/) { return false; }
};

// What a publish needs, decided once before the first photo.
struct PublishPlan {
  std::shared_ptr<const COPluginAction> action;
  std::optional<COSettingsDictionary> settings;  // handed to every task
  std::optional<std::string> portfolio;          // where the plug-in publishes with these settings
  std::optional<RenderSettings> rendering;       // none: the files are JPEGs handed over as they are
  BackoffPolicy retries{.retries = 0};           // none unless asked for
  common::Clock* clock = nullptr;                // what the back-off waits on; every plan names one
  // Photos in a row that fail alike before the batch gives up; 0: twice the jobs, and at least 4.
  int giveUpAfter = 0;
};

// Why a batch stopped starting photos of its own accord.
struct Outage {
  std::string message;     // the failure every photo met, as the plug-in words it
  bool retryable = false;  // the plug-in's classification of it: the service is not answering
  bool needsCredential = false;
};

// Asks the plug-in for its processing settings (unless `asIs`) and validates `settings`; throws
// HostError with the plug-in's own words when it refuses.
PublishPlan planPublish(COPublishingPlugin& plugin, std::shared_ptr<const COPluginAction> action,
                        std::optional<COSettingsDictionary> settings, bool asIs, common::Clock& clock);

class PhotoFailure;

class PublishBatch {
 public:
  // `hooks` may be null. The observer and hooks must outlive run(). An open batch takes more photos
  // while it runs (add) and ends once it is closed and they are done.
  PublishBatch(COPublishingPlugin& plugin, PublishPlan plan, NameList files, int jobs, PublishObserver& observer,
               PublishHooks* hooks = nullptr, Intake intake = Intake::closed);

  // Publishes every photo, `jobs` at a time; after `stop` turns true no photo is started (those in
  // progress finish). Returns every photo's final state, in the order the files were given. Rendered
  // files live in a private folder, each removed as soon as its photo is done, the folder at the end.
  // Once only.
  BatchPhotos run(const std::atomic<bool>& stop);
  // Set when the run gave up on a failure every photo met.
  std::optional<Outage> outage();

  // An open batch's next photo, published after those before it; its index. Any thread may call it.
  std::size_t add(std::string file);
  // No photo is added after this; run() returns once those it has are done.
  void close();

 private:
  void publishPhoto(std::size_t index, const std::atomic<bool>& stop);
  // Puts a photo that failed for a passing reason back in the queue; false when its retries are spent.
  bool scheduleRetry(std::size_t index);
  void attempt(std::size_t index);
  // `madeFolder` tells whether `folder` was made for it; `stamp`, the input's as just taken, if it was.
  std::string fileToHandOver(const std::filesystem::path& input, const std::filesystem::path& folder, bool& madeFolder,
                             const std::optional<ChangeStamp>& stamp);
  // Applies `edit` to the photo and tells the observer; returns the photo as it now is.
  PhotoState update(std::size_t index, const std::function<void(PhotoState&)>& edit);
  void fail(std::size_t index, std::string message, const COError* error = nullptr);
  void fail(std::size_t index, const PhotoFailure& failure);
  // Counts an attempt's outcome towards giving up; called again with `last` when it is the photo's
  // last attempt of this run. True once the run has given up.
  bool watchForOutage(const PhotoState& photo, bool last);

  COPublishingPlugin& plugin_;
  PublishPlan plan_;
  int jobs_;
  PublishObserver& observer_;
  PublishHooks* hooks_;
  Intake intake_;
  std::optional<TempFolder> temp_;
  std::mutex mutex_;  // guards photos_ and backoffs_, and serialises the observer's calls
  BatchPhotos photos_;
  std::unordered_map<std::size_t, std::unique_ptr<Backoff>> backoffs_;  // each photo's own, made at its first failure
  Pacer pacer_;
  // Photos in a row (by when they ended) that failed alike, for a reason a resume can mend.
  int alike_ = 0;
  std::string alikeMessage_;
  std::optional<Outage> outage_;
  std::unique_ptr<RetryQueue> queue_;
};

}  // namespace host
