// The sandbox's one SQLite connection, shared by the server's threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "common/sqlite.h"

namespace sandbox {

class DatabaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Statement = common::sqlite::Statement;

class Database {
 public:
  explicit Database(const std::filesystem::path& file);

  // Runs `work` inside BEGIN IMMEDIATE ... COMMIT under the connection's lock; rolls back on a throw.
  template <typename Work>
  auto transaction(Work&& work) {
    std::lock_guard lock(mutex_);
    return connection_.transaction(std::forward<Work>(work));
  }

  // Use these inside transaction().
  Statement prepare(std::string_view sql) { return connection_.prepare(sql); }
  std::int64_t changes() const { return connection_.changes(); }
  void exec(const char* sql) { connection_.execute(sql); }

 private:
  common::sqlite::Connection connection_;
  std::mutex mutex_;
};

}  // namespace sandbox
