/*
 * Tests the terminal console against an open_memstream buffer: progress lines are cut to the
 * terminal's columns while alerts print whole, a cut coloured word still gets its reset, and an
 * alert identical to the one printed just before it is dropped. Each console lives in its own
 * block so it is destroyed before fclose, which makes the buffer and size hold everything it
 * printed.
 */
#include "host/cli/console.h"

#include <gtest/gtest.h>

namespace {

// What the console printed, with its escape sequences removed, line by line.
std::vector<std::string> visibleLines(const std::string& printed) {
  // Starts with one empty line so text before the first newline has somewhere to go.
  std::vector<std::string> lines(1);
  for (std::size_t i = 0; i < printed.size(); ++i) {
    // An escape sequence is skipped up to its first letter, which the for loop's ++i then steps
    // over: "\x1b[31m" leaves nothing.
    if (printed[i] == '\x1b') {
      while (i < printed.size() && !std::isalpha(static_cast<unsigned char>(printed[i]))) ++i;
    } else if (printed[i] == '\n') {
      lines.emplace_back();
    } else if (printed[i] != '\r') {
      lines.back() += printed[i];
    }
  }
  return lines;
}

TEST(ConsoleTest, ProgressLinesFitTheTerminalSoThatRedrawsStayInPlace) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* stream = open_memstream(&buffer, &size);
  host::Terminal terminal;
  terminal.errorIsTerminal = true;
  terminal.color = true;
  terminal.columns = 20;
  {
    host::Console console(terminal, stream);
    console.showProgress({"  publishing  a-very-long-file-name-indeed.jpg", console.red("failed") + "  photo.jpg"});
    console.presentAlert("Plinthmark", "Publish failed\n\nHTTP 500", COAlertStyle::critical);
    console.endProgress();
  }
  std::fclose(stream);
  const std::string printed(buffer, size);
  std::free(buffer);
  for (const auto& line : visibleLines(printed)) {
    if (line.rfind("HTTP", 0) == 0 || line.rfind("Plinthmark:", 0) == 0) continue;  // the alert is not cut
    // Less than 20 means at most 19 visible characters on a 20-column terminal.
    EXPECT_LT(line.size(), 20u) << line;
  }
  EXPECT_NE(printed.find("Plinthmark:\x1b[0m Publish failed\n\nHTTP 500\n"), std::string::npos);
  // The colour of a cut line is still switched off.
  EXPECT_NE(printed.find("\x1b[31mfailed\x1b[0m"), std::string::npos);
}

TEST(ConsoleTest, AnAlertLikeTheOneJustShownIsNotShownAgain) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* stream = open_memstream(&buffer, &size);
  {
    host::Console console(host::Terminal{}, stream);
    // One photo failing on each of its retries, then another failure, then the first one again.
    for (const char* message : {"Publish failed (retryable)\n\nHTTP 503", "Publish failed (retryable)\n\nHTTP 503",
                                "Publish failed (retryable)\n\nHTTP 503", "Publish failed\n\nHTTP 400",
                                "Publish failed (retryable)\n\nHTTP 503"}) {
      // Of the five, the second and third repeat the one before and are dropped; the last 503
      // follows the 400, so it prints again.
      console.presentAlert("Plinthmark", message, COAlertStyle::critical);
    }
    // Same message as the one before but a different title, so it prints.
    console.presentAlert("Another title", "Publish failed\n\nHTTP 400", COAlertStyle::critical);
  }
  std::fclose(stream);
  const std::string printed(buffer, size);
  std::free(buffer);
  EXPECT_EQ(printed,
            "Plinthmark: Publish failed (retryable)\n\nHTTP 503\n"
            "Plinthmark: Publish failed\n\nHTTP 400\n"
            "Plinthmark: Publish failed (retryable)\n\nHTTP 503\n"
            "Another title: Publish failed\n\nHTTP 400\n");
}

}  // namespace
