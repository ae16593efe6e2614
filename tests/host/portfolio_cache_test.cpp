// The list completion offers: kept for its lifetime, and a list the service gives again costs no
// write of it.
#include "host/session/portfolio_cache.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "host/run_program.h"

namespace {

namespace fs = std::filesystem;
using host::DestinationPanel;

ino_t inodeOf(const fs::path& file) {
  struct stat info {};
  return ::stat(file.c_str(), &info) == 0 ? info.st_ino : 0;
}

TEST(PortfolioCache, TheSameListAgainOnlyMovesItsTimeAndAnotherListReplacesIt) {
  testing_host::ScratchDir scratch;
  const fs::path file = scratch.path() / "cache" / "portfolios";
  const std::vector<DestinationPanel::Option> listed{{"pf_1", "Landscapes"}, {"pf_2", "Client\tproofs"}};
  host::portfolio_cache::remember(listed, file);
  const auto now = fs::file_time_type::clock::now();
  ASSERT_EQ(host::portfolio_cache::recent(now, file).size(), 2u);
  EXPECT_EQ(host::portfolio_cache::recent(now, file)[1].title, "Client proofs");

  // Kept long ago: no longer offered, until the service gives the same list again.
  const auto old = now - host::portfolio_cache::kLifetime - std::chrono::minutes(1);
  fs::last_write_time(file, old);
  EXPECT_TRUE(host::portfolio_cache::recent(now, file).empty());
  const ino_t before = inodeOf(file);
  host::portfolio_cache::remember(listed, file);
  EXPECT_EQ(inodeOf(file), before) << "the same list is not written again";
  EXPECT_EQ(host::portfolio_cache::recent(fs::file_time_type::clock::now(), file).size(), 2u);

  host::portfolio_cache::remember({{"pf_3", "Weddings"}}, file);
  const auto replaced = host::portfolio_cache::recent(fs::file_time_type::clock::now(), file);
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_EQ(replaced[0].id, "pf_3");
}

}  // namespace
