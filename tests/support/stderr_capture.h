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

#include "common/file_descriptor.h"

namespace testing_stderr {

// Sends stderr to a private temp file until destroyed; the text can be read at any time.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    char pattern[] = "/tmp/plinthmark-stderr-XXXXXX";
    const common::FileDescriptor file(::mkostemp(pattern, O_CLOEXEC));
    if (!file) throw std::runtime_error("cannot make a file to capture stderr");
    path_ = pattern;
    saved_.reset(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0));
    ::dup2(file.get(), STDERR_FILENO);
  }
  ~StderrCapture() {
    std::fflush(stderr);
    ::dup2(saved_.get(), STDERR_FILENO);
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
  common::FileDescriptor saved_;
};

}  // namespace testing_stderr
