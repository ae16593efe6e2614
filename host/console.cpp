/*
 * Writes the host's stderr output: alerts, single-line notes and a block of progress lines kept at
 * the foot of a terminal. Every write first erases the block, prints its own line, then redraws
 * the block under it, all under one mutex so threads never interleave partial output. The number
 * of lines drawn is tracked so the next erase moves back exactly that far.
 */
#include "host/console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>

namespace host {

Terminal Terminal::detect() {
  Terminal terminal;
  terminal.inputIsTerminal = isatty(STDIN_FILENO) == 1;
  terminal.errorIsTerminal = isatty(STDERR_FILENO) == 1;
  const char* noColor = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  const bool dumb = term != nullptr && std::string(term) == "dumb";
  // Color needs a terminal on stderr, a TERM other than "dumb", and NO_COLOR unset or empty.
  terminal.color = terminal.errorIsTerminal && !dumb && (noColor == nullptr || *noColor == '\0');
  winsize size{};
  // The 24×80 defaults stay when stderr is not a terminal, the size cannot be read, or it reports
  // zero rows; a zero column count keeps 80 alone.
  if (terminal.errorIsTerminal && ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0) {
    terminal.rows = size.ws_row;
    if (size.ws_col > 0) terminal.columns = size.ws_col;
  }
  return terminal;
}

Console::Console(Terminal terminal, std::FILE* error) : terminal_(terminal), error_(error) {}

std::string Console::paint(const char* code, const std::string& text) const {
  if (!terminal_.color) return text;
  return std::string("\x1b[") + code + "m" + text + "\x1b[0m";
}

void Console::eraseLocked() {
  if (drawn_ == 0) return;
  // Moves up over the drawn lines, to the line start, and clears to the screen's end: with three
  // lines drawn it writes "\x1b[3A\r\x1b[J". The caller holds the mutex.
  std::fprintf(error_, "\x1b[%zuA\r\x1b[J", drawn_);
  drawn_ = 0;
}

namespace {

// Cut to what fits on one screen line (escape sequences take no room): a wrapped line would throw the
// redraw off by a line.
std::string fitted(const std::string& line, int columns) {
  std::string out;
  int shown = 0;
  bool cut = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    // A sequence with no closing 'm' ends the line there.
    if (line[i] == '\x1b') {
      const auto end = line.find('m', i);
      if (end == std::string::npos) break;
      // Copied even past the cut, so that a color reset at the end of the line still takes effect.
      out.append(line, i, end - i + 1);
      i = end;
      continue;
    }
    // Only UTF-8 lead bytes count as characters; continuation bytes follow their lead byte in or
    // out. With 80 columns at most 79 characters are kept.
    const bool starts = (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80;
    if (starts && shown >= columns - 1) {
      cut = true;
      continue;
    }
    if (starts) ++shown;
    if (!cut) out += line[i];
  }
  return out;
}

}  // namespace

void Console::drawLocked() {
  // Each line is cleared before it is written, so shorter text leaves nothing behind.
  for (const auto& line : lines_) std::fprintf(error_, "\x1b[2K%s\n", fitted(line, terminal_.columns).c_str());
  drawn_ = lines_.size();
  std::fflush(error_);
}

void Console::presentAlert(const std::string& title, const std::string& message, COAlertStyle style) {
  std::lock_guard lock(mutex_);
  eraseLocked();
  lastAlert_ = message;
  const std::string heading = title + ":";
  const std::string painted = style == COAlertStyle::critical  ? red(heading)
                              : style == COAlertStyle::warning ? yellow(heading)
                                                               : bold(heading);
  std::fprintf(error_, "%s %s\n", painted.c_str(), message.c_str());
  std::fflush(error_);
  // With no progress block nothing is redrawn, so on a non-terminal only the alert line appears.
  drawLocked();
}

void Console::showProgress(std::vector<std::string> lines) {
  // Returns before touching lines_, so off a terminal the block stays empty and notes and alerts
  // never draw one.
  if (!terminal_.errorIsTerminal) return;
  std::lock_guard lock(mutex_);
  eraseLocked();
  lines_ = std::move(lines);
  drawLocked();
}

void Console::endProgress() {
  std::lock_guard lock(mutex_);
  eraseLocked();
  // Emptied so that later notes and alerts redraw nothing.
  lines_.clear();
  std::fflush(error_);
}

void Console::note(const std::string& line) {
  std::lock_guard lock(mutex_);
  eraseLocked();
  std::fprintf(error_, "%s\n", line.c_str());
  drawLocked();
}

std::string Console::lastAlert() {
  std::lock_guard lock(mutex_);
  return lastAlert_;
}

}  // namespace host
