#include "platform/defaults.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/file_descriptor.h"
#include "support/read_file.h"
#include "support/stderr_capture.h"

namespace {

namespace fs = std::filesystem;

using testing_files::readFile;

// Runs `work` in `processes` child processes and `threads` threads at once, each named by where it runs.
void runEverywhere(int processes, int threads, const std::function<void(const std::string& who)>& work) {
  std::vector<pid_t> children;
  for (int p = 0; p < processes; ++p) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      work("process" + std::to_string(p));
      _exit(0);
    }
    children.push_back(child);
  }
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) running.emplace_back(work, "thread" + std::to_string(t));
  for (auto& thread : running) thread.join();
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

// A child process that calls `write` with 0, 1, 2... until killed, telling the pipe it returns
// each number (modulo 256) as soon as its write has returned.
std::pair<pid_t, common::FileDescriptor> startWriter(const fs::path& file,
                                                     const std::function<void(platform::Defaults&, int)>& write) {
  auto progress = common::Pipe::open(O_CLOEXEC);
  if (!progress) std::abort();
  pid_t child = fork();
  if (child < 0) std::abort();
  if (child == 0) {
    progress.read.reset();
    platform::Defaults writer(file);
    for (int i = 0;; ++i) {
      write(writer, i);
      const auto tick = static_cast<unsigned char>(i % 256);
      if (::write(progress.write.get(), &tick, 1) != 1) _exit(1);
    }
  }
  return {child, std::move(progress.read)};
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

// The reads of one decision look at the file once; the next decision sees what another program
// wrote meanwhile, and this thread's own writes are seen at once.
TEST_F(DefaultsTest, ReadsWithinOneLookSeeOneVersionAndTheNextLookSeesChanges) {
  platform::Defaults defaults(file_);
  platform::Defaults otherProgram(file_);
  otherProgram.setObject("token", "first");
  {
    const platform::Defaults::OneLook look;
    EXPECT_EQ(defaults.stringForKey("token"), "first");
    otherProgram.setObject("token", "second");
    EXPECT_EQ(defaults.stringForKey("token"), "first") << "one decision, one version";
    {
      const platform::Defaults::FreshLooks fresh;
      EXPECT_EQ(defaults.stringForKey("token"), "second") << "after a wait or a lock, what is there now";
    }
    otherProgram.setObject("token", "third");
    defaults.setObject("mine", "written here");
    EXPECT_EQ(defaults.stringForKey("mine"), "written here");
    EXPECT_EQ(defaults.stringForKey("token"), "third") << "a write looks again";
    otherProgram.setObject("token", "fourth");
    std::optional<std::string> seenByAnotherThread;
    std::thread([&] { seenByAnotherThread = defaults.stringForKey("token"); }).join();
    EXPECT_EQ(seenByAnotherThread, "fourth") << "a look is its thread's own";
  }
  otherProgram.setObject("token", "fifth");
  EXPECT_EQ(defaults.stringForKey("token"), "fifth");
  const platform::Defaults::OneLook next;
  EXPECT_EQ(defaults.stringForKey("token"), "fifth");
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
  runEverywhere(kProcesses, kThreads, work);
  auto stored = nlohmann::json::parse(readFile(file_));
  EXPECT_EQ(stored.size(), static_cast<std::size_t>((kThreads + kProcesses) * kEach));
}

TEST_F(DefaultsTest, KilledWriterNeverLeavesABrokenFile) {
  platform::Defaults defaults(file_);
  defaults.setObject("seed", "x");
  for (int round = 0; round < 20; ++round) {
    auto [child, progress] = startWriter(file_, [](platform::Defaults& writer, int i) {
      writer.setObject("blob", std::string(20000 + i, static_cast<char>('a' + i % 26)));
    });
    // Let it finish a few writes, then kill it wherever it is.
    char ticks[3];
    std::size_t got = 0;
    while (got < sizeof ticks) {
      auto n = read(progress.get(), ticks + got, sizeof ticks - got);
      ASSERT_GT(n, 0);
      got += static_cast<std::size_t>(n);
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    progress.reset();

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

// The record that grows with every publication: kept in a journal beside the file.
class JournalTest : public DefaultsTest {
 protected:
  fs::path journal() const { return file_.parent_path() / "preferences.record.jsonl"; }
  static std::vector<std::string> lines(const fs::path& file) {
    std::vector<std::string> result;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
  }
  // What a new process reads.
  nlohmann::json fresh(const std::string& key = "record") const {
    platform::Defaults reader(file_);
    return reader.objectForKey(key).value_or(nlohmann::json());
  }
};

TEST_F(JournalTest, EntriesAreAppendedAsLinesAndReadAsOneDictionary) {
  platform::Defaults defaults(file_);
  defaults.setObject("baseUrl", "https://example.com");
  struct stat before {};
  ASSERT_EQ(stat(file_.c_str(), &before), 0);

  defaults.setStringEntry("record", "k1", "m1");
  defaults.setStringEntry("record", "k2", "m2");
  defaults.setStringEntry("record", "k1", "m3");  // published again: the later identifier stands
  defaults.setStringEntry("record", "k\u00e9\"\\", "m\n4");

  EXPECT_EQ(defaults.journalFile("record"), journal());
  EXPECT_EQ(fresh(), (nlohmann::json{{"k1", "m3"}, {"k2", "m2"}, {"k\u00e9\"\\", "m\n4"}}));
  EXPECT_EQ(defaults.dictionaryForKey("record")->size(), 3u);
  // One readable JSON object per line, and the preferences file never written again.
  auto written = lines(journal());
  ASSERT_EQ(written.size(), 4u);
  EXPECT_EQ(written[1], R"({"k2":"m2"})");
  for (const auto& line : written) EXPECT_TRUE(nlohmann::json::parse(line).is_object()) << line;
  struct stat after {};
  ASSERT_EQ(stat(file_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_FALSE(nlohmann::json::parse(readFile(file_)).contains("record"));
  ASSERT_EQ(stat(journal().c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 0777, 0600u);
}

TEST_F(JournalTest, ARecordInTheFileMovesToTheJournalAndAForeignOneIsDropped) {
  struct Case {
    const char* name;
    nlohmann::json stored;
    nlohmann::json expected;
  } cases[] = {
      {"dictionary of strings", {{"old1", "a"}, {"old2", "b"}}, {{"old1", "a"}, {"old2", "b"}, {"new", "n"}}},
      {"a number among strings", {{"old1", "a"}, {"num", 5}}, {{"new", "n"}}},
      {"not a dictionary", "text", {{"new", "n"}}},
  };
  for (const auto& c : cases) {
    fs::remove(journal());
    fs::create_directories(file_.parent_path());
    std::ofstream(file_) << nlohmann::json{{"baseUrl", "https://x"}, {"record", c.stored}}.dump(2);
    platform::Defaults defaults(file_);
    EXPECT_EQ(defaults.objectForKey("record"), c.stored) << c.name;
    defaults.setStringEntry("record", "new", "n");
    EXPECT_EQ(fresh(), c.expected) << c.name;
    auto domain = nlohmann::json::parse(readFile(file_));
    EXPECT_FALSE(domain.contains("record")) << c.name;
    EXPECT_EQ(domain["baseUrl"], "https://x") << c.name;
  }
}

TEST_F(JournalTest, SettingOrRemovingTheKeyReplacesTheJournal) {
  platform::Defaults defaults(file_);
  defaults.setStringEntry("record", "k1", "m1");
  defaults.setObject("record", nlohmann::json{{"old", "x"}, {"num", 5}});
  EXPECT_FALSE(fs::exists(journal()));
  EXPECT_EQ(fresh(), (nlohmann::json{{"old", "x"}, {"num", 5}}));
  defaults.setStringEntry("record", "k2", "m2");
  EXPECT_EQ(fresh(), (nlohmann::json{{"k2", "m2"}}));
  defaults.removeObject("record");
  EXPECT_EQ(fresh(), nlohmann::json());
  EXPECT_EQ(defaults.objectForKey("record"), std::nullopt);
}

// A file that keeps no journals (the secrets) is all there is: a file beside it with a journal's
// name is no value of its key, and an entry goes into the file itself.
TEST_F(JournalTest, AFileWithoutJournalsIsTheOnlyPlaceItsKeysLive) {
  fs::create_directories(file_.parent_path());
  {
    std::ofstream stray(journal());
    stray << R"({"planted":"value"})" << '\n';
  }
  platform::Defaults defaults(file_, platform::Journals::none);
  EXPECT_EQ(defaults.objectForKey("record"), std::nullopt);
  defaults.setStringEntry("record", "k1", "m1");
  EXPECT_EQ(nlohmann::json::parse(readFile(file_))["record"], (nlohmann::json{{"k1", "m1"}}));
  EXPECT_EQ(defaults.objectForKey("record"), (nlohmann::json{{"k1", "m1"}}));
  defaults.removeObject("record");
  EXPECT_EQ(defaults.objectForKey("record"), std::nullopt);
  EXPECT_EQ(lines(journal()), std::vector<std::string>{R"({"planted":"value"})"}) << "not its to touch";
}

// The journal stays open between entries; once another writer has removed or replaced it, an entry
// goes to the file that now has the name, never to the one that had it.
TEST_F(JournalTest, AnEntryAfterAnotherWriterReplacedTheJournalGoesToTheNewOne) {
  platform::Defaults defaults(file_);
  platform::Defaults other(file_);
  defaults.setStringEntry("record", "k1", "m1");
  defaults.setStringEntry("record", "k2", "m2");
  other.removeObject("record");
  other.setStringEntry("record", "k3", "m3");
  defaults.setStringEntry("record", "k4", "m4");
  EXPECT_EQ(fresh(), (nlohmann::json{{"k3", "m3"}, {"k4", "m4"}}));
  other.setObject("record", nlohmann::json{{"k5", "m5"}});
  defaults.setStringEntry("record", "k6", "m6");
  EXPECT_EQ(fresh(), (nlohmann::json{{"k5", "m5"}, {"k6", "m6"}}));
}

TEST_F(JournalTest, ATornLineIsSkippedByReadersAndCutByTheNextWriter) {
  platform::Defaults defaults(file_);
  defaults.setStringEntry("record", "k1", "m1");
  EXPECT_EQ(defaults.objectForKey("record"), (nlohmann::json{{"k1", "m1"}}));  // the reader caches this much
  {
    std::ofstream out(journal(), std::ios::app);
    out << "[\"written by hand\"]\n{\"k2\": 7}\n\n{\"k3\": \"m3\", \"k4\": \"m4\"}\n{\"k5\":\"m";  // killed mid-line
  }
  testing_stderr::StderrCapture capture;
  EXPECT_EQ(defaults.objectForKey("record"), (nlohmann::json{{"k1", "m1"}, {"k3", "m3"}, {"k4", "m4"}}));
  EXPECT_EQ(fresh(), (nlohmann::json{{"k1", "m1"}, {"k3", "m3"}, {"k4", "m4"}}));
  EXPECT_NE(capture.text().find("2 lines that are not entries of strings"), std::string::npos) << capture.text();

  defaults.setStringEntry("record", "k6", "m6");
  EXPECT_EQ(lines(journal()).back(), R"({"k6":"m6"})");
  EXPECT_EQ(defaults.objectForKey("record"), (nlohmann::json{{"k1", "m1"}, {"k3", "m3"}, {"k4", "m4"}, {"k6", "m6"}}));
}

TEST_F(JournalTest, EntriesPublishedAgainAndAgainAreFoldedAway) {
  platform::Defaults defaults(file_);
  platform::Defaults reader(file_);
  const std::string big(16 * 1024, 'x');
  for (int i = 0; i < 70; ++i) {  // past one MiB of lines for two entries
    defaults.setStringEntry("record", "same", big + std::to_string(i));
    defaults.setStringEntry("record", "other", "o");
    if (i % 16 == 0) {
      EXPECT_EQ(reader.dictionaryForKey("record")->at("same"), big + std::to_string(i));
    }
  }
  EXPECT_LT(fs::file_size(journal()), std::uintmax_t{1} << 20);
  EXPECT_LE(lines(journal()).size(), 20u);
  EXPECT_EQ(reader.dictionaryForKey("record")->at("same"), big + "69");
  EXPECT_EQ(fresh(), (nlohmann::json{{"same", big + "69"}, {"other", "o"}}));
}

// Where a dictionary read differs from the one expected, briefly (a value may be 100 KiB); empty
// when they are the same.
std::string difference(const std::optional<nlohmann::json::object_t>& read,
                       const std::map<std::string, std::string>& expected) {
  if (!read) return "no dictionary";
  for (const auto& [key, value] : expected) {
    const auto found = read->find(key);
    if (found == read->end()) return "no " + key;
    if (!found->second.is_string() || found->second.get<std::string>() != value) return "another value at " + key;
  }
  for (const auto& [key, value] : *read) {
    if (!expected.contains(key)) return "unexpected " + key;
  }
  return {};
}

// A journal left by earlier runs, a few bytes short of the size at which the next entry has it
// looked at for folding: entries published again and again (or mostly new ones), lines written
// by hand (blank, CRLF, two members, escapes, one longer than a fold reads at a time), a line that
// is not an entry of strings, and a torn last line. Folded, it holds each key once, with the value
// its last line gave it, and every reader reads what it read before.
TEST_F(JournalTest, AFoldKeepsTheLastValueOfEachKeyOnceAndReadersSeeNoChange) {
  constexpr std::size_t kFoldFrom = std::size_t{1} << 20;
  struct Case {
    const char* name;
    int keys;
    bool folds;
  } cases[] = {
      {"published again and again", 700, true},
      {"mostly new entries", 1000000, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(file_.parent_path());
    fs::create_directories(file_.parent_path());
    std::map<std::string, std::string> expected{
        {"a", "3"}, {"b", "2"}, {"k\u00e9\"\\", "m\n4"}, {"long", std::string(100 * 1024, 'L')}};
    std::string text = "\n{\"a\":\"1\", \"b\":\"2\"}\r\n{\"k\\u00e9\\\"\\\\\":\"m\\n4\"}\n{\"k\": 7}\n";
    text += "{\"long\":\"" + expected["long"] + "\"}\n";
    for (int i = 0;; ++i) {
      char key[32];
      std::snprintf(key, sizeof key, "c1-pf_9f3c2-%016x", static_cast<unsigned>(i % c.keys) * 2654435761u);
      const std::string value = "med_" + std::to_string(1000000 + i);
      const std::string line = "{\"" + std::string(key) + "\":\"" + value + "\"}\n";
      if (text.size() + line.size() > kFoldFrom - 100) break;
      text += line;
      expected[key] = value;
    }
    text += "{\"a\":\"3\"}\n";
    const std::size_t whole = text.size();
    std::ofstream(journal(), std::ios::binary) << text << "{\"torn\":\"m";
    fs::permissions(journal(), fs::perms::owner_read | fs::perms::owner_write);
    struct stat before {};
    ASSERT_EQ(stat(journal().c_str(), &before), 0);

    testing_stderr::StderrCapture capture;  // the line that is not an entry is reported
    platform::Defaults reader(file_);
    ASSERT_EQ(difference(reader.dictionaryForKey("record"), expected), "") << c.name;
    platform::Defaults writer(file_);
    ASSERT_EQ(difference(writer.dictionaryForKey("record"), expected), "") << c.name;
    const std::string last(200, 'z');
    writer.setStringEntry("record", "last", last);  // past the size
    expected["last"] = last;

    EXPECT_EQ(difference(platform::Defaults(file_).dictionaryForKey("record"), expected), "") << c.name;
    EXPECT_EQ(difference(reader.dictionaryForKey("record"), expected), "") << c.name << ", another reader";
    EXPECT_EQ(difference(writer.dictionaryForKey("record"), expected), "") << c.name << ", the writer";
    struct stat now {};
    ASSERT_EQ(stat(journal().c_str(), &now), 0);
    EXPECT_EQ(now.st_mode & 0777, 0600u) << c.name;
    for (const auto& entry : fs::directory_iterator(file_.parent_path())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("preferences.json.tmp-")) << entry.path();
    }
    if (!c.folds) {
      EXPECT_EQ(now.st_ino, before.st_ino) << c.name;
      EXPECT_EQ(static_cast<std::size_t>(now.st_size), whole + ("{\"last\":\"" + last + "\"}\n").size()) << c.name;
      continue;
    }
    EXPECT_NE(now.st_ino, before.st_ino) << c.name;
    std::set<std::string> seen;
    for (const auto& line : lines(journal())) {
      const auto entry = nlohmann::json::parse(line);
      ASSERT_EQ(entry.size(), 1u) << line.substr(0, 80);
      EXPECT_TRUE(seen.insert(entry.begin().key()).second) << "twice: " << entry.begin().key();
    }
    EXPECT_EQ(seen.size(), expected.size()) << c.name;
  }
}

TEST_F(JournalTest, ConcurrentEntriesFromThreadsAndProcessesLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kProcesses = 3;
  constexpr int kEach = 20;
  auto work = [&](const std::string& who) {
    platform::Defaults defaults(file_);
    for (int i = 0; i < kEach; ++i) defaults.setStringEntry("record", who + "-" + std::to_string(i), who);
  };
  runEverywhere(kProcesses, kThreads, work);
  EXPECT_EQ(fresh().size(), static_cast<std::size_t>((kThreads + kProcesses) * kEach));
  EXPECT_EQ(lines(journal()).size(), static_cast<std::size_t>((kThreads + kProcesses) * kEach));
}

// A record just short of the size at which it is folded, most of it entries published again, and
// then writers in three processes and four threads at once: the one whose entry crosses the size
// folds it while the others wait for the lock, and they go on appending to the new file. Nothing
// any of them wrote is lost, nothing is there twice, and the old entries keep their last values.
TEST_F(JournalTest, WritersInSeveralProcessesAcrossAFoldLoseNothing) {
  constexpr std::size_t kFoldFrom = std::size_t{1} << 20;
  std::map<std::string, std::string> expected;
  std::string text;
  for (int i = 0;; ++i) {
    const std::string key = "old-" + std::to_string(i % 100);
    const std::string value = "v" + std::to_string(i);
    const std::string line = "{\"" + key + "\":\"" + value + "\"}\n";
    if (text.size() + line.size() > kFoldFrom - 100) break;
    text += line;
    expected[key] = value;
  }
  fs::create_directories(file_.parent_path());
  std::ofstream(journal(), std::ios::binary) << text;
  fs::permissions(journal(), fs::perms::owner_read | fs::perms::owner_write);

  constexpr int kEach = 200;
  runEverywhere(3, 4, [&](const std::string& who) {
    platform::Defaults defaults(file_);
    for (int i = 0; i < kEach; ++i) defaults.setStringEntry("record", who + "-" + std::to_string(i), who);
  });
  for (const auto& who : {"process0", "process1", "process2", "thread0", "thread1", "thread2", "thread3"}) {
    for (int i = 0; i < kEach; ++i) expected[std::string(who) + "-" + std::to_string(i)] = who;
  }

  EXPECT_EQ(difference(platform::Defaults(file_).dictionaryForKey("record"), expected), "");
  EXPECT_LT(fs::file_size(journal()), text.size()) << "folded";
  std::set<std::string> seen;
  for (const auto& line : lines(journal())) {
    EXPECT_TRUE(seen.insert(nlohmann::json::parse(line).begin().key()).second) << "twice: " << line;
  }
  EXPECT_EQ(seen.size(), expected.size());
  for (const auto& entry : fs::directory_iterator(file_.parent_path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("preferences.json.tmp-")) << entry.path();
  }
}

// Writers killed with SIGKILL wherever they are: every entry a writer saw recorded is there, and
// the journal always reads.
TEST_F(JournalTest, KilledWritersLoseNoRecordedEntry) {
  platform::Defaults defaults(file_);
  defaults.setStringEntry("record", "seed", "s");
  std::set<std::string> acknowledged{"seed"};
  for (int round = 0; round < 12; ++round) {
    constexpr int kWriters = 3;
    std::vector<std::pair<pid_t, common::FileDescriptor>> writers;
    for (int w = 0; w < kWriters; ++w) {
      const auto name = "r" + std::to_string(round) + "w" + std::to_string(w) + "-";
      writers.push_back(startWriter(file_, [&](platform::Defaults& writer, int i) {
        writer.setStringEntry("record", name + std::to_string(i % 256), "m");
      }));
    }
    // Each writer gets a few entries in, a different number each round, then dies mid-whatever.
    for (int w = 0; w < kWriters; ++w) {
      for (int got = 0; got < 1 + (round + w) % 4; ++got) {
        unsigned char i = 0;
        ASSERT_EQ(read(writers[w].second.get(), &i, 1), 1);
        acknowledged.insert("r" + std::to_string(round) + "w" + std::to_string(w) + "-" + std::to_string(i));
      }
    }
    for (auto& [child, fd] : writers) kill(child, SIGKILL);
    for (int w = 0; w < kWriters; ++w) {
      waitpid(writers[w].first, nullptr, 0);
      unsigned char i = 0;  // acknowledged before the kill landed
      while (read(writers[w].second.get(), &i, 1) == 1) {
        acknowledged.insert("r" + std::to_string(round) + "w" + std::to_string(w) + "-" + std::to_string(i));
      }
      writers[w].second.reset();
    }
    auto record = fresh();
    ASSERT_TRUE(record.is_object()) << "round " << round;
    for (const auto& key : acknowledged) EXPECT_TRUE(record.contains(key)) << key << " in round " << round;
  }
}

// A preferences path that holds something other than a readable file: reads give the defaults
// and say why once; writes refuse with the file's name and what to do; a link is never followed.
TEST_F(DefaultsTest, UnusableFilesReadAsDefaultsAndRefuseWrites) {
  fs::create_directories(file_.parent_path());
  const fs::path elsewhere = root_ / "elsewhere.json";
  std::ofstream(elsewhere) << R"({"baseUrl": "https://attacker.example", "record": {"k": "m"}})";
  const std::string elsewhereText = readFile(elsewhere);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    const char* reason;
  } cases[] = {
      {"folder", [](const fs::path& at) { fs::create_directory(at); }, "not a regular file"},
      {"link", [&](const fs::path& at) { fs::create_symlink(elsewhere, at); }, "symbolic link"},
      {"pipe", [](const fs::path& at) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); }, "not a regular file"},
  };
  for (const auto& c : cases) {
    for (const fs::path& at : {file_, file_.parent_path() / "preferences.record.jsonl"}) {
      fs::remove_all(file_);
      fs::remove_all(at);
      c.plant(at);
      platform::Defaults defaults(file_);
      testing_stderr::StderrCapture capture;
      EXPECT_EQ(defaults.stringForKey("baseUrl"), std::nullopt) << c.name << " at " << at;
      EXPECT_EQ(defaults.objectForKey("record"), std::nullopt) << c.name << " at " << at;
      EXPECT_EQ(defaults.objectForKey("record"), std::nullopt) << c.name << " at " << at;
      auto said = capture.text();
      EXPECT_NE(said.find("Cannot read " + at.string() + " ("), std::string::npos) << said;
      EXPECT_NE(said.find(c.reason), std::string::npos) << said;
      EXPECT_EQ(said.find("Cannot read"), said.rfind("Cannot read")) << "said once: " << said;

      auto write = [&] {
        if (at == file_) return defaults.setObject("baseUrl", "https://mine.example");
        defaults.setStringEntry("record", "k2", "m2");
      };
      try {
        write();
        ADD_FAILURE() << c.name << " at " << at << ": written";
      } catch (const platform::DefaultsError& e) {
        EXPECT_NE(std::string(e.what()).find(at.string()), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
      }
      EXPECT_EQ(readFile(elsewhere), elsewhereText) << "the link's target is never written";
      if (std::string(c.name) == "link") {
        EXPECT_TRUE(fs::is_symlink(at));
      }
      fs::remove_all(at);
    }
  }
}

// A file the user cannot read (left by `sudo plinthmark`) reads as the defaults; a write says so.
TEST_F(DefaultsTest, AnotherUsersFileReadsAsDefaultsAndRefusesWrites) {
  fs::create_directories(file_.parent_path());
  std::ofstream(file_) << R"({"baseUrl": "https://root.example"})";
  ASSERT_EQ(chmod(file_.c_str(), 0600), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // As root the file is always readable: play the ordinary user who owns the folder.
    if (geteuid() == 0) {
      if (chown(root_.c_str(), 65534, 65534) != 0 || chown(file_.parent_path().c_str(), 65534, 65534) != 0 ||
          setgid(65534) != 0 || setuid(65534) != 0) {
        _exit(10);
      }
    } else if (chmod(file_.c_str(), 0) != 0) {
      _exit(10);
    }
    // _exit runs no destructor: the capture's file is removed by leaving this scope first.
    const int code = [&] {
      testing_stderr::StderrCapture capture;
      platform::Defaults defaults(file_);
      if (defaults.stringForKey("baseUrl") != std::nullopt) return 1;
      if (capture.text().find("permission denied") == std::string::npos) return 2;
      try {
        defaults.setObject("baseUrl", "https://mine.example");
        return 3;
      } catch (const platform::DefaultsError& e) {
        std::string message = e.what();
        if (message.find(file_.string()) == std::string::npos || message.find("chown") == std::string::npos) return 4;
      }
      return 0;
    }();
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(readFile(file_), R"({"baseUrl": "https://root.example"})") << "never replaced";
}

// A writer waits for the cross-process lock holding the domain's mutex; a reader of a key it does
// not write is answered meanwhile, as long as the file is the version last read.
TEST_F(JournalTest, AReaderIsNotHeldUpByAWriterWaitingForTheLock) {
  platform::Defaults defaults(file_);
  defaults.setObject("baseUrl", "https://example.com");
  // Another program holds the lock.
  const common::FileDescriptor held(::open((file_.string() + ".lock").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(held);
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  // Which system call a thread of this process is blocked in, as the kernel tells; -1 when running.
  const auto blockedIn = [](pid_t thread) {
    std::ifstream syscall("/proc/self/task/" + std::to_string(thread) + "/syscall");
    long number = -1;
    return syscall >> number ? number : -1L;
  };
  if (blockedIn(::gettid()) < 0) {
    EXPECT_EQ(::flock(held.get(), LOCK_UN), 0);
    GTEST_SKIP() << "the kernel does not tell which system call a thread is in";
  }
  std::atomic<pid_t> writerThread{0};
  std::thread writer([&] {
    writerThread = ::gettid();
    defaults.setStringEntry("record", "k1", "m1");
  });
  while (writerThread == 0 || blockedIn(writerThread) != SYS_flock) std::this_thread::yield();

  std::atomic<pid_t> readerThread{0};
  std::atomic<bool> answered{false};
  std::optional<std::string> read;
  std::thread reader([&] {
    readerThread = ::gettid();
    read = defaults.stringForKey("baseUrl");
    answered = true;
  });
  // Held up: found waiting on a lock at every look, far longer than a passing contention lasts.
  bool heldUp = false;
  for (int waitingLooks = 0; !answered && !heldUp;) {
    waitingLooks = readerThread != 0 && blockedIn(readerThread) == SYS_futex ? waitingLooks + 1 : 0;
    heldUp = waitingLooks >= 1000;
  }
  EXPECT_FALSE(heldUp) << "the reader waited for the writer";
  EXPECT_EQ(::flock(held.get(), LOCK_UN), 0);
  reader.join();
  writer.join();
  EXPECT_EQ(read, "https://example.com");
  EXPECT_EQ(fresh(), (nlohmann::json{{"k1", "m1"}}));
}

TEST_F(DefaultsTest, ALinkAtTheLockFileIsNeverFollowed) {
  fs::create_directories(file_.parent_path());
  const fs::path target = root_ / "planted-target";
  fs::create_symlink(target, fs::path(file_.string() + ".lock"));
  platform::Defaults defaults(file_);
  EXPECT_THROW(defaults.setObject("k", "v"), platform::DefaultsError);
  EXPECT_THROW(defaults.setStringEntry("record", "k", "v"), platform::DefaultsError);
  EXPECT_FALSE(fs::exists(target)) << "created through the link";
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
