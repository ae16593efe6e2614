// A program run on a pseudo-terminal, as a person at a terminal runs it, and the screen it leaves:
// a small terminal that understands what the host writes (cursor up, erase, colours, line breaks).
#pragma once

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/file_descriptor.h"
#include "host/run_program.h"

namespace e2e {

class TerminalScreen {
 public:
  explicit TerminalScreen(int columns) : columns_(static_cast<std::size_t>(columns)) {}

  void feed(const std::string& bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(bytes[i]);
      if (c == 0x1b && i + 1 < bytes.size() && bytes[i + 1] == '[') {
        std::size_t end = i + 2;
        while (end < bytes.size() && !(bytes[end] >= 0x40 && bytes[end] <= 0x7e)) ++end;
        if (end == bytes.size()) return;
        csi(bytes.substr(i + 2, end - i - 2), bytes[end]);
        i = end;
      } else if (c == 0x1b && i + 1 < bytes.size() && bytes[i + 1] == ']') {
        // A title or another operating-system command: ends at BEL or ESC \; nothing is drawn.
        std::size_t end = bytes.find_first_of("\x07\x1b", i + 2);
        if (end == std::string::npos) return;
        i = bytes[end] == '\x1b' ? end + 1 : end;
      } else if (c == '\r') {
        column_ = 0;
      } else if (c == '\n') {
        ++row_;
      } else if (c == '\b') {
        if (column_ > 0) --column_;
      } else if (c < 0x20 || c == 0x7f) {
        // bell and the like draw nothing
      } else {
        // One cell per character: a UTF-8 sequence's continuation bytes join the cell before.
        if ((c & 0xC0) == 0x80 && column_ > 0) {
          cell(row_, column_ - 1) += static_cast<char>(c);
          continue;
        }
        if (column_ >= columns_) {
          ++row_;
          column_ = 0;
        }
        cell(row_, column_) = std::string(1, static_cast<char>(c));
        ++column_;
      }
    }
  }

  // The screen's lines, top to bottom, without trailing blanks; blank lines at the end dropped.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& row : rows_) {
      std::string line;
      for (const auto& each : row) line += each.empty() ? " " : each;
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out.push_back(line);
    }
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
  }
  std::string text() const {
    std::string all;
    for (const auto& line : lines()) all += line + "\n";
    return all;
  }

 private:
  std::string& cell(std::size_t row, std::size_t column) {
    if (rows_.size() <= row) rows_.resize(row + 1);
    if (rows_[row].size() <= column) rows_[row].resize(column + 1);
    return rows_[row][column];
  }
  void csi(const std::string& parameters, char command) {
    const int n = parameters.empty() ? 0 : std::atoi(parameters.c_str());
    switch (command) {
      case 'A':
        row_ -= std::min<std::size_t>(row_, n == 0 ? 1u : static_cast<std::size_t>(n));
        break;
      case 'J':  // from the cursor to the end of the screen
        if (row_ < rows_.size()) {
          if (rows_[row_].size() > column_) rows_[row_].resize(column_);
          rows_.resize(row_ + 1);
        }
        break;
      case 'K':
        if (row_ < rows_.size()) {
          if (n == 2)
            rows_[row_].clear();
          else if (rows_[row_].size() > column_)
            rows_[row_].resize(column_);
        }
        break;
      default:  // colours and the rest change nothing that is read back
        break;
    }
  }

  std::size_t columns_;
  std::size_t row_ = 0, column_ = 0;
  std::vector<std::vector<std::string>> rows_;
};

// A program on its own pseudo-terminal, the leader of its session, as a shell starts it.
class TerminalProgram {
 public:
  TerminalProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env, int rows = 24, int columns = 100)
      : screen_(columns) {
    testing_host::CommandLine line(program, args, env);
    winsize size{};
    size.ws_row = static_cast<unsigned short>(rows);
    size.ws_col = static_cast<unsigned short>(columns);
    int master = -1;
    pid_ = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid_ == 0) {
      ::execve(program.c_str(), line.argv(), line.envp());
      ::_exit(127);
    }
    master_.reset(master);
  }
  ~TerminalProgram() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  TerminalProgram(const TerminalProgram&) = delete;
  TerminalProgram& operator=(const TerminalProgram&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Reads what the program writes until `text` is among it (true) or the terminal closes (false).
  // The bound only turns a hang into a failure; nothing waits on it when all goes well.
  bool readUntil(const std::string& text) {
    while (output_.find(text, searched_) == std::string::npos) {
      if (!readSome()) return false;
    }
    searched_ = output_.find(text, searched_) + text.size();
    return true;
  }
  // Types `keys` as a person at the terminal does (Ctrl-C is "\x03").
  void type(const std::string& keys) { (void)!::write(master_.get(), keys.data(), keys.size()); }

  // Reads to the end and reaps the program; its wait status.
  int wait() {
    while (readSome()) {
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    ended_ = true;
    status_ = status;
    return status;
  }

  const std::string& output() const { return output_; }
  std::string screen() {
    TerminalScreen screen = screen_;
    screen.feed(output_);
    return screen.text();
  }

 private:
  bool readSome() {
    pollfd ready{master_.get(), POLLIN, 0};
    if (::poll(&ready, 1, 60'000) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(master_.get(), buffer, sizeof buffer);
    if (n <= 0) return false;  // EIO: the program and everything it started are gone
    output_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  TerminalScreen screen_;
  common::FileDescriptor master_;
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = 0;
  std::string output_;
  std::size_t searched_ = 0;
};

}  // namespace e2e
