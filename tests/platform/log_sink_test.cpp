#include "platform/log_sink.h"

#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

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

}  // namespace
