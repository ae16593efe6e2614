#include "host/journal/batch_journal.h"

#include "common/file_descriptor.h"
#include "common/xdg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <sqlite3.h>
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <random>
#include <system_error>

#include "host/core/hex.h"

namespace fs = std::filesystem;

namespace host {
namespace {

// 2: failures the user can mend told from those of the file (`lasting`), and journals that stopped
// being written marked (`abandoned`); the lock moved to a file beside the journal.
// 3: the rendering's choices (raw files, metadata) kept with the batch.
constexpr int kSchemaVersion = 3;
constexpr const char* kSuffix = ".sqlite3";
constexpr const char* kPartSuffix = ".sqlite3.part";
constexpr const char* kLockSuffix = ".lock";
// When the folder was last pruned, as seconds since 1970 in text.
constexpr const char* kPrunedStamp = "last-pruned";
// Long enough for a checkpoint of a big batch on a slow disk; a held batch is refused at once
// anyway, so this only covers a reader or the holder's own commit.
constexpr int kBusyTimeoutMs = 10000;

// owner_*: who held the batch, as versions before the lock file kept it; no longer written.
constexpr const char* kSchema = R"(
CREATE TABLE batch (
  id TEXT NOT NULL,
  created REAL NOT NULL,
  portfolio_id TEXT NOT NULL,
  settings TEXT NOT NULL,
  as_is INTEGER NOT NULL,
  finished REAL,
  owner_pid INTEGER,
  owner_start INTEGER,
  owner_boot TEXT,
  owner_host TEXT,
  abandoned TEXT,
  rendering TEXT
);
CREATE TABLE photo (
  position INTEGER PRIMARY KEY,
  input BLOB NOT NULL,
  size INTEGER,
  modified_ns INTEGER,
  digest TEXT,
  state TEXT NOT NULL CHECK (state IN ('pending', 'uploading', 'published', 'failed', 'vanished')),
  upload_digest TEXT,
  url TEXT,
  message TEXT,
  retryable INTEGER NOT NULL DEFAULT 0,
  attempts INTEGER NOT NULL DEFAULT 0,
  retries INTEGER NOT NULL DEFAULT 0,
  updated REAL,
  lasting INTEGER NOT NULL DEFAULT 0
);
)";

// Whether a photo failed for what its file is, in a journal of `version`. Version 1 kept every
// failure not worth retrying as final; reading one that cannot be brought up to date, they stay so.
std::string lastingIn(int version) { return version >= 2 ? "lasting" : "(state = 'failed' AND NOT retryable)"; }

// What a resume would still send.
std::string pendingIn(int version) {
  return "(state IN ('pending', 'uploading') OR (state = 'failed' AND NOT " + lastingIn(version) + "))";
}

// Brings a journal of version 1 up to 2. Its failures of the file itself are told by the words
// this host and the plug-in have always used for them; every other failure (a refused credential,
// a portfolio to choose, the service busy) is one the user can mend, and the batch opens again.
constexpr const char* kUpgradeFrom1 = R"(
ALTER TABLE batch ADD COLUMN abandoned TEXT;
ALTER TABLE photo ADD COLUMN lasting INTEGER NOT NULL DEFAULT 0;
UPDATE photo SET lasting = 1 WHERE state = 'failed' AND NOT retryable AND (
  message LIKE '%[EMPTY_FILE]%' OR message LIKE '%[PAYLOAD_TOO_LARGE]%' OR message LIKE 'Not a JPEG file%' OR
  message LIKE 'Is a folder%' OR message LIKE 'Not a regular file%' OR message LIKE 'No such file%' OR
  message LIKE '%cannot be read: %' OR message LIKE '%is cut short%');
UPDATE batch SET finished = NULL WHERE EXISTS (
  SELECT 1 FROM photo WHERE state IN ('pending', 'uploading') OR (state = 'failed' AND NOT lasting));
PRAGMA user_version = 2;
)";

// From 2 to 3: no choices kept, which is how those batches were rendered (no metadata).
constexpr const char* kUpgradeFrom2 = R"(
ALTER TABLE batch ADD COLUMN rendering TEXT;
PRAGMA user_version = 3;
)";

std::string renderingText(const RenderChoices& rendering) {
  return nlohmann::json{{"raw", nameOf(rendering.raw)}, {"metadata", nameOf(rendering.metadata)}}.dump();
}

// The choices a batch was rendered with; a journal from before them: no metadata.
RenderChoices renderingOf(const std::optional<std::string>& text) {
  RenderChoices rendering{.raw = RawRendering::preview, .metadata = MetadataPolicy::none};
  if (!text) return rendering;
  const auto kept = nlohmann::json::parse(*text, nullptr, false);
  if (!kept.is_object()) return rendering;
  if (const auto raw = rawRenderingNamed(kept.value("raw", ""))) rendering.raw = *raw;
  if (const auto metadata = metadataPolicyNamed(kept.value("metadata", ""))) rendering.metadata = *metadata;
  return rendering;
}

using common::sqlite::Connection;
using common::sqlite::Failure;
using common::sqlite::Statement;

