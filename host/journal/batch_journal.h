// The journal of one publishing batch: what was asked (portfolio, settings, inputs with their size,
// modification time and, when rendered, digest) and where each photo stands, in an SQLite file of
// its own under $XDG_STATE_HOME/plinthmark/batches/, so that a batch cut short by anything, kill -9
// and power loss included, can be resumed without publishing a photo twice or losing one.
//
// A photo's changes are queued in memory and written together, in order, in one IMMEDIATE
// transaction in WAL mode, by a writer of the journal's own, within kWriteWindowSeconds of the
// first one queued; at once when the batch finishes, is reopened or abandoned, takes a photo, is read
// through this object or is let go. A killed process loses at most the changes of the last window:
// a photo whose record was lost is pending or "uploading" on resume and is sent again with the same
// bytes, so with the same idempotency key, and the service creates nothing new. The batch is held
// by one process at a time, through a lock the kernel lets go of when the process ends
// (batch_lock.h). The write-ahead log is checkpointed often and kept small.
//
// A journal that stopped being written tells less than what happened; it is marked so (or, when
// not even that can be written, removed) and never offered for a resume. One that cannot be read
// is listed as damaged, with the photos that can still be read from it.
//
// Thread-safe: workers record their photos' changes concurrently, and never wait for the disk to
// do so. Nothing here prints.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/sqlite.h"
#include "host/core/host_error.h"
#include "host/core/render_options.h"
#include "host/journal/batch_lock.h"

namespace host {

// What a journal file could not do, or a batch that cannot be taken; the message is a sentence,
// and the remedy what the user can do about it, for a face to word.
class JournalError : public std::runtime_error {
 public:
  explicit JournalError(const std::string& message, Remedy remedy = Remedy::none)
      : std::runtime_error(message), remedy_(remedy) {}
  Remedy remedy() const { return remedy_; }

 private:
  Remedy remedy_;
};

// What identifies one version of an input file. The digest is what decides; the size and
// modification time only spare hashing a file that was not touched.
struct FileStamp {
  std::int64_t size = 0;
  std::int64_t modifiedNs = 0;  // nanoseconds since 1970
  std::string digest;           // empty until the file was hashed

  bool sameSizeAndTime(const FileStamp& other) const { return size == other.size && modifiedNs == other.modifiedNs; }
};

enum class WithDigest { yes, no };
// The file's stamp, or nullopt when there is no regular file at `path` (gone, or never there).
std::optional<FileStamp> stampFile(const std::filesystem::path& path, WithDigest digest);
// XXH3-128 of the file's bytes in lower-case hex; nullopt when it cannot be read. It tells one
// version of the user's own file from another, which needs no cryptographic strength, and it is
// taken of every photo of every batch: at a tenth of SHA-256's cost it keeps the journal off the
// time of a run.
std::optional<std::string> fileDigest(const std::filesystem::path& path);
// SHA-256 of the file's bytes in lower-case hex, the digest the plug-in derives an idempotency key
// from; nullopt when it cannot be read.
std::optional<std::string> sha256Digest(const std::filesystem::path& path);
// The file's digest in the same kind as `known`, a digest from a journal written by this or an
// earlier version (which kept SHA-256).
std::optional<std::string> fileDigestLike(const std::filesystem::path& path, const std::string& known);

enum class JournalState {
  pending,    // not sent yet
  uploading,  // being sent, or in doubt after a crash: it may have reached the service
  published,
  failed,
  vanished,  // its file was gone when its turn came
};
std::string stateName(JournalState state);

struct JournalPhoto {
  std::int64_t position = 0;  // order in the batch, from 0
  std::filesystem::path input;
  std::optional<FileStamp> stamp;  // as last seen
  JournalState state = JournalState::pending;
  // SHA-256 of the bytes sent, as journals of earlier versions kept it; empty in today's, where the
  // plug-in's key, taken from the bytes it sends, is all a resume needs.
  std::string uploadDigest;
  std::string url;
  std::string message;     // why it failed, or what warned
  bool retryable = false;  // the plug-in's classification of the failure
  bool lasting = false;    // failed for what the file is: a resume leaves it be unless asked
  int attempts = 0;        // publications tried, over every run of the batch
  int retries = 0;         // of them, tried again after a failure worth publishing again
};

// What a batch publishes to and how; kept so that a resumed batch goes where it was meant to go,
// whatever the user has chosen since.
struct BatchSettings {
  nlohmann::json actionSettings = nlohmann::json::object();  // the action's settings dictionary
  std::string portfolioID;                                   // for listings
  bool asIs = false;
  // How its photos are rendered: a photo sent again on a resume has the same bytes, so the same key.
  // Journals of versions before these choices rendered every photo with no metadata.
  RenderChoices rendering{.raw = RawRendering::preview, .metadata = MetadataPolicy::none};
};

struct BatchCounts {
  int total = 0;
  int published = 0;
  int pending = 0;  // pending, uploading, or failed for a reason the user can mend: what a resume sends
  int failed = 0;   // failed for what the file is
  int vanished = 0;
};

struct BatchSummary {
  std::string id;
  double created = 0;  // seconds since 1970
  double updated = 0;
  std::optional<double> finished;
  std::string portfolioID;
  BatchCounts counts;
  // The process publishing it now, as this process sees it (0 when it cannot see it: the holder is
  // in another PID namespace).
  std::optional<std::int64_t> heldBy;

