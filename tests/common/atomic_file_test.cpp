#include "common/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/read_file.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t modeOf(const fs::path& file) {
  struct stat info {};
  EXPECT_EQ(::lstat(file.c_str(), &info), 0);
  return info.st_mode & 07777;
}

class AtomicFile : public ::testing::Test {
 protected:
  testing_support::TempFolder folder;
  fs::path target = folder / "settings.json";
};

TEST_F(AtomicFile, WritesANewFileWithTheModeAskedAndNothingBeside) {
  // The umask must not widen or narrow what was asked.
  const mode_t saved = ::umask(0);
  common::AtomicWriteOptions options;
  options.mode = 0640;
  EXPECT_FALSE(common::writeAtomically(target, "first\n", options));
  ::umask(saved);
  EXPECT_EQ(testing_files::readFile(target), "first\n");
  EXPECT_EQ(modeOf(target), 0640u);
  EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{"settings.json"});
}

TEST_F(AtomicFile, ReplacesTheOldFileWholeAsANewFile) {
  ASSERT_FALSE(common::writeAtomically(target, std::string(100000, 'a')));
  // A reader that opened the old file keeps reading the old bytes: the new ones are a new file.
  FILE* reader = std::fopen(target.c_str(), "rb");
  ASSERT_NE(reader, nullptr);
  ASSERT_FALSE(common::writeAtomically(target, "short"));
  std::string old(100000, '\0');
  EXPECT_EQ(std::fread(old.data(), 1, old.size(), reader), old.size());
  std::fclose(reader);
  EXPECT_EQ(old, std::string(100000, 'a'));
  EXPECT_EQ(testing_files::readFile(target), "short");
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{"settings.json"});
}

TEST_F(AtomicFile, ALinkInTheTargetsPlaceIsReplacedNotFollowed) {
  const fs::path elsewhere = folder / "elsewhere";
  std::FILE* out = std::fopen(elsewhere.c_str(), "w");
  std::fputs("untouched", out);
  std::fclose(out);
  fs::create_symlink(elsewhere, target);
  ASSERT_FALSE(common::writeAtomically(target, "mine"));
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(testing_files::readFile(target), "mine");
  EXPECT_EQ(testing_files::readFile(elsewhere), "untouched");
}

TEST_F(AtomicFile, TheTemporaryFileTakesTheNameAskedFor) {
  // Callers that clean up after a killed writer look for their own prefix.
  const fs::path other = folder / "journal.jsonl";
  common::AtomicWriteOptions options;
  options.tempPrefix = target.string() + ".tmp-";
  ASSERT_FALSE(common::writeAtomically(other, "x", options));
  EXPECT_EQ(testing_files::readFile(other), "x");
  EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{"journal.jsonl"});
}

// A file too large to hold in memory is written piece by piece; until the commit the old one stands,
// and a writer given up (its producer threw) leaves nothing beside it.
TEST_F(AtomicFile, AFileWrittenInPiecesReplacesTheOldOnlyWhenCommitted) {
  ASSERT_FALSE(common::writeAtomically(target, "old"));
  {
    common::AtomicWriter writer(target);
    EXPECT_TRUE(writer.write("one,"));
    EXPECT_TRUE(writer.write(std::string(100000, 'b')));
    EXPECT_EQ(testing_files::readFile(target), "old");
    EXPECT_EQ(namesIn(folder.path()).size(), 2u) << "the new file is beside it";
  }
  EXPECT_EQ(testing_files::readFile(target), "old");
  EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{"settings.json"});

  common::AtomicWriter writer(target);
  writer.write("one,");
  writer.write("two");
  EXPECT_FALSE(writer.commit());
  EXPECT_EQ(testing_files::readFile(target), "one,two");
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{"settings.json"});
}

TEST_F(AtomicFile, AFailureIsReportedAndLeavesTheOldFileAndNoTemporaryFile) {
  ASSERT_FALSE(common::writeAtomically(target, "old"));
  // Renaming a file over a folder fails after the bytes were written.
  const fs::path taken = folder / "taken";
  fs::create_directory(taken);
  fs::create_directory(taken / "inside");
  const std::error_code renamed = common::writeAtomically(taken, "new");
  EXPECT_TRUE(renamed);
  EXPECT_TRUE(fs::is_directory(taken));
  // And a folder that is not there has no room for the temporary file.
  const std::error_code missing = common::writeAtomically(folder / "missing" / "file", "new");
  EXPECT_EQ(missing, std::errc::no_such_file_or_directory);
  EXPECT_EQ(testing_files::readFile(target), "old");
  EXPECT_EQ(namesIn(folder.path()), (std::vector<std::string>{"settings.json", "taken"}));
}

}  // namespace