// Words SQLite's failures as the journal's own: the message may reach the user.
[[noreturn]] void raiseJournalError(const Failure& failure) {
  switch (failure.step) {
    case Failure::Step::open:
      throw JournalError("Cannot open the batch journal " + failure.subject + ": " + failure.message + ".");
    case Failure::Step::execute:
      throw JournalError("The batch journal could not be written: " + failure.message + ".");
    case Failure::Step::prepare:
      throw JournalError("The batch journal could not prepare: " + failure.message + ".");
    case Failure::Step::bind:
      throw JournalError("The batch journal could not bind: " + failure.message + ".");
    case Failure::Step::step:
      break;
  }
  throw JournalError("The batch journal could not step: " + failure.message + ".");
}

Connection openDatabase(const fs::path& file) {
  return Connection(file, {.create = common::sqlite::Create::no,
                           .threading = common::sqlite::Threading::multiThread,
                           .followLinks = common::sqlite::FollowLinks::no,
                           .busyTimeoutMs = kBusyTimeoutMs,
                           .raise = raiseJournalError});
}

// A batch touches a row or two at a time, and the system's cache holds the file anyway: the
// connection that writes a batch keeps SQLite's own cache small, so that a card of thousands of
// photos is not held in memory (its default lets it grow to 2 MB).
constexpr const char* kSmallCache = "PRAGMA cache_size=-256";

// Write-ahead logging: a commit is one append, readers never wait for the writer, and a killed
// process leaves every committed change in place. NORMAL syncs only at checkpoints: power loss may
// take the last few changes back, which costs at most a photo sent again under the same key.
// Checkpoints come every 16 pages and the log is cut back to 64 KB after each, so that it stays
// near the size of the journal itself rather than growing to megabytes on a small disk. With the
// changes written together that is a checkpoint every write or two, made by the journal's writer,
// which no worker waits for: a longer interval would spare a few flushes a thousand photos for a
// log several times as large. Closing
// leaves the log as it is for the next opening to read: a checkpoint there would flush the disk
// twice more at the end of every publish, for changes that are already as safe in the log.
void useWriteAheadLog(Connection& db) {
  db.execute(
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON; PRAGMA wal_autocheckpoint=16; "
      "PRAGMA journal_size_limit=65536");
  db.execute(kSmallCache);
  sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

int versionOf(const Connection& db) {
  Statement version(db, "PRAGMA user_version");
  return version.step() ? static_cast<int>(version.integer(0)) : 0;
}

// Brings the journal up to this version, inside one transaction; the version it has afterwards.
int upgrade(Connection& db) {
  return db.transaction([&] {
    const int version = versionOf(db);
    if (version == 1) db.execute(kUpgradeFrom1);
    if (versionOf(db) == 2) db.execute(kUpgradeFrom2);
    return versionOf(db);
  });
}

fs::path lockFileOf(const fs::path& folder, const std::string& id) { return folder / (id + kLockSuffix); }

// When the batch was started, from its identifier, which begins with that time (UTC).
std::optional<double> timeOfID(const std::string& id) {
  std::tm utc{};
  const char* end = ::strptime(id.c_str(), "%Y%m%d-%H%M%S", &utc);
  if (end == nullptr) return std::nullopt;
  return static_cast<double>(::timegm(&utc));
}

std::string newID(double now) {
  const std::time_t seconds = static_cast<std::time_t>(now);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  std::random_device random;
  char suffix[8];
  std::snprintf(suffix, sizeof suffix, "%04x", static_cast<unsigned>(random() & 0xffff));
  return std::string(stamp) + "-" + suffix;
}

void makePrivateFolder(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder.parent_path(), error);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw JournalError("Cannot create the folder " + folder.string() + " for batch journals.");
  }
}

void removeBatchFiles(const fs::path& file) {
  std::error_code error;
  for (const char* extra : {"-wal", "-shm", ""}) fs::remove(file.string() + extra, error);
}

JournalState stateFrom(const std::string& name) {
  if (name == "uploading") return JournalState::uploading;
  if (name == "published") return JournalState::published;
  if (name == "failed") return JournalState::failed;
  if (name == "vanished") return JournalState::vanished;
  return JournalState::pending;
}

BatchCounts readCounts(const Connection& db, int version) {
  Statement counts(db, "SELECT count(*), total(state = 'published'), total(" + pendingIn(version) +
                           "), total(state = 'failed' AND " + lastingIn(version) +
                           "), total(state = 'vanished') FROM photo");
  counts.step();
  return {static_cast<int>(counts.integer(0)), static_cast<int>(counts.real(1)), static_cast<int>(counts.real(2)),
          static_cast<int>(counts.real(3)), static_cast<int>(counts.real(4))};
}

