// Failures of the host itself (not of the plug-in): each carries the exit status it ends the run with.
#pragma once

#include <stdexcept>
#include <string>

namespace host {

inline constexpr int kExitOK = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// What the user can do about a refusal; each face says it in its own words.
enum class Remedy {
  none,
  credential,       // sign in, or give a personal access token
  choosePortfolio,  // choose where to publish
  nameBatch,        // say which batch to go on with
};

class HostError : public std::runtime_error {
 public:
  explicit HostError(const std::string& message, int exitStatus = kExitFailed, Remedy remedy = Remedy::none)
      : std::runtime_error(message), exitStatus_(exitStatus), remedy_(remedy) {}
  int exitStatus() const { return exitStatus_; }
  Remedy remedy() const { return remedy_; }

 private:
  int exitStatus_;
  Remedy remedy_;
};

}  // namespace host
