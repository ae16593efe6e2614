// Everything written to stderr (where the log's lines go) while a capture lives.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace testing_stderr {

// Sends stderr to a private temp file until destroyed; the text can be read at any time.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    char pattern[] = "/tmp/plinthmark-stderr-XXXXXX";
    const int fd = ::mkstemp(pattern);
    if (fd < 0) throw std::runtime_error("cannot make a file to capture stderr");
    path_ = pattern;
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything written so far.
  std::string text() {
    std::fflush(stderr);
    std::ifstream in(path_, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }

  // The whole lines written so far that contain `fragment`.
  std::vector<std::string> linesWith(const std::string& fragment) {
    std::vector<std::string> found;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) {
      if (line.find(fragment) != std::string::npos) found.push_back(line);
    }
    return found;
  }

  // The lines written so far that contain `marker`, each from `marker` on (without the sink's prefix).
  std::vector<std::string> linesFrom(const std::string& marker) {
    std::vector<std::string> found;
    for (auto& line : linesWith(marker)) found.push_back(line.substr(line.find(marker)));
    return found;
  }

 private:
  std::filesystem::path path_;
  int saved_ = -1;
};

}  // namespace testing_stderr