// The inputs that can still be read from a damaged journal, as far as they can be.
std::vector<fs::path> readableInputs(const fs::path& file) {
  std::vector<fs::path> inputs;
  try {
    Connection db = openDatabase(file);
    // Reads past a file shorter than its header says, which SQLite otherwise refuses outright;
    // nothing is written through this connection.
    db.execute("PRAGMA writable_schema = ON");
    Statement row(db, "SELECT input FROM photo ORDER BY position");
    // What a damaged page gives is not a path the journal kept: every one it keeps is absolute.
    while (row.step()) {
      fs::path input = row.text(0);
      if (input.is_absolute() && input.has_filename()) inputs.push_back(std::move(input));
    }
  } catch (const JournalError&) {
    // As far as it goes.
  }
  return inputs;
}

// Why a resume could not keep the journal `file`, found by writing to it as a resume would first:
// a file system may say it is writable and refuse every write all the same (remounted read-only
// after an error, a failing disk, a file made immutable), and only a write tells. The write changes
// nothing, and waits for a holder's commit rather than take the batch from anyone.
std::optional<std::string> whyItCannotBeWritten(const fs::path& file) {
  try {
    Connection db = openDatabase(file);
    sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    db.transaction([&] { db.execute("UPDATE batch SET finished = finished"); });
  } catch (const JournalError& e) {
    // What SQLite said, without the sentence around it: the listing words its own.
    std::string why = e.what();
    if (const auto colon = why.find(": "); colon != std::string::npos) why.erase(0, colon + 2);
    if (!why.empty() && why.back() == '.') why.pop_back();
    return why;
  }
  return std::nullopt;
}

// A summary of the journal `file` of batch `id`, however it is.
BatchSummary inspect(const fs::path& folder, const std::string& id, const fs::path& file) {
  BatchSummary summary;
  summary.id = id;
  struct stat info {};
  const bool found = ::lstat(file.c_str(), &info) == 0;
  summary.created = timeOfID(id).value_or(found ? static_cast<double>(info.st_mtim.tv_sec) : 0.0);
  summary.updated = summary.created;
  const auto damaged = [&](std::string why) {
    summary.condition = BatchSummary::Condition::damaged;
    summary.why = std::move(why);
    return summary;
  };
  if (!found) return damaged("It cannot be looked at.");
  if (S_ISLNK(info.st_mode)) return damaged("It is a symbolic link, which is never followed.");
  if (S_ISDIR(info.st_mode)) return damaged("It is a folder, not a journal.");
  if (!S_ISREG(info.st_mode)) return damaged("It is not a regular file.");
  if (info.st_size == 0) return damaged("It is empty.");
  try {
    Connection db = openDatabase(file);
    int version = versionOf(db);
    if (version < kSchemaVersion && !BatchLock::holder(lockFileOf(folder, id))) {
      // Brought up to date while nobody holds it, so that its counts mean today's thing.
      try {
        if (auto lock = BatchLock::take(lockFileOf(folder, id))) version = upgrade(db);
      } catch (const std::exception&) {
        // Read as it is, then.
      }
    }
    {
      Statement check(db, "PRAGMA quick_check(1)");
      if (!check.step() || check.text(0) != "ok") throw JournalError("Its records are damaged: " + check.text(0) + ".");
    }
    Statement row(db, std::string("SELECT created, portfolio_id, finished, ") + (version >= 2 ? "abandoned" : "NULL") +
                          ", (SELECT max(updated) FROM photo) FROM batch");
    if (!row.step()) throw JournalError("It holds no record of what it publishes.");
    summary.created = row.real(0);
    summary.portfolioID = row.text(1);
    if (!row.isNull(2)) summary.finished = row.real(2);
    summary.updated = row.isNull(4) ? summary.created : std::max(summary.created, row.real(4));
    summary.counts = readCounts(db, version);
    if (!row.isNull(3)) {
      summary.condition = BatchSummary::Condition::abandoned;
      summary.why = row.text(3);
    }
  } catch (const JournalError& e) {
    summary.recoverable = readableInputs(file);
    return damaged(e.what());
  }
  summary.heldBy = BatchLock::holder(lockFileOf(folder, id));
  if (summary.condition != BatchSummary::Condition::sound || summary.heldBy) return summary;
  if (::access(folder.c_str(), W_OK) != 0 || ::access(file.c_str(), W_OK) != 0) {
    summary.condition = BatchSummary::Condition::readOnly;
    summary.why = "Its folder or its file cannot be written to, so it cannot be resumed from here.";
  } else if (summary.counts.pending > 0) {
    // Offered for a resume: it must be one a resume can take.
    if (auto why = whyItCannotBeWritten(file)) {
      summary.condition = BatchSummary::Condition::readOnly;
      summary.why = "Writing to it fails (" + *why + "), so it cannot be resumed from here.";
    }
  }
  return summary;
}

}  // namespace

std::string stateName(JournalState state) {
  switch (state) {
    case JournalState::pending:
      return "pending";
    case JournalState::uploading:
      return "uploading";
    case JournalState::published:
      return "published";
    case JournalState::failed:
      return "failed";
    case JournalState::vanished:
      return "vanished";
  }
  return "pending";
}

