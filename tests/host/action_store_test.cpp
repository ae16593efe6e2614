#include "host/action_store.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "host/host_error.h"
#include "host/run_program.h"

namespace {

namespace fs = std::filesystem;
using testing_host::ScratchDir;

constexpr const char* kPublish = "com.plinthmark.captureone.publish";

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

  const auto settings = host::ActionStore(file).settingsFor(kPublish);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->at("portfolio-id"), "p2");
  EXPECT_EQ(store.settingsFor("other.action")->at("n"), 3);
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(file.parent_path()), 0700u);
  // Only the file itself: no temporary files left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST(ActionStoreTest, ACorruptFileIsReportedNotOverwritten) {
  ScratchDir dir;
  const fs::path file = dir.path() / "actions.json";
  testing_host::writeFile(file, "{ not json");
  host::ActionStore store(file);
  EXPECT_THROW(store.settingsFor(kPublish), host::HostError);
  EXPECT_THROW(store.setSettings(kPublish, {{"portfolio-id", "p1"}}), host::HostError);
  EXPECT_EQ(testing_host::readFile(file), "{ not json");
}

TEST(ActionStoreTest, LivesInTheHostsOwnPreferencesFolder) {
  ScratchDir dir;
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
