/*
 * Opens SQLite connections and prepares statements on them, and sends every failure to the Raise
 * the connection was opened with. A Statement copies the raw handle and that Raise from its
 * Connection, so later prepare, bind and step errors are worded by the same caller. Each error is
 * gathered into a Failure holding the step and SQLite's message. raiseWith then calls the caller's
 * Raise, and throws the default Error should it return. Moving a Connection or Statement hands the
 * handle over and leaves the source null, so its destructor closes nothing.
 */
#include "common/sqlite.h"

#include <sqlite3.h>

namespace common::sqlite {
namespace {

// Gives the verb for raiseError's message; the fallback after the switch covers a Step value
// outside the enumerators.
const char* verb(Failure::Step step) {
  switch (step) {
    case Failure::Step::open:
      return "open";
    case Failure::Step::prepare:
      return "prepare";
    case Failure::Step::bind:
      return "bind";
    case Failure::Step::step:
      return "step";
    case Failure::Step::execute:
      return "execute";
  }
  return "use";
}

// A Raise that returned after all: the failure must not pass for a success.
[[noreturn]] void raiseWith(Raise raise, const Failure& failure) {
  raise(failure);
  raiseError(failure);
}

}  // namespace

void raiseError(const Failure& failure) {
  // Example: a failed open of /x.db with message "unable to open" becomes "SQLite could not open
  // /x.db: unable to open"; a prepare has no subject, so nothing follows the verb.
  std::string text = std::string("SQLite could not ") + verb(failure.step);
  if (!failure.subject.empty()) text += " " + failure.subject;
  throw Error(text + ": " + failure.message);
}

Connection::Connection(const std::filesystem::path& file, const OpenOptions& options) : raise_(options.raise) {
  int flags = SQLITE_OPEN_READWRITE;
  if (options.create == Create::yes) flags |= SQLITE_OPEN_CREATE;
  // One mutex flag is always set, so the threading mode comes from the options rather than from
  // how the library was built.
  flags |= options.threading == Threading::serialized ? SQLITE_OPEN_FULLMUTEX : SQLITE_OPEN_NOMUTEX;
  if (options.followLinks == FollowLinks::no) flags |= SQLITE_OPEN_NOFOLLOW;
  const int rc = sqlite3_open_v2(file.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // Without a handle SQLite could not even allocate one; its code still says why.
    Failure failure{Failure::Step::open, file.string(), db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc)};
    // Closed here because a throwing constructor runs no destructor; the message was copied into
    // failure first, since sqlite3_errmsg's text belongs to the handle.
    sqlite3_close_v2(std::exchange(db_, nullptr));
    raiseWith(raise_, failure);
  }
  // Only a positive timeout installs a busy handler; with 0 a locked database fails at once with
  // SQLITE_BUSY.
  if (options.busyTimeoutMs > 0) sqlite3_busy_timeout(db_, options.busyTimeoutMs);
}

Connection::~Connection() {
  if (db_) sqlite3_close_v2(db_);
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)), raise_(other.raise_) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // The handle this object already owned is closed before it takes the other's; the other is
    // left null, so its destructor closes nothing.
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    raise_ = other.raise_;
  }
  return *this;
}

void Connection::execute(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    // SQLite's own allocated message is preferred; it is copied into failure before sqlite3_free
    // releases it.
    Failure failure{Failure::Step::execute, sql, message ? message : sqlite3_errmsg(db_)};
    sqlite3_free(message);
    raiseWith(raise_, failure);
  }
}

Statement Connection::prepare(std::string_view sql) { return Statement(*this, sql); }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

// Being noexcept, it ignores SQLite's result rather than call raise_.
void Connection::rollback() noexcept { sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr); }

Statement::Statement(const Connection& connection, std::string_view sql)
    : db_(connection.handle()), raise_(connection.raise_) {
  // The explicit length means sql needs no trailing NUL; only the first statement in sql is
  // prepared, because the tail pointer is discarded.
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement_, nullptr) != SQLITE_OK) {
    fail(Failure::Step::prepare);
  }
}

Statement::~Statement() { sqlite3_finalize(statement_); }

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), raise_(other.raise_), statement_(std::exchange(other.statement_, nullptr)) {}

// The message is read from the connection handle, where SQLite keeps the last error of any of its
// statements; subject stays empty.
void Statement::fail(Failure::Step step) const { raiseWith(raise_, {step, {}, sqlite3_errmsg(db_)}); }

// Every bind passes its return code through here, so a wrong index becomes a bind failure;
// returning *this lets binds chain, e.g. s.bind(1, id).bind(2, name).
Statement& Statement::check(int rc) {
  if (rc != SQLITE_OK) fail(Failure::Step::bind);
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  return check(sqlite3_bind_int64(statement_, index, value));
}

Statement& Statement::bind(int index, double value) { return check(sqlite3_bind_double(statement_, index, value)); }

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes now, so the view's storage may end before step
  // runs.
  return check(sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
  // An empty optional binds NULL, not an empty string.
  return text ? bind(index, std::string_view(*text)) : bindNull(index);
}

Statement& Statement::bindBlob(int index, std::string_view bytes) {
  return check(sqlite3_bind_blob(statement_, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT));
}

Statement& Statement::bindNull(int index) { return check(sqlite3_bind_null(statement_, index)); }

bool Statement::step() {
  const int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Any other code, such as SQLITE_BUSY or SQLITE_CONSTRAINT, goes to fail, which never returns,
  // so nothing needs to be returned after it.
  fail(Failure::Step::step);
}

void Statement::reset() {
  sqlite3_reset(statement_);
  // Reset alone keeps earlier bindings; clearing them as well makes a parameter that is not bound
  // again read NULL instead of the last run's value.
  sqlite3_clear_bindings(statement_);
}

bool Statement::isNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

// A NULL column reads as 0, so callers that must tell the two apart check isNull first.
std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(statement_, column); }

double Statement::real(int column) const { return sqlite3_column_double(statement_, column); }

std::string Statement::text(int column) const {
  // Read as a blob: text may hold any byte, a NUL or an input path that is not UTF-8 included.
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement_, column));
  // A NULL or zero-length value gives a null pointer and so an empty string; the length is asked
  // after the pointer, so no later conversion changes the bytes.
  return bytes ? std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column))) : std::string();
}

std::optional<std::string> Statement::optionalText(int column) const {
  // The type is checked first, because text alone returns an empty string for NULL and for an
  // empty value alike.
  if (isNull(column)) return std::nullopt;
  return text(column);
}

}  // namespace common::sqlite
