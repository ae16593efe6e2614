// The one console: everything the host shows on stderr (alerts, notes, --verbose records and the
// progress block) goes through it, so that it always knows what is on the screen. The progress block
// is taken down before anything else is printed and drawn again below it: nothing is overwritten or
// left stale. Text from outside is made visible (host/core/visible.h) before it is shown.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/file_descriptor.h"
#include "host/core/alerts.h"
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
  // One line of the host's own on stderr, above the progress block.
  void note(const std::string& line);
  // One line of the program's output on `out` (stdout), flushed, above the progress block.
  void printLine(std::FILE* out, const std::string& line);

  // Diagnostic records, one line each, shown as they come (--verbose): gives the descriptor that the
  // log is to echo them to. Call once; stopEchoingRecords before the program ends.
  int echoRecords();
  // Returns once every record written before the call is on the screen: output that follows a
  // record never comes before it.
  void settleRecords();
  void stopEchoingRecords();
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
  void printAboveLocked(const std::string& text);
  void readRecords(common::FileDescriptor records);
  void sendControl(const std::string& word);

  Terminal terminal_;
  std::FILE* error_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::size_t drawn_ = 0;  // lines of the block now on the screen
  bool alerted_ = false;
  std::string lastAlertTitle_;
  std::string lastAlert_;

  // The echo of records: a pipe read on a thread of its own; control lines start with "\x01".
  int echoWrite_ = -1;
  std::thread echoThread_;
  std::mutex echoMutex_;
  std::condition_variable echoChanged_;
  std::uint64_t drainsSent_ = 0;
  std::uint64_t drainsSeen_ = 0;
};

}  // namespace host
