#include "platform/log_sink.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

namespace {

// Runs `write` with stderr sent to a file and gives what it wrote.
template <typename Write>
std::string captureStderr(Write&& write) {
  char path[] = "/tmp/plinthmark-sink-XXXXXX";
  int capture = mkstemp(path);
  EXPECT_GE(capture, 0);
  fflush(stderr);
  int saved = dup(STDERR_FILENO);
  dup2(capture, STDERR_FILENO);
  write();
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(capture);
  std::ifstream in(path);
  std::stringstream bytes;
  bytes << in.rdbuf();
  unlink(path);
  return bytes.str();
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

}  // namespace
