#include "sandbox/database.h"

#include <string>

namespace sandbox {
namespace {

// Every path throws. Step::step and any unlisted step share the final message.
[[noreturn]] void raiseDatabaseError(const common::sqlite::Failure& failure) {
  using Step = common::sqlite::Failure::Step;
  switch (failure.step) {
    case Step::open:
      throw DatabaseError("cannot open " + failure.subject + ": " + failure.message);
    case Step::execute:
      throw DatabaseError("SQL failed (" + failure.subject + "): " + failure.message);
    case Step::prepare:
      throw DatabaseError("SQL prepare failed: " + failure.message);
    case Step::bind:
      throw DatabaseError("SQL bind failed: " + failure.message);
    case Step::step:
      break;
  }
  throw DatabaseError("SQL step failed: " + failure.message);
}

}  // namespace

Database::Database(const std::filesystem::path& file)
    // Another process (token create) may hold the write lock for a moment.
    : connection_(file, {.create = common::sqlite::Create::yes,
                         .threading = common::sqlite::Threading::serialized,
                         .followLinks = common::sqlite::FollowLinks::yes,
                         .busyTimeoutMs = 10000,
                         .raise = raiseDatabaseError}) {
  exec("PRAGMA journal_mode=WAL");
  // SQLite leaves foreign-key enforcement off unless each connection turns it on.
  exec("PRAGMA foreign_keys=ON");
  exec("PRAGMA synchronous=NORMAL");
}

}  // namespace sandbox
