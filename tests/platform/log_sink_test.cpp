#include "platform/log_sink.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "support/read_file.h"
#include "support/stderr_capture.h"

namespace {

// Runs `write` with stderr sent to a file and gives what it wrote.
template <typename Write>
std::string captureStderr(Write&& write) {
  testing_stderr::StderrCapture capture;
  write();
  return capture.text();
}

TEST(LogSink, PrefixesEachLineWithTimeProcessPidAndThread) {
  auto written = captureStderr([] { platform::log_sink::writeLine("Plinthmark[info] event=x"); });
  std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [^\[ ]+\[(\d+):(\d+)\] Plinthmark\[info\] event=x\n)");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(written, match, line)) << written;
  EXPECT_EQ(std::stoi(match[1]), getpid());
}

TEST(LogSink, AStrayLineBreakNeverStartsASecondLine) {
  auto written = captureStderr([] { platform::log_sink::writeLine("one\ntwo\rthree"); });
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1) << written;
  EXPECT_NE(written.find("one two three\n"), std::string::npos) << written;
}

using testing_files::readFile;

mode_t modeOf(const std::filesystem::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// Quiet on the terminal, kept in a private file that stays small; restored to stderr afterwards.
TEST(LogSink, AFileOfItsOwnQuietOnTheTerminalAndRotated) {
  char pattern[] = "/tmp/plinthmark-logsink-XXXXXX";
  const std::filesystem::path root = ::mkdtemp(pattern);
  const auto file = root / "state" / "plinthmark" / "plinthmark.log";
  platform::log_sink::setDestinations({file.string(), -1, 200});
  const auto written = captureStderr([] {
    for (int i = 0; i < 5; ++i) platform::log_sink::writeLine("Plinthmark[info] event=n" + std::to_string(i));
  });
  EXPECT_EQ(written, "");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(file.parent_path()), 0700u);
  // Each record is about 70 bytes: rotated past 200, the older ones in ".1", nothing lost in between.
  const std::string rotated = readFile(file.string() + ".1");
  const std::string current = readFile(file);
  EXPECT_NE(rotated.find("event=n2\n"), std::string::npos) << rotated;
  EXPECT_EQ(rotated.find("event=n3"), std::string::npos) << rotated;
  EXPECT_NE(current.find("event=n3\n"), std::string::npos) << current;
  EXPECT_NE(current.find("event=n4\n"), std::string::npos) << current;

  // A link planted at the path is not written through.
  const auto elsewhere = root / "elsewhere";
  std::ofstream(elsewhere) << "";
  std::filesystem::remove(file);
  std::filesystem::create_symlink(elsewhere, file);
  platform::log_sink::setDestinations({file.string(), -1, 200});
  platform::log_sink::writeLine("Plinthmark[info] event=planted");
  EXPECT_EQ(readFile(elsewhere), "");

  platform::log_sink::setDestinations({});
  std::filesystem::remove_all(root);
}

}  // namespace
