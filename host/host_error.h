// Failures of the host itself (not of the plug-in): each carries the exit status it ends the run with.
#pragma once

#include <stdexcept>
#include <string>

namespace host {

inline constexpr int kExitOK = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

class HostError : public std::runtime_error {
 public:
  explicit HostError(const std::string& message, int exitStatus = kExitFailed)
      : std::runtime_error(message), exitStatus_(exitStatus) {}
  int exitStatus() const { return exitStatus_; }

 private:
  int exitStatus_;
};

}  // namespace host
