// The terminal: alerts on stderr, and a block of progress lines redrawn in place when stderr is one.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "host/alerts.h"
#include "sdk/sdk.h"

namespace host {

struct Terminal {
  bool inputIsTerminal = false;  // stdin: someone can type (a token, without echo)
  bool errorIsTerminal = false;  // stderr: progress can be redrawn in place
  bool color = false;            // a terminal, and NO_COLOR not set
  int rows = 24;
  int columns = 80;

  static Terminal detect();
};

class Console final : public AlertPresenter {
 public:
  Console(Terminal terminal, std::FILE* error);

  const Terminal& terminal() const { return terminal_; }

  // "Title: message" on stderr, above any progress block, and the work goes on at once: a batch is
  // never held until someone presses a key (its summary repeats every failure anyway).
  void presentAlert(const std::string& title, const std::string& message, COAlertStyle style) override;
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
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::size_t drawn_ = 0;  // lines of the block now on the screen
  std::string lastAlert_;
};

}  // namespace host