namespace {

// Feeds the file's bytes to `consume` in pieces; false when it cannot be read to the end. Read,
// not mapped: a photo cut short by another program while it is hashed must not kill the process.
template <typename Consume>
bool readWhole(const fs::path& path, Consume&& consume) {
  const common::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  // Small enough to stay in the cache between the copy and the hashing; one per worker thread.
  constexpr std::size_t kPiece = 256 * 1024;
  thread_local const std::unique_ptr<char[]> buffer(new char[kPiece]);
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.get(), kPiece);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    consume(buffer.get(), static_cast<std::size_t>(n));
  }
  return ok;
}

// Journals written before the change check moved to XXH3 hold SHA-256 digests.
constexpr std::size_t kSha256HexLength = 64;

}  // namespace

std::optional<std::string> sha256Digest(const fs::path& path) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
  if (!readWhole(path, [&](const char* bytes, std::size_t n) { EVP_DigestUpdate(context.get(), bytes, n); })) {
    return std::nullopt;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  return lowerHex(digest, length);
}

std::optional<std::string> fileDigest(const fs::path& path) {
  std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> state(XXH3_createState(), XXH3_freeState);
  if (!state || XXH3_128bits_reset(state.get()) != XXH_OK) return std::nullopt;
  if (!readWhole(path, [&](const char* bytes, std::size_t n) { XXH3_128bits_update(state.get(), bytes, n); })) {
    return std::nullopt;
  }
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(state.get()));
  return lowerHex(canonical.digest, sizeof canonical.digest);
}

std::optional<std::string> fileDigestLike(const fs::path& path, const std::string& known) {
  return known.size() == kSha256HexLength ? sha256Digest(path) : fileDigest(path);
}

std::optional<FileStamp> stampFile(const fs::path& path, WithDigest digest) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  FileStamp stamp;
  stamp.size = info.st_size;
  stamp.modifiedNs = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  if (digest == WithDigest::yes) {
    auto hex = fileDigest(path);
    if (!hex) return std::nullopt;
    stamp.digest = std::move(*hex);
  }
  return stamp;
}

fs::path BatchJournal::standardFolder() {
  const auto state = common::xdg::base(common::xdg::Kind::state);
  if (!state)
    throw JournalError(
        "There is no home folder and XDG_STATE_HOME is not set, so there is no place for the batch journal.");
  return *state / "plinthmark" / "batches";
}

bool BatchJournal::validID(const std::string& id) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
  });
}

namespace {

// Every journal this process writes, for a program about to end at once.
std::mutex everyJournalMutex;
std::vector<BatchJournal*> everyJournal;

}  // namespace

BatchJournal::BatchJournal(Connection db, std::string id, BatchSettings settings, BatchLock lock, fs::path file,
                           common::Clock& clock)
    : lock_(std::move(lock)),
      db_(std::move(db)),
      id_(std::move(id)),
      settings_(std::move(settings)),
      file_(std::move(file)),
      clock_(clock) {
  std::lock_guard every(everyJournalMutex);
  everyJournal.push_back(this);
}

// What is queued is written; then the statements are finalized, the connection closes and the lock
// is let go: members go in reverse order.
BatchJournal::~BatchJournal() {
  {
    std::lock_guard every(everyJournalMutex);
    std::erase(everyJournal, this);
  }
  {
    std::lock_guard lock(queueMutex_);
    stopping_ = true;
  }
  queued_.notify_all();
  if (writer_.joinable()) writer_.join();
  std::lock_guard lock(mutex_);
  try {
    writeQueued();
  } catch (const JournalError&) {
    // A batch ended normally has finished or abandoned it already; this is for one that did not.
  }
}

void BatchJournal::writeEveryQueue() {
  std::lock_guard every(everyJournalMutex);
  for (BatchJournal* journal : everyJournal) {
    std::lock_guard lock(journal->mutex_);
    try {
      journal->writeQueued();
    } catch (const JournalError&) {
      // The program ends all the same; the journal says how far it got.
    }
  }
}

std::unique_ptr<BatchJournal> BatchJournal::create(const fs::path& folder, const BatchSettings& settings,
                                                   const std::vector<fs::path>& inputs, double now,
                                                   common::Clock& clock) {
  return create(
      folder, settings, inputs.size(), [&](std::size_t i) { return inputs[i].native(); }, now, clock);
}

