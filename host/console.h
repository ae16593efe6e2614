// The terminal: alerts on stderr, and a block of progress lines redrawn in place when stderr is one.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/sdk.h"

namespace host {

struct Terminal {
  bool inputIsTerminal = false;  // stdin: someone can press Enter
  bool errorIsTerminal = false;  // stderr: progress can be redrawn in place
  bool color = false;            // a terminal, and NO_COLOR not set
  int rows = 24;
  int columns = 80;

  static Terminal detect();
};

class Console {
 public:
  Console(Terminal terminal, std::FILE* error, int input);

  const Terminal& terminal() const { return terminal_; }

  // "Title: message" on stderr; when a person is at the terminal, waits for Enter, as a modal alert
  // waits for its button. Any progress block is taken down first and drawn again afterwards.
  void alert(const std::string& title, const std::string& message, COAlertStyle style);
  // Replaces the progress block (terminal only; ignored otherwise).
  void showProgress(std::vector<std::string> lines);
  // Takes the progress block off the screen for good.
  void endProgress();
  // One line on stderr that does not disturb the progress block.
  void note(const std::string& line);
  // The message of the last alert shown, so that the same words are not printed twice.
  std::string lastAlert();

  std::string red(const std::string& text) const { return paint("31", text); }
  std::string yellow(const std::string& text) const { return paint("33", text); }
  std::string green(const std::string& text) const { return paint("32", text); }
  std::string bold(const std::string& text) const { return paint("1", text); }

 private:
  std::string paint(const char* code, const std::string& text) const;
  void eraseLocked();
  void drawLocked();

  Terminal terminal_;
  std::FILE* error_;
  int input_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::size_t drawn_ = 0;  // lines of the block now on the screen
  std::string lastAlert_;
};

}  // namespace host
