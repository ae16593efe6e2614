/*
 * Tests host::ActionStore, which keeps each action's settings as JSON in a single file. Each test
 * builds a store on a path inside a ScratchDir, drives it through setSettings and settingsFor, and
 * checks the file on disk with stat and directory listings. Together the tests cover file and
 * folder modes, skipping unchanged writes, corrupt files, the XDG path and symbolic links.
 */
#include "host/core/action_store.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "host/core/host_error.h"
#include "host/run_program.h"

namespace {

namespace fs = std::filesystem;
using testing_host::ScratchDir;

constexpr const char* kPublish = "com.plinthmark.captureone.publish";

// Keeps only the permission bits; if stat fails, the zeroed struct yields 0.
mode_t modeOf(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

TEST(ActionStoreTest, KeepsEachActionsSettingsInAPrivateFile) {
  ScratchDir dir;
  const fs::path file = dir.path() / "plinthmark" / "actions.json";
  host::ActionStore store(file);
  EXPECT_FALSE(store.settingsFor(kPublish));

  store.setSettings(kPublish, {{"portfolio-id", "p1"}});
  store.setSettings("other.action", {{"n", 3}});
  store.setSettings(kPublish, {{"portfolio-id", "p2"}});

  // A second store on the same file sees p2, so the last write wins and reaches disk.
  const auto settings = host::ActionStore(file).settingsFor(kPublish);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->at("portfolio-id"), "p2");
  EXPECT_EQ(store.settingsFor("other.action")->at("n"), 3);
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(file.parent_path()), 0700u);
  // Only the file itself: no temporary files left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST(ActionStoreTest, SettingsAlreadyKeptAreNotWrittenAgain) {
  ScratchDir dir;
  const fs::path file = dir.path() / "actions.json";
  host::ActionStore store(file);
  // The inode number shows whether a new file has been renamed into place.
  const auto fileNumber = [&] {
    struct stat info {};
    ::stat(file.c_str(), &info);
    return info.st_ino;
  };
  store.setSettings(kPublish, {{"portfolio-id", "p1"}, {"n", 3}});
  const auto written = fileNumber();
  // Each write renames a new file over the old one: the same file is one never written again.
  store.setSettings(kPublish, {{"n", 3}, {"portfolio-id", "p1"}});
  // The same keys in another order count as equal, so nothing is rewritten.
  EXPECT_EQ(fileNumber(), written);
  store.setSettings(kPublish, {{"portfolio-id", "p1"}, {"n", 4}});
  EXPECT_NE(fileNumber(), written);
  EXPECT_EQ(store.settingsFor(kPublish)->at("n"), 4);
  // An action with nothing kept yet is written, though it is given no settings.
  const auto before = fileNumber();
  store.setSettings("other.action", {});
  EXPECT_NE(fileNumber(), before);
  // Empty settings still count as present once written.
  EXPECT_TRUE(store.settingsFor("other.action"));
}

TEST(ActionStoreTest, ACorruptFileIsReportedNotOverwritten) {
  ScratchDir dir;
  const fs::path file = dir.path() / "actions.json";
  testing_host::writeFile(file, "{ not json");
  host::ActionStore store(file);
  EXPECT_THROW(store.settingsFor(kPublish), host::HostError);
  EXPECT_THROW(store.setSettings(kPublish, {{"portfolio-id", "p1"}}), host::HostError);
  // The failed write leaves the corrupt bytes exactly as they were.
  EXPECT_EQ(testing_host::readFile(file), "{ not json");
}

TEST(ActionStoreTest, LivesInTheHostsOwnPreferencesFolder) {
  ScratchDir dir;
  // The value is copied to a string before setenv can replace it, and it is restored afterwards so
  // later tests see the original environment.
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  const std::string previous = saved ? saved : "";
  ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  EXPECT_EQ(host::ActionStore::standard().file(), dir.path() / "plinthmark" / "actions.json");
  if (saved) {
    ::setenv("XDG_CONFIG_HOME", previous.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

}  // namespace

namespace {

TEST(ActionStoreTest, ALinkAtThePathIsNeitherFollowedNorCopiedFrom) {
  ScratchDir dir;
  const fs::path elsewhere = dir.path() / "elsewhere.json";
  // The target holds a publish entry, so a read through the link would return pf_planted.
  const std::string planted = R"({"com.plinthmark.captureone.publish":{"portfolio-id":"pf_planted"},"x":{"k":1}})";
  testing_host::writeFile(elsewhere, planted);
  const fs::path file = dir.path() / "plinthmark" / "actions.json";
  fs::create_directories(file.parent_path());
  fs::create_symlink(elsewhere, file);
  host::ActionStore store(file);
  try {
    store.settingsFor(kPublish);
    ADD_FAILURE() << "read through a link";
  } catch (const host::HostError& e) {
    // The error message must name the symbolic link as the cause.
    EXPECT_NE(std::string(e.what()).find("symbolic link"), std::string::npos) << e.what();
  }
  EXPECT_THROW(store.setSettings(kPublish, {{"portfolio-id", "p1"}}), host::HostError);
  // Neither call wrote through the link or replaced it.
  EXPECT_EQ(testing_host::readFile(elsewhere), planted);
  EXPECT_TRUE(fs::is_symlink(file));
}

TEST(ActionStoreTest, TemporaryFilesOfAKilledWriterAreSweptByTheNextWrite) {
  ScratchDir dir;
  const fs::path file = dir.path() / "actions.json";
  // A half-written leftover named with a dot, the file name and a random suffix.
  testing_host::writeFile(dir.path() / ".actions.json.Ab12Cd", "{\"half\":");
  host::ActionStore store(file);
  store.setSettings(kPublish, {{"portfolio-id", "p1"}});
  // After the write, only actions.json remains in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  EXPECT_EQ(store.settingsFor(kPublish)->at("portfolio-id"), "p1");
}

}  // namespace
