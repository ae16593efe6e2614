// The journal of one publishing batch: what was asked (portfolio, settings, inputs with their size,
// modification time and digest) and where each photo stands, in an SQLite file of its own under
// $XDG_STATE_HOME/plinthmark/batches/, so that a batch cut short by anything, kill -9 and power loss
// included, can be resumed without publishing a photo twice or losing one.
//
// Every change of a photo is one short IMMEDIATE transaction in WAL mode: a killed process loses at
// most the change it was making, and a photo caught "uploading" is sent again on resume with the
// same bytes, so with the same idempotency key, and the service creates nothing new. The batch is
// held by one process at a time; a hold left by a process that is gone (killed, or from before a
// reboot) never blocks the next run.
//
// Thread-safe: workers record their photos' changes concurrently. Nothing here prints.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/sqlite.h"

namespace host {

// What a journal file could not do, or a batch that cannot be taken; the message is a sentence.
class JournalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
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
  std::string uploadDigest;  // SHA-256 of the bytes sent: the idempotency key is taken from it
  std::string url;
  std::string message;  // why it failed, or what warned
  bool retryable = false;
  bool lasting = false;  // failed for what the file is: a resume leaves it be unless asked
  int attempts = 0;      // publications tried, over every run of the batch
  int retries = 0;       // of them, tried again after a failure worth publishing again
};

// What a batch publishes to and how; kept so that a resumed batch goes where it was meant to go,
// whatever the user has chosen since.
struct BatchSettings {
  nlohmann::json actionSettings = nlohmann::json::object();  // the action's settings dictionary
  std::string portfolioID;                                   // for listings
  bool asIs = false;
};

struct BatchCounts {
  int total = 0;
  int published = 0;
  int pending = 0;  // pending, uploading or failed worth publishing again: what a resume would send
  int failed = 0;   // failed for good
  int vanished = 0;
};

struct BatchSummary {
  std::string id;
  double created = 0;  // seconds since 1970
  double updated = 0;
  std::optional<double> finished;
  std::string portfolioID;
  BatchCounts counts;
  std::optional<std::int64_t> heldBy;  // pid of the live process publishing it now
};

class BatchJournal {
 public:
  // $XDG_STATE_HOME/plinthmark/batches (~/.local/state/...), made 0700 when missing.
  static std::filesystem::path standardFolder();

  // Starts a batch of `inputs` (absolute paths), held by this process. The file appears whole or
  // not at all.
  static std::unique_ptr<BatchJournal> create(const std::filesystem::path& folder, const BatchSettings& settings,
                                              const std::vector<std::filesystem::path>& inputs, double now);
  // Takes the batch `id` over; JournalError when there is none or a live process holds it.
  static std::unique_ptr<BatchJournal> resume(const std::filesystem::path& folder, const std::string& id);
  // Every batch, newest first; unreadable files are left out.
  static std::vector<BatchSummary> list(const std::filesystem::path& folder);
  // The newest batch with something left to send.
  static std::optional<std::string> latestUnfinished(const std::filesystem::path& folder);
  // Removes batches finished before `now - keepSeconds` that nobody holds; how many went.
  static int prune(const std::filesystem::path& folder, double now, double keepSeconds);
  // The photos of the batch `id` as they stand, read without taking the batch; JournalError when
  // there is no such batch.
  static std::vector<JournalPhoto> read(const std::filesystem::path& folder, const std::string& id);

  // Whether `id` has the shape of a batch identifier (so that it can name a file safely).
  static bool validID(const std::string& id);

  ~BatchJournal();
  BatchJournal(const BatchJournal&) = delete;
  BatchJournal& operator=(const BatchJournal&) = delete;

  const std::string& id() const { return id_; }
  const BatchSettings& settings() const { return settings_; }
  std::vector<JournalPhoto> photos();
  BatchCounts counts();

  // Another input after the others, pending; its position. A finished batch is unfinished again.
  std::int64_t add(const std::filesystem::path& input, double now);
  void recordStamp(std::int64_t position, const FileStamp& stamp);
  // Before the photo goes to the network: from here on it may be on the service. `retry`: after a
  // failure of this run worth publishing again.
  enum class Retry { yes, no };
  void markUploading(std::int64_t position, const std::string& uploadDigest, Retry retry, double now);
  void markPublished(std::int64_t position, const std::string& url, const std::string& warning, double now);
  void markFailed(std::int64_t position, const std::string& message, bool retryable, double now);
  void markVanished(std::int64_t position, double now);
  // Back to the start, for a photo whose file changed since it was published or failed.
  void markPending(std::int64_t position, const FileStamp& stamp, double now);
  // Finished when nothing is left to send; a later resume may open it again.
  void finishIfDone(double now);
  void reopen();

 private:
  BatchJournal(common::sqlite::Connection db, std::string id, BatchSettings settings);
  template <typename Bind>
  void write(const char* sql, Bind&& bind);

  std::mutex mutex_;
  common::sqlite::Connection db_;
  std::string id_;
  BatchSettings settings_;
};

// Who holds a batch: a process as the kernel knows it, so that a recycled pid or a process from
// before a reboot is not mistaken for the one that took it.
struct ProcessIdentity {
  std::int64_t pid = 0;
  std::int64_t startTicks = 0;  // clock ticks after boot when it started
  std::string bootID;
  std::string host;

  static ProcessIdentity self();
  // Whether it is still running (a zombie is not).
  bool alive() const;
};

}  // namespace host
