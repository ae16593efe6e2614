#include "host/cli/console.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "host/core/visible.h"

namespace host {

Terminal Terminal::detect() {
  Terminal terminal;
  terminal.inputIsTerminal = isatty(STDIN_FILENO) == 1;
  terminal.errorIsTerminal = isatty(STDERR_FILENO) == 1;
  const char* noColor = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  const bool dumb = term != nullptr && std::string(term) == "dumb";
  terminal.color = terminal.errorIsTerminal && !dumb && (noColor == nullptr || *noColor == '\0');
  winsize size{};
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
    if (line[i] == '\x1b') {
      const auto end = line.find('m', i);
      if (end == std::string::npos) break;
      out.append(line, i, end - i + 1);
      i = end;
      continue;
    }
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
  for (const auto& line : lines_) std::fprintf(error_, "\x1b[2K%s\n", line.c_str());
  drawn_ = lines_.size();
  std::fflush(error_);
}

void Console::printAboveLocked(const std::string& text) {
  eraseLocked();
  std::fprintf(error_, "%s\n", text.c_str());
  drawLocked();
}

void Console::presentAlert(const std::string& title, const std::string& message, COAlertStyle style) {
  std::lock_guard lock(mutex_);
  // A service that fails every photo alike, or one photo again on each retry, says so once; the
  // summary still lists every photo.
  if (alerted_ && title == lastAlertTitle_ && message == lastAlert_) return;
  alerted_ = true;
  lastAlertTitle_ = title;
  lastAlert_ = message;
  const std::string heading = visibleLines(title) + ":";
  const std::string painted = style == COAlertStyle::critical  ? red(heading)
                              : style == COAlertStyle::warning ? yellow(heading)
                                                               : bold(heading);
  printAboveLocked(painted + " " + visibleLines(message));
}

void Console::showProgress(std::vector<std::string> lines) {
  if (!terminal_.errorIsTerminal) return;
  for (auto& line : lines) line = fitted(line, terminal_.columns);
  std::lock_guard lock(mutex_);
  // Only the lines that differ from the screen are written again: a change of one photo costs a
  // line, not the block. The cursor waits below the block, at the start of a line.
  std::size_t first = 0;
  while (first < drawn_ && first < lines.size() && lines[first] == lines_[first]) ++first;
  if (first == drawn_ && first == lines.size()) return;
  std::string out;
  if (drawn_ > first) out += "\x1b[" + std::to_string(drawn_ - first) + "A\r";
  for (std::size_t i = first; i < lines.size(); ++i) {
    const bool same = i < drawn_ && lines[i] == lines_[i];
    out += same ? "\n" : "\r\x1b[2K" + lines[i] + "\n";
  }
  if (lines.size() < drawn_) out += "\x1b[J";
  std::fwrite(out.data(), 1, out.size(), error_);
  std::fflush(error_);
  lines_ = std::move(lines);
  drawn_ = lines_.size();
}

void Console::endProgress() {
  std::lock_guard lock(mutex_);
  eraseLocked();
  lines_.clear();
  std::fflush(error_);
}

void Console::note(const std::string& line) {
  std::lock_guard lock(mutex_);
  printAboveLocked(line);
}

void Console::printLine(std::FILE* out, const std::string& line) {
  std::lock_guard lock(mutex_);
  eraseLocked();
  std::fflush(error_);
  std::fputs((line + "\n").c_str(), out);
  std::fflush(out);
  drawLocked();
}

int Console::echoRecords() {
  auto pipe = common::Pipe::open(O_CLOEXEC);
  if (!pipe) return -1;
  // The write end stays open for good: see stopEchoingRecords.
  echoWrite_ = pipe.write.release();
  echoThread_ = std::thread([this, records = std::move(pipe.read)]() mutable { readRecords(std::move(records)); });
  return echoWrite_;
}

void Console::readRecords(common::FileDescriptor records) {
  const int fd = records.get();
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t newline; (newline = pending.find('\n')) != std::string::npos; pending.erase(0, newline + 1)) {
      const std::string line = pending.substr(0, newline);
      if (line == std::string("\x01") + "stop") return;
      if (line == std::string("\x01") + "drain") {
        std::lock_guard lock(echoMutex_);
        ++drainsSeen_;
        echoChanged_.notify_all();
        continue;
      }
      std::lock_guard lock(mutex_);
      printAboveLocked(visible(line));
    }
  }
}

// Written whole in one write (far below the pipe's atomic size), so never inside a record.
void Console::sendControl(const std::string& word) {
  const std::string line = "\x01" + word + "\n";
  while (::write(echoWrite_, line.data(), line.size()) < 0 && errno == EINTR) {
  }
}

void Console::settleRecords() {
  if (echoWrite_ < 0) return;
  std::unique_lock lock(echoMutex_);
  const std::uint64_t mine = ++drainsSent_;
  sendControl("drain");
  echoChanged_.wait(lock, [&] { return drainsSeen_ >= mine; });
}

void Console::stopEchoingRecords() {
  if (echoWrite_ < 0) return;
  sendControl("stop");
  echoThread_.join();
  // The write end stays open: the log may still hold its number, which must not name another file.
}

std::string Console::lastAlert() {
  std::lock_guard lock(mutex_);
  return lastAlert_;
}

}  // namespace host
