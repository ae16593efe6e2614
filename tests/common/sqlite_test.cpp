/*
 * Tests the SQLite wrapper: a Connection opened with OpenOptions, Statements prepared from it with
 * chained binds, step() and typed column reads, and transaction() around a body. Every failure
 * goes first to the options' raise function, with a Failure naming the step, the subject and
 * SQLite's message. Here raiseRaised turns that Failure into Raised, so the tests can inspect
 * those fields. Each test works on its own database file in a temporary folder. The file is opened
 * with creating() first and later with options(), which expects the file to exist.
 */
#include "common/sqlite.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/temp_folder.h"

namespace {

using common::sqlite::Connection;
using common::sqlite::Failure;
using common::sqlite::OpenOptions;
using common::sqlite::Statement;

// The caller's own error, carrying what the wrapper reported.
struct Raised : std::runtime_error {
  // Keeps SQLite's message as what(), and keeps the step and subject for the tests to compare.
  explicit Raised(const Failure& failure)
      : std::runtime_error(failure.message), step(failure.step), subject(failure.subject) {}
  Failure::Step step;
  std::string subject;
};
[[noreturn]] void raiseRaised(const Failure& failure) { throw Raised(failure); }

// Defaults: never create the file, follow symbolic links, and throw Raised on any failure.
OpenOptions options(common::sqlite::Create create = common::sqlite::Create::no,
                    common::sqlite::FollowLinks followLinks = common::sqlite::FollowLinks::yes,
                    common::sqlite::Raise raise = raiseRaised) {
  OpenOptions options;
  options.create = create;
  options.followLinks = followLinks;
  options.raise = raise;
  return options;
}
OpenOptions creating() { return options(common::sqlite::Create::yes); }

class SQLite : public ::testing::Test {
 protected:
  testing_support::TempFolder folder;
  // folder is declared first, so it exists before file is built from it.
  std::filesystem::path file = folder / "test.sqlite3";
};

TEST_F(SQLite, ValuesComeBackAsBound) {
  Connection db(file, creating());
  db.execute("CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB, n TEXT, o TEXT)");
  // A NUL inside and bytes that are not UTF-8: a path from another system looks like this.
  const std::string text("a\0b\xff\xfe", 5);
  const std::string blob("\x00\x01\x02", 3);
  // -9007199254740993 is -(2^53 + 1), which a double cannot hold exactly, so reading it back equal
  // shows the integer stays 64-bit. Each bind returns the statement, so the calls chain.
  db.prepare("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
      .bind(1, std::int64_t{-9007199254740993})
      .bind(2, 0.1)
      .bind(3, text)
      .bindBlob(4, blob)
      .bindNull(5)
      .bind(6, std::optional<std::string>("kept"))
      .step();
  Statement row = db.prepare("SELECT i, r, s, b, n, o FROM t");
  ASSERT_TRUE(row.step());
  EXPECT_EQ(row.integer(0), -9007199254740993);
  EXPECT_EQ(row.real(1), 0.1);
  EXPECT_EQ(row.text(2), text);
  // A blob read through text() comes back byte for byte, leading NUL included.
  EXPECT_EQ(row.text(3), blob);
  EXPECT_TRUE(row.isNull(4));
  // text() on NULL gives an empty string; only isNull and optionalText tell NULL from an empty
  // value.
  EXPECT_EQ(row.text(4), "");
  EXPECT_EQ(row.optionalText(4), std::nullopt);
  EXPECT_EQ(row.optionalText(5), "kept");
  EXPECT_FALSE(row.isNull(0));
  // One row was inserted, so a second step reports no more rows.
  EXPECT_FALSE(row.step());
}

TEST_F(SQLite, ResetUnbindsEveryParameter) {
  Connection db(file, creating());
  db.execute("CREATE TABLE t (v TEXT)");
  Statement insert = db.prepare("INSERT INTO t VALUES (?1)");
  insert.bind(1, "first").step();
  // After reset the statement runs again with ?1 unbound, so the second row is NULL. changes()
  // counts only that last insert: 1.
  insert.reset();
  insert.step();
  EXPECT_EQ(db.changes(), 1);
  Statement rows = db.prepare("SELECT v FROM t ORDER BY rowid");
  ASSERT_TRUE(rows.step());
  EXPECT_EQ(rows.text(0), "first");
  ASSERT_TRUE(rows.step());
  EXPECT_TRUE(rows.isNull(0));
}

TEST_F(SQLite, TransactionCommitsWhatItsBodyDidAndReturnsItsValue) {
  Connection db(file, creating());
  db.execute("CREATE TABLE t (v INTEGER)");
  const int returned = db.transaction([&] {
    db.prepare("INSERT INTO t VALUES (1), (2)").step();
    return 42;
  });
  EXPECT_EQ(returned, 42);
  // A separate connection sees both rows, so the body's insert was committed and not only visible
  // inside db.
  Connection other(file, options());
  Statement count = other.prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(count.step());
  EXPECT_EQ(count.integer(0), 2);
}

TEST_F(SQLite, TransactionRollsBackAndPassesOnTheBodysOwnError) {
  Connection db(file, creating());
  db.execute("CREATE TABLE t (v INTEGER UNIQUE)");
  // Row 1 is in before any transaction, so it survives every rollback below.
  db.prepare("INSERT INTO t VALUES (1)").step();
  EXPECT_THROW(db.transaction([&] {
    db.prepare("INSERT INTO t VALUES (2)").step();
    throw std::logic_error("the body's own");
  }),
               std::logic_error);
  // A failing statement inside rolls back what came before it in the same transaction.
  try {
    db.transaction([&] {
      db.prepare("INSERT INTO t VALUES (3)").step();
      // Duplicates row 1 and fails UNIQUE, after 3 went in within the same transaction.
      db.prepare("INSERT INTO t VALUES (1)").step();
    });
    FAIL() << "a constraint violation passed for a success";
  } catch (const Raised& e) {
    EXPECT_EQ(e.step, Failure::Step::step);
    EXPECT_NE(std::string(e.what()).find("UNIQUE"), std::string::npos) << e.what();
  }
  Statement rows = db.prepare("SELECT group_concat(v) FROM t");
  ASSERT_TRUE(rows.step());
  // Only 1 is left: 2 went with the logic_error and 3 with the constraint.
  EXPECT_EQ(rows.text(0), "1");
  // And the connection is usable again: no transaction was left open.
  db.transaction([&] { db.prepare("INSERT INTO t VALUES (4)").step(); });
}

// The write lock is taken when the transaction begins, so a second writer is turned away there
// (or waits there, with a busy timeout), never half-way through its work.
TEST_F(SQLite, TransactionTakesTheWriteLockUpFront) {
  Connection first(file, creating());
  // In WAL mode readers can go on beside a writer, so the only conflict left is between two
  // writers.
  first.execute("PRAGMA journal_mode=WAL; CREATE TABLE t (v INTEGER)");
  Connection second(file, options());
  first.transaction([&] {
    bool bodyRan = false;
    try {
      // first holds the write lock from its own begin, so second's BEGIN IMMEDIATE fails and its
      // body never runs.
      second.transaction([&] { bodyRan = true; });
      FAIL() << "two writers at once";
    } catch (const Raised& e) {
      EXPECT_EQ(e.step, Failure::Step::execute);
      EXPECT_EQ(e.subject, "BEGIN IMMEDIATE");
    }
    EXPECT_FALSE(bodyRan);
  });
  // Once first's transaction has ended, second can take the lock and write.
  second.transaction([&] { second.prepare("INSERT INTO t VALUES (1)").step(); });
}

TEST_F(SQLite, EveryFailureGoesToTheCallersRaiseSayingWhatFailed) {
  {
    Connection db(file, creating());
    db.execute("CREATE TABLE t (v INTEGER NOT NULL)");
  }
  // link.sqlite3 points at the real database, for the two link cases below.
  std::filesystem::create_symlink(file, folder / "link.sqlite3");
  struct Case {
    const char* name;
    std::function<void()> act;
    Failure::Step step;
    std::string subject;
  };
  const std::string missing = (folder / "missing.sqlite3").string();
  const std::string link = (folder / "link.sqlite3").string();
  // For prepare, bind and step the expected subject is empty; open names the path, and execute
  // names the script.
  const Case cases[] = {
      {"a missing file, not to be made", [&] { Connection(missing, options()); }, Failure::Step::open, missing},
      {"a link, not to be followed",
       [&] { Connection(link, options(common::sqlite::Create::no, common::sqlite::FollowLinks::no)); },
       Failure::Step::open, link},
      {"SQL that does not parse", [&] { Connection(file, options()).prepare("SELEKT 1"); }, Failure::Step::prepare, ""},
      {"a script that fails", [&] { Connection(file, options()).execute("DROP TABLE absent"); }, Failure::Step::execute,
       "DROP TABLE absent"},
      {"a parameter that is not there",
       [&] { Connection(file, options()).prepare("SELECT ?1").bind(2, std::int64_t{1}); }, Failure::Step::bind, ""},
      {"a constraint", [&] { Connection(file, options()).prepare("INSERT INTO t VALUES (NULL)").step(); },
       Failure::Step::step, ""},
  };
  for (const auto& c : cases) {
    try {
      c.act();
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const Raised& e) {
      EXPECT_EQ(e.step, c.step) << c.name;
      EXPECT_EQ(e.subject, c.subject) << c.name;
      EXPECT_STRNE(e.what(), "") << c.name << ": SQLite's own words are kept";
    }
  }
  // The failed open with Create::no left no file behind.
  EXPECT_FALSE(std::filesystem::exists(missing));
  // Followed when allowed.
  Connection viaLink(link, options());
  EXPECT_TRUE(viaLink);
}

TEST_F(SQLite, ARaiseThatReturnsStillFails) {
  int calls = 0;
  // The raise lambda captures nothing, so it reaches the count through this static pointer.
  static int* counter = nullptr;
  counter = &calls;
  const auto returns = [](const Failure&) { ++*counter; };
  Connection db(file, options(common::sqlite::Create::yes, common::sqlite::FollowLinks::yes, returns));
  // The raise returned instead of throwing, yet the call still ends in common::sqlite::Error. Each
  // failure calls raise once, hence 2.
  EXPECT_THROW(db.execute("NOT SQL"), common::sqlite::Error);
  EXPECT_THROW(db.prepare("NOT SQL"), common::sqlite::Error);
  EXPECT_EQ(calls, 2);
}

TEST_F(SQLite, TheDefaultErrorNamesTheStepAndSQLitesWords) {
  // raiseError is the wrapper's own raise: it throws common::sqlite::Error with a message made of
  // the step, the subject and SQLite's words.
  Connection db(file,
                options(common::sqlite::Create::yes, common::sqlite::FollowLinks::yes, common::sqlite::raiseError));
  try {
    db.execute("DROP TABLE absent");
    FAIL();
  } catch (const common::sqlite::Error& e) {
    EXPECT_STREQ(e.what(), "SQLite could not execute DROP TABLE absent: no such table: absent");
  }
}

TEST_F(SQLite, MovingHandsTheConnectionOver) {
  Connection db(file, creating());
  db.execute("CREATE TABLE t (v INTEGER)");
  // Moving leaves the source empty, so it converts to false, and leaves the target owning the open
  // database.
  Connection moved(std::move(db));
  EXPECT_FALSE(db);
  ASSERT_TRUE(moved);
  // A default Connection is empty until one is moved into it.
  Connection assigned;
  assigned = std::move(moved);
  EXPECT_FALSE(moved);
  Statement first = assigned.prepare("INSERT INTO t VALUES (7)");
  // A moved Statement keeps its prepared SQL and runs from the new object.
  Statement second(std::move(first));
  second.step();
  Statement read = assigned.prepare("SELECT v FROM t");
  ASSERT_TRUE(read.step());
  EXPECT_EQ(read.integer(0), 7);
}

}  // namespace
