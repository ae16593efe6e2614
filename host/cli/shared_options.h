// The options that more than one command takes, each defined here once: a command's option builder
// (command_table.cpp) adds them through these, and a new option that a second command takes moves
// here. The values are bound while the command line is parsed and read into the command's flags
// (requests.h) after it, with whether each was given.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/cli/requests.h"
#include "host/watch/watch_policy.h"

namespace CLI {
class App;
}

namespace host {

// What --raw's modes and --metadata's policies mean, for `set` and for a run alike.
extern const char* const kRawHelp;
extern const char* const kMetadataHelp;

// The cores this process may run on (its affinity, as taskset or a container sets it), at least 1:
// rendering is bound by them, and more workers than cores only cost memory.
int usableCores();

// A value the command line gave; none when the option was left out.
std::optional<std::string> given(const CLI::App& command, const std::string& option, const std::string& value);
std::optional<double> given(const CLI::App& command, const std::string& option, double value);
std::optional<std::size_t> given(const CLI::App& command, const std::string& option, std::size_t value);

// `forWhat`: how long the choice lasts ("run", "watch"); the stored choice stays.
void addPortfolio(CLI::App& command, std::string& portfolio, std::string_view forWhat);
void addJobs(CLI::App& command, int& jobs);
void addAsIs(CLI::App& command, bool& asIs);
// For tests and benchmarks that cannot wait for real back-off: the ceiling of the first wait.
void addRetryWait(CLI::App& command, double& firstWait);

// --raw and --metadata, for a run only: publish, watch and the page take them alike.
struct RenderingOptions {
  std::string raw;
  std::string metadata;

  void define(CLI::App& command);
  RenderingFlags read(const CLI::App& command) const;
};

// How a watch finds and takes its photos, as given to `watch` or to `ui --watch`. `lead` says when
// they apply ("With --watch: "), so that a command where they are secondary says so in its help.
struct WatchOptionSet {
  bool recursive = false;
  bool newOnly = false;
  std::string pollSeconds;
  double settle = kDefaultSettleSeconds;

  void define(CLI::App& command, std::string_view lead);
  // Leaves the folders and --retry-wait to the command, which defines them.
  void read(const CLI::App& command, WatchFlags& flags) const;
};

}  // namespace host