  enum class Condition {
    sound,
    abandoned,  // it stopped being journalled part-way, so it does not tell all that happened
    readOnly,   // it cannot be written to, so it cannot be resumed here
    damaged,    // it cannot be read whole
  };
  Condition condition = Condition::sound;
  std::string why;  // a sentence, unless sound
  // Damaged: the photos that can still be read from it.
  std::vector<std::filesystem::path> recoverable;

  // Whether a resume may take it up.
  bool resumable() const { return condition == Condition::sound; }
};

class BatchJournal {
 public:
  // How long a change waits for others to be written with it. A small photo sent as it is takes a
  // few milliseconds a worker, so a card of them commits a few times a second rather than three
  // times a photo; a kill loses no more than this much of a run, which costs those photos a send
  // under the keys they had; and another process listing the batch sees it this far behind at most,
  // less than anyone reading it notices.
  static constexpr double kWriteWindowSeconds = 0.05;

  // $XDG_STATE_HOME/plinthmark/batches (~/.local/state/...), made 0700 when missing.
  static std::filesystem::path standardFolder();

  // Starts a batch of `inputs` (absolute paths), held by this process. The file appears whole or
  // not at all. `clock` times the writing of queued changes, and must outlive the journal.
  static std::unique_ptr<BatchJournal> create(const std::filesystem::path& folder, const BatchSettings& settings,
                                              const std::vector<std::filesystem::path>& inputs, double now,
                                              common::Clock& clock);
  // The same for `count` inputs, each asked of `input` in turn as it is written: none is held.
  static std::unique_ptr<BatchJournal> create(const std::filesystem::path& folder, const BatchSettings& settings,
                                              std::size_t count, const std::function<std::string(std::size_t)>& input,
                                              double now, common::Clock& clock);
  // Takes the batch `id` over; JournalError when there is none, a live process holds it, or it
  // stopped being journalled. A journal of an earlier version is brought up to this one.
  static std::unique_ptr<BatchJournal> resume(const std::filesystem::path& folder, const std::string& id,
                                              common::Clock& clock);
  // Every batch, newest first, damaged ones included (anything named as a journal is).
  static std::vector<BatchSummary> list(const std::filesystem::path& folder);
  // The newest batch with something left to send (`withFailures`: or with photos that failed for
  // what their file is). JournalError (Remedy::nameBatch) when a damaged batch is newer: it may
  // be the one meant, and going on with an older one instead would not be what was asked.
  enum class WithFailures { yes, no };
  static std::optional<std::string> newestToResume(const std::filesystem::path& folder,
                                                   WithFailures withFailures = WithFailures::no);
  // Removes batches finished, or abandoned, before `now - keepSeconds` that nobody holds; how many
  // went. A damaged journal is never removed: what cannot be read cannot be told to be done with.
  static int prune(const std::filesystem::path& folder, double now, double keepSeconds);
  // prune(), unless it ran in this folder less than `everySeconds` before `now`: a publish that
  // finds nothing due reads one small file instead of opening every journal kept.
  static int pruneWhenDue(const std::filesystem::path& folder, double now, double keepSeconds, double everySeconds);
  // The photos of the batch `id` as they stand, read without taking the batch; JournalError when
  // there is no such batch.
  static std::vector<JournalPhoto> read(const std::filesystem::path& folder, const std::string& id);

  // Whether `id` has the shape of a batch identifier (so that it can name a file safely).
  static bool validID(const std::string& id);

  // Writes what every journal of this process has queued, for a program about to end at once.
  static void writeEveryQueue();

