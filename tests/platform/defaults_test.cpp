#include "platform/defaults.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

class DefaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/plinthmark-defaults-XXXXXX";
    root_ = mkdtemp(pattern);
    file_ = root_ / "app" / "preferences.json";
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  fs::path file_;
};

TEST_F(DefaultsTest, AbsentKeysReadAsNothingAndZero) {
  platform::Defaults defaults(file_);
  EXPECT_EQ(defaults.objectForKey("missing"), std::nullopt);
  EXPECT_EQ(defaults.stringForKey("missing"), std::nullopt);
  EXPECT_EQ(defaults.doubleForKey("missing"), 0.0);
  EXPECT_FALSE(fs::exists(file_)) << "reading must not create the file";
}

TEST_F(DefaultsTest, TypedReadsGiveNothingForOtherTypes) {
  platform::Defaults defaults(file_);
  defaults.setObject("number", 4.5);
  defaults.setObject("text", "hello");
  defaults.setObject("dict", nlohmann::json{{"a", "b"}});
  EXPECT_EQ(defaults.stringForKey("number"), std::nullopt);
  EXPECT_EQ(defaults.stringForKey("text"), "hello");
  EXPECT_EQ(defaults.doubleForKey("text"), 0.0);
  EXPECT_EQ(defaults.doubleForKey("number"), 4.5);
  EXPECT_EQ(defaults.dictionaryForKey("text"), std::nullopt);
  ASSERT_TRUE(defaults.dictionaryForKey("dict"));
  EXPECT_EQ(defaults.dictionaryForKey("dict")->at("a"), "b");
}

TEST_F(DefaultsTest, SettingNothingRemovesAndDoubleKeepsTheKey) {
  platform::Defaults defaults(file_);
  defaults.setObject("text", "hello");
  defaults.setObject("text", std::nullopt);
  defaults.setDouble("expires", 0.0);
  auto stored = nlohmann::json::parse(readFile(file_));
  EXPECT_FALSE(stored.contains("text"));
  ASSERT_TRUE(stored.contains("expires"));
  EXPECT_EQ(stored["expires"], 0.0);
}

TEST_F(DefaultsTest, FileIsPrivateInAPrivateFolder) {
  platform::Defaults defaults(file_);
  defaults.setObject("k", "v");
  struct stat info {};
  ASSERT_EQ(stat(file_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(file_.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(DefaultsTest, SeesWritesOfAnotherObjectAndAnotherProcess) {
  platform::Defaults reader(file_);
  reader.setObject("k", "first");
  EXPECT_EQ(reader.stringForKey("k"), "first");  // now cached

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    platform::Defaults writer(file_);
    writer.setObject("k", "second");
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(reader.stringForKey("k"), "second");
}

TEST_F(DefaultsTest, CorruptFileIsSetAsideNeverOverwritten) {
  fs::create_directories(file_.parent_path());
  std::ofstream(file_) << "{\"baseUrl\": \"https://x\",";  // cut short
  platform::Defaults defaults(file_);
  EXPECT_EQ(defaults.stringForKey("baseUrl"), std::nullopt);
  defaults.setObject("k", "v");

  int setAside = 0;
  for (const auto& entry : fs::directory_iterator(file_.parent_path())) {
    auto name = entry.path().filename().string();
    if (name.starts_with("preferences.json.corrupt-")) {
      ++setAside;
      EXPECT_EQ(readFile(entry.path()), "{\"baseUrl\": \"https://x\",");
    }
  }
  EXPECT_EQ(setAside, 1);
  EXPECT_EQ(nlohmann::json::parse(readFile(file_)), (nlohmann::json{{"k", "v"}}));
}

TEST_F(DefaultsTest, NonObjectDocumentIsSetAsideToo) {
  fs::create_directories(file_.parent_path());
  std::ofstream(file_) << "[1, 2]";
  platform::Defaults defaults(file_);
  defaults.setObject("k", "v");
  EXPECT_EQ(defaults.stringForKey("k"), "v");
  int setAside = 0;
  for (const auto& entry : fs::directory_iterator(file_.parent_path())) {
    setAside += entry.path().filename().string().starts_with("preferences.json.corrupt-");
  }
  EXPECT_EQ(setAside, 1);
}

TEST_F(DefaultsTest, ConcurrentUpdatesFromThreadsAndProcessesLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kProcesses = 4;
  constexpr int kEach = 5;
  auto work = [&](const std::string& who) {
    platform::Defaults defaults(file_);
    for (int i = 0; i < kEach; ++i) {
      defaults.update([&](nlohmann::json::object_t& domain) { domain[who + "-" + std::to_string(i)] = i; });
    }
  };
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      work("process" + std::to_string(p));
      _exit(0);
    }
    children.push_back(child);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, "thread" + std::to_string(t));
  for (auto& thread : threads) thread.join();
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto stored = nlohmann::json::parse(readFile(file_));
  EXPECT_EQ(stored.size(), static_cast<std::size_t>((kThreads + kProcesses) * kEach));
}

TEST_F(DefaultsTest, KilledWriterNeverLeavesABrokenFile) {
  platform::Defaults defaults(file_);
  defaults.setObject("seed", "x");
  for (int round = 0; round < 20; ++round) {
    int progress[2];
    ASSERT_EQ(pipe(progress), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(progress[0]);
      platform::Defaults writer(file_);
      for (int i = 0;; ++i) {
        writer.setObject("blob", std::string(20000 + i, static_cast<char>('a' + i % 26)));
        char tick = 1;
        if (::write(progress[1], &tick, 1) != 1) _exit(1);
      }
    }
    close(progress[1]);
    // Let it finish a few writes, then kill it wherever it is.
    char ticks[3];
    std::size_t got = 0;
    while (got < sizeof ticks) {
      auto n = read(progress[0], ticks + got, sizeof ticks - got);
      ASSERT_GT(n, 0);
      got += static_cast<std::size_t>(n);
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(progress[0]);

    auto stored = nlohmann::json::parse(readFile(file_), nullptr, false);
    ASSERT_FALSE(stored.is_discarded()) << "round " << round;
    EXPECT_EQ(stored["seed"], "x");
    EXPECT_TRUE(stored["blob"].is_string());
  }
  // The next writer clears the temp files a killed one left behind.
  defaults.setObject("after", "y");
  for (const auto& entry : fs::directory_iterator(file_.parent_path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("preferences.json.tmp-")) << entry.path();
  }
}

TEST(DefaultsDomain, FolderFollowsXDGConfigHome) {
  auto* saved = getenv("XDG_CONFIG_HOME");
  std::string previous = saved ? saved : "";
  setenv("XDG_CONFIG_HOME", "/tmp/somewhere", 1);
  EXPECT_EQ(platform::Defaults::folderForDomain("plinthmark"), fs::path("/tmp/somewhere/plinthmark"));
  EXPECT_EQ(platform::Defaults::folderForDomain("../escape"), fs::path("/tmp/somewhere/plinthmark"));
  if (saved) {
    setenv("XDG_CONFIG_HOME", previous.c_str(), 1);
  } else {
    unsetenv("XDG_CONFIG_HOME");
  }
}

}  // namespace
