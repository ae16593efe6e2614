// A publishing run as the journal sees it: which photos this run publishes (all of a new batch; on
// resume, those not yet on the service and those whose file changed since), what becomes of each,
// and when one that failed for a passing reason is tried again.
//
// Whatever loop publishes the photos calls the hooks below from its workers, in this order per
// photo: beforeRender (is the file still there, what is it), beforeUpload (from here the photo may
// be on the service), then published or failed; failed says whether and after how long to try
// again. A journal that cannot be written (a full disk) never stops the photos: the run goes on
// without it and says so.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/backoff.h"
#include "host/batch_journal.h"

namespace host {

// What a resumed run does with a photo of the batch.
enum class ResumeStep {
  publish,    // never published, in doubt, or worth publishing again
  republish,  // its file changed since: published as the new photo it is
  keep,       // published, or failed for good, and unchanged since: left as it is
  vanished,   // not published and its file is gone
};

// The rule, apart from the file system: `now` is the file's stamp without digest (nullopt when it
// is gone); `digest` hashes it, called only when the size or time says it may have changed.
ResumeStep resumeStep(const JournalPhoto& photo, const std::optional<FileStamp>& now,
                      const std::function<std::optional<std::string>()>& digest);

class ResumableBatch {
 public:
  struct Photo {
    std::filesystem::path input;
    PhotoState state = PhotoState::pending;  // as the journal had it when the run began
    ResumeStep step = ResumeStep::publish;
    std::string url;      // of an earlier run
    std::string message;  // of an earlier run
    bool retryable = false;
  };

  // A new batch of `inputs` (made absolute).
  static std::unique_ptr<ResumableBatch> start(const std::filesystem::path& folder, const BatchSettings& settings,
                                               const std::vector<std::filesystem::path>& inputs,
                                               const BackoffPolicy& policy);
  // The batch `id`, or the newest unfinished one; JournalError when there is none or it is held.
  static std::unique_ptr<ResumableBatch> resume(const std::filesystem::path& folder,
                                                const std::optional<std::string>& id, const BackoffPolicy& policy);

  const std::string& id() const { return journal_->id(); }
  const BatchSettings& settings() const { return journal_->settings(); }
  // Every photo of the batch, in its order.
  const std::vector<Photo>& photos() const { return photos_; }
  // The positions this run publishes, in order.
  std::vector<std::size_t> toPublish() const;

  // Thread-safe hooks, one photo per worker at a time.
  // False when the file is gone (recorded as vanished).
  bool beforeRender(std::size_t photo);
  void beforeUpload(std::size_t photo, const std::filesystem::path& uploaded);
  void published(std::size_t photo, const std::string& url, const std::string& warning);
  // The wait before the next attempt, or nullopt when this failure is the photo's last word.
  std::optional<double> failed(std::size_t photo, const std::string& message, bool retryable);
  int attempts(std::size_t photo);
  int retries(std::size_t photo);

  // Marks the batch finished when nothing is left to send.
  void finish();
  // Why the journal stopped being written, if it did.
  std::optional<std::string> journalProblem();

 private:
  ResumableBatch(std::unique_ptr<BatchJournal> journal, const BackoffPolicy& policy);
  template <typename Write>
  void record(Write&& write);

  std::unique_ptr<BatchJournal> journal_;
  BackoffPolicy policy_;
  std::vector<Photo> photos_;
  std::mutex mutex_;
  std::vector<std::optional<FileStamp>> stamps_;
  std::vector<std::unique_ptr<Backoff>> backoffs_;
  std::vector<int> attempts_;
  std::optional<std::string> problem_;
};

}  // namespace host
