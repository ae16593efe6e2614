// A thin RAII wrapper over SQLite: a connection, a prepared statement and an IMMEDIATE transaction.
//
// It names no SQLite library of its own: the sandbox links SQLite as usual, while the host brings
// stubs that load it the first time a journal is opened. Each user words failures its own way, so
// a failure goes to the caller's `Raise`, which throws the caller's error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace common::sqlite {

// What could not be done, in SQLite's own words, for the caller to put in its own.
struct Failure {
  enum class Step { open, prepare, bind, step, execute };
  Step step;
  std::string subject;  // the file for `open`, the SQL for `execute`; empty otherwise
  std::string message;
};

// Throws the caller's error for `failure`; it must not return.
using Raise = void (*)(const Failure& failure);

// What the default `Raise` throws.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
[[noreturn]] void raiseError(const Failure& failure);

enum class Create { yes, no };
// `serialized` lets several threads share the connection (SQLite locks around every call);
// `multiThread` leaves that to the owner, who uses it from one thread at a time.
enum class Threading { serialized, multiThread };
enum class FollowLinks { yes, no };

struct OpenOptions {
  Create create = Create::no;
  Threading threading = Threading::multiThread;
  FollowLinks followLinks = FollowLinks::yes;
  int busyTimeoutMs = 0;  // how long to wait for another connection's lock; 0 fails at once
  Raise raise = raiseError;
};

class Statement;

// Owns one connection. Closing it (the last one to a file) checkpoints the write-ahead log.
class Connection {
 public:
  Connection() = default;
  Connection(const std::filesystem::path& file, const OpenOptions& options);
  ~Connection();
  // This class frees a raw handle: copying is disabled, moving hands it over.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;

  explicit operator bool() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }

  // Runs one or more statements that take no parameters.
  void execute(const char* sql);
  Statement prepare(std::string_view sql);
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;

  // Runs `body` inside BEGIN IMMEDIATE ... COMMIT and rolls back when it throws. The write lock is
  // taken up front, where the busy timeout applies, never by upgrading a read half-way (which
  // fails at once instead of waiting).
  template <typename Body>
  auto transaction(Body&& body) {
    execute("BEGIN IMMEDIATE");
    try {
      if constexpr (std::is_void_v<decltype(body())>) {
        body();
        execute("COMMIT");
      } else {
        auto result = body();
        execute("COMMIT");
        return result;
      }
    } catch (...) {
      // The error that brought us here is the one to report, not a failed rollback.
      rollback();
      throw;
    }
  }

 private:
  friend class Statement;
  void rollback() noexcept;

  sqlite3* db_ = nullptr;
  Raise raise_ = raiseError;
};

// Owns one prepared statement; its connection must outlive it.
class Statement {
 public:
  Statement(const Connection& connection, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) = delete;

  // Parameters count from 1.
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::optional<std::string>& text);
  Statement& bindBlob(int index, std::string_view bytes);
  Statement& bindNull(int index);

  // True while there is a row to read; a constraint violation is a failure like any other.
  bool step();
  // Ready to run again, with every parameter unbound.
  void reset();

  // Columns count from 0.
  bool isNull(int column) const;
  std::int64_t integer(int column) const;
  double real(int column) const;
  // Text or blob, bytes as stored (NUL included); empty for NULL.
  std::string text(int column) const;
  std::optional<std::string> optionalText(int column) const;

 private:
  Statement& check(int rc);
  [[noreturn]] void fail(Failure::Step step) const;

  sqlite3* db_;
  Raise raise_;
  sqlite3_stmt* statement_ = nullptr;
};

}  // namespace common::sqlite