std::unique_ptr<BatchJournal> BatchJournal::create(const fs::path& folder, const BatchSettings& settings,
                                                   std::size_t count,
                                                   const std::function<std::string(std::size_t)>& input, double now,
                                                   common::Clock& clock) {
  makePrivateFolder(folder.parent_path());
  makePrivateFolder(folder);
  for (int tries = 0;; ++tries) {
    const std::string id = newID(now);
    const fs::path part = folder / (id + kPartSuffix);
    const fs::path file = folder / (id + kSuffix);
    const auto cannotCreate = [&](const std::string& why) {
      return JournalError("Cannot create a batch journal in " + folder.string() + ": " + why + ".");
    };
    // Held from before it appears, so that no other run can take it up between.
    std::optional<BatchLock> lock;
    try {
      lock = BatchLock::take(lockFileOf(folder, id));
    } catch (const std::system_error& e) {
      throw cannotCreate(e.code().message());
    }
    std::error_code exists;
    if (!lock || fs::exists(fs::symlink_status(file, exists))) {
      if (tries < 20) continue;
      throw cannotCreate("every name tried is taken");
    }
    // Made here, private from its first byte; SQLite gives its side files the same mode.
    common::FileDescriptor made(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!made) {
      const int error = errno;
      lock->removeFile();
      if (error == EEXIST && tries < 20) continue;
      throw cannotCreate(std::strerror(error));
    }
    try {
      Connection db = openDatabase(part);
      // Nobody can see the file yet, and a crash leaves only a part that the next prune removes: it
      // is written in one go without SQLite's own journal or flushes, set to write-ahead logging
      // from the start, and flushed once, whole, before it appears under its name.
      db.execute("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF");
      db.execute(kSmallCache);
      db.transaction([&] {
        db.execute(kSchema);
        Statement batch(db,
                        "INSERT INTO batch (id, created, portfolio_id, settings, as_is, rendering) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        batch.bind(1, id).bind(2, now).bind(3, settings.portfolioID).bind(4, settings.actionSettings.dump());
        batch.bind(5, std::int64_t{settings.asIs}).bind(6, renderingText(settings.rendering)).step();
        Statement photo(db, "INSERT INTO photo (position, input, state, updated) VALUES (?1, ?2, 'pending', ?3)");
        for (std::size_t i = 0; i < count; ++i) {
          photo.reset();
          photo.bind(1, static_cast<std::int64_t>(i)).bindBlob(2, input(i)).bind(3, now).step();
        }
        db.execute(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
      });
      db.execute("PRAGMA journal_mode=WAL");
      db = Connection();
      if (::fsync(made.get()) != 0) throw cannotCreate(std::strerror(errno));
    } catch (...) {
      removeBatchFiles(part);
      lock->removeFile();
      throw;
    }
    // Closed before SQLite opens the journal for the batch: closing any descriptor of a file drops
    // every POSIX lock this process holds on it, SQLite's own among them, and a reader that then
    // finds the journal unheld takes itself for its last user and checkpoints and removes its log
    // while the batch still writes to it.
    made.reset();
    // Appears under its name whole, never half-made; an existing name is never replaced.
    if (::link(part.c_str(), file.c_str()) != 0) {
      const int error = errno;
      removeBatchFiles(part);
      if (error == EEXIST && tries < 20) continue;
      lock->removeFile();
      throw cannotCreate(std::strerror(error));
    }
    ::unlink(part.c_str());
    // The folder is not flushed for the name: the journal's first changes create its log, and
    // SQLite flushes the folder with the log's first flush. Power lost before that takes away the
    // batch, whose photos sent so far go again under their keys when it is published again.
    try {
      return open(folder, id, *lock, clock);
    } catch (const JournalError&) {
      // A journal that cannot be kept from its first change is no batch anyone could go on with.
      removeBatchFiles(file);
      lock->removeFile();
      throw;
    }
  }
}

namespace {

// The journal file of the batch `id`, which must be there as a file of its own.
fs::path journalFile(const fs::path& folder, const std::string& id) {
  if (!BatchJournal::validID(id)) throw JournalError("There is no batch " + id + ".");
  const fs::path file = folder / (id + kSuffix);
  std::error_code error;
  if (!fs::is_regular_file(fs::symlink_status(file, error))) throw JournalError("There is no batch " + id + ".");
  return file;
}

}  // namespace

std::unique_ptr<BatchJournal> BatchJournal::resume(const fs::path& folder, const std::string& id,
                                                   common::Clock& clock) {
  const fs::path file = journalFile(folder, id);
  std::int64_t holder = 0;
  std::optional<BatchLock> lock;
  try {
    lock = BatchLock::take(lockFileOf(folder, id), &holder);
  } catch (const std::system_error& e) {
    throw JournalError("Cannot take the batch " + id + ": " + e.code().message() + ".");
  }
  if (!lock) {
    throw JournalError("The batch " + id + " is being published by " +
                       (holder > 0 ? "process " + std::to_string(holder) : std::string("another process")) + ".");
  }
  // Removed while the lock was being taken: the lock file stays for the next run to find free.
  std::error_code error;
  if (!fs::is_regular_file(fs::symlink_status(file, error))) throw JournalError("There is no batch " + id + ".");
  return open(folder, id, *lock, clock);
}

std::unique_ptr<BatchJournal> BatchJournal::open(const fs::path& folder, const std::string& id, BatchLock& lock,
                                                 common::Clock& clock) {
  const fs::path file = folder / (id + kSuffix);
  Connection connection = openDatabase(file);
  useWriteAheadLog(connection);
  if (upgrade(connection) != kSchemaVersion) {
    throw JournalError("The batch " + id + " was journalled by a version of plinthmark that this one does not know.");
  }
  BatchSettings settings;
  {
    Statement row(connection, "SELECT portfolio_id, settings, as_is, abandoned, rendering FROM batch");
    if (!row.step()) throw JournalError("The batch " + id + " has no record of what it publishes.");
    if (!row.isNull(3)) {
      throw JournalError("The batch " + id + " cannot be resumed: its journal stopped being written part-way (" +
                         row.text(3) + "), so it does not tell what became of every photo.");
    }
    settings.portfolioID = row.text(0);
    settings.actionSettings = nlohmann::json::parse(row.text(1), nullptr, false);
    if (!settings.actionSettings.is_object()) settings.actionSettings = nlohmann::json::object();
    settings.asIs = row.integer(2) != 0;
    settings.rendering = renderingOf(row.isNull(4) ? std::nullopt : std::optional<std::string>(row.text(4)));
  }
  return std::unique_ptr<BatchJournal>(
      new BatchJournal(std::move(connection), id, std::move(settings), std::move(lock), file, clock));
}

std::vector<BatchSummary> BatchJournal::list(const fs::path& folder) {
  std::vector<BatchSummary> batches;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= std::string(kSuffix).size() || !name.ends_with(kSuffix)) continue;
    const std::string id = name.substr(0, name.size() - std::string(kSuffix).size());
    if (validID(id)) batches.push_back(inspect(folder, id, it->path()));
  }
  std::sort(batches.begin(), batches.end(), [](const BatchSummary& a, const BatchSummary& b) {
    return a.created != b.created ? a.created > b.created : a.id > b.id;
  });
  return batches;
}

