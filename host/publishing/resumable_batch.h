// A publishing run as the journal sees it: which photos this run publishes (all of a new batch; on
// resume, those not yet on the service and those whose file changed since) and what becomes of each.
//
// It is the publishing core's hooks: alreadyDone answers for the photos settled in an earlier run,
// beforeRender notes what the file is (size, time, digest), beforeUpload records that the photo may
// be on the service from now on, and afterOutcome writes its outcome down. A journal that cannot be
// written (a full disk) never stops the photos: the run goes on without it and says so at the end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "host/journal/batch_journal.h"
#include "host/publishing/name_list.h"
#include "host/publishing/publish_batch.h"

namespace host {

// The file the user named, as an absolute path that still names it after the working folder or a
// link on the way has changed: every link among its folders resolved, then `.` and `..` taken away.
std::filesystem::path whereItIs(const std::filesystem::path& named);

// What a resumed run does with a photo of the batch.
enum class ResumeStep : std::uint8_t {
  publish,    // never published, in doubt, or worth publishing again
  republish,  // its file changed since: published as the new photo it is
  keep,       // published, or failed for good, and unchanged since: left as it is
  vanished,   // not published and its file is gone
};

// What a resume does with the photos that failed for what their file is (empty, too large, not a
// photo): left as they are unless the file changed, or sent again on request.
enum class FailedPhotos { keep, resend };

// The rule, apart from the file system: `now` is the file's stamp without digest (nullopt when it
// is gone); `digest` hashes it, called only when the size or time says it may have changed.
ResumeStep resumeStep(const JournalPhoto& photo, const std::optional<FileStamp>& now,
                      const std::function<std::optional<std::string>()>& digest,
                      FailedPhotos failed = FailedPhotos::keep);

class ResumableBatch final : public PublishHooks {
 public:
  struct Photo {
    std::filesystem::path input;
    JournalState state = JournalState::pending;  // as the journal had it when the run began
    ResumeStep step = ResumeStep::publish;
    std::string url;      // of an earlier run
    std::string message;  // of an earlier run
    bool retryable = false;
    bool lasting = false;
  };

  // The journal's times are wall seconds on `clock`.
  // A new batch of `inputs` (kept as absolute paths).
  static std::unique_ptr<ResumableBatch> start(const std::filesystem::path& folder, const BatchSettings& settings,
                                               NameList inputs, common::Clock& clock);
  // The batch `id`, or the newest unfinished one; JournalError when there is none or it is held.
  static std::unique_ptr<ResumableBatch> resume(const std::filesystem::path& folder,
                                                const std::optional<std::string>& id, common::Clock& clock,
                                                FailedPhotos failed = FailedPhotos::keep);
  // A batch whose journal could not be started: published all the same, just not resumable.
  static std::unique_ptr<ResumableBatch> unjournalled(const BatchSettings& settings, NameList inputs,
                                                      const std::string& problem, common::Clock& clock);

  // Empty when there is no journal.
  const std::string& id() const { return id_; }
  const BatchSettings& settings() const { return settings_; }
  // Every photo of the batch, in its order, made on each call; not while photos are being added.
  std::vector<Photo> photos() const;
  // How many photos it has.
  std::size_t size() const { return steps_.size(); }
  // The inputs as the publishing core takes them.
  std::vector<std::string> files() const { return names_.strings(); }
  // The same, handed over whole to a core that names each photo to the hooks as it was given: the
  // batch keeps no copy, and files() and photos() name nothing from then on.
  NameList takeNames();

  // Another photo for a batch that takes photos while it runs (a watched folder's), journalled
  // before it is published; its index, which the publishing core gives it too when photos are
  // added to both in the same order.
  std::size_t add(const std::filesystem::path& input);

  std::optional<PhotoState> alreadyDone(const PhotoState& photo) override;
  void beforeRender(const PhotoState& photo) override;
  void beforeUpload(const PhotoState& photo, const std::string& renderedFile) override;
  bool afterOutcome(const PhotoState& photo) override;

  // Marks the batch finished when nothing is left to send. A journal that stopped being written is
  // marked so instead, or removed when not even that can be written.
  void finish();
  // Why the journal stopped being written, if it did.
  std::optional<std::string> journalProblem();

 private:
  friend std::unique_ptr<ResumableBatch> startBatch(const std::optional<std::filesystem::path>& folder,
                                                    const std::optional<COSettingsDictionary>& settings,
                                                    const std::optional<std::string>& portfolio, bool asIs,
                                                    const RenderChoices& rendering, NameList inputs,
                                                    common::Clock& clock);

  ResumableBatch(std::unique_ptr<BatchJournal> journal, BatchSettings settings, common::Clock& clock);
  void plan(NameList inputs);
  // Starts the journal of the photos planned, in `folder`; JournalError when it cannot.
  void journalIn(const std::filesystem::path& folder);
  // Whether changes are still written; hashing for a journal that is not kept is time lost.
  bool journalled();
  // A copy of the photo's plan, taken under the lock: photos may be added meanwhile.
  Photo planned(std::size_t index);
  template <typename Write>
  void record(Write&& write);

  Photo photoAt(std::size_t index) const;
  std::filesystem::path inputOf(const PhotoState& photo);

  std::unique_ptr<BatchJournal> journal_;  // null when it could not be kept
  common::Clock& clock_;
  std::string id_;
  BatchSettings settings_;
  // The photos' plan, a few bytes each beside the name: only an earlier run's outcome has words.
  struct Step {
    JournalState state = JournalState::pending;
    ResumeStep step = ResumeStep::publish;
    bool retryable = false;
    bool lasting = false;
  };
  NameList names_;
  std::vector<Step> steps_;
  struct Earlier {
    std::string url;
    std::string message;
  };
  std::unordered_map<std::size_t, Earlier> earlier_;
  mutable std::mutex mutex_;
  std::mutex adding_;
  // What is known of the files still to be published, by index.
  std::unordered_map<std::size_t, FileStamp> stamps_;
  std::optional<std::string> problem_;
};

// A new batch of `inputs` for a run with these action settings, pinned to `portfolio` and rendered
// with `rendering` so that a resume goes where, and as, this run goes whatever is chosen later; journalled in `folder`
// (none: the standard one), or, when the journal cannot be started, not even for want of a place for it, unjournalled:
// publishing matters more than being able to resume it.
std::unique_ptr<ResumableBatch> startBatch(const std::optional<std::filesystem::path>& folder,
                                           const std::optional<COSettingsDictionary>& settings,
                                           const std::optional<std::string>& portfolio, bool asIs,
                                           const RenderChoices& rendering, NameList inputs, common::Clock& clock);

}  // namespace host
