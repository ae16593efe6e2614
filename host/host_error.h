// Failures of the host itself (not of the plug-in): each carries the exit status it ends the run with.
#pragma once

#include <stdexcept>
#include <string>

namespace host {

inline constexpr int kExitOK = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// What to run when the service needs a credential it does not have or refused.
inline constexpr const char* kCredentialHint =
    "Sign in with: plinthmark connect, or give a personal access token with: plinthmark set token";

class HostError : public std::runtime_error {
 public:
  // `hint`: what to do about it, when the host can say (a command to run); shown after the message.
  explicit HostError(const std::string& message, int exitStatus = kExitFailed, std::string hint = {})
      : std::runtime_error(message), exitStatus_(exitStatus), hint_(std::move(hint)) {}
  int exitStatus() const { return exitStatus_; }
  const std::string& hint() const { return hint_; }

 private:
  int exitStatus_;
  std::string hint_;
};

}  // namespace host