std::optional<std::string> BatchJournal::newestToResume(const fs::path& folder, WithFailures withFailures) {
  for (const auto& batch : list(folder)) {
    if (batch.condition == BatchSummary::Condition::damaged) {
      throw JournalError("The newest batch, " + batch.id + ", is damaged (" + batch.why +
                             "), so it cannot be told whether it is the one to go on with.",
                         Remedy::nameBatch);
    }
    // It said so when it stopped, and it is listed as such: passing over it takes no one unawares.
    if (batch.condition == BatchSummary::Condition::abandoned) continue;
    if (!batch.finished || (withFailures == WithFailures::yes && batch.counts.failed > 0)) return batch.id;
  }
  return std::nullopt;
}

int BatchJournal::prune(const fs::path& folder, double now, double keepSeconds) {
  int removed = 0;
  for (const auto& batch : list(folder)) {
    const bool over = batch.finished || batch.condition == BatchSummary::Condition::abandoned;
    const double since = batch.finished.value_or(batch.updated);
    if (!over || batch.condition == BatchSummary::Condition::damaged || since >= now - keepSeconds) continue;
    try {
      // Only a batch this run can hold goes: one being published stays, however old.
      if (auto lock = BatchLock::take(lockFileOf(folder, batch.id))) {
        removeBatchFiles(folder / (batch.id + kSuffix));
        lock->removeFile();
        ++removed;
      }
    } catch (const std::system_error&) {
      // Not this time.
    }
  }
  // A creation cut short by a crash leaves its unfinished part, and a batch removed by hand its
  // lock file; neither was a batch anyone saw.
  std::error_code error;
  const auto hourAgo = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    std::error_code timeError;
    const bool old = fs::last_write_time(it->path(), timeError) < hourAgo && !timeError;
    if (!old) continue;
    if (name.find(kPartSuffix) != std::string::npos) {
      fs::remove(it->path(), timeError);
    } else if (name.ends_with(kLockSuffix)) {
      const std::string id = name.substr(0, name.size() - std::string(kLockSuffix).size());
      if (!validID(id) || fs::exists(fs::symlink_status(folder / (id + kSuffix), timeError))) continue;
      try {
        if (auto lock = BatchLock::take(it->path())) lock->removeFile();
      } catch (const std::system_error&) {
        // Not this time.
      }
    }
  }
  return removed;
}

