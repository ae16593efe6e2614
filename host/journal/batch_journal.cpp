#include "host/journal/batch_journal.h"

#include "common/atomic_file.h"
#include "common/file_descriptor.h"
#include "common/xdg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>

#include "host/core/hex.h"

namespace fs = std::filesystem;

namespace host {
namespace {

constexpr int kSchemaVersion = 1;
constexpr const char* kSuffix = ".sqlite3";
constexpr const char* kPartSuffix = ".sqlite3.part";
// Long enough for a checkpoint of a big batch on a slow disk; a held batch is refused at once
// anyway, so this only covers a reader or the holder's own commit.
constexpr int kBusyTimeoutMs = 10000;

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
  owner_host TEXT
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
  updated REAL
);
)";

// What a resume would still send.
constexpr const char* kPendingCondition = "(state IN ('pending', 'uploading') OR (state = 'failed' AND retryable))";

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

// Write-ahead logging: a commit is one append, readers never wait for the writer, and a killed
// process leaves every committed change in place. NORMAL syncs only at checkpoints: power loss may
// take the last few changes back, which costs at most a photo sent again under the same key.
void useWriteAheadLog(Connection& db) {
  db.execute("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON");
}

std::string readSmallFile(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Fields of /proc/<pid>/stat after the command name, which may itself hold blanks and parentheses.
std::optional<std::vector<std::string>> processStat(std::int64_t pid) {
  const std::string stat = readSmallFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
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

BatchCounts readCounts(const Connection& db) {
  Statement counts(db, (std::string("SELECT count(*), total(state = 'published'), total(") + kPendingCondition +
                        "), total(state = 'failed' AND NOT retryable), total(state = 'vanished') FROM photo")
                           .c_str());
  counts.step();
  return {static_cast<int>(counts.integer(0)), static_cast<int>(counts.real(1)), static_cast<int>(counts.real(2)),
          static_cast<int>(counts.real(3)), static_cast<int>(counts.real(4))};
}

std::optional<ProcessIdentity> readOwner(Statement& row, int first) {
  if (row.isNull(first)) return std::nullopt;
  return ProcessIdentity{row.integer(first), row.integer(first + 1), row.text(first + 2), row.text(first + 3)};
}

bool isSelf(const ProcessIdentity& owner) {
  const ProcessIdentity me = ProcessIdentity::self();
  return owner.pid == me.pid && owner.startTicks == me.startTicks && owner.bootID == me.bootID && owner.host == me.host;
}

// Takes the batch for this process unless a live one other than this holds it.
void takeHold(Connection& db, const std::string& id) {
  db.transaction([&] {
    Statement row(db, "SELECT owner_pid, owner_start, owner_boot, owner_host FROM batch");
    if (!row.step()) throw JournalError("The batch " + id + " has no record of what it publishes.");
    if (const auto owner = readOwner(row, 0); owner && !isSelf(*owner) && owner->alive()) {
      throw JournalError("The batch " + id + " is being published by process " + std::to_string(owner->pid) +
                         (owner->host == ProcessIdentity::self().host ? "" : " on " + owner->host) + ".");
    }
    const ProcessIdentity me = ProcessIdentity::self();
    Statement update(db, "UPDATE batch SET owner_pid = ?1, owner_start = ?2, owner_boot = ?3, owner_host = ?4");
    update.bind(1, me.pid).bind(2, me.startTicks).bind(3, me.bootID).bind(4, me.host);
    update.step();
  });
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

ProcessIdentity ProcessIdentity::self() {
  static const ProcessIdentity me = [] {
    ProcessIdentity identity;
    identity.pid = ::getpid();
    if (const auto fields = processStat(identity.pid); fields && fields->size() > 19) {
      identity.startTicks = std::atoll((*fields)[19].c_str());
    }
    identity.bootID = readSmallFile("/proc/sys/kernel/random/boot_id");
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    identity.host = name;
    return identity;
  }();
  ProcessIdentity identity = me;
  identity.pid = ::getpid();  // a forked child is another process
  if (identity.pid != me.pid) {
    if (const auto fields = processStat(identity.pid); fields && fields->size() > 19) {
      identity.startTicks = std::atoll((*fields)[19].c_str());
    }
  }
  return identity;
}

bool ProcessIdentity::alive() const {
  const ProcessIdentity me = ProcessIdentity::self();
  // Another machine's processes cannot be looked at; its hold stands.
  if (host != me.host) return true;
  if (bootID != me.bootID) return false;
  const auto fields = processStat(pid);
  // Field 3 is the state, 22 the start time; the name (field 2) is not among them.
  if (!fields || fields->size() <= 19) return false;
  const std::string& state = (*fields)[0];
  if (state == "Z" || state == "X" || state == "x") return false;
  return std::atoll((*fields)[19].c_str()) == startTicks;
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

BatchJournal::BatchJournal(Connection db, std::string id, BatchSettings settings)
    : db_(std::move(db)), id_(std::move(id)), settings_(std::move(settings)) {}

BatchJournal::~BatchJournal() {
  // Let go of the batch; a process killed before this leaves a hold that the next run sees is dead.
  try {
    std::lock_guard lock(mutex_);
    const ProcessIdentity me = ProcessIdentity::self();
    write(
        "UPDATE batch SET owner_pid = NULL, owner_start = NULL, owner_boot = NULL, owner_host = NULL "
        "WHERE owner_pid = ?1 AND owner_start = ?2",
        [&](Statement& s) { s.bind(1, me.pid).bind(2, me.startTicks); });
  } catch (const JournalError&) {
  }
}

std::unique_ptr<BatchJournal> BatchJournal::create(const fs::path& folder, const BatchSettings& settings,
                                                   const std::vector<fs::path>& inputs, double now) {
  makePrivateFolder(folder.parent_path());
  makePrivateFolder(folder);
  for (int tries = 0;; ++tries) {
    const std::string id = newID(now);
    const fs::path part = folder / (id + kPartSuffix);
    const fs::path file = folder / (id + kSuffix);
    // Made here, private from its first byte; SQLite gives its side files the same mode.
    if (const common::FileDescriptor made(
            ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        !made) {
      if (errno == EEXIST && tries < 20) continue;
      throw JournalError("Cannot create a batch journal in " + folder.string() + ".");
    }
    try {
      Connection db = openDatabase(part);
      db.transaction([&] {
        db.execute(kSchema);
        const ProcessIdentity me = ProcessIdentity::self();
        Statement batch(db,
                        "INSERT INTO batch (id, created, portfolio_id, settings, as_is, owner_pid, owner_start, "
                        "owner_boot, owner_host) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
        batch.bind(1, id).bind(2, now).bind(3, settings.portfolioID).bind(4, settings.actionSettings.dump());
        batch.bind(5, std::int64_t{settings.asIs}).bind(6, me.pid).bind(7, me.startTicks).bind(8, me.bootID);
        batch.bind(9, me.host).step();
        Statement photo(db, "INSERT INTO photo (position, input, state, updated) VALUES (?1, ?2, 'pending', ?3)");
        for (std::size_t i = 0; i < inputs.size(); ++i) {
          photo.reset();
          photo.bind(1, static_cast<std::int64_t>(i)).bindBlob(2, inputs[i].string()).bind(3, now).step();
        }
        db.execute(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
      });
    } catch (...) {
      removeBatchFiles(part);
      throw;
    }
    // Appears under its name whole, never half-made; an existing name is never replaced.
    if (::link(part.c_str(), file.c_str()) != 0) {
      const int error = errno;
      removeBatchFiles(part);
      if (error == EEXIST && tries < 20) continue;
      throw JournalError("Cannot create a batch journal in " + folder.string() + ".");
    }
    ::unlink(part.c_str());
    common::syncFolder(folder);
    return resume(folder, id);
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

std::unique_ptr<BatchJournal> BatchJournal::resume(const fs::path& folder, const std::string& id) {
  Connection connection = openDatabase(journalFile(folder, id));
  useWriteAheadLog(connection);
  takeHold(connection, id);
  BatchSettings settings;
  {
    Statement row(connection, "SELECT portfolio_id, settings, as_is FROM batch");
    if (!row.step()) throw JournalError("The batch " + id + " has no record of what it publishes.");
    settings.portfolioID = row.text(0);
    settings.actionSettings = nlohmann::json::parse(row.text(1), nullptr, false);
    if (!settings.actionSettings.is_object()) settings.actionSettings = nlohmann::json::object();
    settings.asIs = row.integer(2) != 0;
  }
  return std::unique_ptr<BatchJournal>(new BatchJournal(std::move(connection), id, std::move(settings)));
}

std::vector<BatchSummary> BatchJournal::list(const fs::path& folder) {
  std::vector<BatchSummary> batches;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= std::string(kSuffix).size() || !name.ends_with(kSuffix)) continue;
    const std::string id = name.substr(0, name.size() - std::string(kSuffix).size());
    if (!validID(id) || !it->is_regular_file(error)) continue;
    try {
      Connection connection = openDatabase(it->path());
      BatchSummary summary;
      summary.id = id;
      Statement row(connection,
                    "SELECT created, portfolio_id, finished, owner_pid, owner_start, owner_boot, owner_host, "
                    "(SELECT max(updated) FROM photo) FROM batch");
      if (!row.step()) continue;
      summary.created = row.real(0);
      summary.portfolioID = row.text(1);
      if (!row.isNull(2)) summary.finished = row.real(2);
      if (const auto owner = readOwner(row, 3); owner && owner->alive()) summary.heldBy = owner->pid;
      summary.updated = row.isNull(7) ? summary.created : std::max(summary.created, row.real(7));
      summary.counts = readCounts(connection);
      batches.push_back(std::move(summary));
    } catch (const JournalError&) {
      // Not a journal of ours, or one being made: not listed.
    }
  }
  std::sort(batches.begin(), batches.end(), [](const BatchSummary& a, const BatchSummary& b) {
    return a.created != b.created ? a.created > b.created : a.id > b.id;
  });
  return batches;
}

std::optional<std::string> BatchJournal::latestUnfinished(const fs::path& folder) {
  for (const auto& batch : list(folder)) {
    if (!batch.finished) return batch.id;
  }
  return std::nullopt;
}

int BatchJournal::prune(const fs::path& folder, double now, double keepSeconds) {
  int removed = 0;
  for (const auto& batch : list(folder)) {
    if (batch.finished && *batch.finished < now - keepSeconds && !batch.heldBy) {
      removeBatchFiles(folder / (batch.id + kSuffix));
      ++removed;
    }
  }
  // A creation cut short by a crash leaves its unfinished part; it was never a batch anyone saw.
  std::error_code error;
  const auto hourAgo = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.find(kPartSuffix) == std::string::npos) continue;
    std::error_code timeError;
    if (fs::last_write_time(it->path(), timeError) < hourAgo && !timeError) fs::remove(it->path(), timeError);
  }
  return removed;
}

template <typename Bind>
void BatchJournal::write(const char* sql, Bind&& bind) {
  db_.transaction([&] {
    Statement statement(db_, sql);
    bind(statement);
    statement.step();
  });
}

namespace {

std::vector<JournalPhoto> readPhotos(const Connection& db) {
  std::vector<JournalPhoto> photos;
  Statement row(db,
                "SELECT position, input, size, modified_ns, digest, state, upload_digest, url, message, retryable, "
                "attempts, retries FROM photo ORDER BY position");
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
    photo.lasting = photo.state == JournalState::failed && !photo.retryable;
    photo.attempts = static_cast<int>(row.integer(10));
    photo.retries = static_cast<int>(row.integer(11));
    photos.push_back(std::move(photo));
  }
  return photos;
}

}  // namespace

std::vector<JournalPhoto> BatchJournal::photos() {
  std::lock_guard lock(mutex_);
  return readPhotos(db_);
}

std::vector<JournalPhoto> BatchJournal::read(const fs::path& folder, const std::string& id) {
  const Connection connection = openDatabase(journalFile(folder, id));
  return readPhotos(connection);
}

std::int64_t BatchJournal::add(const fs::path& input, double now) {
  std::lock_guard lock(mutex_);
  return db_.transaction([&] {
    Statement insert(db_,
                     "INSERT INTO photo (position, input, state, updated) "
                     "VALUES ((SELECT coalesce(max(position) + 1, 0) FROM photo), ?1, 'pending', ?2)");
    insert.bindBlob(1, input.string()).bind(2, now).step();
    db_.execute("UPDATE batch SET finished = NULL");
    Statement last(db_, "SELECT max(position) FROM photo");
    last.step();
    return last.integer(0);
  });
}

BatchCounts BatchJournal::counts() {
  std::lock_guard lock(mutex_);
  return readCounts(db_);
}

void BatchJournal::recordStamp(std::int64_t position, const FileStamp& stamp) {
  std::lock_guard lock(mutex_);
  write("UPDATE photo SET size = ?2, modified_ns = ?3, digest = ?4 WHERE position = ?1",
        [&](Statement& s) { s.bind(1, position).bind(2, stamp.size).bind(3, stamp.modifiedNs).bind(4, stamp.digest); });
}

void BatchJournal::markUploading(std::int64_t position, const std::string& uploadDigest, Retry retry, double now) {
  std::lock_guard lock(mutex_);
  write(
      "UPDATE photo SET state = 'uploading', upload_digest = ?2, attempts = attempts + 1, retries = retries + ?3, "
      "updated = ?4 WHERE position = ?1",
      [&](Statement& s) {
        s.bind(1, position).bind(2, uploadDigest).bind(3, std::int64_t{retry == Retry::yes}).bind(4, now);
      });
}

void BatchJournal::markPublished(std::int64_t position, const std::string& url, const std::string& warning,
                                 double now) {
  std::lock_guard lock(mutex_);
  write("UPDATE photo SET state = 'published', url = ?2, message = ?3, retryable = 0, updated = ?4 WHERE position = ?1",
        [&](Statement& s) { s.bind(1, position).bind(2, url).bind(3, warning).bind(4, now); });
}

void BatchJournal::markFailed(std::int64_t position, const std::string& message, bool retryable, double now) {
  std::lock_guard lock(mutex_);
  write("UPDATE photo SET state = 'failed', message = ?2, retryable = ?3, updated = ?4 WHERE position = ?1",
        [&](Statement& s) { s.bind(1, position).bind(2, message).bind(3, std::int64_t{retryable}).bind(4, now); });
}

void BatchJournal::markVanished(std::int64_t position, double now) {
  std::lock_guard lock(mutex_);
  write("UPDATE photo SET state = 'vanished', message = NULL, retryable = 0, updated = ?2 WHERE position = ?1",
        [&](Statement& s) { s.bind(1, position).bind(2, now); });
}

void BatchJournal::markPending(std::int64_t position, const FileStamp& stamp, double now) {
  std::lock_guard lock(mutex_);
  write(
      "UPDATE photo SET state = 'pending', size = ?2, modified_ns = ?3, digest = ?4, upload_digest = NULL, "
      "url = NULL, message = NULL, retryable = 0, updated = ?5 WHERE position = ?1",
      [&](Statement& s) {
        s.bind(1, position).bind(2, stamp.size).bind(3, stamp.modifiedNs).bind(4, stamp.digest).bind(5, now);
      });
}

void BatchJournal::finishIfDone(double now) {
  std::lock_guard lock(mutex_);
  write((std::string("UPDATE batch SET finished = ?1 WHERE finished IS NULL AND NOT EXISTS "
                     "(SELECT 1 FROM photo WHERE ") +
         kPendingCondition + ")")
            .c_str(),
        [&](Statement& s) { s.bind(1, now); });
}

void BatchJournal::reopen() {
  std::lock_guard lock(mutex_);
  write("UPDATE batch SET finished = NULL", [](Statement&) {});
}

}  // namespace host