  ~BatchJournal();
  BatchJournal(const BatchJournal&) = delete;
  BatchJournal& operator=(const BatchJournal&) = delete;

  const std::string& id() const { return id_; }
  const BatchSettings& settings() const { return settings_; }
  // What is queued is written first: they read what this object was told.
  std::vector<JournalPhoto> photos();
  BatchCounts counts();

  // Why changes stopped being written, if they did. From then on every change, and every step
  // below that writes, throws JournalError with it; only abandon() still writes.
  std::optional<std::string> problem();

  // The changes of a photo below are queued (JournalError once the journal could not be written);
  // add, finishIfDone, reopen and abandon write what is queued and their own change together.

  // Another input after the others, pending; its position. A finished batch is unfinished again.
  std::int64_t add(const std::filesystem::path& input, double now);
  void recordStamp(std::int64_t position, const FileStamp& stamp);
  // Before the photo goes to the network: from here on it may be on the service. `retry`: after a
  // failure of this run worth publishing again.
  enum class Retry { yes, no };
  void markUploading(std::int64_t position, Retry retry, double now);
  void markPublished(std::int64_t position, const std::string& url, const std::string& warning, double now);
  struct Failure {
    std::string message;
    bool retryable = false;  // the plug-in's classification
    bool lasting = false;    // for what the file is: a resume leaves it be unless asked
  };
  void markFailed(std::int64_t position, const Failure& failure, double now);
  void markVanished(std::int64_t position, double now);
  // Back to the start, for a photo whose file changed since it was published or failed.
  void markPending(std::int64_t position, const FileStamp& stamp, double now);
  // Finished when nothing is left to send; a later resume may open it again.
  void finishIfDone(double now);
  void reopen();

  // For a journal that stopped being written part-way: marks it so, with `why`, or, when not even
  // that can be written, removes it, so that it is never offered for a resume it cannot serve.
  enum class Abandoned { marked, removed, neither };
  Abandoned abandon(const std::string& why);

 private:
  // One change of a photo, as it waits to be written.
  struct Change {
    enum class Kind : std::uint8_t { stamp, uploading, published, failed, vanished, pending };
    Kind kind = Kind::stamp;
    bool retry = false;  // uploading: a retry; failed: worth retrying
    bool lasting = false;
    std::int64_t position = 0;
    double now = 0;
    FileStamp stamp{};      // stamp, pending
    std::string url{};      // published
    std::string message{};  // published: the warning; failed: why
  };
  // The statements the journal writes with, prepared once for the connection.
  enum class Sql : std::uint8_t {
    stamp,
    uploading,
    published,
    failed,
    vanished,
    pending,
    insert,
    last,
    unfinish,
    finish,
    abandon,
    count
  };

  BatchJournal(common::sqlite::Connection db, std::string id, BatchSettings settings, BatchLock lock,
               std::filesystem::path file, common::Clock& clock);
  // Opens the batch `id` for writing; `lock` is moved into it only when that succeeds.
  static std::unique_ptr<BatchJournal> open(const std::filesystem::path& folder, const std::string& id, BatchLock& lock,
                                            common::Clock& clock);
  void queue(Change change);
  // Writes what is queued, then `more`, in one transaction; with mutex_ held. A failure is the
  // journal's problem from then on, and is thrown.
  template <typename More>
  void writeQueued(More&& more);
  void writeQueued();
  void apply(const Change& change);
  common::sqlite::Statement& statement(Sql which);
  // The writer's loop: waits for a change, then for the window, and writes.
  void writeInTurn();

  // Held while the connection is used: by one writer or reader at a time, never while queueing.
  std::mutex mutex_;
  // Declared before the connection, so that the connection closes (and checkpoints) before the
  // batch is let go.
  BatchLock lock_;
  common::sqlite::Connection db_;
  // After the connection, so that they are finalized before it closes.
  std::array<std::optional<common::sqlite::Statement>, static_cast<std::size_t>(Sql::count)> statements_;
  std::string id_;
  BatchSettings settings_;
  std::filesystem::path file_;
  common::Clock& clock_;

  // The queue, and what the writer waits on; taken after mutex_ when both are.
  std::mutex queueMutex_;
  std::condition_variable queued_;
  std::vector<Change> queue_;
  double firstQueued_ = 0;  // steady seconds
  std::optional<std::string> failure_;
  bool stopping_ = false;
  std::thread writer_;  // started with the first change
};

}  // namespace host