int BatchJournal::pruneWhenDue(const fs::path& folder, double now, double keepSeconds, double everySeconds) {
  const fs::path stamp = folder / kPrunedStamp;
  char text[32] = {};
  if (const common::FileDescriptor fd(::open(stamp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)); fd) {
    const ssize_t n = ::read(fd.get(), text, sizeof text - 1);
    char* end = nullptr;
    const double last = n > 0 ? std::strtod(text, &end) : 0;
    // A clock put back makes it due: a time to come says nothing of when it ran.
    if (end != text && last <= now && now - last < everySeconds) return 0;
  }
  const int removed = prune(folder, now, keepSeconds);
  // Not flushed, nor replaced atomically: a stamp lost or torn only makes the next prune come sooner.
  const std::string when = std::to_string(now);
  if (const common::FileDescriptor fd(
          ::open(stamp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
      fd) {
    [[maybe_unused]] const ssize_t written = ::write(fd.get(), when.data(), when.size());
  }
  return removed;
}

namespace {

// By BatchJournal::Sql.
std::string sqlOf(std::size_t which) {
  static const std::string statements[] = {
      "UPDATE photo SET size = ?2, modified_ns = ?3, digest = ?4 WHERE position = ?1",
      "UPDATE photo SET state = 'uploading', upload_digest = NULL, attempts = attempts + 1, retries = retries + ?2, "
      "updated = ?3 WHERE position = ?1",
      "UPDATE photo SET state = 'published', url = ?2, message = ?3, retryable = 0, lasting = 0, updated = ?4 "
      "WHERE position = ?1",
      "UPDATE photo SET state = 'failed', message = ?2, retryable = ?3, lasting = ?4, updated = ?5 WHERE position = ?1",
      "UPDATE photo SET state = 'vanished', message = NULL, retryable = 0, lasting = 0, updated = ?2 "
      "WHERE position = ?1",
      "UPDATE photo SET state = 'pending', size = ?2, modified_ns = ?3, digest = ?4, upload_digest = NULL, "
      "url = NULL, message = NULL, retryable = 0, lasting = 0, updated = ?5 WHERE position = ?1",
      "INSERT INTO photo (position, input, state, updated) "
      "VALUES ((SELECT coalesce(max(position) + 1, 0) FROM photo), ?1, 'pending', ?2)",
      "SELECT max(position) FROM photo",
      "UPDATE batch SET finished = NULL",
      "UPDATE batch SET finished = ?1 WHERE finished IS NULL AND NOT EXISTS (SELECT 1 FROM photo WHERE " +
          pendingIn(kSchemaVersion) + ")",
      "UPDATE batch SET abandoned = ?1",
  };
  return statements[which];
}

}  // namespace

Statement& BatchJournal::statement(Sql which) {
  auto& slot = statements_[static_cast<std::size_t>(which)];
  if (!slot) slot.emplace(db_, sqlOf(static_cast<std::size_t>(which)));
  slot->reset();
  return *slot;
}

void BatchJournal::apply(const Change& change) {
  const std::int64_t at = change.position;
  switch (change.kind) {
    case Change::Kind::stamp: {
      const FileStamp& stamp = change.stamp;
      statement(Sql::stamp).bind(1, at).bind(2, stamp.size).bind(3, stamp.modifiedNs).bind(4, stamp.digest).step();
      break;
    }
    case Change::Kind::uploading:
      statement(Sql::uploading).bind(1, at).bind(2, std::int64_t{change.retry}).bind(3, change.now).step();
      break;
    case Change::Kind::published:
      statement(Sql::published).bind(1, at).bind(2, change.url).bind(3, change.message).bind(4, change.now).step();
      break;
    case Change::Kind::failed: {
      Statement& s = statement(Sql::failed);
      s.bind(1, at).bind(2, change.message).bind(3, std::int64_t{change.retry}).bind(4, std::int64_t{change.lasting});
      s.bind(5, change.now).step();
      break;
    }
    case Change::Kind::vanished:
      statement(Sql::vanished).bind(1, at).bind(2, change.now).step();
      break;
    case Change::Kind::pending: {
      const FileStamp& stamp = change.stamp;
      Statement& s = statement(Sql::pending);
      s.bind(1, at).bind(2, stamp.size).bind(3, stamp.modifiedNs).bind(4, stamp.digest).bind(5, change.now).step();
      break;
    }
  }
}

template <typename More>
void BatchJournal::writeQueued(More&& more) {
  std::vector<Change> changes;
  {
    std::lock_guard lock(queueMutex_);
    if (failure_) throw JournalError(*failure_);
    changes.swap(queue_);
  }
  try {
    db_.transaction([&] {
      for (const Change& change : changes) apply(change);
      more();
    });
  } catch (const JournalError& e) {
    // Nothing after a change that could not be written is written either: the journal would tell a
    // resume of a photo's later state without its earlier one.
    std::lock_guard lock(queueMutex_);
    if (!failure_) failure_ = e.what();
    queue_.clear();
    throw;
  }
}

void BatchJournal::writeQueued() {
  {
    std::lock_guard lock(queueMutex_);
    if (queue_.empty() || failure_) return;
  }
  writeQueued([] {});
}

void BatchJournal::queue(Change change) {
  bool first = false;
  {
    std::lock_guard lock(queueMutex_);
    if (failure_) throw JournalError(*failure_);
    first = queue_.empty();
    if (first) firstQueued_ = clock_.steadySeconds();
    queue_.push_back(std::move(change));
    if (!writer_.joinable()) writer_ = std::thread([this] { writeInTurn(); });
  }
  if (first) queued_.notify_all();
}

void BatchJournal::writeInTurn() {
  std::unique_lock lock(queueMutex_);
  while (!stopping_) {
    // Idle, and woken by the first change; through the clock, which a test steps.
    if (queue_.empty()) {
      clock_.waitUntil(queued_, lock, std::numeric_limits<double>::infinity());
      continue;
    }
    if (const double due = firstQueued_ + kWriteWindowSeconds; clock_.steadySeconds() < due) {
      clock_.waitUntil(queued_, lock, due);
      continue;
    }
    lock.unlock();
    {
      std::lock_guard db(mutex_);
      try {
        writeQueued();
      } catch (const JournalError&) {
        // The journal's problem now, for its next change or its end to report.
      }
    }
    lock.lock();
  }
}

std::optional<std::string> BatchJournal::problem() {
  std::lock_guard lock(queueMutex_);
  return failure_;
}

namespace {

std::vector<JournalPhoto> readPhotos(const Connection& db) {
  std::vector<JournalPhoto> photos;
  Statement row(db,
                "SELECT position, input, size, modified_ns, digest, state, upload_digest, url, message, retryable, "
                "attempts, retries, lasting FROM photo ORDER BY position");
  while (row.step()) {
    JournalPhoto photo;
    photo.position = row.integer(0);
    photo.input = row.text(1);
    if (!row.isNull(2)) photo.stamp = FileStamp{row.integer(2), row.integer(3), row.text(4)};
    photo.state = stateFrom(row.text(5));
    photo.uploadDigest = row.text(6);
    photo.url = row.text(7);
    photo.message = row.text(8);
    photo.retryable = row.integer(9) != 0;
    photo.attempts = static_cast<int>(row.integer(10));
    photo.retries = static_cast<int>(row.integer(11));
    photo.lasting = row.integer(12) != 0;
    photos.push_back(std::move(photo));
  }
  return photos;
}

}  // namespace

std::vector<JournalPhoto> BatchJournal::photos() {
  std::lock_guard lock(mutex_);
  try {
    writeQueued();
  } catch (const JournalError&) {
    // Its problem, told by its next change; what it holds can still be read.
  }
  return readPhotos(db_);
}

std::vector<JournalPhoto> BatchJournal::read(const fs::path& folder, const std::string& id) {
  const Connection connection = openDatabase(journalFile(folder, id));
  return readPhotos(connection);
}

std::int64_t BatchJournal::add(const fs::path& input, double now) {
  std::lock_guard lock(mutex_);
  std::int64_t position = 0;
  writeQueued([&] {
    statement(Sql::insert).bindBlob(1, input.string()).bind(2, now).step();
    statement(Sql::unfinish).step();
    Statement& last = statement(Sql::last);
    last.step();
    position = last.integer(0);
    last.reset();
  });
  return position;
}

BatchCounts BatchJournal::counts() {
  std::lock_guard lock(mutex_);
  try {
    writeQueued();
  } catch (const JournalError&) {
    // As photos() does.
  }
  return readCounts(db_, kSchemaVersion);
}

void BatchJournal::recordStamp(std::int64_t position, const FileStamp& stamp) {
  queue({.kind = Change::Kind::stamp, .position = position, .stamp = stamp});
}

void BatchJournal::markUploading(std::int64_t position, Retry retry, double now) {
  queue({.kind = Change::Kind::uploading, .retry = retry == Retry::yes, .position = position, .now = now});
}

void BatchJournal::markPublished(std::int64_t position, const std::string& url, const std::string& warning,
                                 double now) {
  queue({.kind = Change::Kind::published, .position = position, .now = now, .url = url, .message = warning});
}

void BatchJournal::markFailed(std::int64_t position, const Failure& failure, double now) {
  queue({.kind = Change::Kind::failed,
         .retry = failure.retryable,
         .lasting = failure.lasting,
         .position = position,
         .now = now,
         .message = failure.message});
}

void BatchJournal::markVanished(std::int64_t position, double now) {
  queue({.kind = Change::Kind::vanished, .position = position, .now = now});
}

void BatchJournal::markPending(std::int64_t position, const FileStamp& stamp, double now) {
  queue({.kind = Change::Kind::pending, .position = position, .now = now, .stamp = stamp});
}

void BatchJournal::finishIfDone(double now) {
  std::lock_guard lock(mutex_);
  writeQueued([&] { statement(Sql::finish).bind(1, now).step(); });
}

void BatchJournal::reopen() {
  std::lock_guard lock(mutex_);
  writeQueued([&] { statement(Sql::unfinish).step(); });
}

BatchJournal::Abandoned BatchJournal::abandon(const std::string& why) {
  std::lock_guard lock(mutex_);
  if (db_) {
    std::optional<std::string> failure;
    {
      // What could not be written is not tried again; the mark is, with what is still queued.
      std::lock_guard queueLock(queueMutex_);
      failure = std::exchange(failure_, std::nullopt);
      if (failure) queue_.clear();
    }
    try {
      writeQueued([&] { statement(Sql::abandon).bind(1, why).step(); });
      std::lock_guard queueLock(queueMutex_);
      if (failure) failure_ = std::move(failure);
      return Abandoned::marked;
    } catch (const JournalError&) {
      // Not even that: it goes, rather than be offered for a resume it cannot serve.
    }
  }
  {
    std::lock_guard queueLock(queueMutex_);
    failure_ = "The batch journal " + id_ + " was removed.";
    queue_.clear();
  }
  for (auto& statement : statements_) statement.reset();
  db_ = Connection();
  std::error_code error;
  fs::remove(file_, error);
  if (error) return Abandoned::neither;
  removeBatchFiles(file_);
  lock_.removeFile();
  return Abandoned::removed;
}

}  // namespace host
